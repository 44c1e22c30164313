// Staging the runtime image against the simulated Host: preflight, the
// network-drive download under the artifact lock, the parallel imports, the
// progress they publish, and cancellation at each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "artifacts/runtime_artifacts.h"
#include "support/device_work.h"
#include "support/eventually.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using hostsim::Action;
using hostsim::Rule;
using testing::DeviceWork;
using testing::ProgressLog;
using ::testing::HasSubstr;

// Waits (up to 10 s) until the simulated Host has seen a matching request.
bool waitForRequest(hostsim::HostSim& sim, const hostsim::RequestFilter& f, std::size_t n = 1) {
  // The count covers requests recorded so far and is compared with >=, so extra polls that arrive
  // in between do no harm. The result is false on timeout, which is why callers wrap it in
  // ASSERT_TRUE before they cancel or release anything.
  return testing::eventually([&] { return sim.count(f) >= n; }, 10s, 10ms);
}

// The job IDs named in the recorded requests below prefix ("/artifacts/prepare/<id>...").
std::set<std::string> jobIDsSeen(hostsim::HostSim& sim, const std::string& pattern, std::size_t segment) {
  // A set, because one job is normally polled several times and its ID must count once.
  std::set<std::string> ids;
  for (const auto& r : sim.requests({.path = pattern})) {
    std::vector<std::string> parts;
    std::string cur;
    // Splits on '/', so a leading slash yields an empty first part: "/a/b" becomes "", "a", "b".
    for (char c : r.path) {
      if (c == '/') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // The last part has no slash after it, so the loop leaves it in cur and it is added here.
    parts.push_back(cur);
    // parts[0] is "" and parts[1] "model-host"; segment counts below the prefix.
    if (parts.size() > segment + 3) ids.insert(parts[segment + 3]);
  }
  return ids;
}

// Fixture for the tests that need no delay from the simulated Host. gtest builds a new one for
// each test, so scripts, recorded requests and the artifact lock start fresh, but cases looped
// inside one test share them and must reset what they count.
class ImageStaging : public ::testing::Test {
 protected:
  DeviceWork w;
  RuntimeImageDescriptor image = runtimeImageDescriptor();

  // Puts the image on the simulated device under the runtime reference with the given ID, which is
  // what the preflight compares. ASSERT_TRUE returns from this helper alone; the calling test goes
  // on with the failure recorded.
  void markReady(const std::string& serial, const std::string& imageID) {
    ASSERT_TRUE(w.sim.setImagePresent(serial, std::string(kRuntimeImageReference), imageID));
  }
};

TEST_F(ImageStaging, DevicesThatHoldTheImageAreSkippedWithoutTouchingTheDrive) {
  // The same ID in other letter case and with blanks still counts.
  std::string otherCase = image.ImageID;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : otherCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  markReady(w.a, " " + otherCase + " ");
  markReady(w.b, image.ImageID);
  ProgressLog log;
  ASSERT_TRUE(w.artifacts->prepareRuntimeImage(Context(), w.pair(), w.user, log.callback()));

  auto reports = log.reports();
  // ASSERT rather than EXPECT, since the loop below indexes reports[0] and reports[1]. Using the
  // rank as the index also pins the order: the skip reports come in pair order.
  ASSERT_EQ(reports.size(), 2u);
  for (int rank : {0, 1}) {
    EXPECT_EQ(reports[rank].Message, "rank" + std::to_string(rank) + "：Obrin已有相同运行镜像，跳过归档校验和传输");
    EXPECT_EQ(reports[rank].Progress, 60);
    EXPECT_EQ(reports[rank].Phase, "completed");
    EXPECT_TRUE(reports[rank].ImageLoaded);
  }
  // With both devices ready, the whole archive path is left out: no capability query, no download
  // job and no load request.
  EXPECT_EQ(w.sim.count({.path = "/artifacts/**"}), 0u);
  EXPECT_EQ(w.sim.count({.path = "/capabilities"}), 0u);
  EXPECT_EQ(w.sim.count({.path = "**/images/load"}), 0u);
  // The preflight asked each device for this image.
  auto asked = w.sim.requests({.method = "POST", .path = "/devices/*/images/status"});
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) {
    EXPECT_EQ(r.json()["image"], std::string(kRuntimeImageReference));
    EXPECT_EQ(r.json()["imageId"], image.ImageID);
    EXPECT_EQ(r.header("X-QX-User-ID"), w.user);
  }
}

