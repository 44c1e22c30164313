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
#include "base/metrics.h"
#include "records/record_store.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::readFile;
using testing::writeText;

// Builds one compact JSON element whose status word also serves as its stage. The memory figure of
// 7, the accessible flag and the zero finishing time are there so that a test can see whether
// loading changed them. The extra text goes in raw before the closing brace, so it must start with
// a comma; a member it repeats, such as a second "stage", comes after the first one.
std::string storedRecord(std::string_view id, std::string_view status, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","modelName":"Velkar 未审查版","modelVersion":"0.2.20","modelId":"velkar-uncensored","apiKey":"zimtel","status":")" +
         std::string(status) + R"(","stage":")" + std::string(status) +
         R"(","message":"m","startedAt":"2026-12-14T11:55:50Z","finishedAt":"0001-01-01T00:00:00Z","memoryUsageBytes":7,"accessible":true,"userId":"u1")" +
         std::string(extra) + "}";
}

// Gives each test a directory of its own, with the record file at a fixed name inside it. A store
// from open() has read nothing yet, so tests call load() before they use it. Opening a second
// store on the same path shows what the first one left on disk.
class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/deployments.json"; }
  // The configuration writer captures the fixture and writes below the same temporary directory,
  // so a store must not outlive the fixture. Stores held as locals of a test body meet this,
  // because the fixture is destroyed after the body has ended.
  std::unique_ptr<RecordStore> open() {
    auto s = std::make_unique<RecordStore>(path(), systemClock());
    s->setAgentConfigWriter([this](const DeploymentRecord& r) { return persistPiAgentConfig(dir_.path(), r); });
    return s;
  }
  // Puts a small record of user u1 straight into the table, past the checks that create() makes.
  // The stage and the logs keep their defaults, so a log entry seen later came from the operation
  // under test. A failed assertion here leaves this helper alone; the calling test goes on.
  void add(RecordStore& s, const std::string& id, std::string_view status = "deploying") {
    DeploymentRecord r;
    r.ID = id;
    r.Status = StatusWord::read(status);
    r.StartedAt = systemClock().now();
    r.UserID = "u1";
    ASSERT_TRUE(s.TEST_put(r));
  }
  // Runs fn while every write of the record file fails (a directory stands
  // where the file goes), then puts the file back as it was.
  template <class F>
  void withFailingWrites(F&& fn) {
    // The file has to be moved away first, since a directory cannot be created under a name that
    // is taken. Whether it existed is noted before the move, because a test may run this before
    // anything was written.
    const std::string aside = path() + ".aside";
    const bool existed = std::filesystem::exists(path());
    if (existed) std::filesystem::rename(path(), aside);
    std::filesystem::create_directory(path());
    // An ASSERT that fails inside fn returns from fn alone, so the steps below still put the file
    // back. An exception would skip them.
    fn();
    // This removes an empty directory and throws for one with content, so a store that left
    // something inside it would be noticed here.
    std::filesystem::remove(path());
    if (existed) std::filesystem::rename(aside, path());
  }
  testing::TempDir dir_;
};

// Loading a directory without a file succeeds and leaves it without one. The file appears with the
// first rewrite, as an empty array and a newline.
TEST_F(StoreTest, MissingFileIsAnEmptyTableAndWritesNothing) {
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_TRUE(s->rewrite());
  EXPECT_EQ(readFile(path()), "[]\n");
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits from the mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A deployment that was queued or under way becomes failed, a start under way becomes stopped
// because the model files are still there, and a succeeded record keeps its values. The repairs
// stay in memory until something else causes a write.
TEST_F(StoreTest, LoadRepairsInterruptedRecordsWithoutWriting) {
  // The text is compact while the store writes an indented layout, so any rewrite would change the
  // bytes, even one that carried no repair.
  const std::string content = "[" + storedRecord("a", "deploying") + "," + storedRecord("b", "starting") + "," +
                              storedRecord("c", "queued") + "," + storedRecord("d", "succeeded") + "]";
  writeText(path(), content);
  auto s = open();
  ASSERT_TRUE(s->load());
  auto a = s->get("a"), b = s->get("b"), c = s->get("c"), d = s->get("d");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->Status, RecordStatus::failed);
  EXPECT_EQ(a->Stage, RecordStage::failed);
  // An interrupted deployment gets its explanation in Error and keeps its Message, whereas an
  // interrupted start has its Message replaced, as the checks on b show.
  EXPECT_EQ(a->Error, "ZAX 重启中断了部署，请重试");
  EXPECT_EQ(a->Message, "m");
  // The stored finishing time was the zero time, so a value here must have been set by the repair.
  EXPECT_FALSE(a->FinishedAt.isZero());
  EXPECT_EQ(c->Status, RecordStatus::failed);
  EXPECT_EQ(b->Status, RecordStatus::stopped);
  EXPECT_EQ(b->Stage, RecordStage::stopped);
  EXPECT_EQ(b->Message, "ZAX 重启中断了模型启动，模型文件已保留");
  EXPECT_FALSE(b->Accessible);
  // The record was stored with 7 bytes and as accessible. Both are cleared for the stopped record,
  // while the succeeded one below keeps its 7.
  EXPECT_EQ(b->MemoryUsageBytes, 0u);
  EXPECT_EQ(d->Status, RecordStatus::succeeded);
  EXPECT_EQ(d->MemoryUsageBytes, 7u);
  EXPECT_EQ(a->UserID, "u1");
  EXPECT_TRUE(a->Logs.empty()) << "loading adds no log entries";
  EXPECT_EQ(readFile(path()), content) << "repairs alone do not rewrite the file";
}

// Record x carries a word the store does not know in both places. Record y has a known status and
// an unknown stage: its "stage" appears twice, and the repair of its interrupted deployment
// replaces whichever was read with failed.
TEST_F(StoreTest, UnknownStatusesAndStagesAreKeptThroughLoadAndRewrite) {
  // A word outside the vocabulary is no running state: nothing repairs it,
  // and it is written back as it was read.
  writeText(path(), "[" + storedRecord("x", "paused") + "," +
                        storedRecord("y", "deploying", R"(,"stage":"restoring_cache")") + "]");
  auto s = open();
  ASSERT_TRUE(s->load());
  // The comparison is by word, not by enum value: an unknown word has no value, yet two readings
  // of the same word are equal.
  EXPECT_EQ(s->get("x")->Status, StatusWord::read("paused"));
  EXPECT_EQ(s->get("x")->Stage, StageWord::hostPhase("paused"));
  EXPECT_FALSE(s->get("x")->Status.value());
  // A word outside the vocabulary counts for no status.
  EXPECT_EQ(s->countByStatus(), (std::map<RecordStatus, std::size_t>{{RecordStatus::failed, 1}}));
  // Loading repaired y in memory alone, so an explicit rewrite is needed before the file can show
  // how both records are written back.
  ASSERT_TRUE(s->rewrite());
  const std::string text = readFile(path());
  EXPECT_THAT(text, HasSubstr("\"status\": \"paused\",\n    \"stage\": \"paused\""));
  EXPECT_THAT(text, HasSubstr("\"status\": \"failed\",\n    \"stage\": \"failed\""));
  EXPECT_EQ(text, s->encode());
}

