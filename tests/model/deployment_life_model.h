// A small, pure model of one deployment's life on one ordered pair, as its
// owner and another user see it through the API, with the serving watchdog,
// the automatic recovery and the faults of the Host and the disk.
//
// It is written from what the service promises (the record's statuses and
// their transitions, each action's answer and refusal, what a deletion
// cleans, when the recovery may act), never from the service's code: it
// names no type of the service and calls none of its functions, so that
// the model test holds the code to the contract and not to itself.
//
// Everything here is deterministic. Where the service's outcome depends on
// timing (a recovery's backoff), the model test only moves the clock in
// steps far larger than any step's own time, so that the outcome is not in
// doubt.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace vz::model {

// The record's status words.
enum class St { queued, deploying, starting, succeeded, failed, canceled, stopped };

inline const char* word(St s) {
  switch (s) {
    case St::queued:
      return "queued";
    case St::deploying:
      return "deploying";
    case St::starting:
      return "starting";
    case St::succeeded:
      return "succeeded";
    case St::failed:
      return "failed";
    case St::canceled:
      return "canceled";
    case St::stopped:
      break;
  }
  return "stopped";
}

inline bool active(St s) { return s == St::queued || s == St::deploying || s == St::starting; }

// Who acts: the record's owner, or another user of the platform.
enum class Who { owner, other };

// The user actions.
enum class Act { create, rename, cancel, stop, start, retry, remove, read, list };

inline const char* actName(Act a) {
  switch (a) {
    case Act::create:
      return "create";
    case Act::rename:
      return "rename";
    case Act::cancel:
      return "cancel";
    case Act::stop:
      return "stop";
    case Act::start:
      return "start";
    case Act::retry:
      return "retry";
    case Act::remove:
      return "delete";
    case Act::read:
      return "read";
    case Act::list:
      break;
  }
  return "list";
}

// A fault in place for one action only.
enum class Fault {
  none,
  hostStopFails,    // every stop the Host is asked for answers 500; the services keep running
  hostDeleteFails,  // the first removal of the service answers 500
  hostStatusFails,  // the first read of a device's process status answers 500
  hostStatusDrops,  // the first read of a device's process status: the connection drops
  deployFails,      // the next deploy of rank 1 fails
  diskFails,        // every write of the record file fails
};

inline const char* faultName(Fault f) {
  switch (f) {
    case Fault::none:
      return "";
    case Fault::hostStopFails:
      return " [Host: stops fail]";
    case Fault::hostDeleteFails:
      return " [Host: a removal fails]";
    case Fault::hostStatusFails:
      return " [Host: a status read fails]";
    case Fault::hostStatusDrops:
      return " [Host: a status read drops]";
    case Fault::deployFails:
      return " [Host: rank 1's deploy fails]";
    case Fault::diskFails:
      break;
  }
  return " [disk: writes fail]";
}

// What an answer must be: its status, and its "error" text exactly, or
// beginning with the text (prefix), or any text (empty).
struct Expect {
  int status = 200;
  std::string text;
  bool prefix = false;
  // A conflict body that asks for a confirmation (no "error" needed).
  bool confirmation = false;
  // The action was refused (or was another user's): nothing may change.
  bool changesNothing = false;
};

inline Expect ok(int status = 200) { return Expect{status, "", false, false, false}; }
inline Expect refused(int status, std::string text, bool prefix = false) {
  return Expect{status, std::move(text), prefix, false, true};
}

// The texts the service answers with.
inline const std::string kNotFound = "deployment not found";
inline const std::string kJobRunning = "该双机部署任务正在进行";
inline const std::string kCreatePending = "该双机部署仍有待清理的模型文件，请先重试删除";
inline const std::string kStopRefused = "只有已启动的 AI 模型可以暂停";
inline const std::string kStopFailed = "停止模型服务失败: ";
inline const std::string kStartRefused = "只有已暂停的 AI 模型可以启动";
inline const std::string kStartPending = "模型正在等待清理，请完成删除后重新部署";
inline const std::string kStartOwnServices = "检测到当前模型服务；请确认停止后再启动。";
inline const std::string kStartStatusFailed = "检查Obrin ";
inline const std::string kRetryRefused = "只有失败或取消的部署才能重试";
inline const std::string kDeleteFailed = "删除Obrin ";
inline const std::string kNameRequired = "deviceName is required";

