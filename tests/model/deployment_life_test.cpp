// Generated histories of one deployment's life, run against the real
// service in process and held to the model of deployment_life_model.h after
// every step. RapidCheck generates the histories (its state machine
// commands) and shrinks a failing one to a shortest history that still
// fails, which it prints with the seed that replays it.
//
// The service under test is the whole Server: the actions, the record store
// and its file, the worker registry, the serving watchdog and the automatic
// recovery, with the API over loopback for the answers and the simulated
// Host (on another loopback port) for the devices. Time is the simulated
// clock's: between steps the test moves it on only while some worker still
// has work to do, a second at a time, so that each step ends with the
// service quiet.
//
// Budget: RC_PARAMS (for example "max_success=200 max_size=50 seed=42")
// sets the number of histories, their length and the seed; CTest sets it
// per build, and scripts/model_long_run.sh runs many more.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "host_sim.h"
#include "model/deployment_life_model.h"
#include "product/product.h"
#include "records/record_file.h"
#include "server/server.h"
#include "support/device_work.h"
#include "support/loopback.h"
#include "support/simulated_clock.h"

namespace vz::testing {
namespace {

using namespace std::chrono_literals;
using model::Act;
using model::Fault;
using model::Model;
using model::Who;

const std::string kOwner{hostsim::kDefaultUser};
const std::string kOther = "user-2";
const std::string kRank0{hostsim::kThorA};
const std::string kRank1{hostsim::kThorB};
const std::string kNoID = "000000000000000000000000";

// The simulated Host as fast as it goes: the image moves and every deploy
// stage passes within one poll.
hostsim::Options quickHost(Clock& clock) {
  hostsim::Options o;
  o.bytesPerSecond = std::int64_t{1} << 40;
  o.deployStageTime = std::chrono::milliseconds(200);
  o.clock = &clock;
  return o;
}

// The recovery as the service runs it, but for its backoffs, all as long
// as the longest: the model test moves the clock past them, or not at all.
Recovery::Options recoveryOptions() {
  Recovery::Options o;
  o.backoff = {kLongestRecoveryWait, kLongestRecoveryWait, kLongestRecoveryWait};
  return o;
}

struct Answer {
  long status = 0;
  std::string body;
  nlohmann::json json;
};

// The service, the simulated Host and the clock of one history.
class Service {
 public:
  Service() : sim(quickHost(clock)) {
    if (!sim.start()) throw std::runtime_error("simulated Host: " + sim.error());
    start();
  }
  ~Service() {
    sim.releaseHeld();
    loop.reset();
    server.reset();
  }

  // The record a create answered with becomes the one acted on.
  void created(Act act, const Answer& a) {
    if (act == Act::create && a.status == 202) id = a.json.value("id", "");
  }

  Result<std::unique_ptr<Server>> load() {
    ServiceConfig c;
    c.backendURL = sim.baseURL();
    c.dataDir = dir.path();
    return Server::create(std::move(c), clock);
  }

  void start() {
    auto s = load();
    if (!s) throw std::runtime_error("service: " + s.error().text());
    serve(std::move(*s));
  }

  void serve(std::unique_ptr<Server> s) {
    server = std::move(s);
    server->enableAutoRecovery(recoveryOptions());
    // Rounds come only when a step asks for one.
    server->startServingWatchdog(std::chrono::hours(24 * 365 * 100));
    loop = std::make_unique<LoopbackServer>(server->handler(), Server::httpOptions());
    client = std::make_unique<HttpClient>(std::chrono::milliseconds(60000));
  }

  // As after a restart of the process: closed (its file written), or killed
  // (the file as it was at that moment, whatever the teardown writes).
  void restart(bool kill) {
    const std::string path = dataPath();
    std::optional<std::string> atKill;
    if (kill) {
      if (auto text = vz::readFile(path)) atKill = std::move(*text);
    } else {
      server->close();
    }
    loop.reset();
    server.reset();
    if (kill) {
      std::filesystem::remove(path);
      if (atKill) writeText(path, *atKill);
    }
    start();
  }