// Unlike the repair of an interrupted run, a repair of the model name or the key is written during
// load() itself. Both records are already succeeded, so no interrupted run can be the cause of the
// write. Each case has one wrong member and leaves the other as it should be.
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
    // The searched text has a space after the colon, which the compact input lacks, so it can
    // match nothing but a rewritten file. The check on the model name below relies on this, since
    // its spaced pattern would be absent from the untouched input too.
    EXPECT_THAT(after, HasSubstr(R"("apiKey": "zimtel")")) << c.name;
    EXPECT_THAT(after, ::testing::Not(HasSubstr(R"("modelName": "")"))) << c.name;
    EXPECT_THAT(after, ::testing::EndsWith("]\n")) << c.name;
  }
}

// The two elements have the same start time, so it is their place in the array that decides. The
// first is replaced whole and does not remain as a second record.
TEST_F(StoreTest, LaterRecordWithTheSameIdWins) {
  writeText(path(), "[" + storedRecord("a", "succeeded", R"(,"deviceName":"first")") + "," +
                        storedRecord("a", "stopped", R"(,"deviceName":"second")") + "]");
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_EQ(s->get("a")->DeviceName, "second");
  EXPECT_EQ(s->size(), 1u);
}

// A file that cannot be read as records makes load() fail with the path in front of the reason,
// and its bytes stay as they were for someone to repair. Text after the array and a bare null
// count as errors too; neither is taken for an empty table.
TEST_F(StoreTest, UnreadableFilesStopStartUpAndStayUntouched) {
  struct Case {
    std::string name;
    std::string content;
    // A fragment of the reason, enough to show which check refused the text: for a member of the
    // wrong type it is the name of the member.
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
  // A number such as 1e400 does not fit a double, but it sits in a member the record does not
  // have, so it cannot make the load fail.
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_EQ(s->get("a")->DeviceName, "\xEF\xBF\xBD");
}

TEST_F(StoreTest, FileIsSortedByStartTimeAndEscaped) {
  auto s = open();
  ASSERT_TRUE(s->load());
  DeploymentRecord late, early;
  late.ID = "late";
  late.StartedAt = Time::fromUnix(2000, 0);
  late.Message = "<b>&";
  early.ID = "early";
  early.StartedAt = Time::fromUnix(1000, 0);
  ASSERT_TRUE(s->TEST_put({late, early}));
  std::string text = readFile(path());
  EXPECT_LT(text.find(R"("id": "early")"), text.find(R"("id": "late")"));
  EXPECT_THAT(text, HasSubstr(R"("message": "\u003cb\u003e\u0026")"));
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"id\": \"early\",\n"));
  // No temporary file may stay beside the record file once a write has finished.
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(StoreTest, AShorterTableAfterALongOneLeavesNothingOfIt) {
  // Each flush writes into the memory of the one before; a smaller table
  // must still give exactly its own text.
  auto s = open();
  ASSERT_TRUE(s->load());
  for (int i = 0; i < 5; ++i) add(*s, "r" + std::to_string(i));
  DeploymentRecord r0 = *s->get("r0");
  // Two hundred log lines make this one record far larger than the other four together, so the
  // file must shrink a great deal when it is erased.
  for (int k = 0; k < 200; ++k) r0.Logs.push_back({r0.StartedAt, "line " + std::to_string(k)});
  ASSERT_TRUE(s->TEST_put(r0));
  const std::size_t longSize = readFile(path()).size();
  ASSERT_TRUE(s->erase("r0", "u1"));
  ASSERT_TRUE(s->erase("r1", "u1"));
  const std::string text = readFile(path());
  EXPECT_LT(text.size(), longSize / 4);
  // Comparing the whole text catches a leftover tail of the longer write, which the size check
  // above could let through.
  EXPECT_EQ(text, s->encode());
  // Five records were added and two erased, so a fresh store must find three.
  RecordStore again(path(), systemClock());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.size(), 3u);
}