// How long ago the last recovery ended, as far as the model test moves the
// clock: just now (within the steps' own time, far less than any backoff),
// more than the longest backoff ago, or more than a day ago.
enum class Since { now, pastBackoff, pastDay };

// The recovery's state kept in the record ("recovery"), and its streak of
// failed probes, kept in memory.
struct RecoveryModel {
  bool present = false;  // the record has a recovery member
  std::int64_t attempts = 0;
  bool gaveUp = false;
  Since since = Since::pastDay;
};

struct Record {
  St status = St::queued;
  bool pending = false;  // devices wait to be cleaned by a deletion
  std::string name;
  RecoveryModel recovery;
  // Its worker (or the recovery's restart) waits on a held deploy of rank 1.
  bool held = false;
  bool heldByRecovery = false;
  // A run launched but not yet begun (only between two actions at once),
  // and the fault it meets.
  enum class Run { none, deployment, restart } run = Run::none;
  Fault runFault = Fault::none;
};

struct Model {
  // The device names of the pair, as the record's name joins them.
  std::string defaultName = "Thor-01 + Thor-02";
  std::optional<Record> rec;
  // Whether a record was ever created: the owner's actions need an id.
  bool everCreated = false;
  // The model service runs on rank 0's device, on rank 1's.
  bool rank0 = false;
  bool rank1 = false;
  // Rank 0's model does not answer (until it is deployed again).
  bool stalled = false;
  // Failed probes in a row of the current run.
  int streak = 0;
  // Deploys of rank 1 are held by the Host until released.
  bool holdArmed = false;
  // Recoveries ended, by outcome.
  std::uint64_t recovered = 0, recoveryFailed = 0, recoveryRefused = 0, recoveryCanceled = 0;

  int heldCount() const { return rec && rec->held ? 1 : 0; }
  bool probeOK() const { return rank0 && !stalled; }
};

inline bool operator==(const RecoveryModel& a, const RecoveryModel& b) {
  return a.present == b.present && a.attempts == b.attempts && a.gaveUp == b.gaveUp && a.since == b.since;
}
inline bool operator==(const Record& a, const Record& b) {
  return a.status == b.status && a.pending == b.pending && a.name == b.name && a.recovery == b.recovery &&
         a.held == b.held && a.heldByRecovery == b.heldByRecovery && a.run == b.run;
}
inline bool operator==(const Model& a, const Model& b) {
  return a.defaultName == b.defaultName && a.rec == b.rec && a.everCreated == b.everCreated && a.rank0 == b.rank0 &&
         a.rank1 == b.rank1 && a.stalled == b.stalled && a.streak == b.streak && a.holdArmed == b.holdArmed &&
         a.recovered == b.recovered && a.recoveryFailed == b.recoveryFailed && a.recoveryRefused == b.recoveryRefused &&
         a.recoveryCanceled == b.recoveryCanceled;
}

inline constexpr int kFailedProbes = 3;
inline constexpr std::int64_t kMaxAttempts = 3;

// --- The workers: what a launched run ends as ---------------------------------

// A deployment run (create, retry) from queued: held at rank 1's deploy,
// failed, or succeeded with both ranks up. Confirmed services are stopped
// first.
inline void runDeployment(Model& m, Fault fault) {
  Record& r = *m.rec;
  m.rank0 = m.rank1 = false;  // the stop of what was confirmed, or nothing ran
  if (m.holdArmed) {
    r.status = St::deploying;
    r.held = true;
    return;
  }
  if (fault == Fault::deployFails) {
    r.status = St::failed;  // the compensating stop leaves nothing running
    return;
  }
  r.status = St::succeeded;
  m.rank0 = m.rank1 = true;
  m.stalled = false;
}

// A restart from starting: held, stopped again when it fails, or succeeded.
inline void runRestart(Model& m, Fault fault, bool byRecovery) {
  Record& r = *m.rec;
  if (m.holdArmed) {
    r.held = true;
    r.heldByRecovery = byRecovery;
    return;
  }
  if (fault == Fault::deployFails) {
    r.status = St::stopped;
    m.rank0 = m.rank1 = false;
    return;
  }
  r.status = St::succeeded;
  m.rank0 = m.rank1 = true;
  m.stalled = false;
}

// A recovery's end: the streak starts over, and the next wait counts from
// now unless the user ended it.
inline void endRecovery(Model& m, bool succeeded, bool byUser) {
  m.streak = 0;
  if (succeeded) ++m.recovered;
  if (byUser) ++m.recoveryCanceled;
  if (!byUser && m.rec && m.rec->recovery.present) m.rec->recovery.since = Since::now;
}

