// Artifact-preparation and image-load jobs: they start, move on with time,
// end "succeeded", and can be cancelled or made to fail.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "sim_fixture.h"
#include "support/simulated_clock.h"

namespace vz::hostsim::test {
namespace {

using ::testing::HasSubstr;
using vz::Clock;
using vz::Time;

// Compared for equality with the keys of a row, so a member added to or dropped from the
// simulator's file rows fails the tests that use it.
const std::set<std::string> kFileRowKeys = {"role", "name", "status", "downloadedBytes", "totalBytes", "progress"};

// Builds a request with one artifact group. The post-increment hands out checksums in file order:
// the first file gets hex64('a'), the second hex64('b'), which is why a test can expect hex64('a')
// on the drive. The group name comes back as the "role" of every file row.
Json prepareBody(std::vector<std::pair<std::string, std::int64_t>> files, const std::string& group = "runtime-image") {
  Json list = Json::array();
  char digit = 'a';
  for (const auto& [name, size] : files) {
    list.push_back({{"name", name}, {"size", size}, {"sha256", hex64(digit++)}, {"url", "https://cdn.example.com/" + name}});
  }
  // The braces decide the JSON type: {{group, list}} is an object with one member, whereas {group,
  // list} would be an array of two elements.
  return Json{{"namespace", "com.velkar.zax/models"},
              {"storagePath", kStoragePath},
              {"artifacts", {{group, list}}},
              {"verifySha256", true}};
}

// True for the three states a job does not leave. A reply without a status reads as "" and counts
// as still running, so polling goes on. Callers must still check which end was reached, since a
// failed job stops the polling just as a finished one does.
bool ended(const Reply& r) {
  std::string s = r.json.value("status", "");
  return s == "succeeded" || s == "failed" || s == "canceled";
}

// --- The simulator's clock ----------------------------------------------------

// Constructed before the simulator and destroyed after it.
struct ClockFirst {
  vz::testing::SimulatedClock clock;
};

// The simulator on a clock that stands still until the test moves it.
class ClockedSimTest : public ClockFirst, public SimTest {
 protected:
  // Bases are built in the order they are listed, so the clock from ClockFirst already exists when
  // onClock takes its address and the simulator starts. As a member of this class it would be
  // built after SimTest, and the simulator would start with a pointer to an unbuilt clock.
  ClockedSimTest() : SimTest(onClock(clock)) {}
  // Static because it runs while the argument for the SimTest base is being worked out, before
  // there is a fixture to call a member on. The options keep a plain pointer, so the clock must
  // outlive the simulator.
  static Options onClock(Clock& c) {
    Options o = fastOptions();  // the image archive moves in 1 s, a deploy stage takes 100 ms
    o.clock = &c;
    return o;
  }
};

// Real sleeps show that nothing moves by itself; calls to advance show that the simulator's time
// is what moves jobs and deploys.
TEST_F(ClockedSimTest, JobsDeploysAndTimestampsFollowTheSimulatorsClock) {
  // A download: running for as long as the clock stands still, however much
  // real time passes.
  Reply start = post("/artifacts/prepare", prepareBody({{kImageName, 173359529984}}));
  ASSERT_EQ(start.status, 202) << start.body;
  const std::string path = "/artifacts/prepare/" + start.json["jobId"].get<std::string>();
  // Real time only. A job that read the system clock would have moved about a tenth of the way by
  // now.
  std::this_thread::sleep_for(100ms);
  Reply still = get(path);
  EXPECT_EQ(still.json["status"], "running") << still.body;
  EXPECT_EQ(still.json["progress"], 0);
  // Half of the 1 s the archive needs, so progress must lie strictly between 0 and 100. The two
  // different defaults below make a missing progress member fail as well.
  clock.advance(500ms);
  Reply half = get(path);
  EXPECT_EQ(half.json["status"], "running") << half.body;
  EXPECT_GT(half.json.value("progress", 0), 0);
  EXPECT_LT(half.json.value("progress", 100), 100);
  // 1.5 s in all, past the 1 s that the transfer takes.
  clock.advance(1s);
  Reply done = get(path);
  EXPECT_EQ(done.json["status"], "succeeded") << done.body;

  // A deploy answers after three stages of the clock's time.
  std::promise<Reply> answered;
  // The order of declarations matters: the jthread comes last, so it is joined first on the way
  // out, while the promise and the client it refers to still exist. That holds even when an ASSERT
  // below returns early.
  std::future<Reply> deploy = answered.get_future();
  HttpClient deployClient(60s);
  std::jthread caller([&] {
    answered.set_value(callWith(deployClient, "POST", sim().url("/devices/" + kA + "/services/deploy"),
                                deployBody(1).dump()));
  });
  // The clock does not move before the loop below, so a request that arrives during the sleep
  // meets exactly this time, however late the thread gets to send it.
  const Time before = clock.now();
  std::this_thread::sleep_for(100ms);
  // A wait of 0 ms only asks whether the answer is there; it does not block.
  EXPECT_EQ(deploy.wait_for(0ms), std::future_status::timeout) << "answered with the clock standing still";
  // Up to four steps of 100 ms, one more than three stages need. The 50 ms real wait before each
  // step lets the server's thread catch up, and the loop stops moving the clock once the answer is
  // in. Small steps also give time to a stage whose wait begins only after the one before it has
  // ended.
  for (int i = 0; i < 4 && deploy.wait_for(50ms) != std::future_status::ready; ++i) clock.advance(100ms);
  ASSERT_EQ(deploy.wait_for(10s), std::future_status::ready);
  Reply running = deploy.get();
  EXPECT_EQ(running.status, 200) << running.body;
  EXPECT_EQ(running.json["status"], "running");
  EXPECT_EQ(running.json["startedAt"], before.unixSeconds());
  // An answer after fewer than three steps would leave the clock at 200 ms or less and fail here.
  EXPECT_GE(clock.now().since(before), 300ms);
}

// --- Artifact preparation -----------------------------------------------------

using PrepareTest = SimTest;

// Runs on real time with the fast options, so the states in between are seen through polling and
// not at chosen moments.
TEST_F(PrepareTest, DownloadAdvancesToSucceededAndLandsOnTheDrive) {
  Reply start = post("/artifacts/prepare", prepareBody({{kImageName, 173359529984}}));
  ASSERT_EQ(start.status, 202) << start.body;
  std::string job = start.json["jobId"];
  ASSERT_FALSE(job.empty());
  // The 202 answer describes the job before a byte has moved; later states come from GET on its
  // path.
  EXPECT_EQ(start.json["status"], "queued");
  EXPECT_EQ(start.json["progress"], 0);
  EXPECT_EQ(start.json["totalBytes"], 173359529984);
  ASSERT_EQ(start.json["files"].size(), 1u);
  EXPECT_EQ(keys(start.json["files"][0]), kFileRowKeys);
  EXPECT_EQ(start.json["files"][0]["role"], "runtime-image");

  // Kept across polls through the lambda's reference capture. Equal values are accepted, since two
  // polls can fall within the same percent. A reply without progress reads as -1 and fails,
  // because last starts at 0.
  int last = 0;
  Reply done = pollUntil("/artifacts/prepare/" + job, [&](const Reply& r) {
    EXPECT_EQ(r.status, 200);
    int p = r.json.value("progress", -1);
    EXPECT_GE(p, last) << "progress went back";
    EXPECT_LE(p, 100);
    last = p;
    return ended(r);
  });
  EXPECT_EQ(done.json["status"], "succeeded");
  EXPECT_EQ(done.json["phase"], "completed");
  EXPECT_EQ(done.json["progress"], 100);
  EXPECT_EQ(done.json["currentBytes"], 173359529984);
  EXPECT_EQ(done.json["completedFiles"], 1);
  EXPECT_EQ(done.json["files"][0]["status"], "completed");
  EXPECT_EQ(done.json["files"][0]["downloadedBytes"], 173359529984);
  // The drive is looked up by storage path and name together. The checksum it holds is the one the
  // request named: the first file of the body, hence 'a'.
  auto file = sim().driveFile(kStoragePath, kImageName);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, 173359529984);
  EXPECT_EQ(file->sha256, hex64('a'));