// One device of the pair holds the image, so a single prepareRuntimeImage call shows both paths:
// rank 1 is skipped while rank 0 goes through capability check, archive download and import. The
// request bodies are checked field by field because they are the contract with the Host.
TEST_F(ImageStaging, OnlyTheDeviceWithoutTheImageImportsIt) {
  markReady(w.b, image.ImageID);
  ProgressLog log;
  ASSERT_TRUE(w.artifacts->prepareRuntimeImage(Context(), w.pair(), w.user, log.callback()));

  EXPECT_TRUE(w.sim.imagePresent(w.a, std::string(kRuntimeImageReference)));
  auto loads = w.sim.requests({.method = "POST", .path = "/devices/*/images/load"});
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].serial, w.a);
  const auto body = loads[0].json();
  EXPECT_EQ(body["storagePath"], "AI 模型/Velkar 未审查版");
  EXPECT_EQ(body["image"], std::string(kRuntimeImageReference));
  EXPECT_EQ(body["imageId"], image.ImageID);
  EXPECT_EQ(body["name"], image.Name);
  EXPECT_EQ(body["size"], image.Size);
  EXPECT_EQ(body["sha256"], image.SHA256);
  EXPECT_EQ(body["async"], true);

  auto prepare = w.sim.requests({.method = "POST", .path = "/artifacts/prepare"});
  ASSERT_EQ(prepare.size(), 1u);
  const auto req = prepare[0].json();
  EXPECT_EQ(req["namespace"], "io.velkar.zax.velkar/models");
  EXPECT_EQ(req["storagePath"], "AI 模型/Velkar 未审查版");
  EXPECT_EQ(req["verifySha256"], true);
  ASSERT_EQ(req["artifacts"].size(), 1u);
  ASSERT_EQ(req["artifacts"]["runtime-image"].size(), 1u);
  const auto file = req["artifacts"]["runtime-image"][0];
  EXPECT_EQ(file["name"], image.Name);
  EXPECT_EQ(file["size"], image.Size);
  EXPECT_EQ(file["sha256"], image.SHA256);
  EXPECT_EQ(file["url"], image.URL);
  // The capability is asked before the job is requested.
  auto all = w.sim.requests();
  // Gives the index of the first request whose path ends with p, or all.size() if there is none.
  // Suffix matching ignores the Host prefix and also keeps polls such as "/artifacts/prepare/<id>"
  // from matching "/artifacts/prepare". A missing capability request would yield all.size() and
  // fail the first comparison; the other two requests were already asserted to exist.
  auto pos = [&](std::string_view p) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].path.ends_with(p)) return i;
    }
    return all.size();
  };
  EXPECT_LT(pos("/capabilities"), pos("/artifacts/prepare"));
  EXPECT_LT(pos("/artifacts/prepare"), pos("/images/load"));

  // Skip for rank 1 first, then the download, then the parallel import of
  // rank 0 framed by its start and end reports.
  auto messages = log.messages();
  // Four is the least a correct run can give: the skip of rank 1, the start report, one import
  // report for rank 0 and the completion report.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.front(), "rank1：Obrin已有相同运行镜像，跳过归档校验和传输");
  auto start = std::find(messages.begin(), messages.end(), "网盘 → Obrin：并行导入运行镜像开始");
  auto end = std::find(messages.begin(), messages.end(), "网盘 → Obrin：并行导入运行镜像完成");
  ASSERT_NE(start, messages.end());
  ASSERT_NE(end, messages.end());
  EXPECT_LT(start, end);
  // The completion report must be the very last one, so nothing may be published after the stage
  // has said it is finished.
  EXPECT_EQ(end + 1, messages.end());
  EXPECT_NE(std::find(start, end, "rank0：网盘 → Obrin：并行导入运行镜像"), end);
  // std::find returns the end of its range when nothing matches, so equality with end means that
  // rank 1 published no import report between the two frames.
  EXPECT_EQ(std::find(start, end, "rank1：网盘 → Obrin：并行导入运行镜像"), end);

  auto reports = log.reports();
  const auto& last = reports.back();
  EXPECT_EQ(last.Progress, 60);
  EXPECT_TRUE(last.ImageLoaded);
  ASSERT_EQ(last.Files.size(), 1u);
  EXPECT_EQ(last.Files[0], (ArtifactFileProgress{"runtime-image", image.Name, "succeeded", image.Size, image.Size, 100}));
  // Messages and reports come from the same log in the same order, so a position in one is valid
  // in the other. This picks the start report, where nothing has been transferred yet and progress
  // stands at the lower edge of the band.
  const auto& first = reports[static_cast<std::size_t>(start - messages.begin())];
  EXPECT_EQ(first.Progress, 35);
  EXPECT_EQ(first.Phase, "transferring");
  EXPECT_FALSE(first.ImageLoaded);
  ASSERT_EQ(first.Files.size(), 1u);
  EXPECT_EQ(first.Files[0], (ArtifactFileProgress{"runtime-image", image.Name, "transferring", 0, image.Size, 0}));
  // Every import report lies in the image band.
  for (auto it = start; it != end; ++it) {
    auto p = reports[static_cast<std::size_t>(it - messages.begin())].Progress;
    EXPECT_GE(p, 35);
    EXPECT_LE(p, 60);
  }
}