// An accepted action of the owner (any but a rename) starts the streak over
// and, but for a delete, forgets the record's recovery state when it
// changes the record (forget).
inline void userActed(Model& m, bool forget) {
  m.streak = 0;
  if (forget && m.rec) m.rec->recovery = RecoveryModel{};
}

// The held worker of the record is cancelled: its held deploy goes with it
// (the Host drops a request whose caller went away), and its compensating
// stop leaves nothing running.
inline void cancelHeld(Model& m) {
  Record& r = *m.rec;
  if (!r.held) return;
  if (r.heldByRecovery) endRecovery(m, false, true);
  r.held = r.heldByRecovery = false;
  m.rank0 = m.rank1 = false;
}

// --- The user's actions ----------------------------------------------------

// One action, and the run it launches. defer: the run is left launched
// but not begun (Record::run), as another action at the same moment may
// find it; beginRuns then runs it.
inline Expect act(Model& m, Act a, Who who, Fault fault, bool stopExisting = false, const std::string& name = "",
                  bool defer = false) {
  auto launch = [&](Record::Run run) {
    if (defer) {
      m.rec->run = run;
      m.rec->runFault = fault;
    } else if (run == Record::Run::deployment) {
      runDeployment(m, fault);
    } else {
      runRestart(m, fault, false);
    }
  };
  const bool blank = name.find_first_not_of(" \t") == std::string::npos;
  if (fault == Fault::hostStatusDrops) fault = Fault::hostStatusFails;  // the same to the service
  // A listing never refuses: each user sees their own records.
  if (a == Act::list) return refused(200, "");
  if (a == Act::rename && blank) return refused(400, kNameRequired);
  if (a == Act::create) {
    // The checks of the pair come first, then those of the records.
    if (fault == Fault::hostStatusFails) return refused(502, "");
    if ((m.rank0 || m.rank1) && !stopExisting) {
      Expect e = refused(409, "");
      e.confirmation = true;
      return e;
    }
    if (m.rec && active(m.rec->status)) return refused(409, kJobRunning);
    if (m.rec && m.rec->pending) return refused(409, kCreatePending);
    if (fault == Fault::diskFails) return refused(500, "");
    if (!m.rec) m.rec = Record{};
    m.everCreated = true;
    Record& r = *m.rec;
    r = Record{};
    r.name = m.defaultName;
    userActed(m, true);
    launch(Record::Run::deployment);
    return ok(202);
  }
  if (who == Who::other || !m.rec) return refused(404, kNotFound);
  Record& r = *m.rec;
  switch (a) {
    case Act::read:
      return refused(200, "");
    case Act::rename: {
      const auto b = name.find_first_not_of(" \t");
      const auto e = name.find_last_not_of(" \t");
      r.name = name.substr(b, e - b + 1);
      Expect x = ok(200);
      return x;
    }
    case Act::cancel:
      if (active(r.status)) {
        r.status = St::canceled;
        r.run = Record::Run::none;  // a worker that finds it canceled ends at once
        cancelHeld(m);
      }
      userActed(m, true);
      return ok(200);
    case Act::stop:
      if (r.status == St::stopped) return refused(200, "");
      if (r.status != St::succeeded) return refused(409, kStopRefused);
      // The stops were asked for and failed: the record stays as it was. A
      // failed stop of services that no longer run is no failure.
      if (fault == Fault::hostStopFails && (m.rank0 || m.rank1)) return Expect{502, kStopFailed, true, false, false};
      m.rank0 = m.rank1 = false;
      if (fault == Fault::diskFails) {
        // The services are stopped; the record, unwritten, stays as it was.
        return Expect{500, "", false, false, false};
      }
      r.status = St::stopped;
      userActed(m, true);
      return ok(200);
    case Act::start:
      if (r.status == St::succeeded || r.status == St::starting) return refused(200, "");
      if (r.status != St::stopped) return refused(409, kStartRefused);
      if (r.pending) return refused(409, kStartPending);
      if (fault == Fault::hostStatusFails) return refused(502, kStartStatusFailed, true);
      if (m.rank0 || m.rank1) return refused(409, kStartOwnServices);
      if (fault == Fault::diskFails) return refused(500, "");
      r.status = St::starting;
      userActed(m, true);
      launch(Record::Run::restart);
      return ok(202);
    case Act::retry:
      if (r.status != St::failed && r.status != St::canceled) return refused(409, kRetryRefused);
      if (fault == Fault::diskFails) return refused(500, "");
      r.status = St::queued;
      userActed(m, true);
      launch(Record::Run::deployment);
      return ok(202);
    case Act::remove: {
      const bool wasActive = active(r.status);
      if (fault == Fault::diskFails && !wasActive) return refused(500, "");
      if (wasActive) {
        r.status = St::canceled;
        r.run = Record::Run::none;
        cancelHeld(m);
        // A job held at rank 1's deploy touched rank 1's device only: that
        // one is cleaned, and the removal of a service that never came is
        // no failure.
        userActed(m, false);
        m.rec.reset();
        return ok(204);
      }
      userActed(m, false);
      if (fault == Fault::hostDeleteFails) {
        // The first device fails: the record waits, stopped, to be deleted
        // again; what runs there runs on.
        r.status = St::stopped;
        r.pending = true;
        return Expect{502, kDeleteFailed, true, false, false};
      }
      m.rank0 = m.rank1 = false;
      m.rec.reset();
      return ok(204);
    }
    case Act::create:
    case Act::list:
      break;
  }
  return ok(200);
}

