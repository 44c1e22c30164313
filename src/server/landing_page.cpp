// The landing page shown at "/": installing the package continues in the
// Obrin device manager, on the "ai." host of the platform's domain.
#include <string>

#include "product/product.h"
#include "base/json.h"
#include "server/server.h"

namespace vz {

namespace {

// Ends inside an open script element and an open function, so that landingPageHTML can declare its
// two variables there. Text added after it must be JavaScript until kPageTail closes both.
constexpr std::string_view kPageHead = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velkar 未审查版</title>
<style>
  html, body { height: 100%; margin: 0; }
  body {
    display: flex; align-items: center; justify-content: center;
    font-family: -apple-system, "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif;
    background: #f5f6f8; color: #1f2329;
  }
  main { text-align: center; padding: 32px; }
  p { font-size: 16px; line-height: 1.6; margin: 0 0 24px; }
  button {
    font-size: 15px; padding: 10px 28px; border: 0; border-radius: 6px;
    background: #3370ff; color: #fff; cursor: pointer;
  }
  button:hover { background: #245bdb; }
</style>
</head>
<body>
<main>
<p>安装 Velkar 未审查版需要跳转到 Obrin 继续安装。</p>
<button type="button" id="continue-install">继续安装</button>
</main>
<script>
(function () {
)HTML";

// Reads fallbackDomain and packageID, which must be declared before it under exactly these names.
// The domain is what follows the host's first dot: "a.b.c" gives "b.c" and the target host
// "ai.b.c", while a host without a dot gives the fallback.
constexpr std::string_view kPageTail = R"HTML(
  // The platform serves this page on "<app>.<domain>"; the device manager
  // lives on "ai.<domain>". Hosts that give no domain (one label, a leading
  // or trailing dot, the internal ".fncapp" suffix) use the fallback.
  function platformDomain(hostname) {
    var host = (hostname || "").toLowerCase();
    var dot = host.indexOf(".");
    if (dot > 0 && dot < host.length - 1 && !/\.fncapp$/.test(host)) {
      return host.slice(dot + 1);
    }
    return fallbackDomain;
  }
  var target = "https://ai." + platformDomain(window.location.hostname) +
      "/setting/model-store?view=deployment&package=" + packageID;
  document.getElementById("continue-install").addEventListener("click", function () {
    window.location.assign(target);
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Joins head, variables and tail into the whole page. The result depends only on the argument and
// kPackageID, so the Server builds it once and answers each visit with a copy.
std::string landingPageHTML(std::string_view fallbackDomain) {
  std::string page(kPageHead);
  // JSON string literals are valid JavaScript, and the escaping of "<", ">"
  // and "&" keeps them from closing the script element.
  page += "  var fallbackDomain = ";
  // appendQuoted writes the surrounding quotes itself, which is why the text before and after has
  // none.
  json::appendQuoted(page, fallbackDomain);
  page += ";\n  var packageID = ";
  json::appendQuoted(page, kPackageID);
  page += ";";
  page += kPageTail;
  return page;
}

}  // namespace vz
