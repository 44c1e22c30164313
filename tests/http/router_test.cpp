/*
 * Pins down path cleaning, request routing, record ids and the wording of public messages, mostly
 * through tables of input and expected output. A failed table row prints its input and the loop
 * goes on, so one run shows all the bad rows. The routing tests build their own Router, register
 * handlers and call serve directly, with no socket, then read the outcome from the Response or
 * from a string the handlers set.
 */
#include <gtest/gtest.h>

#include <set>

#include "product/product.h"
#include "base/ids.h"
#include "base/paths.h"
#include "http/router.h"

namespace vz {
namespace {

// Excess ".." is dropped at the root ("/../a" gives "/a") but kept in a relative path ("a/../.."
// gives ".."). A name that merely begins with two dots, as in "/..a/b", is an ordinary segment.
TEST(Paths, CleanFollowsSlashPathRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},           {"//", "/"},           {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},    {"/../a", "/a"},       {"a/../..", ".."},
      {"../../x", "../../x"}, {"/a/b/", "/a/b"}, {"./", "."},           {"/a/b/c/../../d", "/a/d"},
      {"abc/./../def", "def"}, {"/..a/b", "/..a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pathClean(in), out) << in;
  EXPECT_EQ(pathJoin("/data/dir/", "deployments.json"), "/data/dir/deployments.json");
  EXPECT_EQ(pathJoin("rel//dir", "x"), "rel/dir/x");
}

TEST(Router, CleanRequestPathKeepsTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"}, {"x", "/x"}, {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"}, {"/a/../", "/"}, {"/.", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanRequestPath(in), out) << in;
}

// A pattern ending in a slash takes what lies below it; one without takes that path alone. So
// "requirements/x" falls to "item", and "deploymentsx" to "root".
TEST(Router, ExactRouteWinsOverSubtreeAndLongestSubtreeWins) {
  Router r;
  std::string hit;
  // The handler outlives this call, so it copies name; hit is shared by reference.
  auto mark = [&hit](std::string name) { return [&hit, name](Request&, Response&) { hit = name; }; };
  r.handle("/api/v1/deployments", mark("collection"));
  r.handle("/api/v1/deployments/requirements", mark("requirements"));
  r.handle("/api/v1/deployments/", mark("item"));
  r.handle("/", mark("root"));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/deployments", "collection"},
      {"/api/v1/deployments/requirements", "requirements"},
      {"/api/v1/deployments/requirements/x", "item"},
      {"/api/v1/deployments/", "item"},
      {"/api/v1/deployments/abc/stop", "item"},
      {"/api/v1/deploymentsx", "root"},
      {"/", "root"},
  };
  for (const auto& [path, expect] : cases) {
    Request req;
    req.method = "GET";
    req.path = path;
    Response res;
    // Without this, a request that reached no handler could pass on the previous row's name.
    hit.clear();
    r.serve(req, res);
    EXPECT_EQ(hit, expect) << path;
  }
}

TEST(Router, RedirectEscapesThePathAndKeepsTheRawQuery) {
  Router r;
  // The unusual status would show that the handler ran instead of the redirect.
  r.handle("/", [](Request&, Response& res) { res.status = 299; });
  Request req;
  req.method = "GET";
  req.path = "/a b//c<d>";
  req.rawQuery = "q=%3C&x";
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.headers.get("Location"), "/a%20b/c%3Cd%3E?q=%3C&x");
  EXPECT_EQ(res.body, "<a href=\"/a%20b/c%3Cd%3E?q=%3C&amp;x\">Moved Permanently</a>.\n\n");

  Request post = req;
  post.method = "POST";
  Response postRes;
  r.serve(post, postRes);
  EXPECT_EQ(postRes.status, 301);
  EXPECT_EQ(postRes.body, "");
}

TEST(RandomID, TwentyFourLowercaseHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = randomID();
    // ASSERT, since the lines below dereference id.
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_EQ(id->size(), 24u);
    EXPECT_TRUE(isRecordID(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // In order: empty, a path, uppercase, 23 digits, 25 digits, and 24 characters ending in a
  // non-hex letter.
  for (const char* bad : {"", "../etc/passwd", "ABCDEFABCDEFABCDEFABCDEF", "0123456789abcdef0123456", "0123456789abcdef012345678",
                          "0123456789abcdef0123456g"}) {
    EXPECT_FALSE(isRecordID(bad)) << bad;
  }
}

// Matches need no word boundary, and each occurrence is replaced: the outer x and y of
// "xvelkar-uncensoredy" stay.
TEST(PublicServiceText, ReplacesInternalIdentifiersByTheDisplayName) {
  const std::pair<std::string, std::string> cases[] = {
      {"停止 velkar-tp2-model 失败; velkar-tp2-model 仍在运行", "停止 Velkar 未审查版 失败; Velkar 未审查版 仍在运行"},
      {"nothing to replace", "nothing to replace"},
      {"xvelkar-uncensoredy", "xVelkar 未审查版y"},
      {"velkar-debug", "Velkar 未审查版"},
      {std::string("pull ") + std::string(kRuntimeImageReference) + " failed", "pull Velkar 未审查版 failed"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(publicServiceText(in), out) << in;
}

}  // namespace
}  // namespace vz
