// The package descriptor endpoint: the full answer byte for byte, any method
// without identity, the switch that disables warm caches, and the 500
// answers of invalid runtime metadata.
#include "artifacts/package_descriptor.h"
#include "api/platform_endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/strings.h"
#include "support/loopback.h"

namespace vz {
namespace {

// The digests are macros, not constants, because the expected text is built by joining adjacent
// string literals at compile time, which works with literals only. Each piece below closes its raw
// string, names a macro and opens the next raw string.
#define IMAGE_SHA "c75d00d60512ac0860f656037f0dfab5afe3679874a9be6098cdd19eb4bc9ccd"
#define RANK0_SHA "3003bcd81df6bbbe6376855aeb1772627973a9700ef8d2377fe06a422af48945"
#define RANK1_SHA "063833317eb61eb778d8804d8e5cd0a55b4eb7fa819fc567d1a12ca9f1901421"
#define FINGERPRINT "42cada89b5449056e84d88bdfa81fb8ec1da73cc50beea5545966929ee08f289"
// Every blob address continues with a folder made of the digest's first two digits, then the
// digest, then /data. So RANK0_SHA, which starts with 3003, sits under 30/, and IMAGE_SHA under
// c7/. A changed digest needs its folder changed by hand at each use.
#define BLOB "https://cdn.velkar.io/docker/registry/v2/blobs/sha256/"

// One complete JSON object with no comma after it, because kDescriptor uses it twice: as the value
// of runtimeCache and as the first element of runtimeCaches.
#define RANK0_CACHE                                                                                         \
  R"({"rank":0,"name":"velkar-thor-warm-cache-aot-rank0.tar.gz","url":")" BLOB "30/" RANK0_SHA R"(/data",)" \
  R"("size":16361604,"sha256":")" RANK0_SHA R"(","fingerprint":")" FINGERPRINT R"(",)"                      \
  R"("runtimeImageSha256":")" IMAGE_SHA R"(","layoutVersion":1})"
#define RANK1_CACHE                                                                                         \
  R"({"rank":1,"name":"velkar-thor-warm-cache-aot-rank1.tar.gz","url":")" BLOB "06/" RANK1_SHA R"(/data",)" \
  R"("size":16360983,"sha256":")" RANK1_SHA R"(","fingerprint":")" FINGERPRINT R"(",)"                      \
  R"("runtimeImageSha256":")" IMAGE_SHA R"(","layoutVersion":1})"

#define HEAD                                                                                         \
  R"({"protocolVersion":"1.0","minHostProtocolVersion":"1.0","package":"io.velkar.zax.velkar",)"     \
  R"("name":"Velkar 未审查版",)"                                                                 \
  R"("model":{"name":"Velkar 未审查版","contextLength":1048576,"minContextLength":128000,)"      \
  R"("maxContextLength":1048576,"safeReserveBytes":4294967296,"estimatedMemoryBytes":120259084288,)" \
  R"("maxConcurrency":8,"requiredDevices":2,"networkDrivePath":"/AI 模型/Velkar 未审查版/",)"  \
  R"("reuseAcrossDevices":true},)"                                                                   \
  R"("supportedDevices":["NVIDIA Jetson AGX Thor","Thor"],)"
// The argument must be a string literal such as "true": it is spliced in without JSON quotes, so
// the field comes out as a boolean.
#define CAPABILITIES(runtimeCache)                                                                      \
  R"("capabilities":{"cancelDeployment":true,"cleanDeviceInstall":true,"customConcurrency":false,)"     \
  R"("customContextLength":true,"deleteArtifacts":true,"imagePreflight":true,"modelResources":true,)"   \
  R"("multiMachine":true,"networkDriveReuse":true,"parallelImageImport":true,"piAgentConfig":true,)"    \
  R"("prebuiltImages":true,"preinstalledRuntime":false,"resourceSnapshot":true,"restartStopped":true,)" \
  R"("runtimeCache":)" runtimeCache R"(,"selectiveProcessStop":true,"stopExistingConfirmation":true,)"  \
  R"("unifiedProgress":true},)"
// Ends in a comma, so IMAGE_ARTIFACT has to follow it. That lets the text without caches simply
// leave this piece out and still be valid JSON.
#define CACHE_ARTIFACTS                                                                                    \
  R"("runtime-cache-rank0":{"name":"Velkar rank0 CUDA/Triton 预热缓存","repository":"cdn.velkar.io",)" \
  R"("files":[{"name":"velkar-thor-warm-cache-aot-rank0.tar.gz","size":16361604,"sha256":")" RANK0_SHA     \
  R"(","url":")" BLOB "30/" RANK0_SHA R"(/data"}]},)"                                                      \
  R"("runtime-cache-rank1":{"name":"Velkar rank1 CUDA/Triton 预热缓存","repository":"cdn.velkar.io",)" \
  R"("files":[{"name":"velkar-thor-warm-cache-aot-rank1.tar.gz","size":16360983,"sha256":")" RANK1_SHA     \
  R"(","url":")" BLOB "06/" RANK1_SHA R"(/data"}]},)"
// The closing braces end the artifacts object as well as this entry, though the opening brace
// stands in the strings below that use it.
#define IMAGE_ARTIFACT                                                                                                \
  R"("runtime-image":{"name":"Velkar 通用运行镜像","repository":"cdn.velkar.io",)"                              \
  R"("files":[{"name":"velkar-runtime-0.2.0-arm64.tar","size":173359529984,"sha256":")" IMAGE_SHA R"(","url":")" BLOB \
  "c7/" IMAGE_SHA R"(/data"}]}},)"
#define RUNTIME_IMAGE                                                                                    \
  R"("runtimeImage":{"name":"velkar-runtime-0.2.0-arm64.tar","url":")" BLOB "c7/" IMAGE_SHA R"(/data",)" \
  R"("size":173359529984,"sha256":")" IMAGE_SHA R"(",)"                                                  \
  R"("imageId":"sha256:5f58428abf193c54e2bcd5e826d99433067168345380fa9881d5b89200c12b30"},)"
// Closes the outermost object opened in HEAD and adds the line feed that ends the answer, which
// the body comparisons include.
#define MODES                                                                                \
  R"("modes":[{"id":"custom","title":"运行参数","maxNumSeqs":8,)"                        \
  R"("description":"双机分布式运行，可按任务需要调整上下文长度。"}]})" \
  "\n"

// The tests compare text and not parsed JSON, so moving a piece would fail them even though the
// JSON meant the same.
const std::string kDescriptor =
    HEAD CAPABILITIES("true") R"("artifacts":{)" CACHE_ARTIFACTS IMAGE_ARTIFACT RUNTIME_IMAGE
                              R"("runtimeCache":)" RANK0_CACHE R"(,"runtimeCaches":[)" RANK0_CACHE R"(,)" RANK1_CACHE
                              R"(],)" MODES;

// Without warm caches: no runtimeCache, no runtimeCaches, only the image's
// artifact, and the capability off.
const std::string kDescriptorWithoutCaches =
    HEAD CAPABILITIES("false") R"("artifacts":{)" IMAGE_ARTIFACT RUNTIME_IMAGE MODES;

// Well-formed but different from IMAGE_SHA. It starts with 01, hence the 01/ folder in the URLs
// built from it.
const std::string kOtherSHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Calls the handler directly, with no server between. Default settings stand for the built-in
// image with warm caches enabled.
Response serve(const std::string& method, const RuntimeSettings& runtime = {}) {
  Request req;
  req.method = method;
  req.path = "/api/v1/descriptor";
  Response res;
  serveDescriptor(runtime, req, res);
  return res;
}

using PackageDescriptorTest = ::testing::Test;

TEST_F(PackageDescriptorTest, ShippedDescriptorByteForByte) {
  Response res = serve("GET");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, kDescriptor);
}

TEST_F(PackageDescriptorTest, AnyMethodWithoutIdentityOverLoopback) {
  // The handler is the whole server here, with no routing in front of it.
  testing::LoopbackServer server([](Request& req, Response& res) { serveDescriptor(RuntimeSettings{}, req, res); });
  HttpClient client(std::chrono::milliseconds(10000));
  for (const char* method : {"GET", "POST", "DELETE", "PUT", "PATCH"}) {
    HttpRequest req;
    req.method = method;
    // A different path from the one serve() uses, with the same answer expected: the handler does
    // not choose by path.
    req.url = server.url("/api/catalog");
    if (std::string(method) == "POST") req.body = R"({"ignored":true})";
    auto r = client.send(Context::background(), req);
    ASSERT_TRUE(r) << method << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, kDescriptor) << method;
  }
}