// Applies 400 random operations to one store and compares the file with a full encoding of the
// table after the steps that rewrote it. The list of ids mirrors the table, which lets the test
// pick an existing record without asking the store.
TEST_F(StoreTest, TheFileFollowsTheTableThroughAnyMixOfChanges) {
  // Progress reports rewrite one record's text and reuse the others'. Mixed
  // with other transitions (including one whose failed write is taken back
  // after the records were encoded, and one whose failed write is kept in
  // memory), additions, removals, re-ordering by start time and endings,
  // every rewrite must still be exactly the table's text.
  auto s = open();
  ASSERT_TRUE(s->load());
  // The seed is fixed and the numbers are used through the remainder operator, without a library
  // distribution, so the same sequence of operations runs each time and a failing step number can
  // be found again.
  std::mt19937 rng(42);
  std::vector<std::string> ids;
  auto pick = [&] { return ids[rng() % ids.size()]; };
  for (int i = 0; i < 6; ++i) {
    ids.push_back("r" + std::to_string(i));
    add(*s, ids.back());
  }
  // The counter goes on rising when records are removed, so an id is not used a second time for a
  // different record.
  int next = ids.size();
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = rng() % 7;
    // Whether the operation rewrote the file from the table as it is now.
    bool fileShowsTheTable = true;
    // A report for an ended record is dropped and writes nothing.
    auto reportable = [&](const std::string& id) {
      // This runs while the arguments of reportProgress are evaluated, before the report itself,
      // so the status it reads is the one that decides whether the report is dropped. It passes
      // the id through unchanged.
      auto r = s->get(id);
      fileShowsTheTable = r && !isTerminal(r->Status);
      return id;
    };
    switch (op) {
      case 0:  // a progress report
        // The message changes with the step, so the text of the record must be encoded anew, and
        // its symbols need escaping. Step 399 gives 99, so the figure stays below 100 throughout.
        s->reportProgress(reportable(pick()), {.stage = RecordStage::downloading,
                                               .message = "step " + std::to_string(step) + " <&>",
                                               .progress = step / 4});
        break;
      case 1:  // a new record
        ids.push_back("r" + std::to_string(next++));
        add(*s, ids.back());
        break;
      case 2:  // a removal
        // This is decided before the erase shrinks the list. Two records are left standing, so
        // pick() does not divide by zero, and a step that removes nothing makes no claim about the
        // file.
        fileShowsTheTable = ids.size() > 2;
        if (ids.size() > 2) {
          std::string id = pick();
          std::erase(ids, id);
          ASSERT_TRUE(s->erase(id, "u1"));
        }
        break;
      case 3: {  // a change encoded, then taken back when its write failed
        DeploymentRecord r = *s->get(pick());
        r.DeviceName = "taken back at " + std::to_string(step);
        // The put fails after the changed record was encoded, so that text must not be reused by a
        // later write. The next comparison would show the device name if it were.
        withFailingWrites([&] {
          auto put = s->TEST_put(r);
          ASSERT_FALSE(put);
          EXPECT_TRUE(put.error().is(Code::io));
        });
        // The table is back to what it was, but the file may still lack an earlier rename whose
        // write failed, so the two cannot be compared here.
        fileShowsTheTable = false;
        break;
      }
      case 4: {  // a change not written until the next rewrite
        std::string id = pick();
        // The rename succeeds although its write fails, and the table is now ahead of the file.
        // The next operation that rewrites must bring the new name along, even when it concerns a
        // different record.
        withFailingWrites([&] { ASSERT_TRUE(s->rename(id, "u1", "renamed at " + std::to_string(step))); });
        fileShowsTheTable = false;
        break;
      }
      case 5: {  // a change that moves the record in the file's order
        DeploymentRecord r = *s->get(pick());
        // These times lie far before the current time that add() gives, so the record moves ahead
        // of those that were not moved. With a thousand possible seconds, two moved records can
        // also share a start time.
        r.StartedAt = Time::fromUnix(1'000'000 + rng() % 1000, 0);
        ASSERT_TRUE(s->TEST_put(r));
        break;
      }
      case 6:  // an ending
        s->failRun(pick(), "boom");
        break;
    }
    if (fileShowsTheTable) {
      // encode() gives the text of the table as it is now. Equality with the file shows that the
      // reused pieces of text were neither stale nor out of order.
      std::string want = s->encode();
      ASSERT_EQ(readFile(path()), want) << "after op " << op;
    }
  }
}

// Follows one record through a beginning and two reports, then tries the same calls on an ended
// record and on one that does not exist.
TEST_F(StoreTest, ReportsKeepProgressAndDropChangesToEndedRecords) {
  auto s = open();
  ASSERT_TRUE(s->load());
  add(*s, "a", "queued");
  s->beginDeploying("a", {.stage = RecordStage::checking, .message = "step one", .progress = 40});
  EXPECT_EQ(s->get("a")->Status, RecordStatus::deploying);
  // Progress does not go backwards: after 40, a report of 30 leaves 40 in place.
  s->reportProgress("a", {.stage = RecordStage::checking, .message = "step one", .progress = 30});
  EXPECT_EQ(s->get("a")->Progress, 40);
  // The value is capped, so 130 is stored as 100, while the progress of the phase is kept as its
  // own figure. Reaching 100 does not end the deployment; the status stays deploying.
  s->reportProgress("a", {.stage = RecordStage::downloading, .message = "step one", .progress = 130, .phaseProgress = 7});
  auto a = s->get("a");
  EXPECT_EQ(a->Progress, 100);
  EXPECT_EQ(a->Status, RecordStatus::deploying) << "a report leaves the status alone";
  EXPECT_EQ(a->Stage, RecordStage::downloading);
  EXPECT_EQ(a->PhaseProgress, 7);
  EXPECT_GE(a->ElapsedSeconds, 0.0);
  // The beginning and both reports carried the same message, and a message equal to the last one
  // adds no entry.
  ASSERT_EQ(a->Logs.size(), 1u) << "the same message is logged once";
  EXPECT_EQ(a->Logs[0].Message, "step one");
  EXPECT_THAT(readFile(path()), HasSubstr(R"("progress": 100)"));

  add(*s, "done", "succeeded");
  // Taken after the ended record was stored, so any write caused by the two late calls below would
  // show as a difference.
  std::string before = readFile(path());
  s->reportProgress("done", {.stage = StageWord::hostPhase("x"), .message = "late", .progress = 50});
  s->beginDeploying("done", {.stage = RecordStage::checking, .message = "late", .progress = 50});
  EXPECT_EQ(s->get("done")->Progress, 0);
  EXPECT_EQ(s->get("done")->Status, RecordStatus::succeeded);
  EXPECT_EQ(readFile(path()), before) << "a dropped change writes nothing";
  s->reportProgress("missing", {.message = "late", .progress = 1});
  s->beginDeploying("missing", {.message = "late", .progress = 1});
  EXPECT_FALSE(s->get("missing"));
}

// A worker may report its failure after the user has cancelled, and the cancellation must stand.
// The second half shows what a failure does to a record that is still running.
TEST_F(StoreTest, CancelWinsOverALateFailure) {
  auto s = open();
  ASSERT_TRUE(s->load());
  add(*s, "a", "canceled");
  s->failRun("a", "boom");
  EXPECT_EQ(s->get("a")->Status, RecordStatus::canceled);

  add(*s, "b", "deploying");
  // The internal model name in the text is replaced by the display name before it is stored, both
  // in Error and in the log.
  s->failRun("b", "velkar-tp2-model exploded");
  auto b = s->get("b");
  EXPECT_EQ(b->Status, RecordStatus::failed);
  EXPECT_EQ(b->Error, "Velkar 未审查版 exploded");
  // The failure added two entries, the reason being the second.
  ASSERT_EQ(b->Logs.size(), 2u);
  EXPECT_EQ(b->Logs[1].Message, "Velkar 未审查版 exploded");
  EXPECT_FALSE(b->FinishedAt.isZero());
}