  // The same files again: already on the drive, answered at once.
  Reply again = post("/artifacts/prepare", prepareBody({{kImageName, 173359529984}}));
  // 200 instead of 202 tells the caller that this answer is final and there is nothing to poll.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["status"], "succeeded");
  EXPECT_EQ(again.json["progress"], 100);
}

// Holds a job in the middle of its work, so that running and cancelled states can be examined
// without racing against its end.
class SlowPrepareTest : public SimTest {
 protected:
  static Options slow() {
    Options o = fastOptions();
    // 1 MiB per second: the 173359529984-byte image needs about 165,000 s, or 46 hours, and two
    // files of 40 GiB need 81,920 s, or about 23 hours.
    o.bytesPerSecond = 1 << 20;  // hours for what follows
    return o;
  }
  SlowPrepareTest() : SimTest(slow()) {}
};

TEST_F(SlowPrepareTest, RunningJobReportsBytesSpeedEtaAndFileRows) {
  // The shift must be done in 64 bits: 40 GiB is 42,949,672,960, far beyond a 32-bit int.
  std::int64_t size = std::int64_t{40} << 30;
  Reply start = post("/artifacts/prepare", prepareBody({{"velkar-thor-warm-cache-aot-rank0.tar.gz", size},
                                                        {"velkar-thor-warm-cache-aot-rank1.tar.gz", size}},
                                                       "runtime-cache"));
  ASSERT_EQ(start.status, 202) << start.body;
  // At 1 MiB/s this moves roughly 52 KB, so the first file has begun and is nowhere near its end.
  std::this_thread::sleep_for(50ms);
  Reply r = get("/artifacts/prepare/" + start.json["jobId"].get<std::string>());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["status"], "running");
  EXPECT_EQ(r.json["phase"], "downloading");
  EXPECT_EQ(r.json["totalBytes"], 2 * size);
  EXPECT_LT(r.json.value("currentBytes", std::int64_t{0}), size);
  EXPECT_EQ(r.json["speedBytesPerSecond"], 1 << 20);
  // The whole job needs 81,920 s and one file 40,960 s, so an hour is a wide lower margin.
  EXPECT_GT(r.json["etaSeconds"].get<std::int64_t>(), 3600);
  EXPECT_EQ(r.json["totalFiles"], 2);
  // Files are fetched one after another in the order of the request. currentFileIndex counts from
  // 1, while the files array is indexed from 0.
  EXPECT_EQ(r.json["currentFile"], "velkar-thor-warm-cache-aot-rank0.tar.gz");
  EXPECT_EQ(r.json["currentFileIndex"], 1);
  EXPECT_TRUE(r.json.contains("root"));
  ASSERT_EQ(r.json["files"].size(), 2u);
  EXPECT_EQ(r.json["files"][0]["status"], "downloading");
  EXPECT_EQ(r.json["files"][1]["status"], "queued");
  for (const auto& row : r.json["files"]) {
    EXPECT_EQ(keys(row), kFileRowKeys);
    EXPECT_EQ(row["role"], "runtime-cache");
  }
}

