// The landing page's script, run by Node.js with a stand-in for the browser:
// which "ai." host the button leads to for each kind of host name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "server/server.h"
#include "support/loopback.h"

namespace vz {
namespace {

// Standard error is merged into the output, so a script that throws shows its message in the
// failed comparison. If popen gives null, the loop does not run, pclose is not called and the
// result is empty.
std::string runNode(const std::string& scriptPath) {
  std::string cmd = "node " + scriptPath + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

TEST(LandingScript, ButtonLeadsToTheDeviceManagerOfThePlatformDomain) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string page = landingPageHTML("fallback.example");
  // Adding 8 skips the length of the opening tag, so the extracted text starts with the script
  // itself.
  auto start = page.find("<script>") + 8;
  auto end = page.find("</script>");
  ASSERT_NE(end, std::string::npos);
  const std::string script = page.substr(start, end - start);

  testing::TempDir dir;
  const std::string path = dir.path() + "/landing_check.js";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node opens it. String.raw keeps the script's backslashes, but the script must hold no backtick
  // or dollar-brace, which would end or alter the template. The sandbox catches the click handler
  // and records the address passed to assign.
  std::ofstream(path) << R"JS(
const vm = require("vm");
const script = )JS" << "String.raw`" << script << "`" << R"JS(;
const hosts = ["velkar.nas.example.com", "VELKAR.Example.CN", "localhost", ".example.com",
               "app.", "app.box.fncapp", "", "a.b"];
for (const host of hosts) {
  let handler = null, target = null;
  const sandbox = {
    window: { location: { hostname: host, assign: (u) => { target = u; } } },
    document: { getElementById: (id) => id === "continue-install"
        ? { addEventListener: (ev, fn) => { if (ev === "click") handler = fn; } } : null },
  };
  vm.runInNewContext(script, sandbox);
  handler();
  console.log(JSON.stringify(host) + " -> " + target);
}
)JS";
  const std::string out = runNode(path);
  const std::string pkg = "/setting/model-store?view=deployment&package=io.velkar.zax.velkar";
  // The first label is replaced by "ai" and the rest is lowercased: VELKAR.Example.CN leads to
  // ai.example.cn. A name without a dot, with an empty part on either side of its first dot, or
  // like app.box.fncapp uses the fallback domain.
  EXPECT_EQ(out,
            "\"velkar.nas.example.com\" -> https://ai.nas.example.com" + pkg + "\n" +
            "\"VELKAR.Example.CN\" -> https://ai.example.cn" + pkg + "\n" +
            "\"localhost\" -> https://ai.fallback.example" + pkg + "\n" +
            "\".example.com\" -> https://ai.fallback.example" + pkg + "\n" +
            "\"app.\" -> https://ai.fallback.example" + pkg + "\n" +
            "\"app.box.fncapp\" -> https://ai.fallback.example" + pkg + "\n" +
            "\"\" -> https://ai.fallback.example" + pkg + "\n" +
            "\"a.b\" -> https://ai.b" + pkg + "\n");
}

}  // namespace
}  // namespace vz