TEST_F(ImageStaging, BothImportsRunAtTheSameTime) {
  // Rank 0's load is held by the Host; rank 1's must still be sent.
  w.sim.script({.method = "POST", .path = "/devices/*/images/load", .serial = w.a, .action = Action::hold});
  auto run = std::async(std::launch::async,
                        [&] { return w.artifacts->prepareRuntimeImage(Context(), w.pair(), w.user, nullptr); });
  // This is the proof of parallelism: if the imports ran one after the other from rank 0, the held
  // load would block and the request for rank 1 would not arrive within the wait.
  ASSERT_TRUE(waitForRequest(w.sim, {.method = "POST", .path = "/devices/*/images/load", .serial = w.b}));
  EXPECT_EQ(w.sim.waiting(), 1);
  // The held load must be let go before run.get(), which otherwise would wait on an import that
  // gets no answer.
  w.sim.releaseHeld();
  ASSERT_TRUE(run.get());
  EXPECT_TRUE(w.sim.imagePresent(w.a, std::string(kRuntimeImageReference)));
  EXPECT_TRUE(w.sim.imagePresent(w.b, std::string(kRuntimeImageReference)));
  // Polled once a second.
  for (auto d : w.clock.sleeps()) EXPECT_EQ(d, 1s);
}

// One scripted status answer and the flag the preflight must give for it. ready is the expected
// value, not the expected success of the call: the call itself has to succeed in each case.
struct PreflightCase {
  const char* name;
  Rule rule;
  bool ready;
};

