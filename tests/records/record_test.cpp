// The deployment record: its JSON forms, copies, the log, resets, identity
// and the list utilities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "artifacts/runtime_image.h"
#include "base/lists.h"
#include "records/deployment_record.h"

namespace vz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed instant lets whole JSON texts be compared. The 500000000 nanoseconds give it a fraction,
// so the expected texts also pin how that is written: "50.5Z", with no trailing zeros.
const Time kNow = Time::fromUnix(1797249350, 500000000);  // 2026-12-14T11:55:50.5Z

// Base record for most tests here. The ID is set before resetRecord because the reset keeps
// whatever ID the record has. The arguments are chosen to be uneven, so the tests also see how
// blanks, padding and duplicates are treated.
DeploymentRecord freshRecord() {
  DeploymentRecord r;
  r.ID = "0123456789abcdef01234567";
  Device a, b;
  a.SerialNumber = "SN-A";
  a.Name = "Thor A";
  b.SerialNumber = "SN-B";
  // A blank name makes the device name fall back to the serial number, which is why the JSON below
  // expects "Thor A + SN-B".
  b.Name = " ";
  deployRequest req;
  req.StopExisting = true;
  req.StopProtected = true;
  // Padded, unsorted and repeated: " z ", "a", "z" must end up as "a", "z", that is trimmed,
  // without duplicates and sorted.
  req.ProtectedProcessIDs = {" z ", "a", "z"};
  resetRecord(r, {a, b}, {"SN-A", "SN-B"}, 8, 1048576, req, "user-1", kNow, RecordSettings{});
  return r;
}

