// The record store: loading and its repairs, writing, worker updates,
// finishing, completion with the coding-agent configuration, bad files,
// concurrency, and crashes in the middle of writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "agentconfig/pi_config.h"
#include "records/record_store.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string storedRecord(std::string_view id, std::string_view status, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","modelName":"Velkar 未审查版","modelVersion":"0.2.20","modelId":"velkar-uncensored","apiKey":"zimtel","status":")" +
         std::string(status) + R"(","stage":")" + std::string(status) +
         R"(","message":"m","startedAt":"2026-12-14T11:55:50Z","finishedAt":"0001-01-01T00:00:00Z","memoryUsageBytes":7,"accessible":true,"userId":"u1")" +
         std::string(extra) + "}";
}

class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/deployments.json"; }
  std::unique_ptr<RecordStore> open() {
    auto s = std::make_unique<RecordStore>(path(), systemClock());
    s->setAgentConfigWriter([this](const DeploymentRecord& r) { return persistPiAgentConfig(dir_.path(), r); });
    return s;
  }
  void add(RecordStore& s, const std::string& id, std::string_view status = "deploying") {
    s.write([&](RecordStore::Tables& t) REQUIRES(s.mutex()) {
      DeploymentRecord r;
      r.ID = id;
      r.Status = std::string(status);
      r.StartedAt = systemClock().now();
      r.UserID = "u1";
      t.records[id] = r;
      return s.flushLocked(t);
    });
  }
  testing::TempDir dir_;
};

TEST_F(StoreTest, MissingFileIsAnEmptyTableAndWritesNothing) {
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_FALSE(std::filesystem::exists(path()));
  s->cancelAllAndFlush();
  EXPECT_EQ(readFile(path()), "[]\n");
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, LoadRepairsInterruptedRecordsWithoutWriting) {
  const std::string content = "[" + storedRecord("a", "deploying") + "," + storedRecord("b", "starting") + "," +
                              storedRecord("c", "queued") + "," + storedRecord("d", "succeeded") + "]";
  writeText(path(), content);
  auto s = open();
  ASSERT_TRUE(s->load());
  auto a = s->get("a"), b = s->get("b"), c = s->get("c"), d = s->get("d");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->Status, "failed");
  EXPECT_EQ(a->Stage, "failed");
  EXPECT_EQ(a->Error, "ZAX 重启中断了部署，请重试");
  EXPECT_EQ(a->Message, "m");
  EXPECT_FALSE(a->FinishedAt.isZero());
  EXPECT_EQ(c->Status, "failed");
  EXPECT_EQ(b->Status, "stopped");
  EXPECT_EQ(b->Stage, "stopped");
  EXPECT_EQ(b->Message, "ZAX 重启中断了模型启动，模型文件已保留");
  EXPECT_FALSE(b->Accessible);
  EXPECT_EQ(b->MemoryUsageBytes, 0u);
  EXPECT_EQ(d->Status, "succeeded");
  EXPECT_EQ(d->MemoryUsageBytes, 7u);
  EXPECT_EQ(a->UserID, "u1");
  EXPECT_TRUE(a->Logs.empty()) << "loading adds no log entries";
  EXPECT_EQ(readFile(path()), content) << "repairs alone do not rewrite the file";
}

TEST_F(StoreTest, IdentityRepairsRewriteAtOnce) {
  struct Case {
    std::string name;
    std::string record;
  };
  const Case cases[] = {
      {"empty model name", R"({"id":"x","modelName":"","modelVersion":"0.2.20","modelId":"velkar-uncensored","apiKey":"zimtel","status":"succeeded"})"},
      {"other api key", R"({"id":"x","modelName":"n","modelVersion":"0.2.20","modelId":"velkar-uncensored","apiKey":"other","status":"succeeded"})"},
  };
  for (const auto& c : cases) {
    writeText(path(), "[" + c.record + "]");
    auto s = open();
    ASSERT_TRUE(s->load()) << c.name;
    std::string after = readFile(path());
    EXPECT_THAT(after, HasSubstr(R"("apiKey": "zimtel")")) << c.name;
    EXPECT_THAT(after, ::testing::Not(HasSubstr(R"("modelName": "")"))) << c.name;
    EXPECT_THAT(after, ::testing::EndsWith("]\n")) << c.name;
  }
}