TEST_F(ImageStaging, PreflightFallsBackToATransferOnAnythingButAMatchingAnswer) {
  const std::string id = image.ImageID;
  const std::string path = "/devices/*/images/status";
  // The cases change one thing at a time against the first: the HTTP status, the ID, the ready
  // flag, or the form of the body. The huge body of 20000 bytes lies above the limit of 16 KiB,
  // which is 16384.
  std::vector<PreflightCase> cases = {
      {"matching ID", {.path = path, .status = 200, .body = R"({"ready":true,"imageId":")" + id + "\"}"}, true},
      {"no endpoint", {.path = path, .status = 404, .body = R"({"detail":"Not Found"})"}, false},
      {"another image", {.path = path, .status = 200, .body = R"({"ready":true,"imageId":"sha256:)" + std::string(64, 'a') + "\"}"}, false},
      {"not ready", {.path = path, .status = 200, .body = R"({"ready":false,"imageId":")" + id + "\"}"}, false},
      {"server error", {.path = path, .status = 500}, false},
      {"invalid JSON", {.path = path, .action = Action::invalidJson}, false},
      {"over 16 KiB", {.path = path, .action = Action::hugeBody, .size = 20000}, false},
      {"no answer", {.path = path, .times = Rule::kAlways, .action = Action::drop}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.sim.clearScripts();
    // The device really holds the image here, so a false flag can come only from the scripted
    // answer and not from the simulated state.
    markReady(w.a, id);
    w.sim.script(c.rule);
    auto ready = w.artifacts->preflightRuntimeImage(Context(), w.a, w.user, image);
    // A broken answer must not surface as an error, because that would stop a deployment that a
    // normal transfer can still serve.
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_EQ(*ready, c.ready);
  }
}

TEST_F(ImageStaging, PreflightEndsWithTheContext) {
  // The rule repeats because both devices are asked, and each of the two requests has to hang.
  w.sim.script({.path = "/devices/*/images/status", .times = Rule::kAlways, .action = Action::hold});
  // wc is declared before run on purpose. Locals are destroyed in reverse order, and the
  // destructor of a std::async future waits for its task, so the context the task uses by
  // reference outlives it.
  WithCancel wc = withCancel(Context());
  auto run = std::async(std::launch::async,
                        [&] { return w.artifacts->preflightRuntimeImages(wc.ctx, w.pair(), w.user, image); });
  ASSERT_TRUE(waitForRequest(w.sim, {.path = "/devices/*/images/status"}, 2));
  wc.cancel();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  auto flags = run.get();
  // Cancellation is the exception to the fallback rule: it returns an error and no flags, since a
  // false flag would lead the caller on to a transfer nobody wants any more.
  ASSERT_FALSE(flags);
  EXPECT_TRUE(flags.error().is(Code::canceled));
}

// error is compared with the whole text, and an empty one means the call must succeed. polls is
// the exact number of GET requests on the job, so 0 means that the outcome was settled before
// polling began.
struct ArchiveCase {
  const char* name;
  std::vector<Rule> rules;
  std::string error;  // "" success
  std::size_t polls;
};