// Completing a record runs the configuration writer set in open() and notes its result on the
// record. The three parts cover a write that works, a record that ended earlier and a write that
// fails.
TEST_F(StoreTest, CompleteWritesTheAgentConfigThenReChecksTheRecord) {
  auto s = open();
  ASSERT_TRUE(s->load());
  add(*s, "0123456789abcdef01234567");
  s->completeRecord("0123456789abcdef01234567", "http://10.0.0.11:19038/v1");
  auto r = s->get("0123456789abcdef01234567");
  EXPECT_EQ(r->Status, RecordStatus::succeeded);
  EXPECT_EQ(r->Stage, RecordStage::ready);
  EXPECT_EQ(r->Progress, 100);
  EXPECT_TRUE(r->Accessible);
  EXPECT_TRUE(r->PiAgentConfigReady);
  // The record holds the path as a user would type it, with a tilde, and not the place below the
  // temporary directory where the test finds the file.
  EXPECT_EQ(r->PiAgentConfigPath, "~/.pi/agent/models.json");
  EXPECT_EQ(r->APIURL, "http://10.0.0.11:19038/v1");
  EXPECT_TRUE(std::filesystem::exists(piAgentConfigFile(dir_.path(), "0123456789abcdef01234567")));

  // A record that ended meanwhile stays as it is.
  add(*s, "gone", "canceled");
  s->completeRecord("gone", "http://x/v1");
  EXPECT_EQ(s->get("gone")->Status, RecordStatus::canceled);

  // A failed configuration write does not fail the deployment.
  add(*s, "a/b");
  // The address and the owner are those of the first record, so it is the id with a slash that the
  // writer refuses. The deployment still succeeds, and the refusal becomes its last log entry.
  s->completeRecord("a/b", "http://10.0.0.11:19038/v1");
  auto bad = s->get("a/b");
  EXPECT_EQ(bad->Status, RecordStatus::succeeded);
  EXPECT_FALSE(bad->PiAgentConfigReady);
  EXPECT_EQ(bad->Logs.back().Message, "Pi Agent 配置生成失败: Pi Agent 配置缺少有效部署信息");
}

// The text a record has in the file, for comparing records.
std::string textOf(const std::optional<DeploymentRecord>& r) {
  // An encoded file starts with a bracket, so this word cannot be mistaken for a record. A missing
  // record equals another missing one and nothing else.
  if (!r) return "<none>";
  // A table of one record is encoded as a whole file, so the comparison covers what is stored. A
  // member kept out of the file, such as the serving check, does not take part.
  const std::map<std::string, DeploymentRecord> one{{r->ID, *r}};
  return encodeRecordFile(one);
}

