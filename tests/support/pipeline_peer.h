// The pipeline's device work, for tests: the actions and the recovery call
// it from inside its folder; tests reach the same methods here.
#pragma once

#include <utility>

#include "pipeline/pipeline.h"

namespace vz {

// Passes each call straight to the Pipeline it was built with and returns that call's result,
// adding no locking, checks or state of its own. What a test sees is therefore the Pipeline's own
// behaviour, and whatever the Pipeline requires of its callers holds for the test too. Two peers
// on one Pipeline act on the same object.
class PipelineTestPeer {
 public:
  explicit PipelineTestPeer(Pipeline& pipeline) : p_(pipeline) {}

  void setWorkerTimeout(std::chrono::nanoseconds d) { p_.setWorkerTimeout(d); }
  void runDeploymentWithDone(const std::string& id, SignalPtr done) { p_.runDeploymentWithDone(id, std::move(done)); }
  void runStartDeploymentWithDone(const std::string& id, SignalPtr done) {
    p_.runStartDeploymentWithDone(id, std::move(done));
  }
  Result<std::optional<AdmissionAnswer>> startPreflight(const Context& ctx, std::string_view userID,
                                                        const std::vector<Device>& devices, const deployRequest& req) {
    return p_.startPreflight(ctx, userID, devices, req);
  }
  // The template forwards lvalues and rvalues as they came, so a change to the Pipeline method's
  // parameters needs no change here. Plain auto returns by value, even where the method returns a
  // reference.
  template <class... A>
  auto startPairServices(A&&... a) {
    return p_.startPairServices(std::forward<A>(a)...);
  }
  template <class... A>
  auto deployServiceWithProgress(A&&... a) {
    return p_.deployServiceWithProgress(std::forward<A>(a)...);
  }
  template <class... A>
  auto serviceFailureDetail(A&&... a) {
    return p_.serviceFailureDetail(std::forward<A>(a)...);
  }
  template <class... A>
  auto markServiceDeployment(A&&... a) {
    return p_.markServiceDeployment(std::forward<A>(a)...);
  }
  template <class... A>
  auto waitHealthy(A&&... a) {
    return p_.waitHealthy(std::forward<A>(a)...);
  }
  Status stopServices(const Context& ctx, std::string_view serial, std::string_view userID,
                      const std::vector<std::string>& ids) {
    return p_.stopServices(ctx, serial, userID, ids);
  }
  Status stopPair(const Context& ctx, std::string_view userID, const std::vector<std::string>& serials) {
    return p_.stopPair(ctx, userID, serials);
  }

 private:
  // Borrowed: the Pipeline must outlive the peer.
  Pipeline& p_;
};

}  // namespace vz
