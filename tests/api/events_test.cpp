// Event streams over real sockets, against the simulated Host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api_fixture.h"

namespace vz::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Event {
  std::string type;  // "record", "deleted", or "" for a comment
  std::string id;
  nlohmann::json data;
};

// One event stream, read as it comes.
class EventReader {
 public:
  EventReader(int port, const std::string& path, const std::string& user) : conn_(port) {
    conn_.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: " + user + "\r\n\r\n");
  }

  // The answer's head ("" when the connection closed first).
  std::string head(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!headSeen_ && !closed_ && std::chrono::steady_clock::now() < until) fill(50ms);
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return buf_;
    std::string h = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return h;
  }

  // The next event (comments skipped), or nothing within limit.
  std::optional<Event> next(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto e = take()) return e;
      if (closed_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
      fill(50ms);
    }
  }
  bool closed() const { return closed_; }

 private:
  bool fill(std::chrono::milliseconds quiet) {
    bool closed = false;
    std::string got = conn_.readToEnd(&closed, static_cast<int>(quiet.count()));
    // The body is chunked: the chunk sizes are dropped, keeping the data.
    raw_ += got;
    if (closed) closed_ = true;
    dechunk();
    return !got.empty();
  }
  void dechunk() {
    if (buf_.find("\r\n\r\n") == std::string::npos && !headSeen_) {
      buf_ += raw_;
      raw_.clear();
      auto end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      headSeen_ = true;
      raw_ = buf_.substr(end + 4);
      buf_.erase(end + 4);
    }
    for (;;) {
      auto eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      body_ += raw_.substr(eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
  }
  std::optional<Event> take() {
    for (;;) {
      auto end = body_.find("\n\n");
      if (end == std::string::npos) return std::nullopt;
      std::string block = body_.substr(0, end);
      body_.erase(0, end + 2);
      Event e;
      std::size_t pos = 0;
      bool comment = true;
      while (pos <= block.size()) {
        auto nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with("event: ")) e.type = line.substr(7), comment = false;
        if (line.starts_with("id: ")) e.id = line.substr(4);
        if (line.starts_with("data: ")) e.data = nlohmann::json::parse(line.substr(6), nullptr, false);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (!comment) return e;
    }
  }

  RawConnection conn_;
  std::string raw_, buf_, body_;
  bool headSeen_ = false;
  bool closed_ = false;
};

class Events : public ApiFixture {
 protected:
  std::string user() const { return std::string(hostsim::kDefaultUser); }
  std::string path(const std::string& id) const { return "/api/v1/deployments/" + id + "/events"; }
};

TEST_F(Events, AStreamFollowsADeploymentToSucceededThenItsDeletion) {
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  EventReader events(loop->port(), path(id), user());
  std::string head = events.head();
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream"));

  std::vector<Event> seen;
  std::string lastStatus;
  for (auto e = events.next(); e; e = events.next()) {
    seen.push_back(*e);
    ASSERT_EQ(e->type, "record");
    EXPECT_EQ(e->data["id"], id);
    lastStatus = e->data["status"];
    if (lastStatus == "succeeded") break;
  }
  ASSERT_EQ(lastStatus, "succeeded");
  ASSERT_GE(seen.size(), 3u) << "the opening state, the stages, the end";
  // Revisions only grow; progress never falls.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(std::stoull(seen[i].id), std::stoull(seen[i - 1].id));
    EXPECT_GE(seen[i].data["progress"], seen[i - 1].data["progress"]);
  }
  // The last event is the record as the read answers it, but for the live
  // figures, which a stream fetches at most every 10 s.
  auto read = call("GET", "/api/v1/deployments/" + id);
  ASSERT_EQ(read.status, 200);
  nlohmann::json last = seen.back().data;
  for (const char* live : {"memoryUsageBytes", "diskUsageBytes", "reclaimableBytes", "diskUsageEstimated"}) {
    last.erase(live);
    read.json.erase(live);
  }
  EXPECT_EQ(last, read.json);

  ASSERT_TRUE(waitForWorker(id));
  auto deleted = call("DELETE", "/api/v1/deployments/" + id);
  ASSERT_EQ(deleted.status / 100, 2) << deleted.body;
  std::optional<Event> e;
  while ((e = events.next()) && e->type == "record") {
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "deleted");
  EXPECT_EQ(e->data["id"], id);
  EXPECT_FALSE(events.next(3s));
  EXPECT_TRUE(events.closed());
}

TEST_F(Events, AnotherUsersOrAnUnknownRecordGetsTheReadsNotFound) {
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  for (const auto& [who, target] : {std::pair<std::string, std::string>{"someone-else", id}, {user(), "ffffffffffffffffffffffff"}}) {
    auto read = call("GET", "/api/v1/deployments/" + target, "", who);
    ASSERT_EQ(read.status, 404);
    for (const char* prefix : {"/api/v1/deployments/", "/api/deployments/"}) {
      auto stream = call("GET", prefix + target + "/events", "", who);
      EXPECT_EQ(stream.status, 404);
      EXPECT_EQ(stream.body, read.body);
    }
  }
  EXPECT_EQ(server->events().streams(), 0);
}

TEST_F(Events, ABurstOfChangesIsCoalescedAndTheLastStateArrives) {
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  ASSERT_TRUE(waitForWorker(id));
  EventReader events(loop->port(), "/api/v1/deployments/events", user());
  auto opening = events.next();
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->data["id"], id);
  // 100 progress reports as fast as they come, on a running copy.
  DeploymentRecord r = *stored(id);
  r.Status = "deploying";
  r.Progress = 0;
  ASSERT_TRUE(server->store().put(r));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 100; ++i) {
    server->store().updateRecord(id, [i](DeploymentRecord& d) {
      d.Progress = i;
      d.Message = "step " + std::to_string(i);
    });
  }
  const auto took = std::chrono::steady_clock::now() - started;
  std::vector<Event> seen;
  while (auto e = events.next(2s)) {
    seen.push_back(*e);
    if (e->data["progress"] == 100) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().data["progress"], 100);
  EXPECT_EQ(seen.back().data["message"], "step 100");
  // At most 4 a second over the burst and its last coalescing window, plus
  // the put before it.
  const double seconds = std::chrono::duration<double>(took).count() + 0.5;
  EXPECT_LE(seen.size(), static_cast<std::size_t>(2 + 4 * seconds)) << seen.size() << " events in " << seconds << " s";
}

TEST_F(Events, TheSixtyFifthStreamIsRefused) {
  std::vector<std::unique_ptr<EventReader>> open;
  for (int i = 0; i < EventHub::kMaxStreams; ++i) {
    open.push_back(std::make_unique<EventReader>(loop->port(), "/api/v1/deployments/events", user()));
    ASSERT_THAT(open.back()->head(), ::testing::StartsWith("HTTP/1.1 200")) << "stream " << i + 1;
  }
  EXPECT_EQ(server->events().streams(), EventHub::kMaxStreams);
  auto refused = call("GET", "/api/v1/deployments/events");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json["error"], "too many event streams");
  // Once one leaves, there is room again.
  open.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    std::this_thread::sleep_for(100ms);
    EventReader again(loop->port(), "/api/v1/deployments/events", user());
    admitted = again.head().starts_with("HTTP/1.1 200");
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace vz::testing
