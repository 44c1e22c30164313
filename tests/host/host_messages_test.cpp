// The JSON form of the documents exchanged with the Host.
#include <gtest/gtest.h>

#include "host/host_messages.h"

namespace vz {
namespace {

// Pins the JSON text of the Host records byte for byte, so member order, spelling and omission all
// count. The first test goes one way, from filled structs to text. The second goes both ways: it
// encodes two job reports that hold the same nested transfer figures, then decodes the expected
// text into fresh objects and compares. The last feeds partial and wrongly typed JSON to the
// lenient decoder. The tests share no state, so they can run in any order.
TEST(HostRecords, WrittenFormsKeepOrderAndOmitEmptyMembers) {
  // The values are positional: rank, name, size, checksum, fingerprint, image checksum, layout
  // version. Rank 0 is written as no "rank" member at all, so rank1 is a copy that differs only in
  // Rank.
  RuntimeCacheArtifact rank0{0, "c0.tar", 10, "aa", "fp", "img", 2};
  RuntimeCacheArtifact rank1 = rank0;
  rank1.Rank = 1;
  CacheExportResponse exported{rank1, true, false};
  ImageLoadRequest load;
  load.StoragePath = "AI 模型/Velkar 未审查版";
  load.Name = "img.tar";
  load.Size = 5;
  load.SHA256 = "ab";
  // ServiceID is not set here, yet the expected text carries "velkar-tp2-model": the record
  // supplies it, as the load request supplies its image and "async".
  DeployServiceRequest deploy;
  deploy.Compose = "services: {}\n";
  HostServiceDeployStatus progress;
  progress.ServiceID = "velkar-tp2-model";
  progress.Stage = "pulling";
  ArtifactPrepareResponse job;
  job.JobID = "j";
  job.Status = "running";

  // Omission is decided member by member, not by emptiness alone. A job's empty root and progress
  // 0 are written, while rank 0, reused false and the empty second field of HostCapabilities are
  // left out. Capabilities come out sorted by key, so z, a is written as a, z.
  const std::pair<std::string, std::string> cases[] = {
      {json::encode(rank0),
       R"({"name":"c0.tar","size":10,"sha256":"aa","fingerprint":"fp","runtimeImageSha256":"img","layoutVersion":2})"},
      {json::encode(rank1),
       R"({"rank":1,"name":"c0.tar","size":10,"sha256":"aa","fingerprint":"fp","runtimeImageSha256":"img","layoutVersion":2})"},
      {json::encode(exported),
       R"({"rank":1,"name":"c0.tar","size":10,"sha256":"aa","fingerprint":"fp","runtimeImageSha256":"img","layoutVersion":2,"exported":true})"},
      {json::encode(load),
       R"({"storagePath":"AI 模型/Velkar 未审查版","image":"registry.velkar.io/zax/velkar:runtime-0.2.0-arm64","name":"img.tar","size":5,"sha256":"ab","async":true})"},
      {json::encode(deploy),
       R"({"serviceId":"velkar-tp2-model","compose":"services: {}\n","forceRecreate":false,"dirOverWrite":true})"},
      {json::encode(progress), R"({"serviceId":"velkar-tp2-model","stage":"pulling","progress":0})"},
      {json::encode(job), R"({"jobId":"j","status":"running","root":"","progress":0})"},
      {json::encode(ProcessStopRequest{{"velkar-tp2-model", "velkar-debug"}}),
       R"({"packageIds":["velkar-tp2-model","velkar-debug"]})"},
      {json::encode(HostCapabilities{"1.0", "", {{"z", true}, {"a", false}}}),
       R"({"protocolVersion":"1.0","capabilities":{"a":false,"z":true}})"},
      {json::encode(ArtifactFileProgress{"runtime-image", "a.tar", "downloading", 1, 2, 50}),
       R"({"role":"runtime-image","name":"a.tar","status":"downloading","downloadedBytes":1,"totalBytes":2,"progress":50})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The transfer figures of a job report are written flat between "progress"
// and the members after them, each omitted when 0 (false), and read back
// from the same places.
TEST(HostRecords, JobReportsCarryTheTransferFiguresFlat) {
  // The same two strings serve as the expected encoder output and as the decoder input.
  struct Case {
    const char* name;
    TransferFigures figures;
    const char* imageLoad;  // ImageLoadResponse{Progress 7, figures, Error "e"}
    const char* prepare;    // ArtifactPrepareResponse{JobID "j", Progress 7, figures, TotalFiles 2}
  };
  // The sets leave out different members, to show that each is judged on its own. CurrentBytes -1
  // must be written: an encoder that tested for "greater than 0" instead of "not 0" would drop it.
  const Case cases[] = {
      {"all five",
       {.CurrentBytes = 1, .TotalBytes = 2, .SpeedBytesPerSecond = 3, .ETASeconds = 4, .Estimated = true},
       R"({"progress":7,"currentBytes":1,"totalBytes":2,"speedBytesPerSecond":3,"etaSeconds":4,"estimated":true,)"
       R"("error":"e"})",
       R"({"jobId":"j","status":"","root":"","progress":7,"currentBytes":1,"totalBytes":2,"speedBytesPerSecond":3,)"
       R"("etaSeconds":4,"estimated":true,"totalFiles":2})"},
      {"rate and estimate only",
       {.SpeedBytesPerSecond = 3, .Estimated = true},
       R"({"progress":7,"speedBytesPerSecond":3,"estimated":true,"error":"e"})",
       R"({"jobId":"j","status":"","root":"","progress":7,"speedBytesPerSecond":3,"estimated":true,"totalFiles":2})"},
      {"bytes and time left only",
       {.CurrentBytes = -1, .TotalBytes = 2, .ETASeconds = 4},
       R"({"progress":7,"currentBytes":-1,"totalBytes":2,"etaSeconds":4,"error":"e"})",
       R"({"jobId":"j","status":"","root":"","progress":7,"currentBytes":-1,"totalBytes":2,"etaSeconds":4,)"
       R"("totalFiles":2})"},
      {"none",
       {},
       R"({"progress":7,"error":"e"})",
       R"({"jobId":"j","status":"","root":"","progress":7,"totalFiles":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageLoadResponse load;
    load.Progress = 7;
    load.Transfer = c.figures;
    load.Error = "e";
    EXPECT_EQ(json::encode(load), c.imageLoad);
    ArtifactPrepareResponse job;
    job.JobID = "j";
    job.Progress = 7;
    job.Transfer = c.figures;
    job.TotalFiles = 2;
    EXPECT_EQ(json::encode(job), c.prepare);

    // A fresh object is needed, because a figure missing from the text has to come out as its
    // default. For "rate and estimate only" the byte counts and the time left must read as 0 to
    // equal c.figures.
    ImageLoadResponse loadBack;
    ASSERT_TRUE(json::decode(c.imageLoad, loadBack, json::Mode::lenient));
    EXPECT_EQ(loadBack.Transfer, c.figures);
    EXPECT_EQ(loadBack.Error, "e");
    ArtifactPrepareResponse jobBack;
    ASSERT_TRUE(json::decode(c.prepare, jobBack, json::Mode::lenient));
    EXPECT_EQ(jobBack.Transfer, c.figures);
    EXPECT_EQ(jobBack.TotalFiles, 2);
  }
}

TEST(HostRecords, ReadingIsLenient) {
  // The capitalised "Name" still reaches d.Name, the nested object and the array do not fail the
  // decode, and the absent port stays 0.
  HostDevice d;
  ASSERT_TRUE(json::decode(R"({"serialNumber":"SN","online":true,"gpu":{"count":1},"tags":["a"],"Name":"Case"})", d,
                           json::Mode::lenient));
  EXPECT_EQ(d.SerialNumber, "SN");
  EXPECT_TRUE(d.Online);
  EXPECT_EQ(d.Name, "Case");
  EXPECT_EQ(d.AgentPort, 0);

  // A missing rank reads as 0, the counterpart of the encoder dropping it, so a rank 0 artifact
  // survives the round trip.
  RuntimeCacheArtifact a;
  ASSERT_TRUE(json::decode(R"({"name":"x","size":3})", a, json::Mode::lenient));
  EXPECT_EQ(a.Rank, 0);

  // The artifact's members sit beside "exported" and "reused" in the text, but land in the nested
  // Artifact.
  CacheExportResponse e;
  ASSERT_TRUE(json::decode(R"({"rank":1,"name":"n","sha256":"s","exported":true,"reused":true})", e, json::Mode::lenient));
  EXPECT_EQ(e.Artifact.Rank, 1);
  EXPECT_EQ(e.Artifact.Name, "n");
  EXPECT_TRUE(e.Exported);
  EXPECT_TRUE(e.Reused);

  // Lenient does not extend to wrong types: text where progress needs a number fails, and the
  // error must name the member.
  HostServiceDeployStatus s;
  auto bad = json::decode(R"({"progress":"half"})", s, json::Mode::lenient);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("progress"), std::string::npos);
}

}  // namespace
}  // namespace vz