  // Killed, then started again while its record file is cut to half its
  // size in place, `delay` after the start began (a restore tool at work).
  // The service must either load the file as it was, whole, or stop with an
  // error naming the file; it is then started again over the file put back.
  void restartWhileCut(std::chrono::microseconds delay) {
    const std::string path = dataPath();
    auto original = vz::readFile(path);
    RC_ASSERT(original.has_value());
    loop.reset();
    server.reset();
    writeText(path, *original);
    Result<std::unique_ptr<Server>> loaded = std::unexpected(Error("not loaded"));
    {
      std::jthread cut([&] {
        std::this_thread::sleep_for(delay);
        (void)::truncate(path.c_str(), static_cast<off_t>(original->size() / 2));
      });
      loaded = load();
    }
    writeText(path, *original);
    if (!loaded) {
      RC_ASSERT(loaded.error().text().find(path + ":") != std::string::npos);
      loaded = load();
      RC_ASSERT(loaded.has_value());
    }
    serve(std::move(*loaded));
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body, const std::string& user) {
    HttpRequest req;
    req.method = method;
    req.url = loop->url(path);
    req.body = body;
    req.headers.emplace_back("X-QX-User-ID", user);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = client->send(Context::background(), req, std::size_t{16} << 20);
    Answer a;
    if (!res) {
      a.body = res.error().text();
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.json = nlohmann::json::parse(res->body, nullptr, false);
    return a;
  }

  // One action on the record `on` (empty: none was ever created). Safe to
  // call from two threads at once.
  Answer perform(Act act, Who who, bool stopExisting, const std::string& name, const std::string& on) {
    const std::string user = who == Who::owner ? kOwner : kOther;
    const std::string item = "/api/v1/deployments/" + (on.empty() ? kNoID : on);
    switch (act) {
      case Act::create: {
        nlohmann::json body = {{"serialNumbers", {kRank0, kRank1}}};
        if (stopExisting) body["stopExisting"] = true;
        return call("POST", "/api/v1/deployments", body.dump(), user);
      }
      case Act::rename:
        return call("PATCH", item, nlohmann::json{{"deviceName", name}}.dump(), user);
      case Act::cancel:
        return call("POST", item + "/cancel", "", user);
      case Act::stop:
        return call("POST", item + "/stop", "", user);
      case Act::start:
        return call("POST", item + "/start", "", user);
      case Act::retry:
        return call("POST", item + "/retry", "", user);
      case Act::remove:
        return call("DELETE", item, "", user);
      case Act::read:
        return call("GET", item, "", user);
      case Act::list:
        return call("GET", "/api/v1/deployments", "", user);
    }
    return {};
  }

  // Puts the fault in place for one action; the returned function takes it
  // away.
  std::function<void()> inject(Fault fault) {
    using hostsim::Action;
    using hostsim::Rule;
    switch (fault) {
      case Fault::none:
        return [] {};
      case Fault::hostStopFails:
        sim.script({.method = "POST", .path = "/devices/*/process/stop", .times = Rule::kAlways,
                    .action = Action::respond, .status = 500});
        return [this] { clearScripts(); };
      case Fault::hostDeleteFails:
        sim.script({.method = "DELETE", .path = "/devices/*/services/*", .times = 1, .action = Action::respond,
                    .status = 500});
        return [this] { clearScripts(); };
      case Fault::hostStatusFails:
        sim.script({.method = "GET", .path = "/devices/*/process/status", .times = 1, .action = Action::respond,
                    .status = 500});
        return [this] { clearScripts(); };
      case Fault::hostStatusDrops:
        sim.script({.method = "GET", .path = "/devices/*/process/status", .times = 1, .action = Action::drop});
        return [this] { clearScripts(); };
      case Fault::deployFails:
        sim.failNextDeploy(kRank1, "scripted deploy failure");
        return [] {};
      case Fault::diskFails: {
        // A directory where the file goes: every write fails at its rename.
        const std::string path = dataPath();
        const bool existed = std::filesystem::exists(path);
        if (existed) std::filesystem::rename(path, path + ".aside");
        std::filesystem::create_directory(path);
        return [path, existed] {
          std::filesystem::remove(path);
          if (existed) std::filesystem::rename(path + ".aside", path);
        };
      }
    }
    return [] {};
  }

  void armHold() {
    holdArmed = true;
    sim.script({.method = "POST", .path = "/devices/*/services/deploy", .times = hostsim::Rule::kAlways,
                .action = hostsim::Action::hold});
  }
  void release() {
    holdArmed = false;
    sim.clearScripts();
    sim.releaseHeld();
  }
  void clearScripts() {
    sim.clearScripts();
    if (holdArmed) armHold();
  }

  // Moves the clock on, a second at a time, until every worker has ended
  // but the `held` ones, which wait on a held deploy.
  bool settle(int held) {
    for (int i = 0; i < 20000; ++i) {
      if (server->workers().running() == held && sim.waiting() == held) {
        // A held worker has sent its deploy, reads its progress once and
        // then waits for the clock: quiet once the record stays as it is.
        if (held == 0) return true;
        for (std::string seen = server->store().encode();;) {
          std::this_thread::sleep_for(5ms);
          std::string now = server->store().encode();
          if (now == seen) return true;
          seen = std::move(now);
        }
      }
      clock.advance(1s);
      std::this_thread::sleep_for(200us);
    }
    std::fprintf(stderr, "the service did not settle: %d workers running, %d held (%d expected)\n",
                 server->workers().running(), sim.waiting(), held);
    return false;
  }

  std::string dataPath() const { return dir.path() + "/deployments.json"; }
  std::size_t changingHostCalls() {
    return sim.count({.method = "POST", .path = "/devices/*/process/stop"}) +
           sim.count({.method = "POST", .path = "/devices/*/services/deploy"}) +
           sim.count({.method = "DELETE"});
  }
  std::size_t deploys() { return sim.count({.method = "POST", .path = "/devices/*/services/deploy"}); }

  TempDir dir;
  SimulatedClock clock;
  hostsim::HostSim sim;
  std::unique_ptr<Server> server;
  std::unique_ptr<LoopbackServer> loop;
  std::unique_ptr<HttpClient> client;
  // The owner's record, once created.
  std::string id;
  bool holdArmed = false;
  // Deploys the Host had seen when the record was deleted (none: -1).
  long deploysAtDelete = -1;
};

// What the service shows, to hold against the model.
struct Seen {
  std::string fileText;
  std::size_t hostCalls = 0;
  std::uint64_t ended[4] = {};
  std::size_t running = 0;
};

Seen look(Service& s) {
  Seen seen;
  if (auto text = vz::readFile(s.dataPath())) seen.fileText = std::move(*text);
  seen.hostCalls = s.changingHostCalls();
  Recovery* r = s.server->recovery();
  int i = 0;
  for (auto o : {Recovery::Outcome::succeeded, Recovery::Outcome::failed, Recovery::Outcome::refused,
                 Recovery::Outcome::canceled}) {
    seen.ended[i++] = r->ended(o);
  }
  seen.running = r->running();
  return seen;
}

// The service agrees with the model, once quiet.
void agree(Service& s, const Model& m) {
  const auto stored = s.id.empty() ? std::nullopt : s.server->store().find(s.id, kOwner);
  RC_ASSERT(s.server->store().list(kOther).empty());
  if (!m.rec) {
    RC_ASSERT(!stored.has_value());
    RC_ASSERT(s.server->store().list(kOwner).empty());
  } else {
    RC_ASSERT(stored.has_value());
    const DeploymentRecord& r = *stored;
    RC_ASSERT(std::string(r.Status.text()) == std::string(model::word(m.rec->status)));
    RC_ASSERT(!r.CleanupPendingSerialNumbers.empty() == m.rec->pending);
    RC_ASSERT(r.DeviceName == m.rec->name);
    RC_ASSERT(r.Recovery.has_value() == m.rec->recovery.present);
    if (r.Recovery) {
      RC_ASSERT(r.Recovery->attempts == m.rec->recovery.attempts);
      RC_ASSERT(r.Recovery->gaveUp == m.rec->recovery.gaveUp);
    }
  }
  // The devices run what the record says.
  const std::string service{kRankServiceID};
  RC_ASSERT(s.sim.serviceRunning(kRank0, service) == m.rank0);
  RC_ASSERT(s.sim.serviceRunning(kRank1, service) == m.rank1);
  // Never a deploy after a delete answered, until the next create.
  if (!m.rec && s.deploysAtDelete >= 0) RC_ASSERT(static_cast<long>(s.deploys()) == s.deploysAtDelete);
  // The file loads, and holds the table in memory.
  const std::string encoded = s.server->store().encode();
  auto file = vz::readFile(s.dataPath());
  if (file) {
    RC_ASSERT(*file == encoded);
    RC_ASSERT(RecordFile(s.dataPath()).read().has_value());
  } else {
    RC_ASSERT(s.server->store().size() == 0u);
  }
  // The recovery: its ends by outcome, and those running now.
  Recovery* rec = s.server->recovery();
  RC_ASSERT(rec->ended(Recovery::Outcome::succeeded) == m.recovered);
  RC_ASSERT(rec->ended(Recovery::Outcome::failed) == m.recoveryFailed);
  RC_ASSERT(rec->ended(Recovery::Outcome::refused) == m.recoveryRefused);
  RC_ASSERT(rec->ended(Recovery::Outcome::canceled) == m.recoveryCanceled);
  RC_ASSERT(rec->running() == std::size_t(m.rec && m.rec->heldByRecovery ? 1 : 0));
}

void settleAndAgree(Service& s, const Model& next) {
  const bool quiet = s.settle(next.rec && next.rec->held ? 1 : 0);
  RC_ASSERT(quiet);
  if (!next.rec && s.deploysAtDelete < 0) s.deploysAtDelete = static_cast<long>(s.deploys());
  if (next.rec) s.deploysAtDelete = -1;
  agree(s, next);
}

using Command = rc::state::Command<Model, Service>;

// --- Commands ---------------------------------------------------------------

// One user action as generated: mostly what the record's state lets
// through, and now and then what it refuses.
struct Step {
  Act act = Act::read;
  Who who = Who::owner;
  Fault fault = Fault::none;
  bool stopExisting = false;
  std::string name;