TEST_F(StoreTest, LaterRecordWithTheSameIdWins) {
  writeText(path(), "[" + storedRecord("a", "succeeded", R"(,"deviceName":"first")") + "," +
                        storedRecord("a", "stopped", R"(,"deviceName":"second")") + "]");
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_EQ(s->get("a")->DeviceName, "second");
  EXPECT_EQ(s->read([](const RecordStore::Tables& t) { return t.records.size(); }), 1u);
}

TEST_F(StoreTest, UnreadableFilesStopStartUpAndStayUntouched) {
  struct Case {
    std::string name;
    std::string content;
    std::string expect;
  };
  const Case cases[] = {
      {"not json", "{{{", "parse error"},
      {"empty", "", "unexpected end of JSON input"},
      {"not an array", R"({"id":"a"})", "cannot unmarshal object"},
      {"wrong types", R"([{"id":"a","progress":"half"}])", "progress"},
      {"bad time", R"([{"id":"a","startedAt":"yesterday"}])", "startedAt"},
      {"text after the array", "[" + storedRecord("a", "succeeded") + "]\n[]", "expected end of input"},
      {"null", "null", "cannot unmarshal null"},
  };
  for (const auto& c : cases) {
    writeText(path(), c.content);
    auto s = open();
    auto st = s->load();
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().text(), StartsWith("parse " + path() + ": ")) << c.name;
    EXPECT_THAT(st.error().text(), HasSubstr(c.expect)) << c.name;
    EXPECT_EQ(readFile(path()), c.content) << c.name;
  }
  // Unknown members are ignored, whatever they hold; a lone surrogate reads
  // as U+FFFD.
  writeText(path(), "[" + storedRecord("a", "succeeded", R"(,"futureField":{"x":1},"uptime":1e400,"deviceName":"\ud83d")") +
                        "]");
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_EQ(s->get("a")->DeviceName, "\xEF\xBF\xBD");
}

TEST_F(StoreTest, FileIsSortedByStartTimeAndEscaped) {
  auto s = open();
  ASSERT_TRUE(s->load());
  s->write([&](RecordStore::Tables& t) REQUIRES(s->mutex()) {
    DeploymentRecord late, early;
    late.ID = "late";
    late.StartedAt = Time::fromUnix(2000, 0);
    late.Message = "<b>&";
    early.ID = "early";
    early.StartedAt = Time::fromUnix(1000, 0);
    t.records["late"] = late;
    t.records["early"] = early;
    return s->flushLocked(t);
  });
  std::string text = readFile(path());
  EXPECT_LT(text.find(R"("id": "early")"), text.find(R"("id": "late")"));
  EXPECT_THAT(text, HasSubstr(R"("message": "\u003cb\u003e\u0026")"));
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"id\": \"early\",\n"));
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(StoreTest, AShorterTableAfterALongOneLeavesNothingOfIt) {
  // Each flush writes into the memory of the one before; a smaller table
  // must still give exactly its own text.
  auto s = open();
  ASSERT_TRUE(s->load());
  for (int i = 0; i < 5; ++i) add(*s, "r" + std::to_string(i));
  s->updateRecord("r0", [](DeploymentRecord& r) {
    for (int k = 0; k < 200; ++k) r.Logs.push_back({r.StartedAt, "line " + std::to_string(k)});
  });
  const std::size_t longSize = readFile(path()).size();
  s->write([&](RecordStore::Tables& t) REQUIRES(s->mutex()) {
    t.records.erase("r0");
    t.records.erase("r1");
    return s->flushLocked(t);
  });
  const std::string text = readFile(path());
  EXPECT_LT(text.size(), longSize / 4);
  s->read([&](const RecordStore::Tables& t) { EXPECT_EQ(text, encodeRecordFile(t.records)); });
  RecordStore again(path(), systemClock());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.read([](const RecordStore::Tables& t) { return t.records.size(); }), 3u);
}