TEST_F(ImageStaging, ArchiveJobOutcomes) {
  const std::string jobStart = "/artifacts/prepare";
  const std::string jobPoll = "/artifacts/prepare/*";
  // A rule replaces one step, and the simulated Host answers the others itself. A case that
  // scripts just the GET therefore still starts a real job and sees its end at the first poll. The
  // texts show the order of choice: error trimmed of blanks, then message trimmed, then a fixed
  // text; "  " with "" gives the fixed one. A canceled job counts as a failure.
  std::vector<ArchiveCase> cases = {
      {"succeeded at once without job ID", {{.method = "POST", .path = jobStart, .status = 200, .body = R"({"status":"succeeded"})"}}, "", 0},
      {"failed without words",
       {{.method = "GET", .path = jobPoll, .status = 200, .body = R"({"jobId":"j","status":"failed","error":"  ","message":""})"}},
       "运行镜像归档下载失败", 1},
      {"failed with error and message",
       {{.method = "GET", .path = jobPoll, .status = 200, .body = R"({"jobId":"j","status":"failed","error":" aria2: checksum mismatch ","message":"m"})"}},
       "aria2: checksum mismatch", 1},
      {"canceled with message only",
       {{.method = "GET", .path = jobPoll, .status = 200, .body = R"({"jobId":"j","status":"canceled","message":" stopped by user "})"}},
       "stopped by user", 1},
      {"unfinished without job ID", {{.method = "POST", .path = jobStart, .status = 202, .body = R"({"status":"running"})"}},
       "主项目未返回运行镜像下载任务 ID", 0},
      {"status name in other case is not success",
       {{.method = "POST", .path = jobStart, .status = 202, .body = R"({"status":"Succeeded"})"}}, "主项目未返回运行镜像下载任务 ID", 0},
      {"poll answered 500", {{.method = "GET", .path = jobPoll, .status = 500, .body = R"({"detail":"drive offline"})"}}, "drive offline", 1},
      {"start refused", {{.method = "POST", .path = jobStart, .status = 507, .body = R"({"detail":"drive full"})"}}, "drive full", 0},
      {"no Aria2", {{.method = "GET", .path = "/capabilities", .status = 200, .body = R"({"protocolVersion":"1.0","capabilities":{"artifactDownload":true}})"}},
       "主项目未提供 Aria2 网盘下载能力", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.sim.clearScripts();
    // The poll count below is per case, so requests of the previous case must go as well as its
    // scripts.
    w.sim.clearRequests();
    for (auto& r : c.rules) w.sim.script(r);
    ProgressLog log;
    auto st = w.artifacts->prepareRuntimeImageArchive(Context(), w.user, log.callback(), image);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(w.sim.count({.method = "GET", .path = jobPoll}), c.polls);
    // tryAcquire serves as a probe: it succeeds only if the call gave the lock back, on success
    // and on each error path. The release after it lets the next case take the lock.
    ASSERT_TRUE(w.artifactLock.tryAcquire()) << "the artifact lock was left held";
    w.artifactLock.release();
  }
}

TEST_F(ImageStaging, ArchiveWaitsForTheArtifactLockAndGivesUpWithTheContext) {
  ASSERT_TRUE(w.artifactLock.tryAcquire());  // another deployment's download
  WithCancel wc = withCancel(Context());
  auto run = std::async(std::launch::async,
                        [&] { return w.artifacts->prepareRuntimeImageArchive(wc.ctx, w.user, nullptr, image); });
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
  // No request at all, not even for the capabilities: the lock is taken before the Host is first
  // contacted.
  EXPECT_EQ(w.sim.count(), 0u);
  wc.cancel();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::canceled));
  EXPECT_EQ(w.sim.count(), 0u);

  // Once the other download releases it, a waiting one proceeds.
  auto second = std::async(std::launch::async,
                           [&] { return w.artifacts->prepareRuntimeImageArchive(Context(), w.user, nullptr, image); });
  // The short wait shows that the second call is really blocked, so its success after the release
  // is due to the release.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  w.artifactLock.release();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(w.artifactLock.tryAcquire());
  w.artifactLock.release();
}

// A job the Host still runs when the staging ends.
bool jobCanceledOnHost(DeviceWork& w, const std::string& url) {
  // Uses its own client and a fresh Context, because the one the test staged with is already
  // canceled and would end this query too. The body is searched as plain text, so the match
  // depends on there being no blank after the colon.
  HttpClient client(5s);
  HttpRequest req{.method = "GET", .url = w.sim.url(url), .headers = {{"X-QX-User-ID", w.user}}};
  auto res = client.send(Context(), req);
  return res && res->status == 200 && res->body.find("\"status\":\"canceled\"") != std::string::npos;
}

// Slow jobs leave a window in which a test can cancel, or let one import fail, while the Host is
// still working. With jobs that finish at once there would be nothing left to cancel.
class ImageStagingSlow : public ::testing::Test {
 protected:
  // The archive takes 2 s to download and 2.8 s to load on each device.
  DeviceWork w{testing::slowSimOptions()};
  RuntimeImageDescriptor image = runtimeImageDescriptor();
};