  model::Expect expect(Model& m, bool defer = false) const {
    return model::act(m, act, who, fault, stopExisting, name, defer);
  }

  // Whether the answer is the one the model gives from `before`.
  bool answered(const Answer& got, const model::Expect& want, const Model& before) const {
    if (got.status != want.status) return false;
    if (!want.text.empty()) {
      if (!got.json.is_object()) return false;
      const std::string text = got.json.value("error", "");
      if (want.prefix ? !text.starts_with(want.text) : text != want.text) return false;
    }
    if (want.confirmation && !got.json.value("requiresConfirmation", false)) return false;
    if (want.status == 200 && act == Act::read) {
      return got.json.value("status", "") == std::string(model::word(before.rec->status));
    }
    if (act == Act::list) {
      // The owner's record, or none; never another user's.
      const std::size_t mine = who == Who::owner && before.rec ? 1 : 0;
      if (!got.json.is_array() || got.json.size() != mine) return false;
      return mine == 0 || got.json[0].value("status", "") == std::string(model::word(before.rec->status));
    }
    return true;
  }

  void show(std::ostream& os) const {
    os << (who == Who::owner ? "owner " : "other user ") << model::actName(act);
    if (act == Act::create && stopExisting) os << " (stopExisting)";
    if (act == Act::rename) os << " \"" << name << "\"";
    os << model::faultName(fault);
  }
};

Step genStep(const Model& m, bool faults) {
  Step s;
  s.act = m.rec ? *rc::gen::weightedElement<Act>({{3, Act::create},
                                                  {2, Act::rename},
                                                  {3, Act::cancel},
                                                  {4, Act::stop},
                                                  {4, Act::start},
                                                  {4, Act::retry},
                                                  {3, Act::remove},
                                                  {1, Act::read},
                                                  {1, Act::list}})
                : *rc::gen::weightedElement<Act>({{10, Act::create},
                                                  {1, Act::stop},
                                                  {1, Act::start},
                                                  {1, Act::remove},
                                                  {1, Act::read},
                                                  {1, Act::list}});
  s.who = *rc::gen::weightedElement<Who>({{7, Who::owner}, {1, Who::other}});
  if (faults) {
    s.fault = *rc::gen::weightedElement<Fault>({{14, Fault::none},
                                                {1, Fault::hostStopFails},
                                                {1, Fault::hostDeleteFails},
                                                {1, Fault::hostStatusFails},
                                                {1, Fault::hostStatusDrops},
                                                {2, Fault::deployFails},
                                                {2, Fault::diskFails}});
  }
  s.stopExisting = *rc::gen::weightedElement<bool>({{3, true}, {1, false}});
  s.name = *rc::gen::element<std::string>("客厅 Thor 双机", "  lab pair  ", "   ");
  return s;
}

// What the model test leaves out: another user's create on the owner's
// devices.
bool inModel(const Step& s) { return !(s.act == Act::create && s.who == Who::other); }

// A user's action, with a fault in place for it or none.
struct UserAction : Command {
  explicit UserAction(const Model& m) : step(genStep(m, true)) {}
  Step step;

