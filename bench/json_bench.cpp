// The JSON writer and reader in bytes a second:
//   BM_JsonWriteRecord    one record with 1,000 Chinese log lines, as the
//                         API answers it, into room reserved for it
//   BM_JsonQuote          appendQuoted alone, on Chinese and on ASCII text
//   BM_JsonWriteLogLines  the 1,000 log entries alone, each encoded anew:
//                         the time as a string, through Writer::time, and
//                         with room reserved (what a record's log does
//                         instead is copy the text it keeps: WriteRecord)
//   BM_JsonFormatTime     a log entry's time as RFC 3339 text
//   BM_JsonWriteRecordFile   RecordFile::write of that file's 100 records,
//                         into memory (/dev/shm)
//   BM_JsonParseRecordFile   parseWhole (lenient) of a record file of 100
//                         records x 1,000 log entries (about 13.7 MB)
//   BM_JsonReadRecordFile    the start-up path: RecordFile::read of that file
//                         (read, parse, bind)
// Bytes counted are the text written or read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "records/deployment_record.h"
#include "records/record_file.h"

namespace {

vz::DeploymentRecord recordWithLogs(int k, int logs) {
  vz::DeploymentRecord r;
  r.ID = "rec" + std::to_string(k);
  r.UserID = "user-1";
  r.Status = vz::RecordStatus::deploying;
  r.Stage = vz::StageWord::hostPhase("importing_runtime_image");
  r.SerialNumbers = {"1425023071001", "1425023071002"};
  r.StartedAt = vz::Time::fromUnix(1'765'000'000 + k, 123'456'789);
  r.setFiles({{"runtime-image", "velkar-runtime.tar", "transferring", 1 << 30, 173359529984, 1}});
  for (int i = 0; i < logs; ++i) {
    r.Logs.push_back({r.StartedAt.add(std::chrono::milliseconds(1037) * i),
                      "rank0：网盘 → Obrin：导入运行镜像 " + std::to_string(i) + " / 1000 (12.3 GiB)"});
  }
  return r;
}

void BM_JsonWriteRecord(benchmark::State& state) {
  const auto record = recordWithLogs(0, static_cast<int>(state.range(0)));
  std::size_t bytes = 0, last = 0;
  for (auto _ : state) {
    // As a listing does: room for the text it expects.
    vz::json::Writer w;
    w.reserve(last);
    vz::json::write(w, record);
    std::string text = w.take();
    last = text.size();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonWriteRecord)->Arg(1000)->Unit(benchmark::kMicrosecond);

// 1,000 log entries as the record writes them ({"time":..., "message":...}):
// /0 the time through string(formatRFC3339Nano(t)), as the record does
// today; /1 through Writer::time; /2 as /1, with the writer's room reserved
// from the size of the text before.
void BM_JsonWriteLogLines(benchmark::State& state) {
  const auto record = recordWithLogs(0, 1000);
  const std::vector<vz::DeploymentLog> entries(record.Logs.begin(), record.Logs.end());
  const auto way = state.range(0);
  std::size_t bytes = 0;
  std::size_t last = 0;
  for (auto _ : state) {
    vz::json::Writer w;
    if (way == 2) w.reserve(last);
    w.beginArray();
    for (const auto& log : entries) {
      w.beginObject().key("time");
      if (way == 0) {
        w.string(vz::formatRFC3339Nano(log.Timestamp));
      } else {
        w.time(log.Timestamp);
      }
      w.key("message").string(log.Message).endObject();
    }
    w.endArray();
    std::string text = w.take();
    last = text.size();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(way == 0 ? "string(formatRFC3339Nano)" : way == 1 ? "time()" : "time(), reserved");
}
BENCHMARK(BM_JsonWriteLogLines)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

std::string quoteInput(int kind) {
  std::string s;
  switch (kind) {
    case 0:
      while (s.size() < 4096) s += "importing runtime image 12 / 1000 (12.3 GiB) ";
      break;
    case 1:
      while (s.size() < 4096) s += "导入运行镜像 ";
      break;
    default:  // a log line as the records hold them
      while (s.size() < 4096) s += "rank0：网盘 → Obrin：导入运行镜像 12 / 1000 (12.3 GiB)";
      break;
  }
  return s;
}

void BM_JsonQuote(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string text = quoteInput(kind);
  state.SetLabel(kind == 0 ? "ascii" : kind == 1 ? "chinese" : "log line");
  std::string out;
  for (auto _ : state) {
    out.clear();
    vz::json::appendQuoted(out, text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonQuote)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_JsonFormatTime(benchmark::State& state) {
  vz::Time t = vz::Time::fromUnix(1'765'000'000, 123'456'789);
  for (auto _ : state) {
    std::string text = vz::formatRFC3339Nano(t);
    benchmark::DoNotOptimize(text);
    t = t.add(std::chrono::milliseconds(1037));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonFormatTime);

// The record file of 100 records x 1,000 log entries, written once.
struct RecordFileOnDisk {
  std::filesystem::path dir;
  std::string path;
  std::string text;
  vz::RecordTable table;
  RecordFileOnDisk() {
    for (int k = 0; k < 100; ++k) {
      auto r = recordWithLogs(k, 1000);
      table.emplace(r.ID, std::move(r));
    }
    text = vz::encodeRecordFile(table);
    dir = std::filesystem::temp_directory_path() / ("vz-json-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "deployments.json").string();
    (void)vz::writeFileAtomically(path, text);
  }
  ~RecordFileOnDisk() { std::filesystem::remove_all(dir); }
};

const RecordFileOnDisk& recordFile() {
  static const RecordFileOnDisk file;
  return file;
}

// The flush without the disk: RecordFile::write of the 100 records into a
// file in memory (/dev/shm, where forcing a file to disk costs nothing).
void BM_JsonWriteRecordFile(benchmark::State& state) {
  const auto& file = recordFile();
  const auto dir = std::filesystem::path("/dev/shm") / ("vz-json-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  vz::RecordFile writer((dir / "deployments.json").string());
  for (auto _ : state) {
    if (auto st = writer.write(file.table); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}
BENCHMARK(BM_JsonWriteRecordFile)->Unit(benchmark::kMillisecond);

void BM_JsonParseRecordFile(benchmark::State& state) {
  const auto& file = recordFile();
  for (auto _ : state) {
    auto v = vz::json::parseWhole(file.text, vz::json::Mode::lenient);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}
BENCHMARK(BM_JsonParseRecordFile)->Unit(benchmark::kMillisecond);

void BM_JsonReadRecordFile(benchmark::State& state) {
  const auto& file = recordFile();
  vz::RecordFile reader(file.path);
  for (auto _ : state) {
    auto records = reader.read();
    if (!records || records->size() != 100) {
      state.SkipWithError(records ? "wrong number of records" : records.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
  state.counters["file_MB"] = static_cast<double>(file.text.size()) / 1e6;
}
// A file this large is read by two threads at once: MB/s by the clock.
BENCHMARK(BM_JsonReadRecordFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
