// Event streams (Server-Sent Events) of deployment changes.
//
// A stream follows one record, or every record of one user. It opens with
// an "event: record" for each record it follows, as the read answers it,
// then sends one for every change to what the read answers: progress,
// stage, status, messages, log lines, a new name, the serving check, the
// live figures. Changes to one record are coalesced to at most one event
// per minInterval (4 a second), and the last state is always sent.
//
// An event's "id:" names the state it carries: the hub gives a record's
// state a new id, larger than every id before it, each time an event
// carries content that differs from the last one sent for that record, and
// streams that send the state last sent send it under its id. So on one
// stream a record's ids only grow, an id never stands for two states, and
// an event identical to the last one the stream sent for that record is
// not sent at all. Ids start from the clock's milliseconds, so they also
// grow across restarts. A record that is erased gets "event: deleted";
// a stream that followed only that record then ends. A comment line goes
// out when nothing was sent for keepAlive.
//
// The record's content is read from the store by the hub's sending thread
// when the event is built, the opening events included, so an event's id
// and content always belong together. The live figures (memory and disk)
// come from the Host: the opening request fetches them, and a thread of the
// hub's own fetches them again at most once every liveRefresh per stream,
// never once per event; an event in between carries the figures last
// fetched. Coalescing, keep-alive and refresh all keep the hub's clock.
//
// One thread sends every stream's events; no stream holds a thread while
// it waits. At most kMaxStreams streams are open in the process, and at
// most kMaxStreamsPerUser of them for one user, so that no user can take
// every place.
//
// Locks: the record store's observers (changed()) take the hub's lock
// under the store's lock; the hub never calls the store while holding its
// own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "base/time.h"
#include "http/http.h"
#include "records/record_store.h"

namespace vz {

class EventHub {
 public:
  static constexpr int kMaxStreams = 64;
  static constexpr int kMaxStreamsPerUser = 16;

  struct Options {
    std::chrono::milliseconds minInterval{250};
    std::chrono::milliseconds keepAlive{std::chrono::seconds(15)};
    std::chrono::milliseconds liveRefresh{std::chrono::seconds(10)};
  };
  // Fills the live figures of the records from the Host, as a read does.
  using Enrich = std::function<void(const Context& ctx, std::vector<DeploymentRecord>& records, const std::string& user)>;

  EventHub(RecordStore& store, Clock& clock, Enrich enrich, Options options);
  // Ends every stream and waits for the hub's threads.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // The record store's observer: record id of user changed.
  void changed(const std::string& id, const std::string& user) EXCLUDES(mu_);

  enum class Admission {
    held,      // a place is held for the stream
    full,      // kMaxStreams streams are open or held
    userFull,  // kMaxStreamsPerUser streams of this user are open or held
  };
  // Holds a place for a stream of user about to open. A place held and not
  // used is given back with release().
  Admission reserve(const std::string& user) EXCLUDES(mu_);
  void release(const std::string& user) EXCLUDES(mu_);
  // Opens a stream in a place reserve(user) held: follows record id of
  // user, or every record of user when id is empty. records: what it
  // follows, with their live figures from the Host; the stream starts from
  // these figures. The opening events follow at once from the sending
  // thread, with the records as the store holds them then.
  void open(std::shared_ptr<BodyStream> out, const std::string& user, const std::string& id,
            const std::vector<DeploymentRecord>& records) EXCLUDES(mu_);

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
  // A state of a record as an event carries it: its id and the record's
  // JSON (null for a deletion).
  struct State {
    std::uint64_t id = 0;
    std::shared_ptr<const std::string> data;
  };
  // A stream's state is guarded by the hub's lock (mu_).
  struct Stream {
    std::shared_ptr<BodyStream> out;
    std::string user;
    std::string id;        // "" for every record of user
    bool opening = true;   // the opening events are still to be built
    bool ended = false;    // its last event is built: nothing more goes out
    std::map<std::string, bool> dirty;  // records changed since their last event
    std::map<std::string, Time> lastEvent;
    std::map<std::string, Live> live;
    std::map<std::string, State> sent;  // the last state sent of each record
    Time lastWrite;
    Time liveAt;
  };
  using StreamPtr = std::shared_ptr<Stream>;

  void run() EXCLUDES(mu_);
  void refreshLoop() EXCLUDES(mu_);
  void refresh(const StreamPtr& s) EXCLUDES(mu_);
  static Live liveOf(const DeploymentRecord& r);
  static void applyLive(DeploymentRecord& r, const Live& live);
  // The state an event of record id with this content carries: the one last
  // sent when the content is the same, else a new one with a new id.
  State stateLocked(const std::string& id, std::shared_ptr<const std::string> data) REQUIRES(mu_);
  // Drops the ended streams, and the states no stream refers to any more.
  void pruneLocked() REQUIRES(mu_);
  int heldLocked(const std::string* user) const REQUIRES(mu_);
  // Gives the sending thread a pass.
  void wakeLocked() REQUIRES(mu_);

  RecordStore& store_;
  Clock& clock_;
  const Enrich enrich_;
  const Options options_;
  WithCancel root_;

  mutable Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Set by wakeLocked(); cleared by each pass of the sending thread.
  bool woken_ GUARDED_BY(mu_) = false;
  // Places held and not yet used, by user.
  std::map<std::string, int> reserved_ GUARDED_BY(mu_);
  std::vector<StreamPtr> streams_ GUARDED_BY(mu_);
  // The last id given.
  std::uint64_t revision_ GUARDED_BY(mu_);
  // Each record's newest state sent by any stream.
  std::map<std::string, State> published_ GUARDED_BY(mu_);

  std::thread sender_;
  std::thread refresher_;
};

}  // namespace vz