// The slow rate guarantees that the job is still under way when the cancel arrives.
TEST_F(SlowPrepareTest, CancelEndsTheJobCanceledAndLeavesTheDriveAlone) {
  Reply start = post("/artifacts/prepare", prepareBody({{kImageName, 173359529984}}));
  ASSERT_EQ(start.status, 202);
  std::string job = start.json["jobId"];
  Reply cancel = call("POST", "/artifacts/prepare/" + job + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.json["jobId"], job);
  EXPECT_EQ(cancel.json["status"], "canceled");
  // Asked again to show that the job stays known after the cancel and keeps its state.
  Reply later = get("/artifacts/prepare/" + job);
  EXPECT_EQ(later.json["status"], "canceled");
  // A file appears on the drive only when its job succeeds; a part of a download is not visible
  // there.
  EXPECT_FALSE(sim().driveFile(kStoragePath, kImageName).has_value());
}

TEST_F(PrepareTest, ScriptedFailureEndsTheJobFailedWithItsError) {
  // Must come before the request, because it applies to the next preparation that starts.
  sim().failNextArtifactPreparation("aria2: checksum mismatch", 30);
  Reply start = post("/artifacts/prepare", prepareBody({{kImageName, 173359529984}}));
  ASSERT_EQ(start.status, 202);
  Reply done = pollUntil("/artifacts/prepare/" + start.json["jobId"].get<std::string>(), ended);
  // The polling accepts any end, so this check is what tells a failure from a success.
  EXPECT_EQ(done.json["status"], "failed");
  EXPECT_EQ(done.json["error"], "aria2: checksum mismatch");
  EXPECT_LT(done.json["progress"].get<int>(), 100);
  EXPECT_FALSE(sim().driveFile(kStoragePath, kImageName).has_value());
}

TEST_F(PrepareTest, InvalidRequestsAreRefused) {
  struct Case {
    const char* name;
    Json body;
  };
  // Each of these bodies starts out valid and then loses or breaks one member, so the 400 can be
  // put down to that member alone.
  Json noURL = prepareBody({{kImageName, 10}});
  noURL["artifacts"]["runtime-image"][0].erase("url");
  Json badSha = prepareBody({{kImageName, 10}});
  // Three characters, where a SHA-256 in hex has 64.
  badSha["artifacts"]["runtime-image"][0]["sha256"] = "abc";
  Json noPath = prepareBody({{kImageName, 10}});
  noPath.erase("storagePath");
  for (const Case& c : {Case{"no URL", noURL}, Case{"short sha256", badSha}, Case{"no storage path", noPath},
                        Case{"no artifacts", Json{{"storagePath", kStoragePath}}}}) {
    SCOPED_TRACE(c.name);
    Reply r = post("/artifacts/prepare", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.json.contains("detail")) << r.body;
  }
}

