// Warm caches on the network drive: export from a device, lookup, restore.
#include <gmock/gmock.h>

#include "sim_fixture.h"

namespace vz::hostsim::test {
namespace {

using ::testing::HasSubstr;

// Drives the simulated Host's cache routes over HTTP and checks the answers against the state of
// its network drive and devices. An archive reaches the drive either by an export from a device
// that has deployed the service or directly through putDriveFile; lookup then describes it, and
// restore takes that description back to unpack it on a device. The constants and body builders
// keep fingerprint, image checksum and names the same across these steps. Drive contents belong to
// a user, restored copies to a device.
const std::string kFingerprint = hex64('f');
const std::string kImageSha = hex64('a');
const std::string kRank0 = "velkar-tp2-model-" + kFingerprint + "-rank0.tar.gz";
const std::string kRank1 = "velkar-tp2-model-" + kFingerprint + "-rank1.tar.gz";
// "rank" is absent on purpose: an artifact of rank 0 is written without it. Tests add the members
// that a particular answer has on top.
const std::set<std::string> kArtifactKeys = {"name",        "size",          "sha256", "fingerprint",
                                             "runtimeImageSha256", "layoutVersion"};

// Names the archive to write; size and checksum are not sent, since the export works them out and
// returns them.
Json exportBody(const std::string& name) {
  return Json{{"storagePath", kStoragePath},
              {"serviceId", kService},
              {"name", name},
              {"fingerprint", kFingerprint},
              {"runtimeImageSha256", kImageSha}};
}

// The order of names matters, because the answer lists its caches in the same order.
Json lookupBody(std::vector<std::string> names) {
  return Json{{"storagePath", kStoragePath},
              {"serviceId", kService},
              {"fingerprint", kFingerprint},
              {"runtimeImageSha256", kImageSha},
              {"names", names}};
}

// Turns a lookup entry into a restore request, so what is restored is exactly what was found. The
// artifact must hold all five members read here, as indexing a const Json by an absent key is
// undefined. Rank and layout version are not passed on.
Json restoreBody(const Json& artifact) {
  return Json{{"storagePath", kStoragePath},
              {"serviceId", kService},
              {"name", artifact["name"]},
              {"size", artifact["size"]},
              {"sha256", artifact["sha256"]},
              {"fingerprint", artifact["fingerprint"]},
              {"runtimeImageSha256", artifact["runtimeImageSha256"]}};
}

// Fixture for the cache routes. Tests that export call deployPair first; those that place files on
// the drive themselves do not need it.
class CacheTest : public SimTest {
 protected:
  // Both ranks deployed: their kernels are compiled and can be exported.
  void deployPair() {
    // Rank 1 goes on device B and rank 0 on device A, so exports of kRank1 must go to B and those
    // of kRank0 to A. The assertions compile here only because the helper returns void.
    ASSERT_EQ(post("/devices/" + kB + "/services/deploy", deployBody(1)).status, 200);
    ASSERT_EQ(post("/devices/" + kA + "/services/deploy", deployBody(0)).status, 200);
  }
};

TEST_F(CacheTest, ExportWritesAnArchiveAndAnIdenticalOneIsReused) {
  deployPair();
  Reply first = post("/devices/" + kA + "/cache/export", exportBody(kRank0));
  ASSERT_EQ(first.status, 200) << first.body;
  // Comparing the whole key set also catches members that should not be there. Six artifact keys
  // plus "exported" make seven.
  std::set<std::string> expected = kArtifactKeys;
  expected.insert("exported");
  EXPECT_EQ(keys(first.json), expected);  // rank 0: no "rank" member, no "reused"
  EXPECT_EQ(first.json["name"], kRank0);
  EXPECT_TRUE(first.json["exported"].get<bool>());
  EXPECT_GT(first.json["size"].get<std::int64_t>(), 0);
  EXPECT_EQ(first.json["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(first.json["fingerprint"], kFingerprint);
  EXPECT_EQ(first.json["runtimeImageSha256"], kImageSha);
  EXPECT_EQ(first.json["layoutVersion"], 1);

  // Nothing changed since the first export, so the archive on the drive is kept. "exported" is
  // still present as false: get<bool>() would throw on an absent member.
  Reply again = post("/devices/" + kA + "/cache/export", exportBody(kRank0));
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.json["reused"].get<bool>());
  EXPECT_FALSE(again.json["exported"].get<bool>());
  EXPECT_EQ(again.json["sha256"], first.json["sha256"]);
  EXPECT_EQ(again.json["size"], first.json["size"]);

  Reply rank1 = post("/devices/" + kB + "/cache/export", exportBody(kRank1));
  ASSERT_EQ(rank1.status, 200);
  EXPECT_EQ(rank1.json["rank"], 1);
  EXPECT_NE(rank1.json["sha256"], first.json["sha256"]);
  // Reads the drive behind the API, to show that the checksum answered is that of the stored file
  // and not just a value in the reply.
  auto onDrive = sim().driveFile(kStoragePath, kRank1);
  ASSERT_TRUE(onDrive.has_value());
  EXPECT_EQ(onDrive->sha256, rank1.json["sha256"].get<std::string>());
}

TEST_F(CacheTest, ExportNeedsAServiceThatHasRun) {
  // No deployPair call here: without a deploy the device has no service directory to export from.
  Reply none = post("/devices/" + kA + "/cache/export", exportBody(kRank0));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json["detail"], "service directory not found");
}

TEST_F(CacheTest, LookupAnswersTheNamedArchivesInTheOrderAsked) {
  deployPair();
  ASSERT_EQ(post("/devices/" + kA + "/cache/export", exportBody(kRank0)).status, 200);
  ASSERT_EQ(post("/devices/" + kB + "/cache/export", exportBody(kRank1)).status, 200);

  Reply both = post("/runtime-caches/lookup", lookupBody({kRank0, kRank1}));
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(keys(both.json), std::set<std::string>{"caches"});
  ASSERT_EQ(both.json["caches"].size(), 2u);
  EXPECT_EQ(both.json["caches"][0]["name"], kRank0);
  EXPECT_FALSE(both.json["caches"][0].contains("rank"));
  EXPECT_EQ(both.json["caches"][1]["name"], kRank1);
  EXPECT_EQ(both.json["caches"][1]["rank"], 1);
  EXPECT_EQ(both.json["caches"][1]["fingerprint"], kFingerprint);

  // Asking in reverse must reverse the answer, which rules out a fixed order by rank or name.
  Reply reversed = post("/runtime-caches/lookup", lookupBody({kRank1, kRank0}));
  EXPECT_EQ(reversed.json["caches"][0]["name"], kRank1);

  // Unknown names are not an error. The answer is 200 with an empty array, so a caller can tell
  // "no such cache" from a failed lookup.
  Reply none = post("/runtime-caches/lookup", lookupBody({"other-rank0.tar.gz", "other-rank1.tar.gz"}));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json, Json({{"caches", Json::array()}}));
}

TEST_F(CacheTest, LookupAnswersScriptedAsNone) {
  // 404 (no lookup on this Host) and 501 both mean "no caches" to the caller.
  for (int status : {404, 501}) {
    SCOPED_TRACE(status);
    // The scripted status and body must come back unchanged in place of a real lookup, so no drive
    // file is set up.
    sim().script({.method = "POST", .path = "/runtime-caches/lookup", .status = status,
                  .body = detailBody("runtime cache lookup is not supported")});
    Reply r = post("/runtime-caches/lookup", lookupBody({kRank0, kRank1}));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.json["detail"], "runtime cache lookup is not supported");
  }
}