TEST_F(PackageDescriptorTest, DisabledWarmCaches) {
  Response res = serve("GET", RuntimeSettings{.cachesDisabled = true});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kDescriptorWithoutCaches);
}

TEST_F(PackageDescriptorTest, InvalidMetadataAnswers500) {
  const std::string otherURL = "https://cdn.velkar.io/docker/registry/v2/blobs/sha256/01/" + kOtherSHA + "/data";
  struct Case {
    const char* label;
    RuntimeSettings runtime;
    std::string body;
  };
  // The image is checked first, then the caches against it. In the first case URL and digest were
  // changed together, so the image passes and rank 0 is the first cache to disagree. In the second
  // only the digest changed, so the built-in URL no longer fits it. The last case shows that
  // disabling the caches does not skip the image check.
  const std::vector<Case> cases = {
      {"another archive digest",
       {.image = runtimeImageDescriptor({.URL = otherURL, .SHA256 = kOtherSHA})},
       R"({"error":"runtime cache metadata is invalid: rank0: runtime cache does not match the runtime image"})"},
      {"digest without its URL",
       {.image = runtimeImageDescriptor({.SHA256 = kOtherSHA})},
       R"({"error":"runtime image metadata is invalid: runtime image CDN URL does not match its SHA256"})"},
      {"name with a slash",
       {.image = runtimeImageDescriptor({.Name = "images/velkar.tar"})},
       R"({"error":"runtime image metadata is invalid: runtime image archive name is invalid"})"},
      {"image invalid even with caches disabled",
       {.image = runtimeImageDescriptor({.URL = "http://cdn.velkar.io/x"}), .cachesDisabled = true},
       R"({"error":"runtime image metadata is invalid: runtime image must use the cdn.velkar.io CDN"})"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      Response res = serve(method, c.runtime);
      EXPECT_EQ(res.status, 500) << c.label;
      // The table leaves out the line feed that ends each error body.
      EXPECT_EQ(res.body, c.body + "\n") << c.label;
    }
  }
}

// The same image that gets a 500 above is served here, because with the caches disabled nothing is
// left to disagree with its digest.
TEST_F(PackageDescriptorTest, AnotherArchiveWithCachesDisabled) {
  const std::string otherURL = "https://cdn.velkar.io/docker/registry/v2/blobs/sha256/01/" + kOtherSHA + "/data";
  const RuntimeSettings runtime{.image = runtimeImageDescriptor({.URL = otherURL, .SHA256 = kOtherSHA}),
                                .cachesDisabled = true};
  // Two replacements are needed because the digest's first digits also form the URL's folder. The
  // first turns c7/c75d into c7/0123, the second makes that 01/0123. Size, name and image ID stay
  // built-in, as only URL and digest were overridden.
  std::string want = replaceAll(kDescriptorWithoutCaches, IMAGE_SHA, kOtherSHA);
  want = replaceAll(want, "/sha256/c7/", "/sha256/01/");
  Response res = serve("GET", runtime);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, want);
}

}  // namespace
}  // namespace vz