// --- Image loads -----------------------------------------------------------------

using ImageLoadTest = SimTest;

TEST_F(ImageLoadTest, LoadAdvancesToLoadedAndTheImageBecomesReady) {
  // The load reads the archive from the drive, so it has to be there first; without it the load
  // request is answered with 404.
  putImageArchive();
  Reply before = post("/devices/" + kA + "/images/status", {{"image", kImageRef}, {"imageId", "sha256:" + hex64('b')}});
  ASSERT_EQ(before.status, 200);
  EXPECT_FALSE(before.json["ready"].get<bool>());
  EXPECT_EQ(before.json["image"], kImageRef);

  Reply start = post("/devices/" + kA + "/images/load", imageLoadBody());
  ASSERT_EQ(start.status, 202) << start.body;
  std::string job = start.json["jobId"];
  EXPECT_EQ(start.json["status"], "queued");
  EXPECT_EQ(start.json["progress"], 0);

  // Polling can miss a short phase, so the test does not require that all of them were seen, only
  // that none has another name. A reply without a phase adds "" and fails the loop below.
  std::set<std::string> phases;
  Reply done = pollUntil("/devices/" + kA + "/images/load/" + job, [&](const Reply& r) {
    phases.insert(r.json.value("phase", ""));
    return ended(r);
  });
  EXPECT_EQ(done.json["status"], "succeeded");
  EXPECT_TRUE(done.json["loaded"].get<bool>());
  EXPECT_EQ(done.json["progress"], 100);
  EXPECT_EQ(done.json["currentBytes"], 173359529984);
  EXPECT_EQ(done.json["totalBytes"], 173359529984);
  for (const auto& p : phases) {
    EXPECT_TRUE(p == "transferring" || p == "loading" || p == "completed") << p;
  }

  // Asked without an imageId this time, so the ID in the answer has to come from what the device
  // holds.
  Reply after = post("/devices/" + kA + "/images/status", {{"image", kImageRef}});
  EXPECT_TRUE(after.json["ready"].get<bool>());
  EXPECT_EQ(after.json["imageId"], "sha256:" + hex64('b'));
  EXPECT_TRUE(sim().imagePresent(kA, kImageRef));
  // Images belong to one device: loading on kA leaves kB without it.
  EXPECT_FALSE(sim().imagePresent(kB, kImageRef));

  // Loading it again: already there, answered at once without a job.
  Reply again = post("/devices/" + kA + "/images/load", imageLoadBody());
  // A caller must tell 200 from 202 before it polls, because this answer carries no jobId.
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.json.contains("jobId"));
  EXPECT_TRUE(again.json["reused"].get<bool>());
  EXPECT_TRUE(again.json["loaded"].get<bool>());
}

TEST_F(ImageLoadTest, ImagePresentFromTheStartIsReady) {
  ASSERT_TRUE(sim().setImagePresent(kB, kImageRef, "sha256:" + hex64('c')));
  // The device holds ID 'c' while 'b' is asked for, and ready is still true: the reference alone
  // decides it. Comparing the IDs is left to the caller.
  Reply r = post("/devices/" + kB + "/images/status", {{"image", kImageRef}, {"imageId", "sha256:" + hex64('b')}});
  EXPECT_TRUE(r.json["ready"].get<bool>());
  EXPECT_EQ(r.json["imageId"], "sha256:" + hex64('c'));  // the ID found, whatever was asked
}

TEST_F(ImageLoadTest, SynchronousLoadAnswersWhenLoaded) {
  // The archive and the request must name the same size, or the load is refused with 409. At the
  // fast rate, which moves the full image in 1 s, 1 GiB takes about 6 ms, so the blocking call is
  // short.
  putImageArchive(std::int64_t{1} << 30);
  Reply r = post("/devices/" + kB + "/images/load", imageLoadBody(std::int64_t{1} << 30, false));
  // The false passed to imageLoadBody makes the request wait for the load, so it gets 200 and the
  // final state where a background load gets 202.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["status"], "succeeded");
  EXPECT_TRUE(sim().imagePresent(kB, kImageRef));
}