  void checkPreconditions(const Model& m) const override {
    RC_PRE(inModel(step));
    const bool terminal = m.rec && !model::active(m.rec->status);
    const Act act = step.act;
    switch (step.fault) {
      case Fault::none:
        break;
      case Fault::hostStopFails:
        RC_PRE(act == Act::stop);
        break;
      case Fault::hostDeleteFails:
        RC_PRE(act == Act::remove && terminal);
        break;
      case Fault::hostStatusFails:
      case Fault::hostStatusDrops:
        RC_PRE(act == Act::create || act == Act::start);
        break;
      case Fault::deployFails: {
        // Only where a worker will deploy, so that the failure is used.
        Model next = m;
        RC_PRE(!m.holdArmed && step.expect(next).status == 202);
        break;
      }
      case Fault::diskFails:
        RC_PRE(act == Act::create || act == Act::start || act == Act::retry || act == Act::stop ||
               (act == Act::remove && (!m.rec || terminal)));
        RC_PRE(m.heldCount() == 0);
        break;
    }
  }

  void apply(Model& m) const override { (void)step.expect(m); }

  void run(const Model& m, Service& s) const override {
    Model next = m;
    const model::Expect want = step.expect(next);
    const Seen before = look(s);
    auto undo = s.inject(step.fault);
    const Answer got = s.perform(step.act, step.who, step.stopExisting, step.name, s.id);
    undo();
    s.created(step.act, got);
    RC_ASSERT(got.status == want.status);
    RC_ASSERT(step.answered(got, want, m));
    settleAndAgree(s, next);
    if (want.changesNothing) {
      // A refused action, or another user's, changed nothing: not the
      // file, not the devices, not the recovery.
      const Seen after = look(s);
      RC_ASSERT(after.fileText == before.fileText);
      RC_ASSERT(after.hostCalls == before.hostCalls);
      for (int i = 0; i < 4; ++i) RC_ASSERT(after.ended[i] == before.ended[i]);
      RC_ASSERT(after.running == before.running);
    }
  }