TEST_F(CacheTest, RestoreUnpacksOnceThenReuses) {
  // The file is put on the drive without any deploy, so device A has no service directory yet. The
  // directory found after the restore must therefore come from the restore itself.
  sim().putDriveFile({.storagePath = kStoragePath,
                      .name = kRank0,
                      .size = 1500000000,
                      .sha256 = hex64('1'),
                      .fingerprint = kFingerprint,
                      .runtimeImageSha256 = kImageSha});
  Json artifact = post("/runtime-caches/lookup", lookupBody({kRank0})).json["caches"][0];
  ASSERT_EQ(artifact["size"], 1500000000);

  Reply first = post("/devices/" + kA + "/cache/restore", restoreBody(artifact));
  ASSERT_EQ(first.status, 200) << first.body;
  // The exact comparison shows that "reused" is left out of a first restore, whereas "restored" is
  // written even when false, as the second answer shows.
  EXPECT_EQ(first.json, Json({{"name", kRank0}, {"size", 1500000000}, {"restored", true}}));
  EXPECT_TRUE(sim().serviceDirectoryExists(kA, kService));

  Reply second = post("/devices/" + kA + "/cache/restore", restoreBody(artifact));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json, Json({{"name", kRank0}, {"size", 1500000000}, {"restored", false}, {"reused", true}}));

  // Another device has no copy yet.
  Reply other = post("/devices/" + kB + "/cache/restore", restoreBody(artifact));
  EXPECT_TRUE(other.json["restored"].get<bool>());
}

