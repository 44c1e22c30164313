// Event streams (Server-Sent Events) of deployment changes.
//
// A stream follows one record, or every record of one user. It opens with
// an "event: record" for each record it follows, as the read answers it,
// then sends one for every change the record store reports: progress,
// stage, status, messages, log lines, a new name. Changes to one record are
// coalesced to at most one event per minInterval (4 a second), and the last
// state is always sent. Every event carries "id:", a revision of its record
// that only grows (it starts from the clock's milliseconds, so it also grows
// across restarts). A record that is erased gets "event: deleted"; a stream
// that followed only that record then ends. A comment line goes out when
// nothing was sent for keepAlive.
//
// The live figures (memory and disk) of the read answer come from the Host.
// A stream asks for them when it opens and again at most once every
// liveRefresh, on a thread of the hub's own, never once per event; an
// event in between carries the figures last fetched.
//
// One thread sends every stream's events; no stream holds a thread while
// it waits. At most kMaxStreams streams are open in the process.
//
// Locks: the record store's observer (changed()) takes the hub's lock under
// the store's lock; the hub never calls the store while holding its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/http.h"
#include "records/record_store.h"

namespace vz {

class EventHub {
 public:
  static constexpr int kMaxStreams = 64;

  struct Options {
    std::chrono::milliseconds minInterval{250};
    std::chrono::milliseconds keepAlive{std::chrono::seconds(15)};
    std::chrono::milliseconds liveRefresh{std::chrono::seconds(10)};
  };
  // Fills the live figures of the records from the Host, as a read does.
  using Enrich = std::function<void(const Context& ctx, std::vector<DeploymentRecord>& records, const std::string& user)>;

  EventHub(RecordStore& store, Enrich enrich, Options options);
  // Ends every stream and waits for the hub's threads.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // The record store's observer.
  void changed(const std::string& id, const std::string& user) EXCLUDES(mu_);

  // Holds a place for a stream about to open: the revision the records
  // read after it are at least as new as, or nothing when kMaxStreams
  // streams are open or held. A place not used is given back with
  // release().
  std::optional<std::uint64_t> reserve() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  // Opens a stream in a reserved place: follows record id of user, or every
  // record of user when id is empty. records: what it follows, read after
  // reserve() gave asOf, with their live figures; the opening events carry
  // them, and whatever changed after asOf follows at once.
  void open(std::shared_ptr<BodyStream> out, const std::string& user, const std::string& id,
            const std::vector<DeploymentRecord>& records, std::uint64_t asOf) EXCLUDES(mu_);

  // Streams open or reserved now.
  int streams() const EXCLUDES(mu_);

 private:
  struct Live {
    std::uint64_t memory = 0;
    std::int64_t disk = 0;
    std::int64_t reclaimable = 0;
    bool estimated = false;
    bool operator==(const Live&) const = default;
  };
  // A stream's state is guarded by the hub's lock (mu_).
  struct Stream {
    std::shared_ptr<BodyStream> out;
    std::string user;
    std::string id;  // "" for every record of user
    std::map<std::string, bool> dirty;  // records changed since their last event
    std::map<std::string, std::chrono::steady_clock::time_point> lastEvent;
    std::map<std::string, Live> live;
    std::chrono::steady_clock::time_point lastWrite;
    std::chrono::steady_clock::time_point liveAt;
    bool refreshing = false;
  };
  using StreamPtr = std::shared_ptr<Stream>;

  void run() EXCLUDES(mu_);
  void refreshLoop() EXCLUDES(mu_);
  static Live liveOf(const DeploymentRecord& r);
  static void applyLive(DeploymentRecord& r, const Live& live);
  static std::string recordEvent(const DeploymentRecord& r, std::uint64_t revision);
  static std::string deletedEvent(const std::string& id, std::uint64_t revision);
  std::uint64_t revisionLocked(const std::string& id, const std::string& user) REQUIRES(mu_);

  RecordStore& store_;
  const Enrich enrich_;
  const Options options_;
  WithCancel root_;

  mutable Mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any refreshWake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int reserved_ GUARDED_BY(mu_) = 0;
  std::vector<StreamPtr> streams_ GUARDED_BY(mu_);
  std::uint64_t revision_ GUARDED_BY(mu_);
  // Each record's last revision and its owner.
  std::map<std::string, std::pair<std::uint64_t, std::string>> revisions_ GUARDED_BY(mu_);
  std::deque<StreamPtr> refreshQueue_ GUARDED_BY(mu_);

  std::thread sender_;
  std::thread refresher_;
};

}  // namespace vz
