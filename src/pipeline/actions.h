// Every user action on a deployment, in one place: create, rename, cancel,
// stop, start, retry and delete, and the automatic recovery's own stop and
// start. Each is one method that checks, changes the record through the
// record store's transitions, launches or cancels the record's worker, and
// tells whoever must hear of it: the worker registry, the coding-agent file,
// and the listener of user actions (the automatic recovery).
//
// The start lock lives here. It serialises create, stop, start, retry,
// delete and a recovery's stop and start across all records, for the whole
// action, Host calls included; read, rename and cancel never take it, so a
// cancel always gets through. The private methods that need it held say so
// (REQUIRES(startMu_)); the public ones take it themselves
// (EXCLUDES(startMu_)).
//
// Lock order: the start lock, then the record store's lock (taken inside
// the store's transitions only), then the worker registry's. No lock of
// the record store is held across a Host call: the store makes none. The
// listener is told of an action once it is accepted, with no lock held,
// but for a deletion, which tells it under the start lock as soon as the
// record is marked: the listener takes its own lock only.
//
// Refusals are kinds (ActionRefusal::Kind), never HTTP status codes: the
// API maps them to its answers in one place.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "catalog/deploy_request.h"
#include "host/devices.h"
#include "host/host_api.h"
#include "pipeline/admission.h"
#include "pipeline/pipeline.h"
#include "pipeline/worker_registry.h"
#include "records/record_store.h"

namespace vz {

// Why an action did not happen.
struct ActionRefusal {
  enum class Kind {
    badRequest,         // the request's own values are invalid; text says why
    missing,            // no such record, or another user's
    unknownDevice,      // a device of the pair is not bound to the user; text names it
    conflict,           // the state of the record or of a device forbids it; text says why
    needsConfirmation,  // services run that the request did not confirm, or that block it: answer
    running,            // create: a job runs on the pair already; runningID names it
    hostFailed,         // the Host did not answer usefully; text says why
    writeFailed,        // the record file could not be written; text says why
  };
  Kind kind = Kind::missing;
  std::string text;
  // needsConfirmation: the admission's answer, sent as it is.
  std::optional<AdmissionAnswer> answer;
  // running: the record of the job that runs on the pair.
  std::string runningID;
};
template <class T>
using ActionResult = std::expected<T, ActionRefusal>;

// A start that went through: launched when the restart worker was started,
// false when there was nothing to do (the record already runs or starts).
struct StartAccepted {
  bool launched = false;
  DeploymentRecord record;
};

// The detail of a recovery that the user's action ended.
inline constexpr std::string_view kRecoveryEndedByUser = "用户已中止自动恢复";

// How the automatic recovery's stop and start went: the restart worker's
// completion signal when it was launched; else why not, and the detail.
struct RecoveryRestart {
  enum class Kind { launched, endedByUser, failed, refused };
  Kind kind = Kind::failed;
  SignalPtr done;
  std::string detail;
};

// Told of the user's actions on a record, on the request's thread, with no
// lock of the actions held but the start lock (a deletion); it may take
// its own lock only, and must not call back into the actions.
class UserActionListener {
 public:
  virtual ~UserActionListener() = default;
  // An action of the record's owner was accepted: any action but a rename
  // (and none of the recovery's own). endsRecovery: the action is a
  // cancel, a stop or a delete, which ends a recovery of the record that
  // runs now. A refused action is never told.
  virtual void userActed(const std::string& id, bool endsRecovery) = 0;
  // The owner's stop or delete of the record is about to wait for the
  // start lock. A recovery of the record that holds the lock for its own
  // stop and preflight gives way: what it does under the lock ends, so
  // that the user's action goes next; a restart it has already launched
  // runs on. Either way the record is then succeeded or stopped, which
  // the stop and the delete both accept.
  virtual void userWaitsForStartLock(const std::string& id) = 0;
};

class Actions {
 public:
  // dataDir: where the coding-agent files are kept.
  Actions(HostApi& host, DeviceInventory& devices, RecordStore& store, Pipeline& pipeline, WorkerRegistry& workers,
          Clock& clock, std::string dataDir)
      : host_(host),
        devices_(devices),
        store_(store),
        pipeline_(pipeline),
        workers_(workers),
        clock_(clock),
        dataDir_(std::move(dataDir)) {}
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // The listener of user actions (null: none). May be set while requests
  // are served; it must outlive this object or be unset first.
  void setListener(UserActionListener* listener) { listener_.store(listener, std::memory_order_release); }