// Turns results of different types into one type, so that transitions returning a record and
// transitions returning something else fit in the same table of cases. The value of a success is
// dropped.
template <class T>
std::optional<Refusal> refusalOf(const Outcome<T>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// A transition run against the store: its refusal, or nullopt when it went
// through.
using Transition = std::function<std::optional<Refusal>(RecordStore&, const WorkerCheck&)>;

const std::vector<std::string> kPair = {"SN-A", "SN-B"};

// The devices carry their serial numbers and defaults for the rest, in the order of kPair.
std::vector<Device> pairDevices() {
  std::vector<Device> devices(2);
  devices[0].SerialNumber = kPair[0];
  devices[1].SerialNumber = kPair[1];
  return devices;
}

// Record "a" of user u1 on the pair, in the given state.
DeploymentRecord recordA(std::string_view status, std::vector<std::string> pending = {}) {
  // The concurrency of 8 and the context length of 8192 are the figures the create cases pass, and
  // the pair is the same too, so create() meets this record as one with the same setup. A list of
  // pending serial numbers makes it a record whose files still wait to be cleaned.
  DeploymentRecord r;
  r.ID = "a";
  r.UserID = "u1";
  r.Status = StatusWord::read(status);
  r.Stage = StageWord::read(status);
  r.Message = "m";
  r.SerialNumbers = kPair;
  r.SerialNumber = kPair[0];
  r.Concurrency = 8;
  r.ContextLength = 8192;
  r.StartedAt = Time::fromUnix(1000, 0);
  r.CleanupPendingSerialNumbers = std::move(pending);
  return r;
}

// Another user's record, which no transition on "a" may touch.
DeploymentRecord recordB() {
  // It uses the same pair as record "a", so a transition that selected records by device alone,
  // without regard to the owner, would show up as a change here.
  DeploymentRecord r;
  r.ID = "b";
  r.UserID = "u2";
  r.Status = RecordStatus::succeeded;
  r.SerialNumbers = kPair;
  r.StartedAt = Time::fromUnix(2000, 0);
  return r;
}

// Runs each transition twice on the same store: first with a failing write, after which table and
// file must be as before, then with a working one, where it must succeed. The second run shows
// that the refusal came from the write and not from the state of the record.
TEST_F(StoreTest, TransitionsTakeTheirChangeBackWhenTheWriteFails) {
  // Answers that no earlier worker is still ending, so none of the transitions is refused for that
  // reason.
  const WorkerCheck noWorker = [](const std::string&) { return false; };
  struct Case {
    std::string name;
    DeploymentRecord a;
    Transition run;
  };
  const Case cases[] = {
      {"create of a new record", recordA("succeeded", {}),
       [](RecordStore& s, const WorkerCheck& w) {
         // User u3 owns no record, so a new one has to be added to the table. The size check
         // further down shows that it is gone again after the failed write.
         return refusalOf(s.create("u3", pairDevices(), kPair, 8, 8192, deployRequest{}, w));
       }},
      {"create reusing an ended record", recordA("failed"),
       [](RecordStore& s, const WorkerCheck& w) {
         // The same user asks for the same pair with the failed record in place, so taking the
         // change back means restoring the old record, not removing a new one.
         return refusalOf(s.create("u1", pairDevices(), kPair, 8, 8192, deployRequest{}, w));
       }},
      {"stop", recordA("succeeded"), [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.stop("a", "u1")); }},
      {"start", recordA("stopped"),
       [](RecordStore& s, const WorkerCheck& w) { return refusalOf(s.beginStart("a", "u1", deployRequest{}, w)); }},
      {"retry", recordA("canceled"),
       [](RecordStore& s, const WorkerCheck& w) { return refusalOf(s.beginRetry("a", "u1", w)); }},
      {"deletion of a running record", recordA("deploying"),
       [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.beginDeletion("a", "u1")); }},
      {"cleanup plan", recordA("canceled"),
       [](RecordStore& s, const WorkerCheck&) {
         return refusalOf(s.planCleanup("a", "u1", [](const DeploymentRecord&) { return kPair; }));
       }},
      {"a device cleaned", recordA("stopped", kPair),
       [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.markCleaned("a", "u1", "SN-A")); }},
      {"erase", recordA("stopped"), [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.erase("a", "u1")); }},
      {"a device the worker deploys to", recordA("deploying"),
       [](RecordStore& s, const WorkerCheck&) -> std::optional<Refusal> {
         // This call reports a plain error where the others give a refusal, so the error is
         // wrapped as one of kind failed to pass through the same checks.
         auto st = s.addServiceDevice("a", "SN-B");
         if (st) return std::nullopt;
         return Refusal{Refusal::failed, st.error().text(), {}};
       }},
      {"records put as they are", recordA("deploying"),
       [](RecordStore& s, const WorkerCheck&) -> std::optional<Refusal> {
         // One put changes an existing record and adds another, so taking it back has to restore
         // the first and remove the second.
         DeploymentRecord changed = recordA("failed"), added = recordA("failed");
         added.ID = "c";
         auto st = s.TEST_put({changed, added});
         if (st) return std::nullopt;
         return Refusal{Refusal::failed, st.error().text(), {}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the previous case has to go before a new store
    // loads.
    std::filesystem::remove(path());
    auto s = open();
    ASSERT_TRUE(s->load());
    ASSERT_TRUE(s->TEST_put({c.a, recordB()}));
    const std::string recordBefore = textOf(s->get("a"));
    const std::string fileBefore = readFile(path());

    withFailingWrites([&] {
      auto refused = c.run(*s, noWorker);
      ASSERT_TRUE(refused) << "a transition whose write failed went through";
      EXPECT_EQ(refused->kind, Refusal::failed);
      // The path in the text ties the refusal to the write of the file; a refusal for the state of
      // the record has a different kind and does not name it.
      EXPECT_THAT(refused->text, HasSubstr(path()));
    });
    EXPECT_EQ(textOf(s->get("a")), recordBefore);
    EXPECT_EQ(textOf(s->get("b")), textOf(recordB()));
    EXPECT_EQ(s->size(), 2u);
    EXPECT_EQ(readFile(path()), fileBefore);
    // The next write shows the table without the change.
    ASSERT_TRUE(s->rewrite());
    // A change left in the table, or in encoded text kept for reuse, would reach the file with
    // this write.
    EXPECT_EQ(readFile(path()), fileBefore);

    // With the file writable again the same transition goes through: it
    // was refused for the write alone.
    auto again = c.run(*s, noWorker);
    EXPECT_FALSE(again) << again->text;
    EXPECT_NE(readFile(path()), fileBefore);
    EXPECT_EQ(readFile(path()), s->encode());
  }
}

// The counterpart of the test before: these operations report no failure for a lost write, so
// their change must survive in memory and reach the file with the next write that works.
TEST_F(StoreTest, SomeChangesStayInMemoryWhenTheWriteFails) {
  // Renaming, cancelling, a failed cleanup and a failed restart keep their
  // change, which the next successful write puts in the file.
  struct Case {
    std::string name;
    DeploymentRecord a;
    std::function<void(RecordStore&)> run;
    // Tells whether the change is present. It is asked before the operation as well, so a case
    // whose record already looked changed would fail instead of passing for nothing.
    std::function<bool(const DeploymentRecord&)> changed;
  };
  const Case cases[] = {
      {"rename", recordA("succeeded"), [](RecordStore& s) { EXPECT_TRUE(s.rename("a", "u1", "新名字")); },
       [](const DeploymentRecord& r) { return r.DeviceName == "新名字"; }},
      {"cancel", recordA("deploying"), [](RecordStore& s) { EXPECT_TRUE(s.cancel("a", "u1")); },
       [](const DeploymentRecord& r) { return r.Status == RecordStatus::canceled && r.Message == "部署已中止"; }},
      {"a failed cleanup", recordA("stopped", kPair),
       [](RecordStore& s) { s.markCleanupFailed("a", "u1", "SN-A", "boom"); },
       [](const DeploymentRecord& r) { return r.Error == "清理Obrin SN-A 失败: boom"; }},
      {"a failed restart", recordA("starting"), [](RecordStore& s) { s.stopAfterFailedStart("a", "boom"); },
       [](const DeploymentRecord& r) { return r.Status == RecordStatus::stopped && r.Error == "boom"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    auto s = open();
    ASSERT_TRUE(s->load());
    ASSERT_TRUE(s->TEST_put(c.a));
    const std::string fileBefore = readFile(path());
    ASSERT_FALSE(c.changed(*s->get("a")));
    // The operation runs while the file is moved aside, so the unchanged file checked below is the
    // one put back afterwards.
    withFailingWrites([&] { c.run(*s); });
    EXPECT_TRUE(c.changed(*s->get("a")));
    EXPECT_EQ(readFile(path()), fileBefore);
    ASSERT_TRUE(s->rewrite());
    EXPECT_EQ(readFile(path()), s->encode());
    EXPECT_NE(readFile(path()), fileBefore);
  }
}

// Each case stores one record, runs one operation that its state, owner or worker forbids, and
// expects the exact refusal, with the record and the file untouched.
TEST_F(StoreTest, TransitionsRefuseWhatTheRecordsStateForbids) {
  struct Case {
    std::string name;
    DeploymentRecord a;
    // The answer the worker check gives for any id: true stands for a worker of the last run that
    // has not finished yet.
    bool workerEnding;
    Transition run;
    Refusal::Kind kind;
    std::string text;
    // The id of the record that occupies the pair. It is filled in for the create on a busy pair,
    // where the text stays empty, and is empty in the other cases.
    std::string runningID;
  };
  auto retry = [](RecordStore& s, const WorkerCheck& w) { return refusalOf(s.beginRetry("a", "u1", w)); };
  auto start = [](RecordStore& s, const WorkerCheck& w) {
    return refusalOf(s.beginStart("a", "u1", deployRequest{}, w));
  };
  auto create = [](RecordStore& s, const WorkerCheck& w) {
    return refusalOf(s.create("u1", pairDevices(), kPair, 8, 8192, deployRequest{}, w));
  };
  auto stop = [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.stop("a", "u1")); };
  auto checkStop = [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.checkStop("a", "u1")); };
  auto checkStart = [](RecordStore& s, const WorkerCheck& w) { return refusalOf(s.checkStart("a", "u1", w)); };
  const Case cases[] = {
      {"stop of a running deployment", recordA("deploying"), false, stop, Refusal::conflict,
       "只有已启动的 AI 模型可以暂停", ""},
      {"stop of a failed deployment", recordA("failed"), false, stop, Refusal::conflict,
       "只有已启动的 AI 模型可以暂停", ""},
      {"stop check of a starting record", recordA("starting"), false, checkStop, Refusal::conflict,
       "只有已启动的 AI 模型可以暂停", ""},
      {"stop check of a canceled record", recordA("canceled"), false, checkStop, Refusal::conflict,
       "只有已启动的 AI 模型可以暂停", ""},
      {"stop check of another user's record", recordA("succeeded"), false,
       [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.checkStop("a", "u2")); }, Refusal::missing, "deployment not found",
       ""},
      {"start check of a running deployment", recordA("deploying"), false, checkStart, Refusal::conflict,
       "只有已暂停的 AI 模型可以启动", ""},
      {"start check with files to clean", recordA("stopped", kPair), false, checkStart, Refusal::conflict,
       "模型正在等待清理，请完成删除后重新部署", ""},
      {"start check while the last worker ends", recordA("stopped"), true, checkStart, Refusal::conflict,
       "上一次启动正在结束，请稍后重试", ""},
      {"retry of a running record", recordA("deploying"), false, retry, Refusal::conflict,
       "只有失败或取消的部署才能重试", ""},
      {"retry with files to clean", recordA("failed", kPair), false, retry, Refusal::conflict,
       "模型文件正在等待清理，无法重试部署", ""},
      {"retry while the last worker ends", recordA("failed"), true, retry, Refusal::conflict,
       "上一次部署正在结束，请稍后重试", ""},
      {"start of a running record", recordA("succeeded"), false, start, Refusal::conflict,
       "部署状态已变化，请刷新后重试", ""},
      {"start with files to clean", recordA("stopped", kPair), false, start, Refusal::conflict,
       "部署状态已变化，请刷新后重试", ""},
      {"start while the last worker ends", recordA("stopped"), true, start, Refusal::conflict,
       "部署状态已变化，请刷新后重试", ""},
      {"create on a busy pair", recordA("deploying"), false, create, Refusal::conflict, "", "a"},
      {"create on a pair with files to clean", recordA("stopped", kPair), false, create, Refusal::conflict,
       "该双机部署仍有待清理的模型文件，请先重试删除", ""},
      {"create while the last worker ends", recordA("failed"), true, create, Refusal::conflict,
       "上一次部署正在结束，请稍后重试", ""},
      {"erase with files to clean", recordA("stopped", kPair), false,
       [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.erase("a", "u1")); }, Refusal::conflict,
       "模型文件仍在清理，请重试删除", ""},
      {"another user's record", recordA("succeeded"), false,
       [](RecordStore& s, const WorkerCheck&) { return refusalOf(s.stop("a", "u2")); }, Refusal::missing, "deployment not found", ""},
      {"a missing record", recordA("failed"), false,
       [](RecordStore& s, const WorkerCheck& w) { return refusalOf(s.beginRetry("zz", "u1", w)); },
       Refusal::missing, "deployment not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    auto s = open();
    ASSERT_TRUE(s->load());
    ASSERT_TRUE(s->TEST_put(c.a));
    const std::string recordBefore = textOf(s->get("a"));
    const std::string fileBefore = readFile(path());
    std::vector<std::string> asked;
    // Notes the ids it is asked about, so the test can tell that the store asked and did not
    // refuse for another reason.
    const WorkerCheck ending = [&](const std::string& id) {
      asked.push_back(id);
      return c.workerEnding;
    };
    auto refused = c.run(*s, ending);
    ASSERT_TRUE(refused) << "went through";
    EXPECT_EQ(refused->kind, c.kind);
    EXPECT_EQ(refused->text, c.text);
    EXPECT_EQ(refused->runningID, c.runningID);
    // Where the worker is the reason, the store must have asked once, about this record. In the
    // other cases it may or may not ask, so nothing is checked.
    if (c.workerEnding) {
      EXPECT_EQ(asked, std::vector<std::string>{"a"});
    }
    EXPECT_EQ(textOf(s->get("a")), recordBefore);
    EXPECT_EQ(s->size(), 1u);
    EXPECT_EQ(readFile(path()), fileBefore);
  }
}

