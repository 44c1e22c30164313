// The runtime image descriptor: built-in values, the operator's overrides,
// the saturating size, and the ordered validation rules.
#include "artifacts/runtime_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/cdn.h"
#include "base/strings.h"

namespace vz {
namespace {

// Size parsing saturates at these two ends instead of failing: "9223372036854775808", one past the
// maximum, must read as kInt64Max, and "-9223372036854775809" as kInt64Min.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Another well-formed digest, for URLs and overrides.
const std::string kOtherSHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Shifts only the bytes 'a' to 'z', so digits and the colon of an image ID pass through unchanged:
// "sha256:ab" becomes "SHA256:AB". The argument is a copy, so the caller's string keeps its letter
// case.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

using RuntimeImageTest = ::testing::Test;

// The name, size and URL are written out as literals, so a new runtime image has to be entered
// here as well as in the constants.
TEST_F(RuntimeImageTest, BuiltInDescriptorIsValid) {
  RuntimeImageDescriptor d = runtimeImageDescriptor();
  EXPECT_EQ(d.Name, "velkar-runtime-0.2.0-arm64.tar");
  EXPECT_EQ(d.Size, 173359529984);
  EXPECT_EQ(d.SHA256, kRuntimeImageSHA256);
  EXPECT_EQ(d.ImageID, kRuntimeImageID);
  // The folder "c7" is the first two digits of the digest, as the registry's blob layout has it. A
  // new digest therefore changes two places in this URL.
  EXPECT_EQ(d.URL,
            "https://cdn.velkar.io/docker/registry/v2/blobs/sha256/c7/" + std::string(kRuntimeImageSHA256) + "/data");
  auto st = validateRuntimeImageDescriptor(d);
  // The macro evaluates the streamed text only when the check fails, which is the only time st
  // holds an error to read.
  EXPECT_TRUE(st) << st.error().text();
}

// Each case sets one override and states its effect as an edit of the built-in descriptor.
// Comparing whole descriptors then also shows that the other fields kept their built-in values.
TEST_F(RuntimeImageTest, OverridesReplaceFieldsWhenNonEmpty) {
  const RuntimeImageDescriptor builtin = runtimeImageDescriptor();
  using Field = std::string RuntimeImageOverrides::*;
  struct Case {
    Field field;
    const char* value;
    std::function<void(RuntimeImageDescriptor&)> expect;  // applied to the built-in values
  };
  // Values are trimmed first, and a blank one counts as not given. A size must also come out
  // positive: "99999999999999999999" saturates to kInt64Max and is used, while
  // "-99999999999999999999" saturates to a negative number and, like "0", "-5" and "large", leaves
  // the built-in size.
  const std::vector<Case> cases = {
      {&RuntimeImageOverrides::Name, "  other.tar \t", [](auto& d) { d.Name = "other.tar"; }},
      {&RuntimeImageOverrides::Name, " \t ", [](auto&) {}},
      {&RuntimeImageOverrides::Name, "", [](auto&) {}},
      {&RuntimeImageOverrides::URL, " https://mirror.example/x ", [](auto& d) { d.URL = "https://mirror.example/x"; }},
      {&RuntimeImageOverrides::SHA256, " ABC ", [](auto& d) { d.SHA256 = "ABC"; }},
      {&RuntimeImageOverrides::ImageID, "\nsha256:XYZ\n", [](auto& d) { d.ImageID = "sha256:XYZ"; }},
      {&RuntimeImageOverrides::Size, "  1024  ", [](auto& d) { d.Size = 1024; }},
      {&RuntimeImageOverrides::Size, "+2048", [](auto& d) { d.Size = 2048; }},
      {&RuntimeImageOverrides::Size, "99999999999999999999", [](auto& d) { d.Size = kInt64Max; }},
      {&RuntimeImageOverrides::Size, "large", [](auto&) {}},
      {&RuntimeImageOverrides::Size, "0", [](auto&) {}},
      {&RuntimeImageOverrides::Size, "-5", [](auto&) {}},
      {&RuntimeImageOverrides::Size, "-99999999999999999999", [](auto&) {}},
      {&RuntimeImageOverrides::Size, "   ", [](auto&) {}},
      {&RuntimeImageOverrides::Size, "12 34", [](auto&) {}},
  };
  for (const auto& c : cases) {
    RuntimeImageOverrides overrides;
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // overrides.*(c.field) and fills just the field the case names.
    overrides.*c.field = c.value;
    RuntimeImageDescriptor want = builtin;
    c.expect(want);
    // The value is printed in quotes because several cases are empty or blank and would otherwise
    // be invisible in the failure text.
    EXPECT_EQ(runtimeImageDescriptor(overrides), want) << "\"" << c.value << "\"";
  }
}

// No override may be remembered between calls: after 1000 and 2000, a call without overrides has
// to return the built-in size again.
TEST_F(RuntimeImageTest, EachCallAppliesItsOwnOverrides) {
  EXPECT_EQ(runtimeImageDescriptor({.Size = "1000"}).Size, 1000);
  EXPECT_EQ(runtimeImageDescriptor({.Size = "2000"}).Size, 2000);
  EXPECT_EQ(runtimeImageDescriptor().Size, kRuntimeImageArchiveSize);
}

// The parser on its own hands back zero and negative numbers, as "-42" shows. Dropping those is
// the job of runtimeImageDescriptor, not of this function.
TEST_F(RuntimeImageTest, RuntimeImageSizeParsing) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // After trimming, the whole text must be decimal digits with at most one sign. Anything else
  // gives 0, so "4 2" is not read as 4, "0x10" is not 16, and a caller cannot tell "0" from a
  // failure.
  const std::vector<Case> cases = {
      {"", 0},
      {"  ", 0},
      {" 42\n", 42},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"9223372036854775807", kInt64Max},
      {"9223372036854775808", kInt64Max},
      {"123456789012345678901234567890", kInt64Max},
      {"-9223372036854775808", kInt64Min},
      {"-9223372036854775809", kInt64Min},
      {"+", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1e3", 0},
      {"12.0", 0},
      {"--1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeImageSize(c.value), c.want) << c.value;
}

// A case with a single fault shows that a rule exists; a case with several faults shows which rule
// speaks first. Moving a rule in the validator breaks the "wins over" cases.
TEST_F(RuntimeImageTest, ValidationRulesInOrder) {
  const RuntimeImageDescriptor valid = runtimeImageDescriptor();
  const std::string sha(kRuntimeImageSHA256);
  // The cases on escapes cut this path at fixed offsets: 7 is the length of "/docker" and 16 that
  // of "/docker/registry". They depend on the path starting with exactly those folders.
  const std::string blob = cdnBlobPath(sha);
  const std::string cdnURL = "https://cdn.velkar.io" + blob;
  const std::string name = "runtime image archive name is invalid";
  const std::string incomplete = "runtime image metadata is incomplete";
  const std::string badSHA = "runtime image SHA256 is invalid";
  const std::string badID = "runtime image ID is invalid";
  const std::string notCDN = "runtime image must use the cdn.velkar.io CDN";
  const std::string mismatch = "runtime image CDN URL does not match its SHA256";
  struct Case {
    const char* label;
    std::function<void(RuntimeImageDescriptor&)> change;
    // An empty optional means the changed descriptor must still be accepted.
    std::optional<std::string> error;
  };
  // Many lambdas capture the strings above by reference, so those must be declared before this
  // table and outlive it. The NUL name gives its length, 6 + 1 + 4 = 11, because a plain literal
  // would end at "velkar" and be valid.
  const std::vector<Case> cases = {
      // 1. plain file name
      {"empty name", [](auto& d) { d.Name = ""; }, name},
      {"name with slash", [](auto& d) { d.Name = "images/velkar.tar"; }, name},
      {"name with backslash", [](auto& d) { d.Name = "images\\velkar.tar"; }, name},
      {"name with line feed", [](auto& d) { d.Name = "velkar\n.tar"; }, name},
      {"name with carriage return", [](auto& d) { d.Name = "velkar\r.tar"; }, name},
      {"name with NUL", [](auto& d) { d.Name = std::string("velkar\0.tar", 11); }, name},
      // Names the drive would take for its folder or the one above.
      {"name \".\"", [](auto& d) { d.Name = "."; }, name},
      {"name \"..\"", [](auto& d) { d.Name = ".."; }, name},
      {"name with dots inside", [](auto& d) { d.Name = "velkar..0.2.tar"; }, std::nullopt},
      {"name wins over every other fault",
       [](auto& d) {
         // The name breaks rule 1 while the size, ID and URL break rules 2, 4 and 5, yet only the
         // name is reported.
         d.Name = "a/b";
         d.Size = 0;
         d.ImageID = "";
         d.URL = "ftp://elsewhere";
       },
       name},
      // 2. size and digest length
      {"size 0", [](auto& d) { d.Size = 0; }, incomplete},
      {"negative size", [](auto& d) { d.Size = -1; }, incomplete},
      {"digest of 63 bytes", [&](auto& d) { d.SHA256 = sha.substr(1); }, incomplete},
      {"digest of 65 bytes", [&](auto& d) { d.SHA256 = sha + "0"; }, incomplete},
      {"size 0 wins over a bad ID and URL",
       [](auto& d) {
         d.Size = 0;
         d.ImageID = "nonsense";
         d.URL = "http://elsewhere/";
       },
       incomplete},
      // 3. hexadecimal digest
      {"digest with a non-hex digit", [&](auto& d) { d.SHA256 = "g" + sha.substr(1); }, badSHA},
      {"bad digest wins over a bad ID",
       [&](auto& d) {
         // One digit is swapped for "z", which keeps the length at 64. The length rule is thus
         // passed and the hexadecimal rule gets to speak, ahead of the empty ID.
         d.SHA256 = "z" + sha.substr(1);
         d.ImageID = "";
       },
       badSHA},
      // 4. image ID
      {"empty ID", [](auto& d) { d.ImageID = ""; }, badID},
      {"ID of 63 digits", [&](auto& d) { d.ImageID = "sha256:" + sha.substr(1); }, badID},
      {"ID with a non-hex digit", [&](auto& d) { d.ImageID = "sha256:x" + sha.substr(1); }, badID},
      {"ID with two prefixes", [&](auto& d) { d.ImageID = "sha256:sha256:" + sha; }, badID},
      {"ID with another algorithm", [&](auto& d) { d.ImageID = "sha512:" + sha; }, badID},
      {"ID in upper case", [](auto& d) { d.ImageID = upper(d.ImageID); }, std::nullopt},
      {"bare 64-digit ID", [&](auto& d) { d.ImageID = sha; }, std::nullopt},
      {"padded ID", [](auto& d) { d.ImageID = "  " + d.ImageID + "\t"; }, std::nullopt},
      {"bad ID wins over a bad URL",
       [](auto& d) {
         // The prefix is present but no digits follow, which is a fault of the ID and is reported
         // before the plain http URL.
         d.ImageID = "sha256:";
         d.URL = "http://elsewhere/";
       },
       badID},
      // 5. https on the CDN host
      {"plain http", [&](auto& d) { d.URL = "http://cdn.velkar.io" + blob; }, notCDN},
      {"other host", [&](auto& d) { d.URL = "https://mirror.example" + blob; }, notCDN},
      {"CDN host as a prefix", [&](auto& d) { d.URL = "https://cdn.velkar.io.mirror.example" + blob; }, notCDN},
      {"CDN host only in the query", [&](auto& d) { d.URL = "https://mirror.example" + blob + "?h=cdn.velkar.io"; },
       notCDN},
      {"no URL", [](auto& d) { d.URL = ""; }, notCDN},
      {"not a URL", [](auto& d) { d.URL = "cdn.velkar.io/data"; }, notCDN},
      {"scheme without authority", [&](auto& d) { d.URL = "https:/cdn.velkar.io" + blob; }, notCDN},
      {"empty authority", [&](auto& d) { d.URL = "https://" + blob; }, notCDN},
      {"malformed escape", [&](auto& d) { d.URL = cdnURL + "%zz"; }, notCDN},
      {"NUL after a valid URL", [&](auto& d) { d.URL = cdnURL + std::string("\0x", 2); }, notCDN},
      {"line feed in the path", [&](auto& d) { d.URL = cdnURL + "\n"; }, notCDN},
      {"wrong host wins over a wrong path", [](auto& d) { d.URL = "https://mirror.example/data?x#y"; }, notCDN},
      {"explicit port", [&](auto& d) { d.URL = "https://cdn.velkar.io:8443" + blob; }, std::nullopt},
      {"host and scheme in upper case", [&](auto& d) { d.URL = "HTTPS://CDN.Velkar.IO" + blob; }, std::nullopt},
      // 6. blob path, no query, no fragment
      {"path of another digest", [&](auto& d) { d.URL = "https://cdn.velkar.io" + cdnBlobPath(kOtherSHA); }, mismatch},
      {"path in upper case", [&](auto& d) { d.URL = "https://cdn.velkar.io" + cdnBlobPath(upper(sha)); }, mismatch},
      {"digest in upper case, path in lower case", [&](auto& d) { d.SHA256 = upper(sha); }, std::nullopt},
      {"digest and path in upper case",
       [&](auto& d) {
         // The expected path is built from the digest in lower case, so an upper-case path fails
         // even when the digest is written the same way.
         d.SHA256 = upper(sha);
         d.URL = "https://cdn.velkar.io" + cdnBlobPath(upper(sha));
       },
       mismatch},
      {"query appended", [&](auto& d) { d.URL = cdnURL + "?token=1"; }, mismatch},
      {"fragment appended", [&](auto& d) { d.URL = cdnURL + "#frag"; }, mismatch},
      {"trailing slash", [&](auto& d) { d.URL = cdnURL + "/"; }, mismatch},
      {"dot segments are not resolved",
       [&](auto& d) {
         // Resolving "00/.." would yield the right blob path. The mismatch shows that the path is
         // compared without that step, although percent escapes are decoded, as the next two cases
         // show.
         d.URL =
             "https://cdn.velkar.io/docker/registry/v2/blobs/sha256/00/../" + sha.substr(0, 2) + "/" + sha + "/data";
       },
       mismatch},
      {"escaped letters decode to the blob path",
       [&](auto& d) { d.URL = "https://cdn.velkar.io/%64ocker" + blob.substr(7); }, std::nullopt},
      {"escaped slash decodes to the blob path",
       [&](auto& d) { d.URL = "https://cdn.velkar.io/docker%2Fregistry" + blob.substr(16); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so faults do not add up from one case to the next.
    RuntimeImageDescriptor d = valid;
    c.change(d);
    auto st = validateRuntimeImageDescriptor(d);
    if (!c.error) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().text();
    } else {
      // The test must stop here on an unexpected success, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().text(), *c.error) << c.label;
    }
  }
}

}  // namespace
}  // namespace vz