TEST_F(StoreTest, TheFileFollowsTheTableThroughAnyMixOfChanges) {
  // Progress reports rewrite one record's text and reuse the others'. Mixed
  // with generic writes (including one that changes a record after flushing
  // and changes it back), additions, removals, re-ordering by start time
  // and endings, every rewrite must still be exactly the table's text.
  auto s = open();
  ASSERT_TRUE(s->load());
  std::mt19937 rng(42);
  std::vector<std::string> ids;
  auto pick = [&] { return ids[rng() % ids.size()]; };
  for (int i = 0; i < 6; ++i) {
    ids.push_back("r" + std::to_string(i));
    add(*s, ids.back());
  }
  int next = ids.size();
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = rng() % 7;
    // Whether the operation rewrote the file from the table as it is now.
    bool fileShowsTheTable = true;
    // A report for an ended record is dropped and writes nothing.
    auto reportable = [&](const std::string& id) {
      auto r = s->get(id);
      fileShowsTheTable = r && !isTerminal(r->Status);
      return id;
    };
    switch (op) {
      case 0:  // a progress report
        s->updateRecord(reportable(pick()), [&](DeploymentRecord& r) {
          r.Progress += 1;
          r.Message = "step " + std::to_string(step) + " <&>";
        });
        break;
      case 1:  // a new record
        ids.push_back("r" + std::to_string(next++));
        add(*s, ids.back());
        break;
      case 2:  // a removal
        fileShowsTheTable = ids.size() > 2;
        if (ids.size() > 2) {
          std::string id = pick();
          std::erase(ids, id);
          s->write([&](RecordStore::Tables& t) REQUIRES(s->mutex()) {
            t.records.erase(id);
            return s->flushLocked(t);
          });
        }
        break;
      case 3: {  // a change written, then taken back without writing
        std::string id = pick();
        s->write([&](RecordStore::Tables& t) REQUIRES(s->mutex()) {
          DeploymentRecord before = t.records[id];
          t.records[id].DeviceName = "written then taken back";
          (void)s->flushLocked(t);
          t.records[id] = before;
          return 0;
        });
        fileShowsTheTable = false;
        break;
      }
      case 4: {  // a change not written until the next rewrite
        std::string id = pick();
        s->write([&](RecordStore::Tables& t) REQUIRES(s->mutex()) {
          t.records[id].DeviceName = "renamed at " + std::to_string(step);
          return 0;
        });
        fileShowsTheTable = false;
        break;
      }
      case 5:  // a report that moves the record in the file's order
        s->updateRecord(reportable(pick()), [&](DeploymentRecord& r) { r.StartedAt = Time::fromUnix(1'000'000 + rng() % 1000, 0); });
        break;
      case 6:  // an ending
        s->finishRecord(pick(), "failed", "failed", "ended", "boom", "");
        break;
    }
    if (fileShowsTheTable) {
      std::string want = s->read([](const RecordStore::Tables& t) { return encodeRecordFile(t.records); });
      ASSERT_EQ(readFile(path()), want) << "after op " << op;
    }
  }
}

TEST_F(StoreTest, UpdatesKeepProgressAndDropChangesToEndedRecords) {
  auto s = open();
  ASSERT_TRUE(s->load());
  add(*s, "a");
  s->updateRecord("a", [](DeploymentRecord& r) {
    r.Progress = 40;
    r.Message = "step one";
  });
  s->updateRecord("a", [](DeploymentRecord& r) { r.Progress = 30; });
  EXPECT_EQ(s->get("a")->Progress, 40);
  s->updateRecord("a", [](DeploymentRecord& r) { r.Progress = 130; });
  auto a = s->get("a");
  EXPECT_EQ(a->Progress, 100);
  EXPECT_GE(a->ElapsedSeconds, 0.0);
  ASSERT_EQ(a->Logs.size(), 1u) << "the same message is logged once";
  EXPECT_EQ(a->Logs[0].Message, "step one");
  EXPECT_THAT(readFile(path()), HasSubstr(R"("progress": 100)"));

  add(*s, "done", "succeeded");
  std::string before = readFile(path());
  s->updateRecord("done", [](DeploymentRecord& r) {
    r.Progress = 50;
    r.Message = "late";
  });
  EXPECT_EQ(s->get("done")->Progress, 0);
  EXPECT_EQ(readFile(path()), before) << "a dropped change writes nothing";
  s->updateRecord("missing", [](DeploymentRecord& r) { r.Progress = 1; });
}

TEST_F(StoreTest, CancelWinsOverALateFailure) {
  auto s = open();
  ASSERT_TRUE(s->load());
  add(*s, "a", "canceled");
  s->finishRecord("a", "failed", "failed", "部署失败", "boom", "");
  EXPECT_EQ(s->get("a")->Status, "canceled");

  add(*s, "b", "deploying");
  s->finishRecord("b", "failed", "failed", "部署失败", "velkar-tp2-model exploded", "");
  auto b = s->get("b");
  EXPECT_EQ(b->Status, "failed");
  EXPECT_EQ(b->Error, "Velkar 未审查版 exploded");
  ASSERT_EQ(b->Logs.size(), 2u);
  EXPECT_EQ(b->Logs[1].Message, "Velkar 未审查版 exploded");
  EXPECT_FALSE(b->FinishedAt.isZero());
}