TEST_F(StoreTest, ChecksPassWhatTheirTransitionsAcceptAndChangeNothing) {
  // A check answers the record as it is; stop answers a stopped record
  // unchanged, without a write.
  struct Case {
    std::string name;
    std::string status;
    std::function<Outcome<DeploymentRecord>(RecordStore&)> run;
  };
  const WorkerCheck noWorker = [](const std::string&) { return false; };
  const Case cases[] = {
      {"stop check of a succeeded record", "succeeded", [](RecordStore& s) { return s.checkStop("a", "u1"); }},
      {"stop check of a stopped record", "stopped", [](RecordStore& s) { return s.checkStop("a", "u1"); }},
      {"stop of a stopped record", "stopped", [](RecordStore& s) { return s.stop("a", "u1"); }},
      {"start check of a stopped record", "stopped",
       [&](RecordStore& s) { return s.checkStart("a", "u1", noWorker); }},
      {"start check of a succeeded record", "succeeded",
       [&](RecordStore& s) { return s.checkStart("a", "u1", noWorker); }},
      {"start check of a starting record", "starting",
       [&](RecordStore& s) { return s.checkStart("a", "u1", noWorker); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    auto s = open();
    ASSERT_TRUE(s->load());
    ASSERT_TRUE(s->TEST_put(recordA(c.status)));
    int heard = 0;
    // Set after the record was put, so the put is not counted and the expected number below is
    // zero.
    s->setChangeObserver([&](const std::string&, const std::string&) { ++heard; });
    const std::string fileBefore = readFile(path());
    auto answered = c.run(*s);
    ASSERT_TRUE(answered) << answered.error().text;
    // The answer has to be the record as the store holds it, not a preview of the state that the
    // transition would lead to.
    EXPECT_EQ(textOf(*answered), textOf(s->get("a")));
    EXPECT_EQ(answered->Status, StatusWord::read(c.status));
    EXPECT_EQ(readFile(path()), fileBefore);
    EXPECT_EQ(heard, 0);
  }
}

// Walks one record from deploying to erased and counts two things: the observer hears of changes
// that were kept, and the histogram counts attempts to write the file. The two differ by the one
// write that fails.
TEST_F(StoreTest, TheObserverHearsOfEveryStoredChangeAndNotOfTakenBackOnes) {
  auto s = open();
  ASSERT_TRUE(s->load());
  std::vector<std::string> heard;
  // Called under the store's lock, so it only takes note.
  s->setChangeObserver([&](const std::string& id, const std::string& user) { heard.push_back(id + "@" + user); });
  metrics::Registry registry;
  s->setMetrics(registry);
  // Asks the registry for the histogram by the name the store uses, so the count read at the end
  // is that of the store's own writes.
  auto& flushes = registry.histogram("velkar_zax_record_file_flush_seconds", "", {}, metrics::Registry::latencyBounds());

  add(*s, "a", "deploying");
  s->reportProgress("a", {.message = "m", .progress = 10});
  ASSERT_TRUE(s->rename("a", "u1", "box"));
  s->failRun("a", "e");
  // The retry takes the failed record back to a running state, which gives the refused deletion
  // and the cancellation below something to act on.
  ASSERT_TRUE(s->beginRetry("a", "u1", [](const std::string&) { return false; }));
  s->reportProgress("missing", {.message = "m", .progress = 10});  // nothing stored: nothing heard
  EXPECT_FALSE(s->stop("a", "u2"));                                           // refused: nothing heard
  withFailingWrites([&] { EXPECT_FALSE(s->beginDeletion("a", "u1")); });   // taken back: nothing heard
  ASSERT_TRUE(s->cancel("a", "u1"));
  // The plan names no devices, so nothing is left to clean and the erase that follows is not
  // refused for pending files.
  ASSERT_TRUE(s->planCleanup("a", "u1", [](const DeploymentRecord&) { return std::vector<std::string>{}; }));
  ASSERT_TRUE(s->erase("a", "u1"));
  // put, progress, rename, failure, retry, cancel, cleanup plan, erase.
  EXPECT_EQ(heard, std::vector<std::string>(8, "a@u1"));
  EXPECT_FALSE(s->get("a"));
  // Every rewrite was timed, the failed one included.
  EXPECT_EQ(flushes.count({}), 9u);
}

// A probe result is kept in memory with each check, but a log entry, a write and a call of the
// observer follow only when the health changes. The file therefore records the turns and not the
// state of the last probe.
TEST_F(StoreTest, ServingChecksLogOnlyTheirTurnsAndStayOutOfTheFile) {
  auto s = open();
  ASSERT_TRUE(s->load());
  int heard = 0;
  s->setChangeObserver([&](const std::string&, const std::string&) { ++heard; });
  add(*s, "a", "succeeded");
  add(*s, "b", "succeeded");
  // Adding the two records was heard as well, so the count starts again here.
  heard = 0;
  auto check = [](bool ok, std::string detail = "") {
    return ServingCheck{.ok = ok, .checkedAt = systemClock().now(), .detail = std::move(detail)};
  };
  struct Step {
    ServingCheck check;
    std::string line;  // the log line it adds, "" for none
  };
  // The expected lines follow the changes: a first good probe is no news, the first failure is, a
  // second failure with another detail is not, the recovery is, and a second good probe is not.
  // The count of lines runs 0, 1, 1, 2, 2.
  const Step steps[] = {
      {check(true), ""},
      {check(false, "connection refused"), "模型服务健康检查失败: connection refused"},
      {check(false, "HTTP 502"), ""},
      {check(true), "模型服务健康检查已恢复"},
      {check(true), ""},
  };
  int lines = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.check.ok ? "ok" : step.check.detail);
    const std::size_t logsBefore = s->get("a")->Logs.size();
    EXPECT_EQ(s->noteServing("a", step.check), !step.line.empty());
    auto r = s->get("a");
    ASSERT_TRUE(r);
    // The latest check is stored even when nothing turned, so its time and detail stay current
    // without a write.
    EXPECT_EQ(r->Serving, step.check);
    ASSERT_EQ(r->Logs.size(), logsBefore + (step.line.empty() ? 0 : 1));
    if (!step.line.empty()) {
      EXPECT_EQ(r->Logs.back().Message, step.line);
      ++lines;
    }
    EXPECT_EQ(heard, lines) << "only a turn is a stored change";
  }
  EXPECT_THAT(readFile(path()), HasSubstr("模型服务健康检查已恢复"));
  EXPECT_THAT(readFile(path()), Not(HasSubstr("serving")));
  // The JSON encoding of a record does include the check, unlike the text of the file tested just
  // above.
  EXPECT_THAT(json::encode(*s->get("a")), HasSubstr("\"serving\":{\"ok\":true,\"checkedAt\":"));
  // Record b is succeeded too but has not been probed yet, so it counts neither as working nor as
  // failing.
  EXPECT_EQ(s->countServing().ok, 1u);

  // A first probe that fails is a turn too.
  EXPECT_TRUE(s->noteServing("b", check(false, "timeout")));
  EXPECT_EQ(s->get("b")->Logs.back().Message, "模型服务健康检查失败: timeout");
  EXPECT_EQ(s->countServing().failing, 1u);

  // A turn whose write fails is taken back whole, so the next probe
  // makes it again.
  const ServingCheck kept = *s->get("a")->Serving;
  withFailingWrites([&] { EXPECT_FALSE(s->noteServing("a", check(false, "gone"))); });
  EXPECT_EQ(s->get("a")->Serving, kept);
  // The same failure is a turn once more. Had the lost attempt left its result behind, this probe
  // would look like a repeat and add no line.
  EXPECT_TRUE(s->noteServing("a", check(false, "gone")));

  // Leaving succeeded forgets the check, and a record not succeeded takes none.
  ASSERT_TRUE(s->stop("a", "u1"));
  EXPECT_FALSE(s->get("a")->Serving);
  EXPECT_FALSE(s->noteServing("a", check(false, "late")));
  EXPECT_FALSE(s->get("a")->Serving);
  EXPECT_FALSE(s->noteServing("missing", check(true)));
}