TEST_F(ImageLoadTest, ArchiveMustBeOnTheDriveAndMatch) {
  // Nothing has been put on the drive yet. This request must come before putImageArchive, or it
  // would not meet the missing file.
  Reply missing = post("/devices/" + kA + "/images/load", imageLoadBody());
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.json["detail"].get<std::string>(), HasSubstr(kImageName));
  // The file now exists under the right name but with 1000 bytes, which differs from the size in
  // the request: a conflict, 409, and no longer 404.
  putImageArchive(1000);
  Reply wrongSize = post("/devices/" + kA + "/images/load", imageLoadBody());
  EXPECT_EQ(wrongSize.status, 409);
  EXPECT_TRUE(wrongSize.json.contains("detail"));
}

TEST_F(ImageLoadTest, ScriptedFailureEndsTheLoadFailed) {
  putImageArchive();
  // The failure is bound to kB. The load on kA is posted first, so a failure that ignored the
  // serial would be spent on the wrong device.
  sim().failNextImageLoad(kB, "no space left on device", 60);
  Reply a = post("/devices/" + kA + "/images/load", imageLoadBody());
  Reply b = post("/devices/" + kB + "/images/load", imageLoadBody());
  ASSERT_EQ(a.status, 202);
  ASSERT_EQ(b.status, 202);
  Reply doneB = pollUntil("/devices/" + kB + "/images/load/" + b.json["jobId"].get<std::string>(), ended);
  EXPECT_EQ(doneB.json["status"], "failed");
  EXPECT_EQ(doneB.json["error"], "no space left on device");
  // Polling kB first does no harm: an ended job keeps its state, so it does not matter whether
  // this one finished in the meantime.
  Reply doneA = pollUntil("/devices/" + kA + "/images/load/" + a.json["jobId"].get<std::string>(), ended);
  EXPECT_EQ(doneA.json["status"], "succeeded");
  EXPECT_FALSE(sim().imagePresent(kB, kImageRef));
}

class SlowImageLoadTest : public SimTest {
 protected:
  static Options slow() {
    Options o = fastOptions();
    // 1 MiB per second keeps the full image in its transfer phase for about 46 hours.
    o.bytesPerSecond = 1 << 20;
    return o;
  }
  SlowImageLoadTest() : SimTest(slow()) {}
};

TEST_F(SlowImageLoadTest, CancelEndsTheLoadCanceled) {
  putImageArchive();
  Reply start = post("/devices/" + kA + "/images/load", imageLoadBody());
  ASSERT_EQ(start.status, 202);
  std::string job = start.json["jobId"];
  // No sleep is needed: the start answer says "queued", but a GET right after it already shows the
  // job running.
  Reply running = get("/devices/" + kA + "/images/load/" + job);
  EXPECT_EQ(running.json["status"], "running");
  EXPECT_EQ(running.json["phase"], "transferring");
  EXPECT_EQ(running.json["speedBytesPerSecond"], 1 << 20);
  Reply cancel = call("POST", "/devices/" + kA + "/images/load/" + job + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.json["status"], "canceled");
  EXPECT_EQ(get("/devices/" + kA + "/images/load/" + job).json["status"], "canceled");
  // A cancelled load leaves no image behind, just as a cancelled download leaves no file.
  EXPECT_FALSE(sim().imagePresent(kA, kImageRef));
}

// Both jobs exist, so the 404s for their IDs come from who asks and where, not from a wrong ID.
TEST_F(SlowImageLoadTest, UnknownJobsAnswer404WithDetail) {
  putImageArchive();
  Reply load = post("/devices/" + kA + "/images/load", imageLoadBody());
  Reply prep = post("/artifacts/prepare", prepareBody({{"other.tar", 10}}));
  ASSERT_EQ(load.status, 202);
  ASSERT_EQ(prep.status, 202);
  std::string loadJob = load.json["jobId"];
  std::string prepJob = prep.json["jobId"];
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string user;
  };
  // A job is found only under its own user, device and kind. The wrong user gets the same 404 as
  // for an ID that does not exist, so the status does not give away that the job is there.
  for (const Case& c : {
           Case{"no such prepare job", "GET", "/artifacts/prepare/prepare-000", kUser},
           Case{"cancel of no such prepare job", "POST", "/artifacts/prepare/prepare-000/cancel", kUser},
           Case{"another user's prepare job", "GET", "/artifacts/prepare/" + prepJob, "user-2"},
           Case{"no such load job", "GET", "/devices/" + kA + "/images/load/load-000", kUser},
           Case{"load job of another device", "GET", "/devices/" + kB + "/images/load/" + loadJob, kUser},
           Case{"a prepare job asked as a load job", "GET", "/devices/" + kA + "/images/load/" + prepJob, kUser},
       }) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.method, c.path, "", c.user);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.json.contains("detail")) << r.body;
  }
}

}  // namespace
}  // namespace vz::hostsim::test