TEST_F(StoreTest, CompleteWritesTheAgentConfigThenReChecksTheRecord) {
  auto s = open();
  ASSERT_TRUE(s->load());
  add(*s, "0123456789abcdef01234567");
  s->completeRecord("0123456789abcdef01234567", "http://10.0.0.11:19038/v1");
  auto r = s->get("0123456789abcdef01234567");
  EXPECT_EQ(r->Status, "succeeded");
  EXPECT_EQ(r->Stage, "ready");
  EXPECT_EQ(r->Progress, 100);
  EXPECT_TRUE(r->Accessible);
  EXPECT_TRUE(r->PiAgentConfigReady);
  EXPECT_EQ(r->PiAgentConfigPath, "~/.pi/agent/models.json");
  EXPECT_EQ(r->APIURL, "http://10.0.0.11:19038/v1");
  EXPECT_TRUE(std::filesystem::exists(piAgentConfigFile(dir_.path(), "0123456789abcdef01234567")));

  // A record that ended meanwhile stays as it is.
  add(*s, "gone", "canceled");
  s->completeRecord("gone", "http://x/v1");
  EXPECT_EQ(s->get("gone")->Status, "canceled");

  // A failed configuration write does not fail the deployment.
  add(*s, "a/b");
  s->completeRecord("a/b", "http://10.0.0.11:19038/v1");
  auto bad = s->get("a/b");
  EXPECT_EQ(bad->Status, "succeeded");
  EXPECT_FALSE(bad->PiAgentConfigReady);
  EXPECT_EQ(bad->Logs.back().Message, "Pi Agent 配置生成失败: Pi Agent 配置缺少有效部署信息");
}

TEST_F(StoreTest, WorkerBookkeeping) {
  auto s = open();
  ASSERT_TRUE(s->load());
  SignalPtr first = s->write([&](RecordStore::Tables& t) REQUIRES(s->mutex()) {
    return s->registerWorkerLocked(t, "a");
  });
  SignalPtr second = s->write([&](RecordStore::Tables& t) REQUIRES(s->mutex()) {
    return s->registerWorkerLocked(t, "a");
  });
  s->completeWorker("a", first);  // an older worker leaves the newer entry alone
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(s->read([](const RecordStore::Tables& t) { return t.workerDone.contains("a"); }));
  s->completeWorker("a", second);
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(s->read([](const RecordStore::Tables& t) { return t.workerDone.contains("a"); }));
  s->completeWorker("a", nullptr);
}

TEST_F(StoreTest, ConcurrentWritersKeepTheFileConsistent) {
  auto s = open();
  ASSERT_TRUE(s->load());
  for (int k = 0; k < 4; ++k) add(*s, "r" + std::to_string(k));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string id = "r" + std::to_string((t + i) % 4);
        switch (i % 4) {
          case 0:
            s->updateRecord(id, [i](DeploymentRecord& r) {
              r.Progress = i;
              r.Message = "step " + std::to_string(i);
            });
            break;
          case 1:
            (void)s->get(id);
            break;
          case 2:
            if (i == 38) s->finishRecord(id, "failed", "failed", "部署失败", "x", "");
            break;
          default:
            s->read([](const RecordStore::Tables& tb) { return encodeRecordFile(tb.records).size(); });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string expect = s->read([](const RecordStore::Tables& t) { return encodeRecordFile(t.records); });
  EXPECT_EQ(readFile(path()), expect);
  auto again = open();
  EXPECT_TRUE(again->load());
}

// Kills a process that updates records as fast as it can, at random
// moments, and loads what it left behind.
TEST_F(StoreTest, SurvivesBeingKilledAtAnyMoment) {
  if (std::getenv("VZ_TEST_BINARY_DIR") == nullptr) GTEST_SKIP() << "run through ctest, which names the build";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay(5, 120);
  const std::string churn = testing::binaryDir() + "/tests/record_churn";
  for (int round = 0; round < 15; ++round) {
    testing::ChildProcess child(churn, {dir_.path(), "10"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(10s).has_value());

    RecordStore store(path(), systemClock());
    auto st = store.load();
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().text();
    store.read([&](const RecordStore::Tables& t) {
      for (const auto& [id, r] : t.records) {
        if (r.Logs.empty()) continue;
        EXPECT_EQ(r.Logs.back().Message, "step " + std::to_string(r.CurrentBytes)) << id << " round " << round;
      }
      return 0;
    });
  }
}

}  // namespace
}  // namespace vz