  void show(std::ostream& os) const override { step.show(os); }
};

// Two actions at once. The service may take them in either order, and the
// second may find the run the first launched not yet begun or already at
// its end. Only pairs for which every such way leaves the model in one
// state are generated; the answers must be those of one of the ways, both
// of them.
struct TwoAtOnce : Command {
  explicit TwoAtOnce(const Model& m) : first(genStep(m, false)), second(genStep(m, false)) {}
  Step first, second;

  struct Way {
    const Step* a;
    const Step* b;
    Model beforeA, beforeB, end;
    model::Expect wantA, wantB;
  };
  std::vector<Way> ways(const Model& m) const {
    std::vector<Way> out;
    for (bool swapped : {false, true}) {
      for (bool begun : {false, true}) {
        Way w;
        w.a = swapped ? &second : &first;
        w.b = swapped ? &first : &second;
        Model x = m;
        w.beforeA = x;
        w.wantA = w.a->expect(x, /*defer=*/true);
        if (begun) model::beginRuns(x);
        w.beforeB = x;
        w.wantB = w.b->expect(x, /*defer=*/true);
        model::beginRuns(x);
        w.end = x;
        out.push_back(std::move(w));
      }
    }
    return out;
  }

  void checkPreconditions(const Model& m) const override {
    RC_PRE(inModel(first) && inModel(second));
    // A read answers with the record as it is at that moment, which a run
    // begun or not tells apart.
    RC_PRE(first.act != Act::read && second.act != Act::read && first.act != Act::list && second.act != Act::list);
    const std::vector<Way> all = ways(m);
    for (const Way& w : all) RC_PRE(w.end == all.front().end);
  }

