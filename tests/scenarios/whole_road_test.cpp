// The whole road with the real binaries: the service, the simulated Host and
// the operator CLI, as a user meets them. Each scenario starts both
// processes on free ports over a fresh data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http_client.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

const std::string kA = "1425023071001";
const std::string kB = "1425023071002";

// The status stays -1 when the command could not be started or did not exit normally, so it can't
// be mistaken for one of the CLI's own exit statuses.
struct Output {
  int status = -1;
  std::string text;  // standard output and standard error together
};

// A shell word for a plain argument.
std::string quoted(const std::string& s) {
  // Nothing is special to the shell inside single quotes except the quote itself, so each one
  // closes the word, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// SetUp starts only the Host; each test starts the service itself, after any change to the Host,
// because the service is given hostPort_ at its start. A test that needs another scenario calls
// TearDown and then startHost.
class WholeRoad : public ::testing::Test {
 protected:
  void SetUp() override { startHost(scenario_); }

  // The service goes first, so it does not outlive the Host it talks to. Tests also call this in
  // mid-body; the later call by the framework is harmless, since resetting an empty pointer does
  // nothing.
  void TearDown() override {
    svc_.reset();
    host_.reset();
  }

  // Starts the simulated Host with a scenario (timing: a 161.5 GiB archive
  // in 1 s).
  void startHost(json scenario) {
    // The default applies to the timing object as a whole. A scenario that gives only
    // bytesPerSecond does not get the 200 ms deployStageMs added.
    if (!scenario.contains("timing")) scenario["timing"] = {{"bytesPerSecond", 173359529984LL}, {"deployStageMs", 200}};
    const std::string file = dir_.path() + "/scenario.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the Host process is started to read it.
    std::ofstream(file) << scenario.dump();
    hostPort_ = testing::freePort();
    host_ = std::make_unique<testing::ChildProcess>(
        testing::binaryDir() + "/velkar-host-sim", std::vector<std::string>{"--port", std::to_string(hostPort_), "--scenario", file});
    ASSERT_TRUE(waitFor("http://127.0.0.1:" + std::to_string(hostPort_) + "/model-host/v1/capabilities")) << host_->stderrText();
  }

  // Can be called again after the process has ended: the port is new but data_ is the same, so the
  // second service meets the records the first one left. The env entries have the form NAME=value.
  void startService(const std::vector<std::string>& env = {}) {
    port_ = testing::freePort();
    svc_ = testing::startServiceBinary(port_, data_.path(), hostPort_, env);
    ASSERT_TRUE(svc_->waitForStderr("listening", 10s)) << svc_->stderrText();
  }

  // Polls until the URL answers 200. A refused connection counts as one more try, since the
  // process may not be listening yet; the 200 pauses add up to 10 s before it gives up.
  bool waitFor(const std::string& url) {
    HttpClient c(2s);
    for (int i = 0; i < 200; ++i) {
      auto res = c.send(Context(), HttpRequest{.url = url, .headers = {{"X-QX-User-ID", "user-1"}}});
      if (res && res->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Output cli(const std::vector<std::string>& args, int port = 0) {
    std::string cmd = quoted(testing::binaryDir() + "/velkar-zax-cli") + " --url http://127.0.0.1:" +
                      std::to_string(port != 0 ? port : port_) + " --user user-1";
    for (const auto& a : args) cmd += " " + quoted(a);
    cmd += " 2>&1";
    Output out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    // The pipe has to be read to its end before this call. Closing it earlier would lose output
    // and could end the CLI with SIGPIPE, changing the status under test.
    int st = ::pclose(p);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  json cliJSON(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    Output o = cli(all);
    // Parsing without exceptions turns text that is not JSON into a discarded value. As cli()
    // merges both outputs, a message on standard error mixed into the JSON has that effect too.
    return json::parse(o.text, nullptr, false);
  }

  // EXPECT is used because the ASSERT macros return without a value and so don't compile in a
  // function that returns one. An empty list therefore has to be handled before element 0 is read.
  std::string onlyID() {
    json list = cliJSON({"list"});
    EXPECT_EQ(list.size(), 1u) << list.dump();
    return list.empty() ? "" : list[0].value("id", "");
  }

  // Waits until a deployment's status satisfies pred (30 s at most).
  json waitForStatus(const std::string& id, const std::function<bool(const json&)>& pred) {
    json r;
    for (int i = 0; i < 600; ++i) {
      r = cliJSON({"show", id});
      if (pred(r)) return r;
      std::this_thread::sleep_for(50ms);
    }
    // Time ran out: the last record read is returned although pred did not hold, so a caller that
    // depends on the state must check it again.
    return r;
  }

  // Creates a deployment on (A, B) without following it.
  std::string createByHTTP() {
    // The CLI's deploy would hold the test until the deployment is over. Tests that cancel, kill
    // or terminate in the middle need the id while the work is still running.
    HttpClient c(10s);
    auto res = c.send(Context(), HttpRequest{.method = "POST",
                                             .url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/deployments",
                                             .headers = {{"X-QX-User-ID", "user-1"}},
                                             .body = json{{"serialNumbers", {kA, kB}}}.dump()});
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : res.error().text());
    if (!res || res->status != 202) return "";
    return json::parse(res->body).value("id", "");
  }

  // Left empty, so that startHost fills in the default timing.
  json scenario_ = json::object();
  testing::TempDir dir_;
  // Separate from the scenario's directory and kept for the whole test, which lets a restarted
  // service find its record file.
  testing::TempDir data_;
  int hostPort_ = 0;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> host_;
  std::unique_ptr<testing::ChildProcess> svc_;
};

// The positions of the lines containing each text, which must rise.
void expectLinesInOrder(const std::string& text, const std::vector<std::string>& wanted) {
  // Each search starts behind the previous match. For the text "ab", wanting "b" then "a" fails:
  // "b" is found at 0+1, the search goes on from 2, and "a" is no longer ahead.
  std::size_t at = 0;
  for (const auto& w : wanted) {
    std::size_t found = text.find(w, at);
    ASSERT_NE(found, std::string::npos) << "not found after position " << at << ": " << w << "\n" << text;
    at = found + w.size();
  }
}

// The Host starts without a matching cache, so the first deployment starts cold and saves one. The
// second has the same context length with the ranks swapped, and must restore that cache instead.
TEST_F(WholeRoad, ColdDeploymentPublishesItsCachesAndTheNextOneFindsThem) {
  startService();
  Output first = cli({"deploy", kA, kB, "--context-length", "262144"});
  ASSERT_EQ(first.status, 0) << first.text;
  // What a person sees: the stages in order, the end, and the API URL.
  expectLinesInOrder(first.text, {"created; following it", "检查双机环境和管理网", "从Fennic网盘准备通用运行镜像",
                                  "网盘 → Obrin：并行导入运行镜像完成", "网盘未命中匹配 CUDA 缓存", "运行参数与内置 CUDA 缓存不匹配，使用隔离冷缓存",
                                  "启动 rank1/headless 节点", "启动 rank0/API 节点", "确认 rank0 OpenAI API",
                                  "双机并行保存 CUDA/Triton/FlashInfer 冷启动缓存到网盘", "CUDA/Triton/FlashInfer 缓存已保存到网盘",
                                  "100% ready", "succeeded", "API URL: http://192.168.50.21:19038/v1"});

  // The other order of the pair: the running service must be confirmed.
  Output refused = cli({"deploy", kB, kA, "--context-length", "262144"});
  // Exit status 3 is the CLI's answer when a running service stands in the way; the message has to
  // name the flag that confirms stopping it.
  EXPECT_EQ(refused.status, 3) << refused.text;
  EXPECT_THAT(refused.text, HasSubstr("--stop-existing"));
  Output second = cli({"deploy", kB, kA, "--context-length", "262144", "--stop-existing"});
  ASSERT_EQ(second.status, 0) << second.text;
  expectLinesInOrder(second.text, {"停止已确认的冲突模型服务", "网盘命中匹配 CUDA 缓存，双机并行恢复", "rank0：预热 CUDA 缓存已恢复",
                                   "succeeded", "API URL: http://192.168.50.22:19038/v1"});
  // This text is the tail of the line the first run printed while saving its caches, so its
  // absence shows that the restored run did not save them again.
  EXPECT_THAT(second.text, ::testing::Not(HasSubstr("冷启动缓存到网盘")));
}

TEST_F(WholeRoad, CancelDuringTheImageImport) {
  // The Host from SetUp has already been started with the default timing, so it must be replaced
  // to get the slower one.
  TearDown();
  // A slower Host: each device's import takes about 3 s.
  startHost({{"timing", {{"bytesPerSecond", 173359529984LL / 2}}}});
  startService();
  const std::string id = createByHTTP();
  json during = waitForStatus(id, [](const json& r) {
    const std::string stage = r.value("stage", "");
    return stage == "transferring" || stage == "loading";
  });
  // The wait also returns when its time is up. Without this check a cancel that came too early or
  // too late would go unnoticed.
  ASSERT_THAT(during.value("stage", ""), ::testing::AnyOf("transferring", "loading")) << during.dump();
  Output canceled = cli({"cancel", id});
  EXPECT_EQ(canceled.status, 0) << canceled.text;
  EXPECT_THAT(canceled.text, HasSubstr("canceled"));
  Output followed = cli({"follow", id});
  // The cancel command succeeded, but follow reports how the deployment ended, and any end but
  // success gives 1 here.
  EXPECT_EQ(followed.status, 1) << followed.text;
  EXPECT_THAT(followed.text, HasSubstr("deployment " + id + " canceled"));
  // The import jobs were cancelled: neither device holds the image.
  HttpClient c(5s);
  for (const auto& serial : {kA, kB}) {
    auto res = c.send(Context(), HttpRequest{.method = "POST",
                                             .url = "http://127.0.0.1:" + std::to_string(hostPort_) +
                                                    "/model-host/v1/devices/" + serial + "/images/status",
                                             .headers = {{"X-QX-User-ID", "user-1"}},
                                             .body = R"({"image":"registry.velkar.io/zax/velkar:runtime-0.2.0-arm64"})"});
    ASSERT_TRUE(res);
    // The default is true, so a reply that lacks the field fails the check instead of passing for
    // an absent image.
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("ready", true), false) << serial;
  }
}

TEST_F(WholeRoad, StopStartAndDeleteWithARetriedDevice) {
  TearDown();
  // The removal on the second device cleaned fails once.
  startHost({{"rules", {{{"method", "DELETE"}, {"path", "/devices/*/services/*"}, {"serial", kA}, {"status", 500},
                         {"body", {{"detail", "disk busy"}}}}}}});
  startService();
  ASSERT_EQ(cli({"deploy", kA, kB}).status, 0);
  const std::string id = onlyID();
  Output stopped = cli({"stop", id});
  EXPECT_EQ(stopped.status, 0) << stopped.text;
  EXPECT_THAT(stopped.text, HasSubstr("stopped"));
  Output started = cli({"start", id});
  EXPECT_EQ(started.status, 0) << started.text;
  Output followed = cli({"follow", id});
  EXPECT_EQ(followed.status, 0) << followed.text;
  EXPECT_THAT(followed.text, HasSubstr("succeeded"));

  Output failed = cli({"delete", id});
  EXPECT_EQ(failed.status, 1) << failed.text;
  EXPECT_THAT(failed.text, HasSubstr("删除Obrin " + kA + " 上的 AI 模型文件失败: disk busy"));
  json r = cliJSON({"show", id});
  // A failed deletion keeps the record and its stopped status, and lists the devices still to be
  // cleaned, so that the deletion can be repeated.
  EXPECT_EQ(r["status"], "stopped");
  // Services went to rank 1 first, so its device was cleaned first; only
  // rank 0's is left.
  EXPECT_EQ(r["cleanupPendingSerialNumbers"], json{kA});
  // The Host's rule has been used up, so the remaining device is cleaned and the record disappears
  // from the list.
  Output again = cli({"delete", id});
  EXPECT_EQ(again.status, 0) << again.text;
  EXPECT_THAT(cli({"list"}).text, HasSubstr("no deployments"));
}

TEST_F(WholeRoad, ClientErrorsHaveClearMessagesAndExitStatuses) {
  startService();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // Status 1 goes with a request that could not be carried out, 2 with a wrong command line, such
  // as an unknown command or a deploy with one serial. An empty text matches any output, so those
  // rows check the status alone.
  std::vector<Case> cases = {
      {{"show", "missing"}, 1, "error (HTTP 404): deployment not found"},
      {{"deploy", kA, "999"}, 1, "Obrin 999 未绑定"},
      {{"frobnicate"}, 2, ""},
      {{"deploy", kA}, 2, ""},
      {{"rename", "missing", "x"}, 1, "deployment not found"},
  };
  for (const auto& c : cases) {
    Output o = cli(c.args);
    EXPECT_EQ(o.status, c.status) << o.text;
    EXPECT_THAT(o.text, HasSubstr(c.text));
  }
  // No service behind the address.
  const int saved = port_;
  // cli() builds its URL from port_, so pointing it at a free port is enough to find nobody
  // listening; the real service keeps running on the saved one.
  port_ = testing::freePort();
  Output unreachable = cli({"list"});
  EXPECT_EQ(unreachable.status, 4) << unreachable.text;
  EXPECT_THAT(unreachable.text, HasSubstr("cannot reach the service"));
  port_ = saved;
}

TEST_F(WholeRoad, KilledServiceFailsTheRecordAndARetrySucceeds) {
  TearDown();
  startHost({{"timing", {{"bytesPerSecond", 173359529984LL / 2}}}});
  startService();
  const std::string id = createByHTTP();
  ASSERT_FALSE(id.empty());
  waitForStatus(id, [](const json& r) { return r.value("stage", "") == "downloading" || r.value("progress", 0) > 10; });
  svc_->signal(SIGKILL);
  // The old process must be gone before another is started over the same data directory.
  ASSERT_TRUE(svc_->wait(10s).has_value());
  startService();
  // Read once, without polling: the interrupted record must already be marked failed by the time
  // the restarted service is listening.
  json r = cliJSON({"show", id});
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["error"], "ZAX 重启中断了部署，请重试");
  Output retried = cli({"retry", id});
  EXPECT_EQ(retried.status, 0) << retried.text;
  Output followed = cli({"follow", id});
  EXPECT_EQ(followed.status, 0) << followed.text;
  EXPECT_THAT(followed.text, HasSubstr("deployment " + id + " succeeded"));
}

TEST_F(WholeRoad, ListAndShowGiveTheServingState) {
  // A check every second makes the serving field appear soon after the deployment; it is not there
  // at once, hence the wait below.
  startService({"VELKAR_ZAX_SERVING_CHECK_SECONDS=1"});
  ASSERT_EQ(cli({"deploy", kA, kB}).status, 0);
  const std::string id = onlyID();
  json r = waitForStatus(id, [](const json& r) { return r.contains("serving"); });
  ASSERT_TRUE(r.contains("serving")) << r.dump();
  EXPECT_THAT(cli({"show", id}).text, HasSubstr("  serving:  ok (checked "));
  EXPECT_THAT(cli({"list"}).text, HasSubstr("  serving ok"));
}

// A stand-in for the service that answers follow's requests as a test
// wants: the event stream (its pieces in order, or 404), and the read.
class StandIn {
 public:
  StandIn(std::vector<std::string> events, int readStatus, json record)
      : server_([this, events = std::move(events), readStatus, record = std::move(record)](Request& req, Response& res) {
          if (req.path.ends_with("/events")) {
            ++streams_;
            if (events.empty()) {
              res.status = 404;
              res.body = R"({"error":"deployment not found"})";
              return;
            }
            res.headers.set("Content-Type", "text/event-stream");
            // The writer holds its own copy of the pieces, so it does not depend on the handler's
            // call still being active. Each piece is a separate write, which lets a test split an
            // event.
            res.stream = [events](std::shared_ptr<BodyStream> s) {
              for (const auto& e : events) s->write(e);
            };
            return;
          }
          // Every path that does not end in /events counts as a read, whatever its method.
          ++reads_;
          res.status = readStatus;
          res.body = record.dump();
        }) {}
  int port() const { return server_.port(); }
  int streams() const { return streams_; }
  int reads() const { return reads_; }

 private:
  // Atomic because the handler counts while the test thread reads. They are declared before the
  // server so that they exist before its first request and are destroyed after it.
  std::atomic<int> streams_{0}, reads_{0};
  testing::LoopbackServer server_;
};

std::string recordEvent(const json& r, int revision) {
  // The blank line ends the event. dump() without an indent gives a single line, so the whole
  // record fits in one data field.
  return "event: record\nid: " + std::to_string(revision) + "\ndata: " + r.dump() + "\n\n";
}

TEST_F(WholeRoad, FollowReadsTheEventStreamAndPollsWhereThereIsNone) {
  const json running = {{"id", "d1"}, {"status", "deploying"}, {"stage", "image"}, {"progress", 40},
                        {"logs", {{{"message", "第一步"}}}}};
  json done = running;
  done["status"] = "succeeded";
  done["stage"] = "ready";
  done["progress"] = 100;
  done["logs"].push_back({{"message", "双机部署成功"}});
  {
    // The stream alone carries the deployment to its end (reads fail), past
    // a keep-alive comment and an event split over two pieces.
    const std::string last = recordEvent(done, 3);
    // The split falls on a line boundary: "event: record\n" is 14 characters and "id: 3\n" is 6,
    // so the first piece ends after the id and the second begins with "data:". The client must not
    // act on the event before the blank line arrives.
    StandIn service({recordEvent(running, 1), ": keep-alive\n\n", last.substr(0, 20), last.substr(20)}, 500, json{});
    Output followed = cli({"follow", "d1"}, service.port());
    EXPECT_EQ(followed.status, 0) << followed.text;
    expectLinesInOrder(followed.text, {"第一步", " 40% image", "双机部署成功", "deployment d1 succeeded"});
    // Together with the failing reads, this proves the result came from the stream and not from
    // polling.
    EXPECT_EQ(service.reads(), 0);
  }
  {
    StandIn service({recordEvent(running, 1), "event: deleted\nid: 2\ndata: {\"id\":\"d1\"}\n\n"}, 500, json{});
    Output followed = cli({"follow", "d1"}, service.port());
    EXPECT_EQ(followed.status, 1) << followed.text;
    EXPECT_THAT(followed.text, HasSubstr("deployment d1 was deleted"));
  }
  {
    // A service without streams answers 404: follow polls the read.
    StandIn service({}, 200, done);
    Output followed = cli({"follow", "d1"}, service.port());
    EXPECT_EQ(followed.status, 0) << followed.text;
    EXPECT_THAT(followed.text, HasSubstr("deployment d1 succeeded"));
    // One 404 is enough: follow does not ask for the stream again before it turns to reading the
    // record, which here is already finished.
    EXPECT_EQ(service.streams(), 1);
    EXPECT_GE(service.reads(), 1);
  }
}

TEST_F(WholeRoad, SigtermDuringADeploymentExitsZeroWithTheFileWritten) {
  TearDown();
  startHost({{"timing", {{"bytesPerSecond", 173359529984LL / 2}}}});
  startService();
  const std::string id = createByHTTP();
  ASSERT_FALSE(id.empty());
  // The signal should arrive with work under way, so the exit is tested with an unfinished
  // deployment.
  waitForStatus(id, [](const json& r) { return r.value("progress", 0) >= 10; });
  svc_->signal(SIGTERM);
  auto status = svc_->wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::ifstream f(data_.path() + "/deployments.json");
  json file = json::parse(f, nullptr, false);
  ASSERT_TRUE(file.is_array()) << "the record file does not parse";
  // Exactly one record with the id the client was given: the shutdown neither dropped the running
  // deployment nor wrote it twice.
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["id"], id);
}

}  // namespace
}  // namespace vz
