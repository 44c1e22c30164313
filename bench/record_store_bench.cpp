// reportProgress with tables of 10 and 100 records, each holding 1000 log
// entries, and the three parts of its cost measured apart: serialising the
// table, writing the file (temporary file and rename), and forcing it to
// disk (file and directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "records/record_store.h"

namespace {

std::string makeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vz-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

vz::DeploymentRecord fullRecord(int k) {
  vz::DeploymentRecord r;
  r.ID = "rec" + std::to_string(k);
  r.Status = vz::RecordStatus::deploying;
  r.SerialNumbers = {"SN-A", "SN-B"};
  r.StartedAt = vz::systemClock().now();
  r.setFiles({{"runtime-image", "velkar-runtime.tar", "transferring", 1 << 30, 173359529984, 1}});
  for (int i = 0; i < 1000; ++i) {
    r.Logs.push_back({r.StartedAt, "rank0：网盘 → Obrin：导入运行镜像 " + std::to_string(i) + " / 1000 (12.3 GiB)"});
  }
  return r;
}

// Fills the table; the file's folder must exist.
void fill(vz::RecordStore& store, int n) {
  std::vector<vz::DeploymentRecord> records;
  for (int k = 0; k < n; ++k) records.push_back(fullRecord(k));
  if (!store.TEST_put(records)) std::abort();
}

void BM_UpdateRecord(benchmark::State& state) {
  std::string dir = makeDir();
  vz::RecordStore store(dir + "/deployments.json", vz::systemClock());
  fill(store, static_cast<int>(state.range(0)));
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    store.reportProgress("rec0", {.progress = n % 100, .counts = vz::ProgressReport::FileCounts{.currentBytes = n}});
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir + "/deployments.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateRecord)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_SerialiseTable(benchmark::State& state) {
  std::string dir = makeDir();
  vz::RecordStore store(dir + "/deployments.json", vz::systemClock());
  fill(store, static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) size = store.encode().size();
  state.counters["file_bytes"] = static_cast<double>(size);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SerialiseTable)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Writing without forcing to disk: temporary file, write, close, rename.
void BM_WriteFile(benchmark::State& state) {
  std::string dir = makeDir();
  vz::RecordStore store(dir + "/x", vz::systemClock());
  fill(store, static_cast<int>(state.range(0)));
  std::string content = store.encode();
  std::string path = dir + "/deployments.json", tmp = path + ".tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    benchmark::DoNotOptimize(::write(fd, content.data(), content.size()));
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteFile)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The whole durable write: the above plus fsync of the file and directory.
void BM_WriteFileDurably(benchmark::State& state) {
  std::string dir = makeDir();
  vz::RecordStore store(dir + "/x", vz::systemClock());
  fill(store, static_cast<int>(state.range(0)));
  std::string content = store.encode();
  for (auto _ : state) {
    if (!vz::writeFileAtomically(dir + "/deployments.json", content)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteFileDurably)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