// Six threads report, read, encode and end four shared records at once. Afterwards the file must
// equal the table and load again, so no write may have overtaken a newer one.
TEST_F(StoreTest, ConcurrentWritersKeepTheFileConsistent) {
  auto s = open();
  ASSERT_TRUE(s->load());
  for (int k = 0; k < 4; ++k) add(*s, "r" + std::to_string(k));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Both the record and the operation repeat every four rounds, so a thread reports on one
        // fixed record: thread 0 on r0, and thread 4 on r0 as well, which makes the two compete
        // for it.
        std::string id = "r" + std::to_string((t + i) % 4);
        switch (i % 4) {
          case 0:
            s->reportProgress(id, {.message = "step " + std::to_string(i), .progress = i});
            break;
          case 1:
            (void)s->get(id);
            break;
          case 2:
            // Of the 40 rounds this is the last that reaches this branch, so the records end late
            // and most reports still find them running. The rounds before it do nothing here.
            if (i == 38) s->failRun(id, "x");
            break;
          default:
            (void)s->encode().size();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Taken after the threads were joined, so neither the table nor the file can change between the
  // two readings.
  std::string expect = s->encode();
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
    // The directory is not emptied between rounds, so each child starts from the file that its
    // killed predecessor left.
    testing::ChildProcess child(churn, {dir_.path(), "10"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    // SIGKILL cannot be caught, so the child has no chance to finish or undo a write in progress.
    child.signal(SIGKILL);
    // The child must be gone before the file is read, or it could still replace it during the
    // load.
    ASSERT_TRUE(child.wait(10s).has_value());

    RecordStore store(path(), systemClock());
    auto st = store.load();
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().text();
    for (const auto& r : store.all()) {
      if (r.Logs.empty()) continue;
      // The last log line and the byte count must carry the same number, for example "step 57"
      // with 57 bytes. A mismatch would mean that the file holds parts of two updates of one
      // record.
      EXPECT_EQ(r.Logs.back().Message, "step " + std::to_string(r.Transfer.CurrentBytes))
          << r.ID << " round " << round;
    }
  }
}

// Takes the recovery state through its whole course: beginnings that are refused, one whose write
// is lost, one that is kept, then waiting, two endings and giving up. Finally a second store loads
// the file and must find the same state.
TEST_F(StoreTest, RecoveryTransitionsKeepTheStateWithinWhatTheFileReadsBack) {
  auto s = open();
  ASSERT_TRUE(s->load());
  add(*s, "a", "succeeded");
  add(*s, "d", "deploying");
  // The record is a copy of the succeeded one with another id, so the device waiting to be cleaned
  // is what makes its recovery refused.
  DeploymentRecord pending = *s->get("a");
  pending.ID = "p";
  pending.CleanupPendingSerialNumbers = {"SN-A"};
  ASSERT_TRUE(s->TEST_put(pending));

  // Refused beginnings change nothing.
  struct Refused {
    const char* name;
    std::string id;
    std::int64_t attempt;
    Refusal::Kind kind;
  };
  const Refused refused[] = {
      {"a missing record", "zz", 1, Refusal::missing},
      {"a record still deploying", "d", 1, Refusal::conflict},
      {"a record waiting to be cleaned", "p", 1, Refusal::conflict},
      {"attempt 0", "a", 0, Refusal::conflict},
      {"a negative attempt", "a", -2, Refusal::conflict},
      {"an attempt beyond the most the file keeps", "a", kMostRecoveryAttempts + 1, Refusal::conflict},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto began = s->beginRecovery(c.id, c.attempt, 3);
    ASSERT_FALSE(began);
    EXPECT_EQ(began.error().kind, c.kind);
    // The case with a missing record has nothing to inspect; for the others no recovery state may
    // have been created.
    if (auto r = s->get(c.id)) {
      EXPECT_FALSE(r->Recovery.has_value());
    }
  }

  // A beginning that cannot be written is taken back.
  withFailingWrites([&] { EXPECT_FALSE(s->beginRecovery("a", 1, 3)); });
  EXPECT_FALSE(s->get("a")->Recovery.has_value());
  EXPECT_TRUE(s->get("a")->Logs.empty());

  const Time before = systemClock().now();
  // The attempt number is taken as given and not counted up by the store: 2 is stored although no
  // first attempt was kept. The 4 is the number of failed checks, and both figures appear in the
  // log line below.
  ASSERT_TRUE(s->beginRecovery("a", 2, 4));
  auto a = s->get("a");
  ASSERT_TRUE(a->Recovery);
  EXPECT_EQ(a->Recovery->attempts, 2);
  EXPECT_GE(a->Recovery->lastAt, before);
  ASSERT_FALSE(a->Logs.empty());
  EXPECT_EQ(a->Logs.back().Message, "模型服务连续 4 次健康检查失败，开始自动恢复（第 2 次）");

  // A wait before lastAt, or further ahead than the longest wait, is not
  // written; one within is.
  const Time lastAt = a->Recovery->lastAt;
  s->recoveryWaits("a", lastAt.add(-1s));
  s->recoveryWaits("a", systemClock().now().add(kLongestRecoveryWait + 1min));
  s->recoveryWaits("a", Time::fromUnix(253402300799 + 60, 0));  // beyond the year 9999
  EXPECT_FALSE(s->get("a")->Recovery->nextAt.has_value());
  // Five minutes after the last attempt lies between the two limits, so this wait is stored
  // exactly as given.
  s->recoveryWaits("a", lastAt.add(5min));
  EXPECT_EQ(s->get("a")->Recovery->nextAt, lastAt.add(5min));

  // Ended by the user: the state stays as it was; otherwise the next wait
  // counts from now and nothing is waited for.
  s->endRecovery("a", false, "用户已中止自动恢复", true);
  EXPECT_EQ(s->get("a")->Recovery->lastAt, lastAt);
  EXPECT_EQ(s->get("a")->Logs.back().Message, "自动恢复未完成: 用户已中止自动恢复");
  // An ending that did not come from the user sets the time of the last attempt anew and clears
  // the five-minute wait stored above.
  s->endRecovery("a", true, "", false);
  a = s->get("a");
  EXPECT_GE(a->Recovery->lastAt, lastAt);
  EXPECT_FALSE(a->Recovery->nextAt.has_value());
  EXPECT_EQ(a->Logs.back().Message, "自动恢复成功");

  s->recoveryGaveUp("a", 3);
  a = s->get("a");
  EXPECT_TRUE(a->Recovery->gaveUp);
  EXPECT_EQ(a->Logs.back().Message, "自动恢复已停止：24 小时内已尝试 3 次，请手动处理");
  // A given-up record waits for nothing.
  s->recoveryWaits("a", a->Recovery->lastAt.add(1min));
  EXPECT_FALSE(s->get("a")->Recovery->nextAt.has_value());

  // All of it reads back as it was written.
  auto again = open();
  ASSERT_TRUE(again->load());
  EXPECT_EQ(again->get("a")->Recovery, s->get("a")->Recovery);
}

}  // namespace
}  // namespace vz
