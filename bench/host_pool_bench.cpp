// Calls of every time limit in turn against the simulated Host over
// loopback: an ordinary read (20 s), a status re-check (120 s), a stop
// (120 s) and a cache lookup (48 h). Reports the calls a second and the TCP
// connections the client opened to the Host for them, so that the cost of
// keeping a connection pool per time limit shows against one shared pool.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/time.h"
#include "host/host_api.h"
#include "host_sim.h"

namespace {

namespace sim = vz::hostsim;

// Connections of this process to the given local port, open or in
// TIME_WAIT: the client's side of every connection opened to it within the
// last minute, counted by their local ports.
int connectionsTo(int port) {
  std::set<std::string> localPorts;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote;
      row >> slot >> local >> remote;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) localPorts.insert(local);
    }
  }
  return static_cast<int>(localPorts.size());
}

// One simulated Host and one client for all the threads of a run.
struct Shared {
  sim::HostSim host;
  std::unique_ptr<vz::HostApi> api;
};
std::unique_ptr<Shared> shared;

void BM_MixedLimitCalls(benchmark::State& state) {
  // Thread 0 sets up before the threads meet at the start of the loop and
  // tears down after they meet at its end.
  if (state.thread_index() == 0) {
    shared = std::make_unique<Shared>();
    if (!shared->host.start()) state.SkipWithError(shared->host.error().c_str());
    shared->api = std::make_unique<vz::HostApi>(shared->host.baseURL(), vz::systemClock());
  }
  const auto ctx = vz::Context::background();
  const std::string user(sim::kDefaultUser);
  const std::string serial(sim::kThorA);
  vz::RuntimeCacheLookupRequest lookup;
  lookup.StoragePath = "caches";
  int failures = 0;
  for (auto _ : state) {
    vz::HostApi& api = *shared->api;
    failures += !api.capabilities(ctx, user);
    failures += !api.processStatusAfterStop(ctx, serial, user);
    failures += !api.stopProcesses(ctx, serial, vz::ProcessStopRequest{{"none"}}, user);
    failures += !api.lookupRuntimeCaches(ctx, lookup, user);
  }
  if (failures > 0) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * 4);
  if (state.thread_index() == 0) {
    state.counters["connections"] = connectionsTo(shared->host.port());
    shared.reset();
  }
}
BENCHMARK(BM_MixedLimitCalls)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