TEST(DeploymentRecord, FreshRecordAsJson) {
  DeploymentRecord r = freshRecord();
  // Default RecordSettings carry no image size of their own, so both disk figures come from the
  // built-in descriptor. Reading it here keeps the expected text right when the image changes.
  const std::string size = std::to_string(runtimeImageDescriptor().Size);
  // The comparison is of the full text, so it pins member order and omission as well as values. An
  // unset finishedAt is still written as the zero time, while an empty error or current file
  // leaves no member. The reset also writes the first log line, equal to the message. A new member
  // in the answer has to be added here at its exact place.
  EXPECT_EQ(json::encode(r),
            R"({"id":"0123456789abcdef01234567","modelName":"Velkar 未审查版","modelVersion":"0.2.20","modelId":"velkar-uncensored","apiKey":"zimtel",)"
            R"("serialNumber":"SN-A","serialNumbers":["SN-A","SN-B"],"deviceName":"Thor A + SN-B","deviceModel":"NVIDIA Jetson AGX Thor x2","mode":"custom",)"
            R"("maxNumSeqs":8,"concurrency":8,"contextLength":1048576,"estimatedMemoryBytes":120259084288,"memoryUsageBytes":0,)"
            R"("diskUsageBytes":)" + size + R"(,"reclaimableBytes":)" + size +
                R"(,"diskUsageEstimated":true,"maxConcurrency":8,"image":"registry.velkar.io/zax/velkar:runtime-0.2.0-arm64",)"
                R"("status":"queued","stage":"queued","message":"等待双机部署","startedAt":"2026-12-14T11:55:50.5Z","finishedAt":"0001-01-01T00:00:00Z",)"
                R"("elapsedSeconds":0,"progress":0,"phaseProgress":0,"accessible":true,)"
                R"("logs":[{"timestamp":"2026-12-14T11:55:50.5Z","message":"等待双机部署"}]})");
  // These fields are checked on the struct because the JSON above does not carry them.
  EXPECT_EQ(r.ProtectedProcessIDs, (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(r.StopExisting);
  EXPECT_EQ(r.UserID, "user-1");
}

TEST(DeploymentRecord, PrivateFieldsNeverReachAnAnswer) {
  DeploymentRecord r = freshRecord();
  std::string api = json::encode(r);
  // The search covers the whole answer text, keys and values alike. The user ID is looked for in
  // two spellings, so writing the field under its C++ name would be noticed too.
  for (const char* key : {"stopExisting", "stopProtected", "protectedProcessIds", "userId", "UserID"}) {
    EXPECT_THAT(api, Not(HasSubstr(key))) << key;
  }
  json::Writer w;
  // The record file differs from the answer by the user ID, added as the last member. The
  // confirmations for stopping processes stay out of both forms.
  writeStoredRecord(w, r);
  std::string stored = w.take();
  EXPECT_THAT(stored, ::testing::EndsWith(R"("accessible":true,"logs":[{"timestamp":"2026-12-14T11:55:50.5Z","message":"等待双机部署"}],"userId":"user-1"})"));
  EXPECT_THAT(stored, Not(HasSubstr("stopExisting")));
  EXPECT_THAT(stored, Not(HasSubstr("protectedProcessIds")));
}

TEST(DeploymentRecord, PersistedFormRoundTrips) {
  DeploymentRecord r = freshRecord();
  r.Stage = StageWord::hostPhase("loading_weights");  // a Host stage outside our vocabulary
  r.setFiles({{"runtime-image", "img.tar", "transferring", 5, 10, 50}});
  r.CleanupPendingSerialNumbers = {"SN-B"};
  r.FinishedAt = kNow.add(std::chrono::seconds(3));
  // This text holds an internal name which the writer replaces, so the record read back does not
  // equal r in this field. That is why the end of the test compares written texts and not the two
  // records.
  r.Error = "velkar-tp2-model exploded";
  json::Writer w;
  writeStoredRecord(w, r);
  std::string text = w.take();
  EXPECT_THAT(text, ::testing::EndsWith(R"(,"cleanupPendingSerialNumbers":["SN-B"],"userId":"user-1"})"));
  // The file holds texts in public words, as every answer does.
  EXPECT_THAT(text, HasSubstr(R"("accessible":true,"error":"Velkar 未审查版 exploded",)"));
  DeploymentRecord back;
  ASSERT_TRUE(json::decode(text, back, json::Mode::lenient));
  EXPECT_EQ(back.UserID, "user-1");
  // No step of the service has this word, so reading it yields the same value as the Host phase
  // that was written. For words that are also steps the result differs; see the Host phase test
  // below.
  EXPECT_EQ(back.Stage, StageWord::hostPhase("loading_weights"));
  EXPECT_EQ(back.FinishedAt, r.FinishedAt);
  ASSERT_TRUE(back.Files);
  EXPECT_EQ((*back.Files)[0].Progress, 50);
  // freshRecord sets StopExisting to true, so false here shows that the value was lost on the way
  // through the file.
  EXPECT_FALSE(back.StopExisting) << "confirmations are not stored";
  // Writing the decoded record again must give the same bytes. A member that is written but not
  // read back, or read into the wrong field, would show up as a difference here.
  json::Writer again;
  writeStoredRecord(again, back);
  EXPECT_EQ(again.take(), text);
}

// The transfer figures sit flat between "phaseProgress" and "currentFile",
// each omitted when 0 (false), in the answer and in the record file alike.
TEST(DeploymentRecord, TransferFiguresAreWrittenFlatInTheirPlace) {
  struct Case {
    const char* name;
    TransferFigures figures;
    // One unbroken stretch of text. A figure that is nested, out of order or written as 0 breaks
    // the match, even if its value is right.
    const char* stretch;  // from "phaseProgress" to "currentFile"
  };
  const Case cases[] = {
      {"all five",
       {.CurrentBytes = 1, .TotalBytes = 2, .SpeedBytesPerSecond = 3, .ETASeconds = 4, .Estimated = true},
       R"("phaseProgress":5,"currentBytes":1,"totalBytes":2,"speedBytesPerSecond":3,"etaSeconds":4,"estimated":true,)"
       R"("currentFile":"f",)"},
      {"rate and estimate only",
       {.SpeedBytesPerSecond = 3, .Estimated = true},
       R"("phaseProgress":5,"speedBytesPerSecond":3,"estimated":true,"currentFile":"f",)"},
      {"bytes and time left only",
       {.CurrentBytes = 1, .TotalBytes = 2, .ETASeconds = 4},
       R"("phaseProgress":5,"currentBytes":1,"totalBytes":2,"etaSeconds":4,"currentFile":"f",)"},
      {"none", {}, R"("phaseProgress":5,"currentFile":"f",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord r = freshRecord();
    // PhaseProgress and CurrentFile are the neighbours that enclose the figures. CurrentFile needs
    // a value, since an empty one is omitted and the stretch would have no end.
    r.PhaseProgress = 5;
    r.Transfer = c.figures;
    r.CurrentFile = "f";
    const std::string answer = json::encode(r);
    json::Writer w;
    writeStoredRecord(w, r);
    const std::string stored = w.take();
    EXPECT_THAT(answer, HasSubstr(std::string(",") + c.stretch));
    EXPECT_THAT(stored, HasSubstr(std::string(",") + c.stretch));
    DeploymentRecord back;
    ASSERT_TRUE(json::decode(stored, back, json::Mode::lenient));
    // Figures left out of the text must read back as 0 or false, so the partial cases compare
    // equal as well.
    EXPECT_EQ(back.Transfer, c.figures);
    json::Writer again;
    writeStoredRecord(again, back);
    EXPECT_EQ(again.take(), stored);
  }
}

// Covers the optional recovery state in both forms. nextAt and gaveUp are written when set and
// omitted otherwise: kNow plus five minutes gives "12:00:50.5Z" in the waiting case, and the case
// after one recovery has neither member.
TEST(DeploymentRecord, RecoveryMemberIsWrittenOnlyOnceARecoveryHappened) {
  struct Case {
    const char* name;
    std::optional<RecoveryState> state;
    const char* member;  // nullptr: absent
  };
  const Case cases[] = {
      {"none", std::nullopt, nullptr},
      {"after one", RecoveryState{.attempts = 1, .lastAt = kNow},
       R"("recovery":{"attempts":1,"lastAt":"2026-12-14T11:55:50.5Z"})"},
      {"waiting", RecoveryState{.attempts = 2, .lastAt = kNow, .nextAt = kNow.add(std::chrono::minutes(5))},
       R"("recovery":{"attempts":2,"lastAt":"2026-12-14T11:55:50.5Z","nextAt":"2026-12-14T12:00:50.5Z"})"},
      {"gave up", RecoveryState{.attempts = 3, .lastAt = kNow, .gaveUp = true},
       R"("recovery":{"attempts":3,"lastAt":"2026-12-14T11:55:50.5Z","gaveUp":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord r = freshRecord();
    r.Recovery = c.state;
    const std::string answer = json::encode(r);
    json::Writer w;
    writeStoredRecord(w, r);
    const std::string stored = w.take();
    if (c.member == nullptr) {
      EXPECT_THAT(answer, Not(HasSubstr("recovery")));
      EXPECT_THAT(stored, Not(HasSubstr("recovery")));
    } else {
      // The member closes the answer, but in the file the user ID still follows it, hence the two
      // different endings.
      EXPECT_THAT(answer, ::testing::EndsWith(std::string(",") + c.member + "}"));
      EXPECT_THAT(stored, ::testing::EndsWith(std::string(",") + c.member + R"(,"userId":"user-1"})"));
    }
    DeploymentRecord back;
    ASSERT_TRUE(json::decode(stored, back, json::Mode::lenient));
    // Without a member the decoded state must stay nullopt, which is distinct from a state with
    // zero attempts.
    EXPECT_EQ(back.Recovery, c.state);
  }
}

// The two classes do not overlap, but they do not cover every word either. Unknown, empty or
// differently capitalised words are in neither, so "not active" must not be read as "finished".
// "ready" is a stage word and means nothing as a status.
TEST(DeploymentRecord, StatusClasses) {
  for (const char* s : {"queued", "deploying", "starting"}) {
    EXPECT_TRUE(isActive(StatusWord::read(s)));
    EXPECT_FALSE(isTerminal(StatusWord::read(s)));
  }
  for (const char* s : {"succeeded", "failed", "canceled", "stopped"}) {
    EXPECT_TRUE(isTerminal(StatusWord::read(s)));
    EXPECT_FALSE(isActive(StatusWord::read(s)));
  }
  for (const char* s : {"Queued", "Succeeded", "", "ready"}) {
    EXPECT_FALSE(isActive(StatusWord::read(s))) << s;
    EXPECT_FALSE(isTerminal(StatusWord::read(s))) << s;
  }
}

TEST(DeploymentRecord, StatusAndStageWordsRoundTripAndKeepUnknownText) {
  struct Case {
    std::string status;
    std::string stage;
    std::optional<RecordStatus> statusValue;  // nullopt: outside the vocabulary
    std::optional<RecordStage> stageValue;
  };
  const Case cases[] = {
      {"queued", "queued", RecordStatus::queued, RecordStage::queued},
      {"deploying", "checking", RecordStatus::deploying, RecordStage::checking},
      {"deploying", "checking_cache", RecordStatus::deploying, RecordStage::checking_cache},
      {"deploying", "compiling_kernels", RecordStatus::deploying, RecordStage::compiling_kernels},
      {"deploying", "publishing_cache", RecordStatus::deploying, RecordStage::publishing_cache},
      {"starting", "health_check", RecordStatus::starting, RecordStage::health_check},
      {"succeeded", "ready", RecordStatus::succeeded, RecordStage::ready},
      {"failed", "failed", RecordStatus::failed, RecordStage::failed},
      {"canceled", "canceled", RecordStatus::canceled, RecordStage::canceled},
      {"stopped", "stopped", RecordStatus::stopped, RecordStage::stopped},
      // What the Host or a newer release may write.
      {"deploying", "restoring_cache", RecordStatus::deploying, std::nullopt},
      {"paused", "rank0 loading", std::nullopt, std::nullopt},
      {"Succeeded", "Ready", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " / " + c.stage);
    DeploymentRecord r;
    r.ID = "a";
    r.Status = StatusWord::read(c.status);
    r.Stage = StageWord::read(c.stage);
    // A word outside the vocabulary has no value but keeps its exact text. Matching is
    // case-sensitive: "Succeeded" gives nullopt and is still written back as "Succeeded".
    EXPECT_EQ(r.Status.value(), c.statusValue);
    EXPECT_EQ(r.Stage.step(), c.stageValue);
    EXPECT_EQ(r.Status.text(), c.status);
    EXPECT_EQ(r.Stage.text(), c.stage);
    // A value is written as its word, and the word reads as the value.
    if (c.statusValue) {
      EXPECT_EQ(StatusWord(*c.statusValue).text(), c.status);
    }
    if (c.stageValue) {
      EXPECT_EQ(StageWord(*c.stageValue).text(), c.stage);
    }

    // The true argument selects the indented form, which is why the expected text below has a line
    // break and two spaces between the members.
    json::Writer w(true);
    writeStoredRecord(w, r);
    const std::string stored = w.take();
    EXPECT_THAT(stored, HasSubstr("\"status\": \"" + c.status + "\",\n  \"stage\": \"" + c.stage + "\""));
    DeploymentRecord back;
    // Starting from "failed" shows that decoding really sets both words. With a default record,
    // the empty words of the last case would pass even if the decoder skipped them.
    back.Status = RecordStatus::failed;
    back.Stage = RecordStage::failed;
    ASSERT_TRUE(json::decode(stored, back, json::Mode::lenient));
    EXPECT_EQ(back.Status.value(), c.statusValue);
    EXPECT_EQ(back.Stage.step(), c.stageValue);
    EXPECT_EQ(back.Status.text(), c.status);
    EXPECT_EQ(back.Stage.text(), c.stage);
  }
  // An absent or null member leaves the word as it was.
  DeploymentRecord r;
  r.Status = RecordStatus::stopped;
  ASSERT_TRUE(json::decode(R"({"id":"a","status":null})", r, json::Mode::lenient));
  EXPECT_EQ(r.Status, RecordStatus::stopped);
  // A number is a wrong type, not a missing value, so decoding fails even in lenient mode.
  EXPECT_FALSE(json::decode(R"({"id":"a","stage":7})", r, json::Mode::lenient));
}

// The Host's phase words share some words with the service's own steps
// ("failed", "starting", "ready"): a phase is never taken for the step, yet
// both are the same bytes in the file and in an answer.
TEST(DeploymentRecord, AHostPhaseIsNoStepOfTheServiceButWritesTheSameBytes) {
  for (RecordStage step : {RecordStage::failed, RecordStage::starting, RecordStage::ready}) {
    SCOPED_TRACE(wordOf(step));
    // The same word made in two ways: hostPhase keeps it as plain text with no step, while
    // StageWord(step) carries the enum value. Code that tests for a step therefore does not react
    // when the Host reports "failed" or "ready".
    const StageWord phase = StageWord::hostPhase(wordOf(step));
    EXPECT_FALSE(phase == step);
    EXPECT_FALSE(phase.step().has_value());
    EXPECT_NE(phase, StageWord(step));
    EXPECT_EQ(phase.text(), wordOf(step));

    DeploymentRecord r = freshRecord();
    r.Status = RecordStatus::deploying;
    r.Stage = phase;
    const std::string asPhase = json::encode(r);
    r.Stage = step;
    EXPECT_EQ(json::encode(r), asPhase);
    // The order matters: r still holds the step when w1 is written, and is switched to the phase
    // before w2.
    json::Writer w1, w2;
    writeStoredRecord(w1, r);
    r.Stage = phase;
    writeStoredRecord(w2, r);
    EXPECT_EQ(w1.take(), w2.take());
    // Read back from the file, the word is the service's step again.
    DeploymentRecord back;
    ASSERT_TRUE(json::decode(asPhase, back, json::Mode::lenient));
    // The origin of the word is not stored, so a phase that shares a step's word comes back as
    // that step.
    EXPECT_EQ(back.Stage, step);
  }
}

TEST(DeploymentRecord, LogRules) {
  DeploymentRecord r;
  appendLog(r, "  velkar-tp2-model 已启动  ", kNow);
  appendLog(r, "Velkar 未审查版 已启动", kNow);  // the same text after cleaning
  appendLog(r, "rank0：网盘 → Obrin：并行导入运行镜像", kNow);
  appendLog(r, "rank1：网盘 → Obrin：并行导入运行镜像", kNow);
  appendLog(r, "   ", kNow);
  appendLog(r, "second", kNow);
  appendLog(r, "Velkar 未审查版 已启动", kNow);  // not consecutive: kept
  // Seven calls leave three entries. Text is trimmed and put in public words before it is compared
  // with the last entry, so the second call counts as a repeat. The blank line and the two rank
  // lines leave no entry.
  ASSERT_EQ(r.Logs.size(), 3u);
  EXPECT_EQ(r.Logs[0].Message, "Velkar 未审查版 已启动");
  EXPECT_EQ(r.Logs[2].Message, "Velkar 未审查版 已启动");

  DeploymentRecord big;
  // One more than the limit of 1000: "message 0" is dropped from the front, and the newest line
  // stays at the back.
  for (int i = 0; i < 1001; ++i) appendLog(big, "message " + std::to_string(i), kNow);
  ASSERT_EQ(big.Logs.size(), 1000u);
  EXPECT_EQ(big.Logs.front().Message, "message 1");
  EXPECT_EQ(big.Logs.back().Message, "message 1000");
}

// A log line with bytes that are not UTF-8 is written with each such byte
// escaped as \ufffd, in answers and in the file alike, and a repeat of it
// is not added again.
TEST(DeploymentRecord, ALogLineThatIsNotUTF8IsWrittenEscaped) {
  DeploymentRecord r;
  appendLog(r, "Host said \xFF\xFE here", kNow);
  appendLog(r, "Host said \xFF\xFE here", kNow);
  ASSERT_EQ(r.Logs.size(), 1u);
  // Each bad byte becomes its own U+FFFD, three bytes long, so two bad bytes give two of them. The
  // repeat has to be converted before it is compared, or it would differ from the stored text.
  EXPECT_EQ(r.Logs[0].Message, "Host said \xEF\xBF\xBD\xEF\xBF\xBD here");
  EXPECT_THAT(json::encode(r), HasSubstr(R"("message":"Host said \ufffd\ufffd here"})"));
  json::Writer w(true);
  writeStoredRecord(w, r);
  EXPECT_THAT(w.text(), HasSubstr(R"("message": "Host said \ufffd\ufffd here")"));
  appendLog(r, "Host said \xEF\xBF\xBD here", kNow);  // a real U+FFFD is another text
  EXPECT_EQ(r.Logs.size(), 2u);
}

TEST(DeploymentRecord, CloneCleansTextsAndSharesFiles) {
  DeploymentRecord r = freshRecord();
  r.Message = "启动 velkar-tp2-model";
  r.Error = "velkar-debug failed";
  r.setFiles({{"runtime-cache", "c.tar", "done", 1, 1, 100}});
  DeploymentRecord c = cloneRecord(r);
  EXPECT_EQ(c.Message, "启动 Velkar 未审查版");
  EXPECT_EQ(c.Error, "Velkar 未审查版 failed");
  EXPECT_EQ(r.Message, "启动 velkar-tp2-model") << "the source is left alone";
  // The copy points to the same file list. Changing that list in place would show in both records,
  // so a new list should be given through setFiles.
  EXPECT_EQ(c.Files.get(), r.Files.get());
  // The serial numbers, unlike the files, are copied: the clone grows to three while the source
  // keeps two.
  c.SerialNumbers.push_back("x");
  EXPECT_EQ(r.SerialNumbers.size(), 2u);
}

TEST(DeploymentRecord, AProgressReportReplacesOnlyTheFiguresItCarries) {
  // Gives the optional groups old values, so that a group the report lacks can be seen to survive
  // and a group it carries can be seen to be replaced.
  const auto base = [] {
    DeploymentRecord r = freshRecord();
    r.Transfer.CurrentBytes = 5;
    r.TotalFiles = 3;
    r.Transfer.SpeedBytesPerSecond = 9;
    r.Transfer.Estimated = true;
    r.setFiles({{"runtime-image", "x.tar", "downloading", 5, 10, 50}});
    r.ImageArchiveSHA256 = "old";
    return r;
  };
  const ProgressReport::FileCounts counts{1, 2, "f", 1, 2, 0};
  // Speed 7, time left 8, not estimated and an empty file list. The presence of the group decides,
  // not its values: false overwrites the earlier true, and the empty list clears Files to null.
  const ProgressReport::Transfer transfer{7, 8, false, {}};
  const ProgressReport::Archive archive{"new", 11};
  struct Case {
    std::string name;
    ProgressReport report;
    std::function<void(DeploymentRecord&)> expect;  // what the report changes in base()
  };
  const Case cases[] = {
      {"stage alone", {.stage = RecordStage::checking, .message = "m", .progress = 3, .phaseProgress = 4}, [](auto&) {}},
      {"file counts",
       {.stage = RecordStage::checking, .message = "m", .progress = 3, .phaseProgress = 4, .counts = counts},
       [](DeploymentRecord& r) {
         r.Transfer.CurrentBytes = 1;
         r.Transfer.TotalBytes = 2;
         r.CurrentFile = "f";
         r.CurrentFileIndex = 1;
         r.TotalFiles = 2;
         r.CompletedFiles = 0;
       }},
      {"transfer",
       {.stage = RecordStage::checking, .message = "m", .progress = 3, .phaseProgress = 4, .transfer = transfer},
       [](DeploymentRecord& r) {
         r.Transfer.SpeedBytesPerSecond = 7;
         r.Transfer.ETASeconds = 8;
         r.Transfer.Estimated = false;
         r.Files = nullptr;
       }},
      {"archive",
       {.stage = RecordStage::checking, .message = "m", .progress = 3, .phaseProgress = 4, .archive = archive},
       [](DeploymentRecord& r) {
         r.ImageArchiveSHA256 = "new";
         r.ImageArchiveSize = 11;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord got = base();
    applyProgress(got, c.report);
    DeploymentRecord want = base();
    want.Stage = RecordStage::checking;
    want.Message = "m";
    want.Progress = 3;
    want.PhaseProgress = 4;
    c.expect(want);
    // Compares the answer form, so a difference in a field that answers leave out would not be
    // noticed here.
    EXPECT_EQ(json::encode(got), json::encode(want));
  }
}

// The result tells whether the record was changed, so a second call with the same key returns
// false. The fields follow different rules: a model name is filled in when empty and otherwise
// kept, while a differing model ID or key is overwritten.
TEST(DeploymentRecord, IdentityRepair) {
  DeploymentRecord r;
  EXPECT_TRUE(populateRecordIdentity(r, "zimtel"));
  EXPECT_EQ(r.ModelName, "Velkar 未审查版");
  EXPECT_EQ(r.APIKey, "zimtel");
  EXPECT_FALSE(populateRecordIdentity(r, "zimtel"));
  r.ModelName = "renamed by someone";
  EXPECT_FALSE(populateRecordIdentity(r, "zimtel")) << "a name that is set is kept";
  r.ModelID = "other";
  EXPECT_TRUE(populateRecordIdentity(r, "zimtel"));
  EXPECT_EQ(r.ModelID, "velkar-uncensored");
  EXPECT_TRUE(populateRecordIdentity(r, "operator-key")) << "the operator's key replaces another";
  EXPECT_EQ(r.APIKey, "operator-key");
}

TEST(DeploymentRecord, DeviceNameWithoutTwoDevices) {
  DeploymentRecord r;
  r.ID = "keep";
  r.Error = "old";
  // Serial numbers are given but no devices, so the name falls back to a fixed text and is not
  // built from "A" and "B". The 777 in the settings takes the place of the descriptor's size in
  // both disk figures. The old error is cleared.
  resetRecord(r, {}, {"A", "B"}, 8, 128000, deployRequest{}, "u", kNow, RecordSettings{"operator-key", 777});
  EXPECT_EQ(r.ID, "keep");
  EXPECT_EQ(r.APIKey, "operator-key");
  EXPECT_EQ(r.DiskUsageBytes, 777);
  EXPECT_EQ(r.ReclaimableBytes, 777);
  EXPECT_EQ(r.DeviceName, "双机 Velkar");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.ContextLength, 128000);
}

TEST(Lists, FormatBytesBoundaries) {
  // Negative sizes count as 0, and sizes below 1 MiB are written in bytes. The unit is chosen
  // before rounding, so one byte less than 1 GiB gives "1024.0 MiB" and not "1.0 GiB". The larger
  // values need 64-bit arithmetic, as 161 GiB does not fit in an int.
  const std::pair<std::int64_t, std::string> cases[] = {
      {-5, "0 bytes"},
      {0, "0 bytes"},
      {(1 << 20) - 1, "1048575 bytes"},
      {1 << 20, "1.0 MiB"},
      {(std::int64_t{1} << 30) - 1, "1024.0 MiB"},
      {std::int64_t{1} << 30, "1.0 GiB"},
      {124554051584, "116.0 GiB"},
      {std::int64_t{161} * (std::int64_t{1} << 30) + (std::int64_t{1} << 29), "161.5 GiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatBytes(n), text) << n;
}

TEST(Lists, SerialNumberHelpers) {
  // unique sorts its result, whereas recordSerialNumbers below keeps the order of first
  // appearance: " B ", "A", "B", "" gives "B", "A".
  EXPECT_EQ(unique({"B", " ", "A", "B"}), (std::vector<std::string>{"A", "B"}));
  DeploymentRecord r;
  r.SerialNumbers = {" B ", "A", "B", ""};
  EXPECT_EQ(recordSerialNumbers(r), (std::vector<std::string>{"B", "A"}));
  // With an empty list the single SerialNumber is used instead, trimmed in the same way.
  r.SerialNumbers.clear();
  r.SerialNumber = " S ";
  EXPECT_EQ(recordSerialNumbers(r), (std::vector<std::string>{"S"}));
  // Padding is ignored, but position counts: the same two serials in another order are not the
  // same set of devices here.
  EXPECT_TRUE(sameSerials({"A", " B"}, {"A ", "B"}));
  EXPECT_FALSE(sameSerials({"A", "B"}, {"B", "A"}));
  EXPECT_FALSE(sameSerials({"A"}, {"A", "B"}));
}

TEST(Lists, SettingsForRecord) {
  DeploymentRecord r;
  r.MaxNumSeqs = 8;
  // Concurrency and ContextLength are still 0, which counts as unset, so the results are 8 and
  // 1048576. Once set, the record's own figures win: 4 is returned although MaxNumSeqs stays 8.
  auto s = settingsForRecord(r);
  EXPECT_EQ(s.Concurrency, 8);
  EXPECT_EQ(s.ContextLength, 1048576);
  r.Concurrency = 4;
  r.ContextLength = 200000;
  s = settingsForRecord(r);
  EXPECT_EQ(s.Concurrency, 4);
  EXPECT_EQ(s.ContextLength, 200000);
  EXPECT_EQ(settingsForRecord(DeploymentRecord{}).Concurrency, 8);
  DeploymentRecord sized;
  // The second argument is the fallback for a record without a usable archive size. Both 0 and -1
  // give 777, while a positive 42 is taken as it is.
  EXPECT_EQ(deploymentImageSize(sized, 777), 777);
  sized.ImageArchiveSize = -1;
  EXPECT_EQ(deploymentImageSize(sized, 777), 777);
  sized.ImageArchiveSize = 42;
  EXPECT_EQ(deploymentImageSize(sized, 777), 42);
}

}  // namespace
}  // namespace vz