TEST_F(CacheTest, RestoreOfAMissingOrDifferentArchiveFails) {
  // Built by hand, because nothing is on the drive and a lookup would return no entry to copy.
  Json missing = {{"name", kRank0}, {"size", 10}, {"sha256", hex64('1')}, {"fingerprint", kFingerprint},
                  {"runtimeImageSha256", kImageSha}};
  Reply r = post("/devices/" + kA + "/cache/restore", restoreBody(missing));
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.json["detail"].get<std::string>(), HasSubstr(kRank0));

  // Now the name and size match but the checksum does not: the drive holds hex64('2') and the
  // request asks for hex64('1'). That is a conflict, 409, rather than a missing file, 404.
  sim().putDriveFile({.storagePath = kStoragePath, .name = kRank0, .size = 10, .sha256 = hex64('2')});
  Reply mismatch = post("/devices/" + kA + "/cache/restore", restoreBody(missing));
  EXPECT_EQ(mismatch.status, 409);
  // Covers both refusals, as both went to device A: neither may leave a directory behind.
  EXPECT_FALSE(sim().serviceDirectoryExists(kA, kService));
}

TEST_F(CacheTest, EachUserHasADriveOfTheirOwn) {
  // No user is named, so the file lands on the drive of the user that post() acts for by default.
  sim().putDriveFile({.storagePath = kStoragePath, .name = kRank0, .size = 10, .sha256 = hex64('1')});
  sim().addUser("user-2");
  EXPECT_EQ(post("/runtime-caches/lookup", lookupBody({kRank0})).json["caches"].size(), 1u);
  // user-2 is known but has an empty drive, hence 200 with no caches, unlike the unknown user
  // below, who gets 404.
  Reply other = post("/runtime-caches/lookup", lookupBody({kRank0}), "user-2");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.json["caches"], Json::array());
  EXPECT_FALSE(sim().driveFile(kStoragePath, kRank0, "user-2").has_value());

  struct Case {
    const char* name;
    std::string user;
    long status;
  };
  // A missing identity is 401 and an unknown one 404. Both a lookup and a prepare are tried, so
  // the check is not tied to one route.
  for (const Case& c : {Case{"no header", "", 401}, Case{"unknown user", "stranger", 404}}) {
    SCOPED_TRACE(c.name);
    Reply lookup = post("/runtime-caches/lookup", lookupBody({kRank0}), c.user);
    EXPECT_EQ(lookup.status, c.status);
    EXPECT_TRUE(lookup.json.contains("detail"));
    Json file = {{"name", kRank0}, {"size", 10}, {"sha256", hex64('1')}, {"url", "https://cdn.example.com/x"}};
    Json body = {{"storagePath", kStoragePath}, {"verifySha256", true}};
    // Indexing by a new key creates the nested object; the files are grouped by role, each role
    // holding an array.
    body["artifacts"]["runtime-cache"] = Json::array({file});
    Reply prepare = post("/artifacts/prepare", body, c.user);
    EXPECT_EQ(prepare.status, c.status);
  }
}

}  // namespace
}  // namespace vz::hostsim::test
