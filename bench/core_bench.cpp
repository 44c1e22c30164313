// The hot paths of the service measured one by one:
//   encoding    a record as the API answers it, a listing of 20 records, and
//               the quoting of log text (Chinese and ASCII)
//   enrichment  the live figures of 20 records on one pair, against the
//               simulated Host on a loopback socket (Host calls counted)
//   compose     the compose document of each rank
// The record file's flush has its own program (record_store_bench).
// bench/run.sh runs them all and prints one table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/server.h"
#include "host_sim.h"
#include "pipeline/compose.h"
#include "records/deployment_record.h"

namespace {

// Builds a record in mid-deployment with the given number of log entries. k sets the ID and the
// start second, so k = 3 gives "rec3" at 1765000003, and records of one listing differ.
vz::DeploymentRecord recordWithLogs(int k, int logs) {
  vz::DeploymentRecord r;
  r.ID = "rec" + std::to_string(k);
  r.UserID = std::string(vz::hostsim::kDefaultUser);
  r.Status = vz::RecordStatus::deploying;
  r.Stage = vz::StageWord::hostPhase("importing_runtime_image");
  r.SerialNumbers = {std::string(vz::hostsim::kThorA), std::string(vz::hostsim::kThorB)};
  r.StartedAt = vz::Time::fromUnix(1'765'000'000 + k, 123'456'789);
  r.setFiles({{"runtime-image", "velkar-runtime.tar", "transferring", 1 << 30, 173359529984, 1}});
  for (int i = 0; i < logs; ++i) {
    r.Logs.push_back({r.StartedAt, "rank0：网盘 → Obrin：导入运行镜像 " + std::to_string(i) + " / 1000 (12.3 GiB)"});
  }
  return r;
}

// Encodes value as the API answers it, once per iteration.
template <class T>
void encodeEach(benchmark::State& state, const T& value) {
  // The value is built by the caller before the loop, so only encoding is timed. The sum counts
  // encoded output, in bytes rather than characters.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vz::json::encode(value);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EncodeRecord(benchmark::State& state) {
  encodeEach(state, recordWithLogs(0, static_cast<int>(state.range(0))));
}
// The argument is the number of log entries in the record.
BENCHMARK(BM_EncodeRecord)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_EncodeListing(benchmark::State& state) {
  std::vector<vz::DeploymentRecord> records;
  // 20 records of 200 entries make 4,000 log entries for each encoding.
  for (int k = 0; k < 20; ++k) records.push_back(recordWithLogs(k, 200));
  encodeEach(state, records);
}
BENCHMARK(BM_EncodeListing)->Unit(benchmark::kMicrosecond);

void BM_QuoteText(benchmark::State& state) {
  const std::string text = state.range(0) == 0
                               ? std::string(4096, 'a')
                               : [] {
                                   // Whole phrases are added, so no character is cut. In UTF-8 a
                                   // phrase takes 6 x 3 + 1 = 19 bytes, and 216 of them give 4,104
                                   // bytes, slightly more than the ASCII text.
                                   std::string s;
                                   while (s.size() < 4096) s += "导入运行镜像 ";
                                   return s;
                                 }();
  state.SetLabel(state.range(0) == 0 ? "ascii" : "chinese");
  std::string out;
  for (auto _ : state) {
    // Clearing rather than making a new string lets later iterations reuse the room, which keeps
    // allocation out of the figure.
    out.clear();
    vz::json::appendQuoted(out, text);
    benchmark::DoNotOptimize(out);
  }
  // Counts the input text, not the quoted output, which is longer by at least its quotes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuoteText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One service against the simulated Host, shared by the enrichment runs.
struct Service {
  vz::hostsim::HostSim sim;
  std::filesystem::path dir;
  std::unique_ptr<vz::Server> server;
  // A constructor cannot return a failure, so server stays null when the simulated Host or the
  // service does not start. Callers check it before use.
  Service() {
    if (!sim.start()) return;
    sim.addService(std::string(vz::hostsim::kThorA), "velkar-tp2-model", 112 * vz::hostsim::kGiB);
    sim.addService(std::string(vz::hostsim::kThorB), "velkar-tp2-model", 112 * vz::hostsim::kGiB);
    dir = std::filesystem::temp_directory_path() / ("vz-core-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto s = vz::Server::create({.backendURL = sim.baseURL(), .dataDir = dir.string()});
    if (s) server = std::move(*s);
  }
  ~Service() {
    // The service goes first, while its data directory and the simulated Host still exist. The
    // member order alone would destroy it only after the directory was removed.
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_Enrichment(benchmark::State& state) {
  Service svc;
  if (!svc.server) {
    state.SkipWithError("the simulated Host or the service did not start");
    return;
  }
  std::vector<vz::DeploymentRecord> records;
  // Without log entries the copy made in each iteration stays cheap.
  for (int k = 0; k < 20; ++k) records.push_back(recordWithLogs(k, 0));
  // Leaves the requests made while the service started out of host_calls.
  svc.sim.clearRequests();
  for (auto _ : state) {
    // Each run needs records that have not been enriched yet, so it works on a fresh copy. The
    // copying is part of the measured time.
    auto copies = records;
    svc.server->api().enrichDeploymentRecords(vz::Context(), copies, vz::hostsim::kDefaultUser);
    benchmark::DoNotOptimize(copies);
  }
  // kAvgIterations divides the total by the iterations: 300 requests over 100 iterations show as
  // 3.
  state.counters["host_calls"] =
      benchmark::Counter(static_cast<double>(svc.sim.count()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Enrichment)->Unit(benchmark::kMicrosecond);

void BM_Compose(benchmark::State& state) {
  const std::int64_t rank = state.range(0);
  // Both ranks get the same addresses, so the runs differ in the rank alone.
  const vz::RankAddresses values{.ExpectedSerial = "THOR-A-0001",
                                 .ManagementIP = "192.168.10.21",
                                 .MasterIP = "192.168.10.21",
                                 .FabricIP = "10.77.0.1",
                                 .FabricInterface = "mgbe0_0",
                                 .FabricMasterIP = "10.77.0.1",
                                 .FabricPeerIP = "10.77.0.2"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = vz::composeForRankWithCacheSettings(8, 262144, rank, "velkar-cache", values);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      // Leaves at once, because a failed result has no document whose size could be added below.
      return;
    }
    bytes += doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Compose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