  void apply(Model& m) const override { m = ways(m).front().end; }

  void run(const Model& m, Service& s) const override {
    const std::string on = s.id;
    Answer gotFirst, gotSecond;
    {
      std::jthread other([&] { gotSecond = s.perform(second.act, second.who, second.stopExisting, second.name, on); });
      gotFirst = s.perform(first.act, first.who, first.stopExisting, first.name, on);
    }
    s.created(first.act, gotFirst);
    s.created(second.act, gotSecond);
    bool fits = false;
    for (const Way& w : ways(m)) {
      const Answer& gotA = w.a == &first ? gotFirst : gotSecond;
      const Answer& gotB = w.a == &first ? gotSecond : gotFirst;
      fits = fits || (w.a->answered(gotA, w.wantA, w.beforeA) && w.b->answered(gotB, w.wantB, w.beforeB));
    }
    if (!fits) {
      RC_FAIL("answers " + std::to_string(gotFirst.status) + " " + gotFirst.body.substr(0, 200) + " and " +
              std::to_string(gotSecond.status) + " " + gotSecond.body.substr(0, 200) + " fit no order");
    }
    settleAndAgree(s, nextState(m));
  }

  void show(std::ostream& os) const override {
    os << "at once: ";
    first.show(os);
    os << " | ";
    second.show(os);
  }
};

// Rank 0's model stops answering (while it runs).
struct ModelStalls : Command {
  void checkPreconditions(const Model& m) const override { RC_PRE(m.rank0 && !m.stalled); }
  void apply(Model& m) const override { m.stalled = true; }
  void run(const Model& m, Service& s) const override {
    RC_ASSERT(s.sim.stallModel(kRank0));
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override { os << "the model stops answering"; }
};

// It answers again.
struct ModelAnswers : Command {
  void checkPreconditions(const Model& m) const override { RC_PRE(m.stalled && m.rank0); }
  void apply(Model& m) const override { m.stalled = false; }
  void run(const Model& m, Service& s) const override {
    RC_ASSERT(s.sim.unstallModel(kRank0));
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override { os << "the model answers again"; }
};

// One round of the serving watchdog.
struct ProbeRound : Command {
  void apply(Model& m) const override { model::probeRound(m); }
  void run(const Model& m, Service& s) const override {
    s.server->servingWatchdog()->roundNow();
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override { os << "the watchdog probes"; }
};

// The Host holds every deploy until released.
struct HoldDeploys : Command {
  void checkPreconditions(const Model& m) const override { RC_PRE(!m.holdArmed); }
  void apply(Model& m) const override { m.holdArmed = true; }
  void run(const Model& m, Service& s) const override {
    s.armHold();
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override { os << "the Host holds deploys"; }
};

struct ReleaseDeploys : Command {
  void checkPreconditions(const Model& m) const override { RC_PRE(m.holdArmed || m.heldCount() > 0); }
  void apply(Model& m) const override { model::release(m); }
  void run(const Model& m, Service& s) const override {
    s.release();
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override { os << "the Host lets deploys go on"; }
};

// The clock moves past the longest backoff, or past a day.
struct ClockMoves : Command {
  bool day = *rc::gen::arbitrary<bool>();
  void checkPreconditions(const Model& m) const override {
    // A held worker's own time limits are not what this moves past.
    RC_PRE(!(m.rec && m.rec->held));
  }
  void apply(Model& m) const override { model::clockMoves(m, day); }
  void run(const Model& m, Service& s) const override {
    s.clock.advance(day ? std::chrono::hours(25) : kLongestRecoveryWait + std::chrono::minutes(1));
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override { os << "the clock moves on " << (day ? "25 h" : "31 min"); }
};

// The service closes and loads again, or is killed and loads again.
struct Restart : Command {
  bool kill = *rc::gen::arbitrary<bool>();
  void checkPreconditions(const Model& m) const override { RC_PRE(m.heldCount() == 0); }
  void apply(Model& m) const override { model::restart(m); }
  void run(const Model& m, Service& s) const override {
    s.restart(kill);
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override { os << (kill ? "the service is killed and starts again" : "the service closes and starts again"); }
};

// The service is killed and started again while its file is cut short.
struct RestartWhileCut : Command {
  int delay = *rc::gen::inRange(0, 600);
  void checkPreconditions(const Model& m) const override { RC_PRE(m.heldCount() == 0 && m.everCreated); }
  void apply(Model& m) const override { model::restart(m); }
  void run(const Model& m, Service& s) const override {
    s.restartWhileCut(std::chrono::microseconds(delay));
    settleAndAgree(s, nextState(m));
  }
  void show(std::ostream& os) const override {
    os << "the service is killed and starts again while its file is cut short " << delay << " us in";
  }
};

// The histories a run of the test command checks, unless RC_PARAMS is set:
// about a minute's worth in the plain build, fewer under the sanitizers,
// which run each one several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kDefaultParams = "max_success=150 max_size=50";
#elif defined(__SANITIZE_ADDRESS__)
constexpr const char* kDefaultParams = "max_success=200 max_size=50";
#else
constexpr const char* kDefaultParams = "max_success=1000 max_size=50";
#endif
const bool kBudgetSet = [] { return ::setenv("RC_PARAMS", kDefaultParams, /*overwrite=*/0) == 0; }();

}  // namespace

RC_GTEST_PROP(DeploymentLife, EveryHistoryAgreesWithTheModel, ()) {
  Service service;
  Model initial;
  rc::state::check(initial, service,
                   rc::state::gen::execOneOfWithArgs<UserAction, UserAction, UserAction, UserAction, TwoAtOnce,
                                                     ModelStalls, ModelAnswers, ProbeRound, ProbeRound, ProbeRound,
                                                     HoldDeploys, ReleaseDeploys, ClockMoves, Restart,
                                                     RestartWhileCut>());
}

}  // namespace vz::testing
