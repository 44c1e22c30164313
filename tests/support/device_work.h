// Shared set-up of the device-work tests: the simulated Host and a Host
// client on one simulated clock that runs faster than real time, the artifact lock, a record store
// in a temporary directory, and the operations under test wired to them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "artifacts/progress.h"
#include "artifacts/runtime_artifacts.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/token_lock.h"
#include "host/host_api.h"
#include "host_sim.h"
#include "pipeline/pipeline.h"
#include "support/pipeline_peer.h"
#include "records/record_store.h"
#include "support/loopback.h"
#include "support/simulated_clock.h"

namespace vz::testing {

// The simulated Host's options with its jobs, deploys and delays timed on
// clock.
inline hostsim::Options timedOn(hostsim::Options options, Clock& clock) {
  options.clock = &clock;
  return options;
}

// Collects progress reports from any thread.
class ProgressLog {
 public:
  ArtifactProgressCallback callback() {
    return [this](const ArtifactProgress& p) {
      MutexLock lk(mu_);
      reports_.push_back(p);
    };
  }
  std::vector<ArtifactProgress> reports() const {
    MutexLock lk(mu_);
    return reports_;
  }
  std::vector<std::string> messages() const {
    MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : reports_) out.push_back(r.Message);
    return out;
  }

 private:
  mutable Mutex mu_;
  std::vector<ArtifactProgress> reports_ GUARDED_BY(mu_);
};

// How much faster than real time the shared simulated clock runs.
inline constexpr int kClockRate = 20;

// Speeds on the simulated clock: the 161.5 GiB image archive moves in 4 s
// and a deploy stage takes 2 s, which is 200 ms and 100 ms of real time.
inline hostsim::Options fastSimOptions() {
  hostsim::Options o;
  o.bytesPerSecond = std::int64_t{173359529984} / 4;
  o.deployStageTime = std::chrono::seconds(2);
  return o;
}

// The real Host's speeds, on the simulated clock: the archive moves in 40 s
// and loads in 56 s, and a deploy stage takes 8 s (2 s, 2.8 s and 400 ms of
// real time), so that jobs still run when a test's cancel lands.
inline hostsim::Options slowSimOptions() {
  hostsim::Options o;
  o.bytesPerSecond = std::int64_t{173359529984} / 40;
  o.deployStageTime = std::chrono::seconds(8);
  return o;
}

struct DeviceWork {
  // The service and the simulated Host share one simulated clock, driven
  // at `clockRate` times real time: a 1-second poll takes 50 ms at the
  // default, and so does a second of a Host job.
  // runtime: the operator's runtime image and cache switch.
  explicit DeviceWork(hostsim::Options options = fastSimOptions(), int clockRate = kClockRate,
                      RuntimeSettings runtime = {})
      : sim(timedOn(std::move(options), clock)) {
    clock.drive(clockRate);
    if (!sim.start()) throw std::runtime_error("simulated Host: " + sim.error());
    host = std::make_unique<HostApi>(sim.baseURL(), clock);
    store = std::make_unique<RecordStore>(dir.path() + "/deployments.json", clock);
    artifacts = std::make_unique<RuntimeArtifacts>(*host, artifactLock, clock, std::move(runtime));
    devices = std::make_unique<DeviceInventory>(*host);
    workers = std::make_unique<WorkerRegistry>();
    pipeline = std::make_unique<Pipeline>(*host, *store, *devices, *artifacts, *workers, clock);
  }

  const std::string user{hostsim::kDefaultUser};
  const std::string a{hostsim::kThorA};
  const std::string b{hostsim::kThorB};
  std::vector<std::string> pair() const { return {a, b}; }

  TempDir dir;
  SimulatedClock clock;  // before the simulated Host, which holds it
  hostsim::HostSim sim;
  TokenLock artifactLock;
  std::unique_ptr<HostApi> host;
  std::unique_ptr<RecordStore> store;
  std::unique_ptr<WorkerRegistry> workers;
  std::unique_ptr<RuntimeArtifacts> artifacts;
  std::unique_ptr<DeviceInventory> devices;
  std::unique_ptr<Pipeline> pipeline;
};

// A record for a worker test. serials empty: none.
struct RecordSetup {
  std::vector<std::string> serials;
  std::int64_t contextLength = 1048576;
  RecordStatus status = RecordStatus::queued;
  bool stopExisting = false;
  bool stopProtected = false;
  std::vector<std::string> protectedIDs;
};

// Runs workers the way the actions start them: register the completion
// signal under the record lock, then a thread of its own.
class WorkerHarness {
 public:
  explicit WorkerHarness(DeviceWork& w) : w_(w) {}
  ~WorkerHarness() {
    for (auto& t : threads_) t.join();
  }

  std::string add(const RecordSetup& setup) {
    std::string id = "rec-" + std::to_string(++n_);
    {
      DeploymentRecord r;
      r.ID = id;
      r.Status = setup.status;
      r.UserID = w_.user;
      r.SerialNumbers = setup.serials;
      if (!setup.serials.empty()) r.SerialNumber = setup.serials[0];
      r.Concurrency = 8;
      r.ContextLength = setup.contextLength;
      r.StartedAt = w_.clock.now();
      r.StopExisting = setup.stopExisting;
      r.StopProtected = setup.stopProtected;
      r.ProtectedProcessIDs = setup.protectedIDs;
      (void)w_.store->TEST_put(r);
    }
    return id;
  }

  SignalPtr start(const std::string& id, bool restart = false) {
    SignalPtr done = w_.workers->expect(id);
    threads_.emplace_back([this, id, done, restart] {
      if (restart) {
        PipelineTestPeer(*w_.pipeline).runStartDeploymentWithDone(id, done);
      } else {
        PipelineTestPeer(*w_.pipeline).runDeploymentWithDone(id, done);
      }
    });
    return done;
  }

  // Runs the worker to its end (at most 60 s) and returns the record.
  DeploymentRecord run(const std::string& id, bool restart = false) {
    SignalPtr done = start(id, restart);
    EXPECT_TRUE(done->waitFor(std::chrono::seconds(60))) << "the worker did not end";
    return *w_.store->get(id);
  }

  // What the cancel action does: mark the record, then end its worker.
  void cancel(const std::string& id) {
    DeploymentRecord r = *w_.store->get(id);
    r.Status = RecordStatus::canceled;
    r.Stage = RecordStage::canceled;
    r.Message = "部署已中止";
    (void)w_.store->TEST_put(r);
    w_.workers->cancel(id);
  }

 private:
  DeviceWork& w_;
  int n_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace vz::testing