// The launched runs begin, and go as far as they go.
inline void beginRuns(Model& m) {
  if (!m.rec || m.rec->run == Record::Run::none) return;
  const Record::Run run = m.rec->run;
  const Fault fault = m.rec->runFault;
  m.rec->run = Record::Run::none;
  m.rec->runFault = Fault::none;
  if (run == Record::Run::deployment) {
    runDeployment(m, fault);
  } else {
    runRestart(m, fault, false);
  }
}

// --- The watchdog, the recovery and the Host ------------------------------

// One round of the watchdog: a succeeded record is probed; the third failed
// probe in a row (and each after it) lets the recovery decide.
inline void probeRound(Model& m) {
  if (!m.rec || m.rec->status != St::succeeded) return;
  if (m.probeOK()) {
    m.streak = 0;
    return;
  }
  if (++m.streak < kFailedProbes) return;
  RecoveryModel& rs = m.rec->recovery;
  if (rs.gaveUp) return;
  const std::int64_t attempts = rs.since == Since::pastDay ? 0 : rs.attempts;
  if (rs.present && attempts >= kMaxAttempts) {
    rs.gaveUp = true;
    return;
  }
  if (rs.present && attempts > 0 && rs.since == Since::now) return;  // it waits
  // A recovery: the stop, then the start with no confirmation, as the user
  // would.
  rs.present = true;
  rs.attempts = attempts + 1;
  rs.gaveUp = false;
  m.rec->status = St::starting;
  m.rank0 = m.rank1 = false;
  runRestart(m, Fault::none, true);
  if (!m.rec->held) endRecovery(m, m.rec->status == St::succeeded, false);
}

// The Host lets the held deploys go on.
inline void release(Model& m) {
  m.holdArmed = false;
  if (m.rec && m.rec->held) {
    const bool byRecovery = m.rec->heldByRecovery;
    m.rec->held = m.rec->heldByRecovery = false;
    m.rec->status = St::succeeded;
    m.rank0 = m.rank1 = true;
    m.stalled = false;
    if (byRecovery) endRecovery(m, true, false);
  }
}

// The clock moves on by more than the longest backoff (day: more than a
// day).
inline void clockMoves(Model& m, bool day) {
  if (!m.rec) return;
  Since& s = m.rec->recovery.since;
  if (day) {
    s = Since::pastDay;
  } else if (s == Since::now) {
    s = Since::pastBackoff;
  }
}

// The service closes (or is killed) and loads its file again: what it kept
// in memory only (the streak, the counts of recoveries ended) starts over.
inline void restart(Model& m) {
  m.streak = 0;
  m.recovered = m.recoveryFailed = m.recoveryRefused = m.recoveryCanceled = 0;
}

inline std::ostream& operator<<(std::ostream& os, const Model& m) {
  os << "{";
  if (m.rec) {
    os << word(m.rec->status) << (m.rec->pending ? " pending" : "") << (m.rec->held ? " held" : "")
       << " attempts=" << m.rec->recovery.attempts << (m.rec->recovery.gaveUp ? " gaveUp" : "");
  } else {
    os << "no record";
  }
  os << " ranks=" << m.rank0 << m.rank1 << (m.stalled ? " stalled" : "") << " streak=" << m.streak << "}";
  return os;
}

}  // namespace vz::model
