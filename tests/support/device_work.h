// Shared set-up of the device-work tests: the simulated Host, a Host client
// whose waits run faster than real time, the artifact lock, a record store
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
#include "records/record_store.h"
#include "support/loopback.h"

namespace vz::testing {

// Real wall time, but every wait is `factor` times shorter: a 1-second poll
// takes 50 ms at the default factor. The simulated Host's jobs still move on
// real time.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(int factor = 20) : factor_(factor) {}
  Time now() override { return systemClock().now(); }
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    {
      MutexLock lk(mu_);
      sleeps_.push_back(d);
    }
    return ctx.sleepFor(d / factor_);
  }
  // Every duration asked for, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    MutexLock lk(mu_);
    return sleeps_;
  }

 private:
  const int factor_;
  mutable Mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_ GUARDED_BY(mu_);
};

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

// Simulated speeds that move the 161.5 GiB image archive in 0.2 s.
inline hostsim::Options fastSimOptions() {
  hostsim::Options o;
  o.bytesPerSecond = std::int64_t{173359529984} * 5;
  o.deployStageTime = std::chrono::milliseconds(100);
  return o;
}

struct DeviceWork {
  explicit DeviceWork(hostsim::Options options = fastSimOptions(), int clockFactor = 20)
      : sim(std::move(options)), clock(clockFactor) {
    if (!sim.start()) throw std::runtime_error("simulated Host: " + sim.error());
    host = std::make_unique<HostApi>(sim.baseURL(), clock);
    store = std::make_unique<RecordStore>(dir.path() + "/deployments.json", clock);
    artifacts = std::make_unique<RuntimeArtifacts>(*host, artifactLock);
    devices = std::make_unique<DeviceInventory>(*host);
    workers = std::make_unique<WorkerRegistry>();
    pipeline = std::make_unique<Pipeline>(*host, *store, *devices, *artifacts, *workers);
  }

  const std::string user{hostsim::kDefaultUser};
  const std::string a{hostsim::kThorA};
  const std::string b{hostsim::kThorB};
  std::vector<std::string> pair() const { return {a, b}; }

  TempDir dir;
  hostsim::HostSim sim;
  ScaledClock clock;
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
  std::string status{kStatusQueued};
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
      (void)w_.store->put(r);
    }
    return id;
  }

  SignalPtr start(const std::string& id, bool restart = false) {
    SignalPtr done = w_.workers->expect(id);
    threads_.emplace_back([this, id, done, restart] {
      if (restart) {
        w_.pipeline->runStartDeploymentWithDone(id, done);
      } else {
        w_.pipeline->runDeploymentWithDone(id, done);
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
    r.Status = std::string(kStatusCanceled);
    r.Stage = "canceled";
    r.Message = "部署已中止";
    (void)w_.store->put(r);
    w_.workers->cancel(id);
  }

 private:
  DeviceWork& w_;
  int n_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace vz::testing