  // A new run on the ordered pair: the request's settings and pair, the
  // devices resolved, what runs on them read and checked against the
  // request's confirmations, then, under the start lock, the record queued
  // and the deployment worker launched.
  ActionResult<DeploymentRecord> create(const Context& ctx, const std::string& user, const deployRequest& body)
      EXCLUDES(startMu_);
  // Sets the trimmed name; a blank one is refused. Allowed in every status.
  ActionResult<DeploymentRecord> rename(const std::string& user, const std::string& id, std::string_view name);
  // Marks an active record canceled and cancels its worker, whatever the
  // status was. The record as it is now.
  ActionResult<DeploymentRecord> cancel(const std::string& user, const std::string& id);
  // Stops a succeeded record's two rank services and marks it stopped; a
  // stopped record is answered as it is.
  ActionResult<DeploymentRecord> stop(const Context& ctx, const std::string& user, const std::string& id)
      EXCLUDES(startMu_);
  // Starts a stopped record again with the request's confirmations.
  ActionResult<StartAccepted> start(const Context& ctx, const std::string& user, const std::string& id,
                                    const deployRequest& body) EXCLUDES(startMu_);
  // Queues a failed or canceled record again and launches its worker.
  ActionResult<DeploymentRecord> retry(const std::string& user, const std::string& id) EXCLUDES(startMu_);
  // Deletes the record: an active job is marked canceled, its worker
  // cancelled and awaited (ctx does not cut that wait short), each device
  // that may hold the deployment's files cleaned in turn under ctx (tracked
  // in the record, so that a failed deletion can be repeated), then the
  // record, its worker entry and its coding-agent file are forgotten.
  ActionResult<void> remove(const Context& ctx, const std::string& user, const std::string& id) EXCLUDES(startMu_);

  // The automatic recovery's stop and start of a succeeded record, for its
  // owner, as one step under the start lock: the stop, then the start's
  // checks and preflight with no confirmation given, and the launch of the
  // restart worker, which the caller runs (the signal is its completion).
  // When ctx ends during the stop, the pair is stopped all the same under a
  // 60-second context of the registry's, and the record marked stopped.
  RecoveryRestart recoveryRestart(const Context& ctx, const std::string& user, const std::string& id)
      EXCLUDES(startMu_);

 private:
  // changed (may be null): set when the record was stopped now.
  ActionResult<DeploymentRecord> stopLocked(const Context& ctx, const std::string& user, const std::string& id,
                                            Actor actor, bool* changed) REQUIRES(startMu_);
  // launch: whether to start the restart worker here (the user's start) or
  // leave it to the caller (the recovery's), given its signal in the answer.
  ActionResult<StartAccepted> startLocked(const Context& ctx, const std::string& user, const std::string& id,
                                          const deployRequest& body, Actor actor, SignalPtr* done)
      REQUIRES(startMu_);
  ActionResult<void> removeLocked(const Context& ctx, const std::string& user, const std::string& id)
      REQUIRES(startMu_);

  // Tells the listener of an accepted action, or that the owner's action
  // waits for the start lock.
  void tell(const std::string& id, bool endsRecovery);
  void giveWay(const std::string& id, const std::string& user);
  void launchDeployment(const std::string& id);
  // Whether the record's previous worker is still ending; asked by the
  // store under its lock.
  WorkerCheck workerEnding() const;

  HostApi& host_;
  DeviceInventory& devices_;
  RecordStore& store_;
  Pipeline& pipeline_;
  WorkerRegistry& workers_;
  Clock& clock_;
  const std::string dataDir_;
  std::atomic<UserActionListener*> listener_{nullptr};
  Mutex startMu_;
};

// A refused transition of the record store as an action's refusal.
ActionRefusal refusalOf(const Refusal& refusal);

}  // namespace vz