TEST_F(ImageStagingSlow, CancelDuringTheDownloadCancelsTheHostJobAndFreesTheLock) {
  WithCancel wc = withCancel(Context());
  auto run = std::async(std::launch::async,
                        [&] { return w.artifacts->prepareRuntimeImage(wc.ctx, w.pair(), w.user, nullptr); });
  // A poll carries the job ID in its path, so seeing one proves that the client already knows
  // which job to cancel. Canceling earlier could hit the call before it has a job.
  ASSERT_TRUE(waitForRequest(w.sim, {.method = "GET", .path = "/artifacts/prepare/*"}));
  wc.cancel();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::canceled));

  auto cancels = jobIDsSeen(w.sim, "/artifacts/prepare/*/cancel", 2);
  ASSERT_EQ(cancels.size(), 1u);
  // The canceled ID must equal the polled one, which shows that the cancel request went to the job
  // this call started.
  EXPECT_EQ(cancels, jobIDsSeen(w.sim, "/artifacts/prepare/*", 2));
  EXPECT_TRUE(jobCanceledOnHost(w, "/artifacts/prepare/" + *cancels.begin()));
  // The import must not begin after a canceled download, and the lock must be free again for the
  // next deployment.
  EXPECT_EQ(w.sim.count({.path = "**/images/load"}), 0u);
  ASSERT_TRUE(w.artifactLock.tryAcquire());
  w.artifactLock.release();
}

TEST_F(ImageStagingSlow, CancelDuringTheImportCancelsBothLoadJobs) {
  WithCancel wc = withCancel(Context());
  auto run = std::async(std::launch::async,
                        [&] { return w.artifacts->prepareRuntimeImage(wc.ctx, w.pair(), w.user, nullptr); });
  ASSERT_TRUE(waitForRequest(w.sim, {.method = "GET", .path = "/devices/*/images/load/*"}, 2));
  wc.cancel();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::canceled));
  for (const auto& serial : w.pair()) {
    SCOPED_TRACE(serial);
    auto cancels = w.sim.requests({.method = "POST", .path = "/devices/*/images/load/*/cancel", .serial = serial});
    ASSERT_EQ(cancels.size(), 1u);
    // The recorded path includes the Host prefix, while jobCanceledOnHost takes a path without it.
    // Cutting the prefix and the trailing "/cancel" turns
    // "<prefix>/devices/S/images/load/J/cancel" into "/devices/S/images/load/J", the address of
    // the job itself.
    std::string jobURL = cancels[0].path.substr(std::string(hostsim::kHostPrefix).size());
    jobURL.resize(jobURL.size() - std::string("/cancel").size());
    EXPECT_TRUE(jobCanceledOnHost(w, jobURL));
    EXPECT_FALSE(w.sim.imagePresent(serial, std::string(kRuntimeImageReference)));
  }
}

