// The recording of every request the simulator received.
#include <gmock/gmock.h>

#include "sim_fixture.h"
#include "support/loopback.h"

namespace vz::hostsim::test {
namespace {

using RecordingTest = SimTest;

TEST_F(RecordingTest, KeepsMethodPathQueryHeadersAndBody) {
  Json body = {{"packageIds", {"velkar-tp2-model"}}};
  Reply r = post("/devices/" + kA + "/process/stop", body);
  ASSERT_EQ(r.status, 200);
  get("/devices/" + kA + "/services/progress?serviceId=velkar-tp2-model");

  // Without a filter every request is returned, in order of arrival, so the indexes below follow
  // the order of the two calls.
  auto all = sim().requests();
  ASSERT_EQ(all.size(), 2u);
  const RecordedRequest& stop = all[0];
  EXPECT_EQ(stop.method, "POST");
  // The recorded path keeps the /model-host/v1 prefix, although the test helpers and the filters
  // leave it out.
  EXPECT_EQ(stop.path, "/model-host/v1/devices/" + kA + "/process/stop");
  EXPECT_EQ(stop.serial, kA);
  // Header names are matched without regard to case: the same header is read in another spelling
  // below.
  EXPECT_EQ(stop.header("x-qx-user-id"), kUser);
  EXPECT_EQ(stop.header("Content-Type"), "application/json");
  // The body is kept byte for byte, and json() parses it on the side.
  EXPECT_EQ(stop.body, body.dump());
  EXPECT_EQ(stop.json(), body);

  const RecordedRequest& progress = all[1];
  EXPECT_EQ(progress.method, "GET");
  EXPECT_EQ(progress.rawQuery, "serviceId=velkar-tp2-model");
  // The target is the path and the query joined as sent; rawQuery holds the part after the
  // question mark, without the mark itself.
  EXPECT_EQ(progress.target, "/model-host/v1/devices/" + kA + "/services/progress?serviceId=velkar-tp2-model");
  EXPECT_EQ(progress.body, "");
  EXPECT_EQ(progress.header("X-QX-User-ID"), kUser);
}

TEST_F(RecordingTest, KeepsThePathAsSentAndDecoded) {
  // A serial number and a job ID that need escaping, as the service sends
  // them: each escaped as one path segment.
  std::string raw = "/model-host/v1/devices/SN%2F7%20x/images/load/job%2Fone/cancel";
  // Written as raw bytes so that no HTTP client can change the escapes on the way.
  std::string answer =
      testing::rawExchange(sim().port(), "POST " + raw + " HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: user-1\r\n"
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // No such device exists, yet the request is recorded all the same.
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 404"));
  // One * matches "SN%2F7%20x" as a single segment, so the pattern must be applied before
  // decoding: the decoded text has a slash there and would count as two.
  auto recs = sim().requests({.path = "/devices/*/images/load/*/cancel"});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].rawPath, raw);
  // Once decoded, the slashes from %2F look like separators, so a segment cannot be recovered from
  // this form; rawPath and serial keep the difference.
  EXPECT_EQ(recs[0].path, "/model-host/v1/devices/SN/7 x/images/load/job/one/cancel");
  EXPECT_EQ(recs[0].serial, "SN/7 x");
  EXPECT_EQ(sim().count({.serial = "SN/7 x"}), 1u);
}

TEST_F(RecordingTest, FiltersCountsAndClears) {
  get("/capabilities");
  get("/devices");
  get("/devices/" + kA + "/process/status");
  get("/devices/" + kB + "/process/status");
  post("/devices/" + kB + "/images/status", {{"image", kImageRef}});

  struct Case {
    const char* name;
    RequestFilter filter;
    std::size_t count;
  };
  for (const Case& c : {
           Case{"everything", {}, 5},
           Case{"exact path", {.path = "/capabilities"}, 1},
           Case{"one segment wildcard", {.path = "/devices/*/process/status"}, 2},
           Case{"suffix", {.path = "**/status"}, 3},
           Case{"method", {.method = "POST"}, 1},
           Case{"serial", {.serial = kB}, 2},
           Case{"serial and path", {.path = "**/process/status", .serial = kA}, 1},
           Case{"nothing", {.path = "/devices/*"}, 0},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sim().count(c.filter), c.count);
    EXPECT_EQ(sim().requests(c.filter).size(), c.count);
  }
  sim().clearRequests();
  EXPECT_EQ(sim().count(), 0u);
  get("/capabilities");
  // Clearing drops what was kept but does not stop the recording.
  EXPECT_EQ(sim().count(), 1u);
}

TEST_F(RecordingTest, KeepsLargeAndChunkedBodiesWhole) {
  // libcurl asks "Expect: 100-continue" before a body this large.
  Json big = {{"image", std::string(std::size_t{3} << 20, 'x')}};
  // A body of just over 3 MiB, compared below in full.
  Reply r = post("/devices/" + kA + "/images/status", big);
  EXPECT_EQ(r.status, 200);

  // Chunk sizes are hexadecimal: 5 bytes, then 11, which is 17 bytes, then 1, and 0 to end.
  // Together they are 23 bytes. The first cut falls inside the key "image", so the body parses
  // only if the chunks are joined first.
  std::string answer = testing::rawExchange(
      sim().port(), "POST /model-host/v1/devices/" + kA + "/images/status HTTP/1.1\r\nHost: x\r\n"
                    "X-QX-User-ID: user-1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "5\r\n{\"ima\r\n11\r\nge\":\"chunked-ref\"\r\n1\r\n}\r\n0\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, ::testing::HasSubstr("chunked-ref"));

  auto recs = sim().requests({.path = "**/images/status"});
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].body, big.dump());
  EXPECT_EQ(recs[1].body, R"({"image":"chunked-ref"})");
}

TEST_F(RecordingTest, RecordsRequestsThatScriptsAnswer) {
  sim().script({.path = "/capabilities", .status = 503});
  // The script gives this answer in place of the normal one; the recording must not depend on
  // which of them replies.
  EXPECT_EQ(get("/capabilities").status, 503);
  auto recs = sim().requests({.path = "/capabilities"});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].header("X-QX-User-ID"), kUser);
}

}  // namespace
}  // namespace vz::hostsim::test