// When rank 1 fails, rank 0 is stopped by an internal cancellation and ends with an error of its
// own. The caller must get the cause, not that consequence, hence the check that the error is no
// context end.
TEST_F(ImageStagingSlow, FirstFailedImportCancelsTheOtherAndIsTheErrorReturned) {
  w.sim.failNextImageLoad(w.b, "no space left on device", 5);
  auto st = w.artifacts->prepareRuntimeImage(Context(), w.pair(), w.user, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rank1 运行镜像导入失败: no space left on device");
  EXPECT_FALSE(st.error().isContextEnd());
  auto cancels = w.sim.requests({.method = "POST", .path = "/devices/*/images/load/*/cancel"});
  // One cancel, for rank 0 alone: the job of rank 1 has already ended by failing.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].serial, w.a);
  EXPECT_FALSE(w.sim.imagePresent(w.a, std::string(kRuntimeImageReference)));
}

// Here error is matched as a prefix, because some texts go on with transport or parser details
// that are not fixed. reports is the exact number of progress reports, also for the failing cases.
struct ImportCase {
  const char* name;
  std::vector<Rule> rules;
  std::string error;  // "" success
  std::size_t reports;
};

TEST_F(ImageStaging, ImportOutcomes) {
  const std::string start = "/devices/*/images/load";
  const std::string poll = "/devices/*/images/load/*";
  // The counts follow from one report per usable answer. A refused load gives 0, an accepted one
  // gives 1 for the start answer, and a poll that reads "failed" adds a second; polls that cannot
  // be read add none. The dropping rule is set to 10 times so that it outlasts the five failures
  // in a row after which polling gives up.
  std::vector<ImportCase> cases = {
      {"loaded without job ID", {{.method = "POST", .path = start, .status = 200, .body = R"({"loaded":true})"}}, "", 1},
      {"reused without job ID", {{.method = "POST", .path = start, .status = 200, .body = R"({"reused":true,"status":"succeeded"})"}}, "", 1},
      {"neither loaded nor reused", {{.method = "POST", .path = start, .status = 200, .body = R"({"status":"running"})"}},
       "rank1 镜像导入未完成", 1},
      {"load refused", {{.method = "POST", .path = start, .status = 409, .body = R"({"detail":"archive checksum differs"})"}},
       "rank1 运行镜像传输失败: archive checksum differs", 0},
      {"job failed without words",
       {{.method = "GET", .path = poll, .status = 200, .body = R"({"jobId":"j","status":"failed"})"}}, "rank1 运行镜像导入失败: Obrin镜像导入失败", 2},
      {"poll answered 500", {{.method = "GET", .path = poll, .status = 500, .body = R"({"detail":"agent gone"})"}},
       "rank1 镜像导入状态查询失败: agent gone", 1},
      {"poll answer not JSON", {{.method = "GET", .path = poll, .action = Action::invalidJson}}, "rank1 镜像导入状态查询失败: ", 1},
      {"poll without an answer five times", {{.method = "GET", .path = poll, .times = 10, .action = Action::drop}},
       "rank1 镜像导入状态查询失败: 状态查询连续失败 5 次: ", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.sim.clearScripts();
    // The archive is staged before the rules are scripted, so they act on the import alone.
    ASSERT_TRUE(w.artifacts->prepareRuntimeImageArchive(Context(), w.user, nullptr, image));
    for (auto& r : c.rules) w.sim.script(r);
    ProgressLog log;
    auto st = w.artifacts->importRuntimeImage(Context(), w.b, w.user, 1, log.callback(), image);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      auto reports = log.reports();
      // ASSERT, because back() on an empty vector is undefined.
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().Progress, 60);
      EXPECT_EQ(reports.back().Message, "rank1：网盘 → Obrin：并行导入运行镜像");
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().text(), ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(log.reports().size(), c.reports);
  }
}

// Calls the mapping directly, without a Host. A job's 0 to 100 percent is squeezed into the 25
// points from 35 to 60, and the text is the rank followed by the given label, or by the default
// label when that is empty.
TEST(ImageImportProgress, MapsIntoTheImageBandAndNamesTheRank) {
  RuntimeImageDescriptor image = runtimeImageDescriptor();
  ProgressLog log;
  ImageLoadResponse r;
  r.JobID = "j";
  r.Status = "running";
  r.Phase = "transferring";
  r.Progress = 40;
  publishImageImportProgress(0, "", log.callback(), image, r);
  publishImageImportProgress(1, "自定义", log.callback(), image, r);
  // Chosen to show the truncation: a job that is nearly done must stay below 60, the value that
  // stands for a loaded image.
  r.Progress = 99;
  publishImageImportProgress(1, "", log.callback(), image, r);
  publishImageImportProgress(1, "", nullptr, image, r);  // no callback: nothing
  auto reports = log.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].Progress, 45);  // 35 + 40 * 25 / 100
  EXPECT_EQ(reports[0].Message, "rank0：网盘 → Obrin：并行导入运行镜像");
  EXPECT_EQ(reports[1].Message, "rank1：自定义");
  EXPECT_EQ(reports[2].Progress, 59);  // 35 + 2475 / 100, truncated
}

}  // namespace
}  // namespace vz
