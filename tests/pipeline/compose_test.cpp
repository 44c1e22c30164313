// The rank compose document: its validation, defaults and fabric addresses,
// the rendered text, and the document read back by the real tools where they
// are installed: PyYAML for the document, bash and Python for the entrypoint
// script, which is also run against a stand-in device (a fake model
// directory, network cards under a fake /sys/class/net and stub host tools).
#include "pipeline/compose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "product/product.h"
#include "base/strings.h"
#include "support/loopback.h"

namespace vz {
namespace {

using nlohmann::ordered_json;

// A single path component without a slash, so it passes the cache directory check. It is the
// default for render(), and other tests prefix or pad it to build further valid names.
constexpr const char* kCacheDir = "9c1f0e7a5b3d2c4e6f8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e";
// The one concurrency value the composer accepts: the validation cases show 4 and 16 both refused
// with "concurrency is fixed at 8".
constexpr std::int64_t kSeqs = 8;
// Lies inside the accepted range of 128000 to 1048576, so a test that does not care about the
// context length can use it for either rank.
constexpr std::int64_t kContext = 262144;

// A refused document is recorded as a non-fatal failure and becomes "", so the calling test
// carries on. Code that indexes into the result must therefore allow for an empty string.
std::string render(std::int64_t rank, const RankAddresses& values = {},
                   std::string_view cacheDir = kCacheDir, std::int64_t context = kContext) {
  // The composer takes concurrency, context and rank in that order, while render() takes the rank
  // first and the context last. All three are 64-bit integers, so a swapped pair would still
  // compile.
  Result<std::string> doc = composeForRankWithCacheSettings(kSeqs, context, rank, cacheDir, values);
  if (!doc) {
    ADD_FAILURE() << "rank " << rank << ": " << doc.error().text();
    return "";
  }
  return *doc;
}

// Lines come back without their line feed, and a final line feed adds no empty last entry:
// "a\n\nb\n" gives "a", "" and "b", and "" gives no lines. Checks on the end of the document must
// therefore look at the raw text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value text of an environment entry as written in the document.
std::string envText(const std::string& doc, const std::string& name) {
  // The six blanks anchor the name at the start of an entry, so MASTER_ADDR does not match the
  // FABRIC_MASTER_ADDR line. The text returned after the colon keeps its YAML quotes, which is why
  // callers compare with strings such as "\"rank0\"".
  const std::string prefix = "      " + name + ": ";
  for (const std::string& line : splitLines(doc)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  ADD_FAILURE() << "no environment entry " << name;
  return "";
}

// --- The template and its formatter ---

TEST(ComposeTemplate, HasExactlyTheTwentySevenPlaceholdersTheDocumentFills) {
  // The number is tied to the template: adding or removing a placeholder means changing the value
  // list and this count together.
  ASSERT_EQ(countTemplatePlaceholders(rankComposeTemplate()), 27u)
      << "the rank document's template and its value list have drifted apart";
}

TEST(ComposeTemplate, CountSkipsEscapedPercents) {
  // "%{a}" and "%{b}" count as two. "%%{c}" is an escaped percent followed by plain "{c}", so it
  // adds nothing, while "%%%{d}" is an escaped percent followed by a real placeholder and gives
  // the third. The closing "100%%" is only an escape.
  EXPECT_EQ(countTemplatePlaceholders("%{a} %{b} %% %%{c} %%%{d} 100%%"), 3u);
  EXPECT_EQ(countTemplatePlaceholders("no placeholders"), 0u);
}

TEST(ComposeTemplate, FillReplacesPlaceholdersInOrderAndUnescapesPercent) {
  // Reading left to right, "%%{n}" leaves the literal "%{n}", and "%%%{t}" leaves "%" followed by
  // the value of t. The name n is filled in twice from a single entry, so a value is matched by
  // name and may be used more than once. The "$$" inside a value passes through untouched.
  Result<std::string> out = fillTemplate("a%{n}b%{s}c%%{n}%%%{t}%{n}",
                                         {{"n", std::int64_t{-7}}, {"s", std::string("x")}, {"t", std::string("$$y")}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "a-7bxc%{n}%$$y-7");
  // A value's own "%" is not a placeholder.
  Result<std::string> literal = fillTemplate("[%{v}]", {{"v", std::string("%{v}%%")}});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "[%{v}%%]");
}

TEST(ComposeTemplate, FillFailsOnEveryMismatch) {
  struct Case {
    const char* name;
    std::string_view text;
    TemplateValues values;
  };
  // The mismatch is refused in both directions: a placeholder needs a value, and a value that no
  // placeholder uses is an error too. Printf-style verbs such as "%d" are refused even with an
  // empty value list, so a stray single percent in the template cannot slip into the document.
  const std::vector<Case> cases = {
      {"a placeholder without a value", "%{a} %{b}", {{"a", std::int64_t{1}}}},
      {"a value without a placeholder", "%{a}", {{"a", std::int64_t{1}}, {"b", std::int64_t{2}}}},
      {"positional %d", "%d", {}},
      {"positional %s", "%s", {}},
      {"unknown verb", "%x", {}},
      {"lone percent at the end", "100%", {}},
      {"placeholder not closed", "%{a", {{"a", std::int64_t{1}}}},
      {"empty name", "%{}", {}},
      {"name with a space", "%{a b}", {{"a b", std::int64_t{1}}}},
  };
  for (const Case& c : cases) {
    Result<std::string> out = fillTemplate(c.text, c.values);
    // The filled text is read only when there is one, so a case that wrongly succeeds shows what
    // it produced.
    EXPECT_FALSE(out) << c.name << " gave " << (out ? *out : "");
  }
}

// --- Validation ---

TEST(ComposeValidation, EachFailureHasItsMessageInOrder) {
  struct Case {
    const char* name;
    std::int64_t rank;
    std::int64_t seqs;
    std::int64_t context;
    std::string cacheDir;
    RankAddresses values;
    const char* want;
  };
  // The explicit length keeps the NUL and the "b" behind it. Built from the literal alone, the
  // string would stop at the NUL and become "a", which is a plain name and would not exercise the
  // check.
  const std::string nul("a\0b", 3);
  // Rows named "X before Y" carry several bad inputs at once and pin which check answers first.
  // The order is rank, concurrency, context, cache directory, management and master, fabric
  // address, fabric master, fabric peer, interface name. For example, rank 2 with concurrency 4,
  // context 1 and an empty cache directory still reports only the rank.
  const std::vector<Case> cases = {
      {"rank 2", 2, kSeqs, kContext, kCacheDir, {}, "rank must be 0 or 1"},
      {"rank -1", -1, kSeqs, kContext, kCacheDir, {}, "rank must be 0 or 1"},
      {"rank before settings", 2, 4, 1, "", {}, "rank must be 0 or 1"},
      {"concurrency", 0, 4, kContext, kCacheDir, {}, "concurrency is fixed at 8"},
      {"concurrency before context", 1, 16, 1, kCacheDir, {}, "concurrency is fixed at 8"},
      {"context below", 0, kSeqs, 127999, kCacheDir, {}, "context length must be between 128000 and 1048576 tokens"},
      {"context above", 1, kSeqs, 1048577, kCacheDir, {}, "context length must be between 128000 and 1048576 tokens"},
      {"settings before cache", 0, kSeqs, 1048577, "", {}, "context length must be between 128000 and 1048576 tokens"},
      {"cache empty", 0, kSeqs, kContext, "", {}, "runtime cache directory is invalid"},
      {"cache blank", 0, kSeqs, kContext, " \t ", {}, "runtime cache directory is invalid"},
      {"cache with slash", 0, kSeqs, kContext, "abc/def", {}, "runtime cache directory is invalid"},
      {"cache absolute", 0, kSeqs, kContext, "/abc", {}, "runtime cache directory is invalid"},
      {"cache trailing slash", 0, kSeqs, kContext, "abc/", {}, "runtime cache directory is invalid"},
      {"cache with backslash", 0, kSeqs, kContext, "abc\\def", {}, "runtime cache directory is invalid"},
      {"cache with line feed", 0, kSeqs, kContext, "abc\ndef", {}, "runtime cache directory is invalid"},
      {"cache with carriage return", 0, kSeqs, kContext, "abc\rdef", {}, "runtime cache directory is invalid"},
      {"cache with NUL", 0, kSeqs, kContext, nul, {}, "runtime cache directory is invalid"},
      {"cache dot", 0, kSeqs, kContext, ".", {}, "runtime cache directory is invalid"},
      {"cache dot dot", 0, kSeqs, kContext, " .. ", {}, "runtime cache directory is invalid"},
      {"cache before addresses", 0, kSeqs, kContext, "a/b", {.ManagementIP = "host"},
       "runtime cache directory is invalid"},
      {"management host name", 0, kSeqs, kContext, kCacheDir, {.ExpectedSerial = "SN1", .ManagementIP = "thor-a.local"},
       "management and master addresses must be valid IP addresses"},
      {"master host name", 1, kSeqs, kContext, kCacheDir,
       {.ExpectedSerial = "SN1", .ManagementIP = "10.1.1.2", .MasterIP = "thor-a"},
       "management and master addresses must be valid IP addresses"},
      {"management with port", 0, kSeqs, kContext, kCacheDir, {.ManagementIP = "10.1.1.2:22"},
       "management and master addresses must be valid IP addresses"},
      {"management with zone", 0, kSeqs, kContext, kCacheDir, {.ManagementIP = "fe80::1%eth0"},
       "management and master addresses must be valid IP addresses"},
      {"addresses before fabric", 0, kSeqs, kContext, kCacheDir,
       {.ManagementIP = "x", .FabricIP = "y", .FabricInterface = "bad/name", .FabricMasterIP = "z",
        .FabricPeerIP = "w"},
       "management and master addresses must be valid IP addresses"},
      {"fabric address", 0, kSeqs, kContext, kCacheDir, {.FabricIP = "10.0.0.256"},
       "fabric address must be a valid IP address"},
      {"fabric before fabric master", 0, kSeqs, kContext, kCacheDir,
       {.FabricIP = "fabric", .FabricMasterIP = "x", .FabricPeerIP = "y"},
       "fabric address must be a valid IP address"},
      {"fabric master", 1, kSeqs, kContext, kCacheDir,
       {.FabricIP = "10.0.0.2", .FabricMasterIP = "10.0.0", .FabricPeerIP = "10.0.0.1"},
       "fabric master address must be a valid IP address"},
      {"fabric master before peer", 1, kSeqs, kContext, kCacheDir,
       {.FabricInterface = "bad name", .FabricMasterIP = "x", .FabricPeerIP = "y"},
       "fabric master address must be a valid IP address"},
      {"fabric peer", 0, kSeqs, kContext, kCacheDir,
       {.FabricIP = "10.0.0.1", .FabricMasterIP = "10.0.0.1", .FabricPeerIP = "peer"},
       "fabric peer address must be a valid IP address"},
      {"peer before interface", 0, kSeqs, kContext, kCacheDir, {.FabricInterface = "bad name", .FabricPeerIP = "peer"},
       "fabric peer address must be a valid IP address"},
      {"interface of 16 characters", 0, kSeqs, kContext, kCacheDir, {.FabricInterface = "abcdefghijklmnop"},
       "fabric interface name is invalid"},
      {"interface with slash", 0, kSeqs, kContext, kCacheDir, {.FabricInterface = "mgbe0/0"},
       "fabric interface name is invalid"},
      {"interface with space", 1, kSeqs, kContext, kCacheDir, {.FabricInterface = "mgbe 0"},
       "fabric interface name is invalid"},
  };
  for (const Case& c : cases) {
    Result<std::string> doc = composeForRankWithCacheSettings(c.seqs, c.context, c.rank, c.cacheDir, c.values);
    // Fatal, because the next line reads the error, which exists only when the composer refused
    // the input.
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().text(), c.want) << c.name;
  }
}

TEST(ComposeValidation, AcceptsTheBoundariesAndEveryValidForm) {
  struct Case {
    const char* name;
    std::int64_t rank;
    std::int64_t context;
    std::string cacheDir;
    RankAddresses values;
  };
  // Both ends of the context range are inclusive: 128000 and 1048576 pass here, while 127999 and
  // 1048577 are refused in the failure table. The padded cache name ends in a line feed and is
  // still accepted, because blanks are trimmed before the characters are checked; a line feed in
  // the middle, as in "abc\ndef", is refused.
  const std::vector<Case> cases = {
      {"shortest context", 0, 128000, kCacheDir, {}},
      {"longest context", 1, 1048576, kCacheDir, {}},
      {"cold cache", 0, kContext, std::string("cold-") + kCacheDir, {}},
      {"padded cache", 1, kContext, std::string("  ") + kCacheDir + "\n", {}},
      {"IPv6 management", 0, kContext, kCacheDir, {.ManagementIP = "fd00::10", .MasterIP = "fd00::1"}},
      {"padded addresses", 1, kContext, kCacheDir,
       {.ExpectedSerial = " SN ", .ManagementIP = " 10.1.1.2 ", .MasterIP = "\t10.1.1.1\n"}},
      {"interface mgbe0_0", 0, kContext, kCacheDir, {.FabricInterface = "mgbe0_0"}},
      {"interface with colon", 0, kContext, kCacheDir, {.FabricInterface = "eth0:1"}},
      {"interface of 15 characters", 1, kContext, kCacheDir, {.FabricInterface = "abcdefghijklmno"}},
      {"padded interface", 1, kContext, kCacheDir, {.FabricInterface = " br-lan.10 "}},
      {"every fabric value", 1, kContext, kCacheDir,
       {.ExpectedSerial = "SN2", .ManagementIP = "10.1.1.2", .MasterIP = "10.1.1.1", .FabricIP = "10.0.0.2",
        .FabricInterface = "mgbe1_0", .FabricMasterIP = "10.0.0.1", .FabricPeerIP = "10.0.0.1"}},
  };
  for (const Case& c : cases) {
    Result<std::string> doc = composeForRankWithCacheSettings(kSeqs, c.context, c.rank, c.cacheDir, c.values);
    // The error text is fetched only on the failing branch, since a successful result has no error
    // to read.
    EXPECT_TRUE(doc) << c.name << ": " << (doc ? "" : doc.error().text());
  }
}

TEST(ValidInterfaceName, Table) {
  // The limit of 15 characters is the Linux one, whose name buffer of 16 bytes includes the
  // terminating NUL. This function does not trim, so "eth0\n" is invalid here, although the
  // composer accepts a padded " br-lan.10 " because it trims first. The last entry gives its
  // length so that the NUL stays part of the name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"a", true},
      {"mgbe0_0", true},
      {"eth0:1", true},
      {"br-lan.10", true},
      {"ABCdef123_-.:xy", true},   // 15 characters
      {"ABCdef123_-.:xyz", false},  // 16 characters
      {"mgbe0/0", false},
      {"mgbe 0", false},
      {"eth0\n", false},
      {"eth@0", false},
      {"eth\xC3\xA9", false},  // non-ASCII letter
      {std::string("eth\0", 4), false},
  };
  for (const auto& [name, want] : cases) {
    // PrintToString shows line feeds, NULs and non-ASCII bytes as escapes, so a failing name stays
    // readable in the log.
    EXPECT_EQ(validInterfaceName(name), want) << ::testing::PrintToString(name);
  }
}

// --- Values and defaults ---

TEST(ComposeValues, EmptyRankValuesGiveTheDefaults) {
  for (std::int64_t rank : {0, 1}) {
    const std::string doc = render(rank);
    SCOPED_TRACE(rank);
    // The default serial is derived from the rank, so rank 0 gives "rank0" and rank 1 gives
    // "rank1". The other defaults are the same for both ranks.
    EXPECT_EQ(envText(doc, "EXPECTED_SERIAL"), "\"rank" + std::to_string(rank) + "\"");
    EXPECT_EQ(envText(doc, "NODE_RANK"), "\"" + std::to_string(rank) + "\"");
    EXPECT_EQ(envText(doc, "EXPECTED_MANAGEMENT_IP"), "\"127.0.0.1\"");
    EXPECT_EQ(envText(doc, "MASTER_ADDR"), "\"127.0.0.1\"");
    EXPECT_EQ(envText(doc, "FABRIC_INTERFACE"), "\"mgbe0_0\"");
    // The three fabric addresses have no default. They are still written, as quoted empty strings,
    // so the variables exist in the container; the script runs under bash -u, where expanding an
    // unset variable is an error.
    EXPECT_EQ(envText(doc, "EXPECTED_FABRIC_IP"), "\"\"");
    EXPECT_EQ(envText(doc, "EXPECTED_FABRIC_PEER_IP"), "\"\"");
    EXPECT_EQ(envText(doc, "FABRIC_MASTER_ADDR"), "\"\"");
  }
}

TEST(ComposeValues, EachPositionLandsInItsVariableTrimmed) {
  // Each field gets a different value, so two values swapped on their way into the template would
  // show up. The designated initialisers have to follow the order in which RankAddresses declares
  // its members, or the test does not compile.
  const std::string doc =
      render(1, {.ExpectedSerial = " SN-0002 ", .ManagementIP = "\t10.1.1.2", .MasterIP = "10.1.1.1 ",
                 .FabricIP = " 10.0.0.2", .FabricInterface = " mgbe1_0 ", .FabricMasterIP = "10.0.0.1",
                 .FabricPeerIP = " 10.0.0.9 "});
  EXPECT_EQ(envText(doc, "EXPECTED_SERIAL"), "\"SN-0002\"");
  EXPECT_EQ(envText(doc, "EXPECTED_MANAGEMENT_IP"), "\"10.1.1.2\"");
  EXPECT_EQ(envText(doc, "MASTER_ADDR"), "\"10.1.1.1\"");
  EXPECT_EQ(envText(doc, "EXPECTED_FABRIC_IP"), "\"10.0.0.2\"");
  EXPECT_EQ(envText(doc, "FABRIC_INTERFACE"), "\"mgbe1_0\"");
  EXPECT_EQ(envText(doc, "FABRIC_MASTER_ADDR"), "\"10.0.0.1\"");
  EXPECT_EQ(envText(doc, "EXPECTED_FABRIC_PEER_IP"), "\"10.0.0.9\"");
}

TEST(ComposeValues, BlankValuesTakeDefaultsAndMasterFollowsManagement) {
  // A master of only blanks counts as missing and takes the management address after trimming,
  // here 192.168.7.20. The loopback default applies only when the management address is missing as
  // well.
  const std::string doc = render(0, {.ExpectedSerial = "  ", .ManagementIP = " 192.168.7.20 ", .MasterIP = "\t",
                                     .FabricInterface = " "});
  EXPECT_EQ(envText(doc, "EXPECTED_SERIAL"), "\"rank0\"");
  EXPECT_EQ(envText(doc, "EXPECTED_MANAGEMENT_IP"), "\"192.168.7.20\"");
  EXPECT_EQ(envText(doc, "MASTER_ADDR"), "\"192.168.7.20\"");
  EXPECT_EQ(envText(doc, "FABRIC_INTERFACE"), "\"mgbe0_0\"");
  EXPECT_EQ(envText(doc, "EXPECTED_FABRIC_IP"), "\"\"");
}

TEST(ComposeValues, CacheVolumesUseTheTrimmedDirectoryAndLeaveTheAgentVariable) {
  const std::string doc = render(0, {}, "  cold-abc123\t");
  const std::vector<std::string> lines = splitLines(doc);
  const std::vector<std::string> want = {
      R"(      - "${FNC_AGENT_CACHE_DIR}/cold-abc123/cache:/cache:rw")",
      R"(      - "${FNC_AGENT_CACHE_DIR}/cold-abc123/triton:/cache/triton:rw")",
      R"(      - "${FNC_AGENT_CACHE_DIR}/cold-abc123/nv:/cache/nv:rw")",
  };
  // The volume list is located by its exact heading, indentation included, and only the first
  // three entries below it are compared; the host tool mounts that follow are checked in the YAML
  // test.
  auto at = std::find(lines.begin(), lines.end(), "    volumes:");
  ASSERT_NE(at, lines.end());
  // The heading and three entries make four lines. Without this check, at + 4 could run past the
  // end of the vector.
  ASSERT_GE(lines.end() - at, 4);
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), want);
}

TEST(ComposeValues, EveryDollarIsEscapedExceptTheAgentCacheVariable) {
  // The compose runner substitutes every other "$" reference, so a script
  // "$" written single would be replaced on the device.
  for (std::int64_t rank : {0, 1}) {
    std::string doc = render(rank, {.ExpectedSerial = "SN$HOME"});
    // A "$" that arrives in a value must be doubled too, not only those in the script text.
    // Otherwise the compose runner would replace "$HOME" in the serial with a variable of its own.
    EXPECT_EQ(envText(doc, "EXPECTED_SERIAL"), "\"SN$$HOME\"");
    std::size_t agentRefs = 0;
    for (std::size_t at = doc.find("${FNC_AGENT_CACHE_DIR}"); at != std::string::npos;
         at = doc.find("${FNC_AGENT_CACHE_DIR}", at + 1)) {
      ++agentRefs;
    }
    // One reference for each of the three cache mounts: /cache, /cache/triton and /cache/nv.
    EXPECT_EQ(agentRefs, 3u);
    // Removing the escaped pairs first and the agent variable second leaves only characters that
    // should hold no "$". An odd run such as "$$$" would leave one behind and fail the check.
    std::string rest = replaceAll(replaceAll(doc, "$$", ""), "${FNC_AGENT_CACHE_DIR}", "");
    // The message is built only when the check fails, and that matters here: with no "$" in the
    // text, find() returns npos and substr(npos) would throw.
    EXPECT_EQ(rest.find('$'), std::string::npos) << "single $ near: " << rest.substr(rest.find('$'), 40);
  }
}

// --- fabricPair ---

TEST(FabricPair, Table) {
  using Triple = std::array<std::string, 3>;
  const Triple blank{};
  struct Case {
    const char* name;
    std::vector<std::string> fabricIPs;  // one device per entry
    int rank;
    Triple want;
  };
  const std::vector<Case> cases = {
      {"rank 0", {"10.0.0.1", "10.0.0.2"}, 0, {"10.0.0.1", "10.0.0.2", "10.0.0.1"}},
      {"rank 1", {"10.0.0.1", "10.0.0.2"}, 1, {"10.0.0.2", "10.0.0.1", "10.0.0.1"}},
      {"trimmed", {" 10.0.0.1\t", "\n10.0.0.2 "}, 1, {"10.0.0.2", "10.0.0.1", "10.0.0.1"}},
      {"IPv4-mapped canonicalised", {"::ffff:10.0.0.1", "::FFFF:0a00:0002"}, 0, {"10.0.0.1", "10.0.0.2", "10.0.0.1"}},
      {"equal", {"10.0.0.1", "10.0.0.1"}, 0, blank},
      {"equal rank 1", {"10.0.0.1", "10.0.0.1"}, 1, blank},
      {"equal once canonical", {"::ffff:10.0.0.1", "10.0.0.1"}, 1, blank},
      {"first missing", {"", "10.0.0.2"}, 0, blank},
      {"second missing", {"10.0.0.1", "  "}, 1, blank},
      {"IPv6", {"fd00::1", "10.0.0.2"}, 0, blank},
      {"IPv4-compatible, not mapped", {"10.0.0.1", "::10.0.0.2"}, 0, blank},
      {"not an address", {"10.0.0.1", "fabric-b"}, 1, blank},
      {"one device", {"10.0.0.1"}, 0, blank},
      {"three devices", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0, blank},
      {"rank 2", {"10.0.0.1", "10.0.0.2"}, 2, blank},
      {"rank -1", {"10.0.0.1", "10.0.0.2"}, -1, blank},
  };
  for (const Case& c : cases) {
    std::vector<Device> devices;
    for (const std::string& ip : c.fabricIPs) {
      Device d;
      d.SerialNumber = "SN" + std::to_string(devices.size());
      d.IP = "192.168.1." + std::to_string(devices.size() + 10);
      d.FabricIP = ip;
      devices.push_back(d);
    }
    EXPECT_EQ(fabricPair(devices, c.rank), c.want) << c.name;
  }
}

// --- The rendered text ---

TEST(ComposeText, StartsWithTheDocumentAndEndsWithExactlyOneLineFeed) {
  for (std::int64_t rank : {0, 1}) {
    const std::string doc = render(rank);
    // The checks below read doc.size() - 2, which would wrap around to a huge index on the empty
    // string render() returns after a failure.
    ASSERT_GE(doc.size(), 2u);
    EXPECT_TRUE(doc.starts_with("services:\n")) << doc.substr(0, 20);
    EXPECT_EQ(doc.back(), '\n');
    EXPECT_NE(doc[doc.size() - 2], '\n');
    EXPECT_NE(doc[doc.size() - 2], ' ');
    EXPECT_TRUE(doc.ends_with("        max-file: \"3\"\n"));
  }
}

TEST(ComposeText, RankOneDiffersOnlyInRankLinesHeadlessAndHealthCheck) {
  // Both ranks get the same addresses, so what remains different comes from the rank alone. The
  // serial is left out on purpose, which makes its rank-based default one of the expected
  // differences.
  const RankAddresses values = {.ManagementIP = "10.1.1.2", .MasterIP = "10.1.1.1", .FabricInterface = "mgbe0_0"};
  const std::vector<std::string> r0 = splitLines(render(0, values));
  const std::vector<std::string> r1 = splitLines(render(1, values));
  // A line that is not found gives the number of lines, one past the last index, so the assertions
  // below test for "less than size" before the positions are used.
  auto find = [](const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  };
  const std::size_t hc0 = find(r0, "    healthcheck:"), hc1 = find(r1, "    healthcheck:");
  const std::size_t log0 = find(r0, "    logging:"), log1 = find(r1, "    logging:");
  ASSERT_LT(hc0, r0.size());
  ASSERT_LT(log0, r0.size());
  // Equal positions mean that both documents have the same number of lines above the health check,
  // so the loop below can compare them index by index. The health checks themselves have seven
  // lines for rank 0 and two for rank 1, so they are compared on their own.
  ASSERT_EQ(hc0, hc1);
  ASSERT_LT(log1, r1.size());

  std::vector<std::pair<std::string, std::string>> differing;
  for (std::size_t i = 0; i < hc0; ++i) {
    if (r0[i] != r1[i]) differing.emplace_back(r0[i], r1[i]);
  }
  // This is the last argument of the command, so it carries no trailing backslash. Rank 1 adds "
  // --headless" to the same line, which keeps the line count equal between the ranks.
  const std::string speculative =
      R"(          --speculative-config '{"method":"dspark","num_speculative_tokens":3,"draft_sample_method":"probabilistic","moe_backend":"marlin"}')";
  const std::vector<std::pair<std::string, std::string>> want = {
      {R"(    container_name: "velkar-zax-rank0")", R"(    container_name: "velkar-zax-rank1")"},
      {R"(      EXPECTED_SERIAL: "rank0")", R"(      EXPECTED_SERIAL: "rank1")"},
      {R"(      NODE_RANK: "0")", R"(      NODE_RANK: "1")"},
      {"      NCCL_TOPO_DUMP_FILE: /cache/nccl-topology-rank-0.xml", "      NCCL_TOPO_DUMP_FILE: /cache/nccl-topology-rank-1.xml"},
      {"      NCCL_GRAPH_DUMP_FILE: /cache/nccl-graph-rank-0.xml", "      NCCL_GRAPH_DUMP_FILE: /cache/nccl-graph-rank-1.xml"},
      {"          --node-rank 0 \\", "          --node-rank 1 \\"},
      {speculative, speculative + " --headless"},
  };
  EXPECT_EQ(differing, want);

  const std::vector<std::string> health0(r0.begin() + hc0, r0.begin() + log0);
  const std::vector<std::string> health1(r1.begin() + hc1, r1.begin() + log1);
  EXPECT_EQ(health0, (std::vector<std::string>{
                         "    healthcheck:",
                         R"(      test: ["CMD-SHELL", "curl -fsS --max-time 5 http://127.0.0.1:19038/v1/models >/dev/null"])",
                         "      interval: 30s",
                         "      start_interval: 5s",
                         "      timeout: 10s",
                         "      retries: 180",
                         "      start_period: 45m",
                     }));
  // Rank 1 gets no probe at all, while rank 0 polls the models endpoint on port 19038, the port
  // passed to the server.
  EXPECT_EQ(health1, (std::vector<std::string>{"    healthcheck:", "      disable: true"}));
  EXPECT_EQ(std::vector<std::string>(r0.begin() + log0, r0.end()), std::vector<std::string>(r1.begin() + log1, r1.end()));
}

// The vLLM arguments of a rank, flag and value (empty for a plain flag), as
// the model server receives them. --headless is not in the list.
std::vector<std::pair<std::string, std::string>> vllmArguments(std::int64_t context, std::int64_t seqs,
                                                               std::int64_t rank, const std::string& master) {
  // Shared by two tests that see the command at different stages. The text test passes the still
  // unexpanded "$$master_addr" as the master, and the script test passes the real address the
  // launcher should receive. The values are unquoted here, and the order counts for both callers.
  return {
      {"--host", "0.0.0.0"},
      {"--port", "19038"},
      {"--served-model-name", "velkar-uncensored"},
      {"--trust-remote-code", ""},
      {"--tokenizer-mode", "deepseek_v4"},
      {"--max-model-len", std::to_string(context)},
      {"--hf-overrides", R"({"architectures":["DeepseekV4ForConditionalGeneration"],"is_mm_prefix_lm":true})"},
      {"--limit-mm-per-prompt", R"({"image":100,"video":0})"},
      {"--max-num-seqs", std::to_string(seqs)},
      {"--max-num-batched-tokens", "512"},
      {"--no-enable-prefix-caching", ""},
      {"--load-format", "safetensors"},
      {"--safetensors-load-strategy", "lazy"},
      {"--gpu-memory-utilization", "0.90"},
      {"--kv-cache-dtype", "fp8"},
      {"--kv-cache-memory-bytes", "8589934592"},
      {"--attention-backend", "FLASHMLA_SPARSE_VELKAR"},
      {"--linear-backend", "cutlass"},
      {"--moe-backend", "marlin"},
      {"--compilation-config",
       R"({"cudagraph_mode":"FULL_DECODE_ONLY","cudagraph_capture_sizes":[1,2,4],"cudagraph_num_of_warmups":1})"},
      {"--distributed-executor-backend", "mp"},
      {"--tensor-parallel-size", "2"},
      {"--pipeline-parallel-size", "1"},
      {"--enable-expert-parallel", ""},
      {"--enable-ep-weight-filter", ""},
      {"--all2all-backend", "allgather_reducescatter"},
      {"--nnodes", "2"},
      {"--master-addr", master},
      {"--master-port", "29679"},
      {"--distributed-timeout-seconds", "1800"},
      {"--node-rank", std::to_string(rank)},
      {"--enable-auto-tool-choice", ""},
      {"--tool-call-parser", "deepseek_v4"},
      {"--reasoning-parser", "deepseek_v4"},
      {"--speculative-config",
       R"({"method":"dspark","num_speculative_tokens":3,"draft_sample_method":"probabilistic","moe_backend":"marlin"})"},
  };
}

TEST(ComposeText, ExecLineCarriesTheVLLMArgumentsInOrder) {
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    // Differs from the default context, so a length written into the template as a constant would
    // be caught.
    const std::int64_t context = 500000;
    const std::vector<std::string> lines = splitLines(render(rank, {}, kCacheDir, context));
    auto at = std::find(lines.begin(), lines.end(),
                        "        exec /usr/local/bin/vllm-thor-cuda-preload vllm serve /model \\");
    ASSERT_NE(at, lines.end());
    std::vector<std::string> got;
    for (++at; at != lines.end(); ++at) {
      ASSERT_TRUE(at->starts_with("          --")) << *at;
      const bool more = at->ends_with(" \\");
      // Drops the ten blanks of indentation and, on continued lines, the closing " \". For "
      // --nnodes 2 \" the size is 22, so 22 - 10 - 2 leaves the ten characters of "--nnodes 2".
      got.push_back(at->substr(10, at->size() - 10 - (more ? 2 : 0)));
      // The first line without a backslash ends the shell command. Stopping there keeps the rest
      // of the document out of the list.
      if (!more) break;
    }
    std::vector<std::string> want;
    // The text still has "$$" here, because the compose runner has not resolved it. The double
    // quotes around the variable are part of the expected script, where bash fills in the address
    // at run time.
    for (const auto& [flag, value] : vllmArguments(context, kSeqs, rank, "\"$$master_addr\"")) {
      if (value.empty()) {
        want.push_back(flag);
      } else if (value.starts_with("{")) {
        // JSON values stand in single quotes in the script, so bash hands their double quotes on
        // to the server unchanged.
        want.push_back(flag + " '" + value + "'");
      } else {
        want.push_back(flag + " " + value);
      }
    }
    // The flag shares a line with the last argument, so it extends that entry instead of adding
    // one.
    if (rank == 1) want.back() += " --headless";
    EXPECT_EQ(got, want);
  }
}

// --- The real tools ---

struct Outcome {
  // Stays -1 when nothing was run, so a run that never started cannot pass for a success.
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  // A file that does not exist reads as an empty string without any error. calls() depends on this
  // when no host tool has run and there is no log yet.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content, bool executable = false) {
  // Missing parent directories are created first, so callers can write a deep path such as
  // net/mgbe0_0/carrier in one step.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the mode is set and before another process reads the file. An existing file is replaced, which
  // the tables use to change one input between runs.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

// Runs a shell command with its output and error going to files in dir.
Outcome runShell(const std::string& dir, const std::string& command) {
  // The two file names are the same for each call in a directory, so a later run overwrites them.
  // That is why both are read into the outcome before returning.
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  // The redirections are added to the end of the command text, so in a list such as "cd x && bash
  // y" they apply to the last command only.
  int raw = std::system((command + " >" + shellQuote(out) + " 2>" + shellQuote(err)).c_str());
  Outcome o;
  // The raw value of system() is a wait status, not an exit code. A shell ended by a signal has no
  // exit code and gives -1.
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = readFile(out);
  o.err = readFile(err);
  return o;
}

// The interpreter behind python3 when it has the yaml module, else empty.
// Found once and then called directly, which skips any launcher in front of
// it (a version manager's shim costs a noticeable fraction of a second).
const std::string& pythonWithYAML() {
  static const std::string path = [] {
    // The deleter closes the pipe on leaving the lambda. If popen fails, the pointer is null,
    // unique_ptr skips the deleter, and the loop below does not run.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen("python3 -c 'import sys, yaml; print(sys.executable)' 2>/dev/null", "r"), ::pclose);
    std::string out;
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    // Removes the line feed that print() adds. Without Python or its yaml module the command
    // prints nothing on its output, so the path is empty and the tests that need it are skipped.
    return std::string(trimSpace(out));
  }();
  return path;
}

bool havePythonYAML() { return !pythonWithYAML().empty(); }

// The document as PyYAML reads it, in document order.
std::optional<ordered_json> parseYAML(const std::string& dir, const std::string& doc) {
  const std::string path = dir + "/compose.yaml";
  writeFile(path, doc);
  // PyYAML turns the document into JSON, which is then read from the command's standard output.
  // Python dictionaries and ordered_json both keep insertion order, so later tests can check the
  // order of keys and variables as well as their values.
  Outcome o = runShell(dir, shellQuote(pythonWithYAML()) + " -c " +
                                shellQuote("import json, sys, yaml\n"
                                           "doc = yaml.safe_load(open(sys.argv[1], encoding='utf-8'))\n"
                                           "json.dump(doc, sys.stdout, ensure_ascii=False)\n") +
                                " " + shellQuote(path));
  if (o.status != 0) {
    ADD_FAILURE() << "PyYAML refused the document: " << o.err;
    return std::nullopt;
  }
  return ordered_json::parse(o.out);
}

// The entrypoint script as bash receives it: "$$" resolved by the compose runner.
std::string scriptOf(const ordered_json& doc) {
  // The command is a list with one element, the whole script. Only the doubled dollar signs are
  // resolved, which is enough because the agent variable appears just in the volumes.
  return replaceAll(doc["services"]["model"]["command"][0].get<std::string>(), "$$", "$");
}

TEST(ComposeTools, DocumentIsValidYAMLWithTheServiceSettings) {
  if (!havePythonYAML()) GTEST_SKIP() << "python3 with the yaml module is not installed";
  testing::TempDir dir;
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    std::optional<ordered_json> parsed =
        parseYAML(dir.path(), render(rank, {.ExpectedSerial = "SN-A", .ManagementIP = "10.1.1.2",
                                            .MasterIP = "10.1.1.1", .FabricInterface = "mgbe1_0"}, "cold-abc"));
    ASSERT_TRUE(parsed);
    // A non-const copy is needed for the lookups below: on a mutable object a missing key reads as
    // null and fails its comparison, whereas on a const object such a lookup is undefined.
    ordered_json doc = *parsed;
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_EQ(doc["services"].size(), 1u);
    ordered_json m = doc["services"]["model"];
    std::vector<std::string> keys;
    for (const auto& [key, _] : m.items()) keys.push_back(key);
    // Compares the full list in document order, so a setting that is added, lost or moved fails
    // here even if no line below looks at it.
    EXPECT_EQ(keys, (std::vector<std::string>{"image", "pull_policy", "container_name", "restart", "runtime",
                                              "network_mode", "ipc", "shm_size", "init", "cap_add", "security_opt",
                                              "ulimits", "volumes", "environment", "entrypoint", "command",
                                              "healthcheck", "logging"}));
    EXPECT_EQ(m["image"], std::string(kRuntimeImageReference));
    EXPECT_EQ(m["pull_policy"], "never");
    EXPECT_EQ(m["container_name"], "velkar-zax-rank" + std::to_string(rank));
    EXPECT_EQ(m["restart"], "unless-stopped");
    EXPECT_EQ(m["runtime"], "nvidia");
    EXPECT_EQ(m["network_mode"], "host");
    EXPECT_EQ(m["ipc"], "host");
    EXPECT_EQ(m["shm_size"], "8gb");
    EXPECT_EQ(m["init"], true);
    EXPECT_EQ(m["cap_add"], ordered_json({"IPC_LOCK", "NET_ADMIN"}));
    EXPECT_EQ(m["security_opt"], ordered_json({"label=disable"}));
    EXPECT_EQ(m["ulimits"], ordered_json::parse(R"({"memlock":{"soft":-1,"hard":-1},
        "stack":{"soft":67108864,"hard":67108864},"nofile":{"soft":1048576,"hard":1048576}})"));
    // PyYAML does no variable substitution, so the agent cache variable is still in its written
    // form at this stage.
    EXPECT_EQ(m["volumes"], ordered_json({
                                "${FNC_AGENT_CACHE_DIR}/cold-abc/cache:/cache:rw",
                                "${FNC_AGENT_CACHE_DIR}/cold-abc/triton:/cache/triton:rw",
                                "${FNC_AGENT_CACHE_DIR}/cold-abc/nv:/cache/nv:rw",
                                "/usr/bin/ip:/host-tools/ip:ro",
                                "/usr/bin/ping:/host-tools/ping:ro",
                                "/usr/sbin/ethtool:/host-tools/ethtool:ro",
                                "/lib/aarch64-linux-gnu/libmnl.so.0:/lib/aarch64-linux-gnu/libmnl.so.0:ro",
                                "/lib/aarch64-linux-gnu/libbpf.so.1:/lib/aarch64-linux-gnu/libbpf.so.1:ro",
                            }));
    const std::string r = std::to_string(rank);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"EXPECTED_SERIAL", "SN-A"},
        {"NODE_RANK", r},
        {"EXPECTED_MANAGEMENT_IP", "10.1.1.2"},
        {"MASTER_ADDR", "10.1.1.1"},
        {"EXPECTED_FABRIC_IP", ""},
        {"EXPECTED_FABRIC_PEER_IP", ""},
        {"FABRIC_INTERFACE", "mgbe1_0"},
        {"FABRIC_MASTER_ADDR", ""},
        {"HF_HOME", "/cache/huggingface"},
        {"HF_HUB_OFFLINE", "1"},
        {"TRANSFORMERS_OFFLINE", "1"},
        {"XDG_CACHE_HOME", "/cache"},
        {"VLLM_CACHE_ROOT", "/cache/vllm"},
        {"FLASHINFER_WORKSPACE_BASE", "/cache"},
        {"FLASHINFER_MOE_EP_KNOB_CACHE", "/cache/.cache/flashinfer/moe_ep_knob_cache.json"},
        {"PYTHONPATH", "/cache/python"},
        {"TRITON_CACHE_DIR", "/cache/triton"},
        {"TILELANG_CACHE_DIR", "/cache/tilelang"},
        {"TORCHINDUCTOR_CACHE_DIR", "/cache/torchinductor"},
        {"CUDA_CACHE_PATH", "/cache/nv/ComputeCache"},
        {"VLLM_NO_USAGE_STATS", "1"},
        {"PYTHONUNBUFFERED", "1"},
        {"TOKENIZERS_PARALLELISM", "false"},
        {"VLLM_USE_BREAKABLE_CUDAGRAPH", "1"},
        {"VLLM_USE_DEEP_GEMM", "0"},
        {"VLLM_MOE_USE_DEEP_GEMM", "0"},
        {"VLLM_DEEP_GEMM_WARMUP", "skip"},
        {"VLLM_ALLREDUCE_USE_FLASHINFER", "0"},
        {"VLLM_FLASHINFER_AUTOTUNE_DISTRIBUTED_SYNC", "0"},
        {"VLLM_SPARSE_INDEXER_MAX_LOGITS_MB", "64"},
        {"NCCL_IB_DISABLE", "1"},
        {"NCCL_NET", "Socket"},
        {"NCCL_SOCKET_FAMILY", "AF_INET"},
        {"NCCL_SOCKET_NTHREADS", "1"},
        {"NCCL_NSOCKS_PERTHREAD", "2"},
        {"NCCL_IGNORE_CPU_AFFINITY", "1"},
        {"NCCL_NVLS_ENABLE", "0"},
        {"NCCL_CUMEM_ENABLE", "0"},
        {"NCCL_DEBUG", "INFO"},
        {"NCCL_DEBUG_SUBSYS", "INIT,NET,GRAPH"},
        {"NCCL_TOPO_DUMP_FILE", "/cache/nccl-topology-rank-" + r + ".xml"},
        {"NCCL_GRAPH_DUMP_FILE", "/cache/nccl-graph-rank-" + r + ".xml"},
    };
    std::vector<std::pair<std::string, std::string>> gotEnv;
    for (const auto& [name, value] : m["environment"].items()) {
      // Variables whose text looks like a number or a boolean must be quoted in the document. An
      // unquoted 1 or false would read back as an integer or a boolean, not as the text the
      // container needs.
      ASSERT_TRUE(value.is_string()) << name << " reads as " << value.dump();
      gotEnv.emplace_back(name, value.get<std::string>());
    }
    EXPECT_EQ(gotEnv, env);
    // With -c, bash takes the next argument as its script, here the only command element. -e ends
    // the script on an unhandled failure and -u makes the use of an unset variable an error. A
    // second element would become $0 for the script, hence the size check below.
    EXPECT_EQ(m["entrypoint"], ordered_json({"/usr/bin/bash", "-euc"}));
    ASSERT_TRUE(m["command"].is_array());
    ASSERT_EQ(m["command"].size(), 1u);
    ASSERT_TRUE(m["command"][0].is_string());
    if (rank == 0) {
      EXPECT_EQ(m["healthcheck"], ordered_json::parse(R"({
          "test": ["CMD-SHELL", "curl -fsS --max-time 5 http://127.0.0.1:19038/v1/models >/dev/null"],
          "interval": "30s", "start_interval": "5s", "timeout": "10s", "retries": 180, "start_period": "45m"})"));
    } else {
      EXPECT_EQ(m["healthcheck"], ordered_json::parse(R"({"disable": true})"));
    }
    EXPECT_EQ(m["logging"], ordered_json::parse(R"({"driver":"local","options":{"max-size":"100m","max-file":"3"}})"));
  }
}

TEST(ComposeTools, SerialWithQuoteBackslashTabAndDollarReadsBackUnchanged) {
  if (!havePythonYAML()) GTEST_SKIP() << "python3 with the yaml module is not installed";
  testing::TempDir dir;
  // Holds characters that YAML double quotes treat specially, a quote, a backslash and a tab, plus
  // a "$" for the compose runner. The backslash is followed by "1", so if it were not escaped it
  // would not read back as itself.
  const std::string serial = "S\"N\\1\t$X";
  // The braces set the first member of RankAddresses, the expected serial, by position.
  std::optional<ordered_json> parsed = parseYAML(dir.path(), render(0, {serial}));
  ASSERT_TRUE(parsed);
  // The compose runner turns "$$" into "$" after reading the YAML.
  EXPECT_EQ(replaceAll((*parsed)["services"]["model"]["environment"]["EXPECTED_SERIAL"].get<std::string>(), "$$", "$"),
            serial);
}

TEST(ComposeTools, ScriptIsValidBashAndItsPythonCompiles) {
  if (!havePythonYAML()) GTEST_SKIP() << "python3 with the yaml module is not installed";
  testing::TempDir dir;
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    std::optional<ordered_json> parsed = parseYAML(dir.path(), render(rank));
    ASSERT_TRUE(parsed);
    const std::string script = scriptOf(*parsed);
    writeFile(dir.path() + "/entry.sh", script);
    // With -n, bash parses the script without running any of it, so no command in it touches the
    // host.
    Outcome syntax = runShell(dir.path(), "bash -n " + shellQuote(dir.path() + "/entry.sh"));
    EXPECT_EQ(syntax.status, 0) << syntax.err;

    const std::string open = "<<'PY'\n", close = "\nPY\n";
    // Finds the first here-document with this marker. Its content runs from after the opening line
    // up to the line feed before the closing PY, which is itself left out of the program.
    const std::size_t from = script.find(open);
    ASSERT_NE(from, std::string::npos);
    const std::size_t to = script.find(close, from);
    ASSERT_NE(to, std::string::npos);
    const std::string program = script.substr(from + open.size(), to - from - open.size());
    EXPECT_NE(program.find("0x8915"), std::string::npos);
    writeFile(dir.path() + "/discover.py", program);
    // ast.parse builds the syntax tree without executing the program. A syntax error raises an
    // exception, and Python then exits with a non-zero status and the message on its error output.
    Outcome compiled = runShell(
        dir.path(), shellQuote(pythonWithYAML()) + " -c " + shellQuote("import ast, sys; ast.parse(open(sys.argv[1]).read(), sys.argv[1])") +
                        " " + shellQuote(dir.path() + "/discover.py"));
    EXPECT_EQ(compiled.status, 0) << compiled.err;
  }
}

// Runs the entrypoint script of a rank against a stand-in device under a
// temporary root: the model directory, /sys/class/net, the host tools and
// the vLLM launcher are redirected there. The stubs record their calls in
// calls.log; the launcher prints the exported variables and its arguments.
class EntrypointScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so the tests in this class need
    // no check of their own.
    if (!havePythonYAML()) GTEST_SKIP() << "python3 with the yaml module is not installed";
    root_ = dir_.path();
    writeModel(48);
    // Logs each call, then answers address and neighbour queries from files that a test may write.
    // A missing file gives empty output, and the exit status is 0 in each case, so a query without
    // data looks like a card without addresses.
    writeFile(root_ + "/tools/ip", "#!/bin/sh\n"
                                   "echo \"ip $*\" >> " + root_ + "/calls.log\n"
                                   "case \"$*\" in\n"
                                   "  *' addr show '*) cat " + root_ + "/addr.txt 2>/dev/null ;;\n"
                                   "  *' neigh show '*) cat " + root_ + "/neigh.txt 2>/dev/null ;;\n"
                                   "esac\n"
                                   "exit 0\n", true);
    // Called hundreds of times by the sweep: plain sh and builtins only.
    writeFile(root_ + "/tools/ping", "#!/bin/sh\n"
                                     "echo \"ping $*\" >> " + root_ + "/calls.log\n"
                                     "for last in \"$@\"; do :; done\n"
                                     "while read -r address; do\n"
                                     "  if [ \"$address\" = \"$last\" ]; then exit 0; fi\n"
                                     "done < " + root_ + "/answering.txt\n"
                                     "exit 1\n", true);
    // The ping stub reads this file line by line and succeeds only if its last argument equals one
    // of them. It is created empty, so no address answers until a test lists one, and the stub's
    // redirection finds a file to open.
    writeFile(root_ + "/answering.txt", "");
    // The exit status comes from ethtool.rc and is 0 while that file is missing, so a test can
    // make the coalescing step fail by writing "1" to it.
    writeFile(root_ + "/tools/ethtool", "#!/bin/sh\n"
                                        "echo \"ethtool $*\" >> " + root_ + "/calls.log\n"
                                        "exit \"$(cat " + root_ + "/ethtool.rc 2>/dev/null || echo 0)\"\n", true);
    // printf repeats its format for each argument, giving one ARG line apiece. An argument that
    // bash split or joined wrongly would therefore change the lines that launched() expects.
    writeFile(root_ + "/bin/launcher", "#!/bin/bash\n"
                                       "echo \"NCCL_SOCKET_IFNAME=$NCCL_SOCKET_IFNAME\"\n"
                                       "echo \"GLOO_SOCKET_IFNAME=$GLOO_SOCKET_IFNAME\"\n"
                                       "echo \"MASTER_ADDR=$MASTER_ADDR\"\n"
                                       "printf 'ARG %s\\n' \"$@\"\n", true);
  }

  void writeModel(int shards) {
    // Starts from nothing, so shards of an earlier, larger set and damage done by an earlier case
    // do not carry over.
    std::filesystem::remove_all(root_ + "/model");
    writeFile(root_ + "/model/.velkar-vision-complete", "complete\n");
    writeFile(root_ + "/model/config.json", "{}\n");
    writeFile(root_ + "/model/inference/config.json", "{}\n");
    // A decoy: it ends in .safetensors but does not follow the shard naming, so a count over that
    // ending alone would be one too high.
    writeFile(root_ + "/model/tokenizer.safetensors", "not a shard\n");
    std::filesystem::create_directories(root_ + "/model/model-extra.safetensors");  // a directory, not a shard
    for (int i = 1; i <= shards; ++i) {
      // Adding 100000 and dropping the first digit pads the number to five places: 7 gives
      // "100007" and then "00007". The total in the name stays at 48 even when another number of
      // files is written, so the script has to count files to notice.
      writeFile(root_ + "/model/model-" + std::to_string(100000 + i).substr(1) + "-of-00048.safetensors", "w");
    }
  }

  // A network card under the fake /sys/class/net.
  void card(const std::string& name, const std::string& carrier, const std::string& speed) {
    // The script sees these two files as the state of the link: carrier "1" means connected, and
    // speed is in Mb/s, so 25000 stands for 25 Gb/s.
    writeFile(root_ + "/net/" + name + "/carrier", carrier + "\n");
    writeFile(root_ + "/net/" + name + "/speed", speed + "\n");
  }

  Outcome run(std::int64_t rank, const RankAddresses& values) {
    // Read each distinct document through PyYAML once.
    static std::map<std::string, ordered_json> documents;
    // The whole document text is the key of the cache, so different ranks or addresses are parsed
    // separately. The map outlives a single test, which works because the text does not contain
    // the temporary root; the paths are replaced only after the lookup.
    const std::string doc = render(rank, values);
    auto known = documents.find(doc);
    if (known == documents.end()) {
      std::optional<ordered_json> fresh = parseYAML(root_, doc);
      // The failure is already recorded by parseYAML, and the empty outcome has status -1, so it
      // does not look like a successful start.
      if (!fresh) return {};
      known = documents.emplace(doc, std::move(*fresh)).first;
    }
    std::optional<ordered_json> parsed = known->second;
    std::string script = scriptOf(*parsed);
    // Every use of the model directory follows a blank; "/model-" inside a
    // file name is not one.
    script = replaceAll(script, " /model", " " + root_ + "/model");
    script = replaceAll(script, "/sys/class/net/", root_ + "/net/");
    script = replaceAll(script, "/host-tools/", root_ + "/tools/");
    script = replaceAll(script, "/usr/local/bin/vllm-thor-cuda-preload", root_ + "/bin/launcher");
    writeFile(root_ + "/entry.sh", script);
    // Puts the directory of the real interpreter first in PATH, so a python3 in the script
    // resolves there before any launcher found later in PATH.
    const std::string pythonDir = std::filesystem::path(pythonWithYAML()).parent_path().string();
    // env adds the document's variables to the environment inherited from the test process; it
    // does not clear it. The change of directory lets the command below read entry.sh by its bare
    // name.
    std::string command = "cd " + shellQuote(root_) + " && PATH=" + shellQuote(pythonDir) + ":\"$PATH\" env";
    for (const auto& [name, value] : (*parsed)["services"]["model"]["environment"].items()) {
      command += " " + name + "=" + shellQuote(value.get<std::string>());
    }
    // The script is passed as one quoted argument with the same -euc flags as the container
    // entrypoint, so errors and unset variables stop it in the same way.
    command += " /usr/bin/bash -euc \"$(cat entry.sh)\"";
    return runShell(root_, command);
  }

  // The log grows over all runs within a test. A table that checks for the absence of a call has
  // to delete the file between cases.
  std::vector<std::string> calls() { return splitLines(readFile(root_ + "/calls.log")); }
  bool called(const std::string& line) {
    const std::vector<std::string> all = calls();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // The launcher's output for a successful start of a rank.
  std::string launched(const std::string& socketIf, const std::string& master, std::int64_t rank) {
    // The doubled "=" is intended: one comes from the launcher's print and the other belongs to
    // the value. NCCL takes a leading "=" as an exact interface name, where a bare name would
    // match as a prefix. The Gloo variable takes the plain name.
    std::string out = "NCCL_SOCKET_IFNAME==" + socketIf + "\nGLOO_SOCKET_IFNAME=" + socketIf +
                      "\nMASTER_ADDR=" + master + "\nARG vllm\nARG serve\nARG " + root_ + "/model\n";
    // Uses the default context and concurrency, the same ones run() renders with. Each flag and
    // each value is a separate argument and so a separate line.
    for (const auto& [flag, value] : vllmArguments(kContext, kSeqs, rank, master)) {
      out += "ARG " + flag + "\n";
      if (!value.empty()) out += "ARG " + value + "\n";
    }
    if (rank == 1) out += "ARG --headless\n";
    return out;
  }

  testing::TempDir dir_;
  std::string root_;
};

// Says that the 25Gb link is unavailable and the start falls back to the management interface lo.
// Tests compare all of the error output with it, so an additional message from the script or a
// stub would fail them.
const std::string kFallbackToLoopback = "MGBE 25Gb 链路不可用，回退管理网接口 lo\n";

TEST_F(EntrypointScript, WithoutTheFabricCardFallsBackToTheManagementInterface) {
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    Outcome o = run(rank, {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, kFallbackToLoopback);
    EXPECT_EQ(o.out, launched("lo", "127.0.0.1", rank));
  }
  EXPECT_EQ(calls(), std::vector<std::string>{}) << "no fabric card: no host tool runs";
}

TEST_F(EntrypointScript, IncompleteModelStopsTheStartWithAnError) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* message;
  };
  // The messages name what is wrong, so each case proves that its own check stopped the script.
  // Both 47 and 49 shards are refused, as the count has to be exactly 48, and files that exist but
  // are empty are refused like missing ones.
  const std::vector<Case> cases = {
      {"no model directory", [&] { std::filesystem::remove_all(root_ + "/model"); }, "model directory"},
      {"no marker", [&] { std::filesystem::remove(root_ + "/model/.velkar-vision-complete"); }, ".velkar-vision-complete"},
      {"empty marker", [&] { writeFile(root_ + "/model/.velkar-vision-complete", ""); }, ".velkar-vision-complete"},
      {"no config", [&] { std::filesystem::remove(root_ + "/model/config.json"); }, "/model/config.json"},
      {"empty inference config", [&] { writeFile(root_ + "/model/inference/config.json", ""); },
       "/model/inference/config.json"},
      {"47 shards", [&] { writeModel(47); }, "47 weight shards"},
      {"49 shards", [&] { writeModel(49); }, "49 weight shards"},
      {"a shard is a link", [&] {
         // The link points to an existing file with content, so a count that followed links would
         // still reach 48. Expecting 47 shows that only regular files are counted.
         const std::string shard = root_ + "/model/model-00048-of-00048.safetensors";
         std::filesystem::remove(shard);
         std::filesystem::create_symlink(root_ + "/model/config.json", shard);
       }, "47 weight shards"},
  };
  for (const Case& c : cases) {
    writeModel(48);
    c.damage();
    Outcome o = run(0, {});
    EXPECT_NE(o.status, 0) << c.name;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
    // The launcher prints as soon as it starts, so empty output shows that the script stopped
    // before reaching it.
    EXPECT_EQ(o.out, "") << c.name << ": the launcher must not run";
  }
}

TEST_F(EntrypointScript, ManagementAddressMustBeTheRouteSource) {
  Outcome o = run(0, {.ManagementIP = "127.0.0.2", .MasterIP = "127.0.0.1"});
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("management route source 127.0.0.1 does not match 127.0.0.2"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(EntrypointScript, UsableFabricGetsTheCoalescingProfileAndCarriesTheGroup) {
  // A card takes part as a rail only with a carrier and full speed together. Of the four cards,
  // mgbe0_0 and mgbe2_0 qualify, and the other two each miss one of the conditions.
  card("mgbe0_0", "1", "25000");
  card("mgbe1_0", "0", "25000");  // no carrier: not a rail
  card("mgbe2_0", "1", "25000");
  card("mgbe3_0", "1", "10000");  // too slow: not a rail
  writeFile(root_ + "/addr.txt",
            "5: mgbe0_0    inet 10.9.0.1/24 brd 10.9.0.255 scope global mgbe0_0\\       valid_lft forever\n");
  writeFile(root_ + "/answering.txt", "10.9.0.2\n");
  Outcome o = run(0, {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricIP = "10.9.0.1",
                      .FabricInterface = "mgbe0_0", .FabricMasterIP = "10.9.0.1", .FabricPeerIP = "10.9.0.2"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "使用 25Gb MGBE: mgbe0_0, master=10.9.0.1\n");
  EXPECT_EQ(o.out, launched("mgbe0_0", "10.9.0.1", 0));
  EXPECT_TRUE(called("ping -I mgbe0_0 -c 3 -W 2 10.9.0.2"));
  // The steps are grouped by action and not by card: all rails go down, then all are tuned, then
  // all come up. The list holds no call for mgbe1_0 or mgbe3_0, so a card that is not a rail must
  // be left alone.
  const std::vector<std::string> profile = {
      "ip link set dev mgbe0_0 down",
      "ip link set dev mgbe2_0 down",
      "ethtool -C mgbe0_0 rx-usecs 6 rx-frames 1 tx-usecs 32 tx-frames 1",
      "ethtool -C mgbe2_0 rx-usecs 6 rx-frames 1 tx-usecs 32 tx-frames 1",
      "ip link set dev mgbe0_0 up",
      "ip link set dev mgbe2_0 up",
  };
  std::vector<std::string> got;
  for (const std::string& line : calls()) {
    // Keeps only the calls that change a card, so address queries and pings do not disturb the
    // comparison of the order.
    if (line.starts_with("ethtool") || line.starts_with("ip link")) got.push_back(line);
  }
  EXPECT_EQ(got, profile);
}

TEST_F(EntrypointScript, FailedProfileFallsBackToTheManagementNetwork) {
  card("mgbe0_0", "1", "25000");
  writeFile(root_ + "/addr.txt", "5: mgbe0_0    inet 10.9.0.1/24 brd 10.9.0.255 scope global mgbe0_0\n");
  writeFile(root_ + "/answering.txt", "10.9.0.2\n");
  // Makes each ethtool call fail although the link, the address and the peer are all usable, so
  // the fallback can only come from the profile step.
  writeFile(root_ + "/ethtool.rc", "1\n");
  Outcome o = run(0, {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricIP = "10.9.0.1",
                      .FabricInterface = "mgbe0_0", .FabricMasterIP = "10.9.0.1", .FabricPeerIP = "10.9.0.2"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kFallbackToLoopback);
  EXPECT_EQ(o.out, launched("lo", "127.0.0.1", 0));
  // The card was taken down before the failing call. Leaving it down would cut the fabric link
  // even though the start goes on over the management network.
  EXPECT_TRUE(called("ip link set dev mgbe0_0 up")) << "the rail is brought back up";
}

TEST_F(EntrypointScript, WithoutEthtoolTheProfileIsSkippedAndTheFabricStays) {
  card("mgbe0_0", "1", "25000");
  writeFile(root_ + "/addr.txt", "5: mgbe0_0    inet 10.9.0.2/24 brd 10.9.0.255 scope global mgbe0_0\n");
  writeFile(root_ + "/answering.txt", "10.9.0.1\n");
  ::chmod((root_ + "/tools/ethtool").c_str(), 0644);
  Outcome o = run(1, {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricIP = "10.9.0.2",
                      .FabricInterface = "mgbe0_0", .FabricMasterIP = "10.9.0.1", .FabricPeerIP = "10.9.0.1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "使用 25Gb MGBE: mgbe0_0, master=10.9.0.1\n");
  EXPECT_EQ(o.out, launched("mgbe0_0", "10.9.0.1", 1));
  // The tool file exists but is no longer executable, so there is nothing to apply. The card must
  // then not be taken down either, because that step only serves the profile.
  EXPECT_FALSE(called("ip link set dev mgbe0_0 down"));
}

TEST_F(EntrypointScript, FabricIsNotUsedWhenItsCheckFails) {
  struct Case {
    const char* name;
    std::string carrier, speed, addr, answering;
    RankAddresses values;
  };
  const std::string addr = "5: mgbe0_0    inet 10.9.0.1/24 brd 10.9.0.255 scope global mgbe0_0\n";
  // A complete set of values that passes with a healthy card and an answering peer. Each case
  // below spoils one condition, so the fallback can be traced to it.
  const RankAddresses given = {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricIP = "10.9.0.1",
                               .FabricInterface = "mgbe0_0", .FabricMasterIP = "10.9.0.1", .FabricPeerIP = "10.9.0.2"};
  const std::vector<Case> cases = {
      {"no carrier", "0", "25000", addr, "10.9.0.2\n", given},
      {"slow link", "1", "10000", addr, "10.9.0.2\n", given},
      {"no address", "1", "25000", "", "10.9.0.2\n", given},
      {"other address than expected", "1", "25000", addr, "10.9.0.2\n",
       {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricIP = "10.9.0.5", .FabricInterface = "mgbe0_0",
        .FabricMasterIP = "10.9.0.1", .FabricPeerIP = "10.9.0.2"}},
      {"peer does not answer", "1", "25000", addr, "", given},
      {"not a /24 and no peer given", "1", "25000",
       "5: mgbe0_0    inet 10.9.0.1/16 brd 10.9.255.255 scope global mgbe0_0\n", "10.9.0.2\n",
       {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricIP = "10.9.0.1", .FabricInterface = "mgbe0_0",
        .FabricMasterIP = "10.9.0.1"}},
  };
  for (const Case& c : cases) {
    card("mgbe0_0", c.carrier, c.speed);
    writeFile(root_ + "/addr.txt", c.addr);
    writeFile(root_ + "/answering.txt", c.answering);
    // Without this, a call logged by an earlier case could satisfy or break the check at the end
    // of a later one.
    std::filesystem::remove(root_ + "/calls.log");
    Outcome o = run(0, c.values);
    EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.err, kFallbackToLoopback) << c.name;
    EXPECT_EQ(o.out, launched("lo", "127.0.0.1", 0)) << c.name;
    EXPECT_FALSE(called("ethtool -C mgbe0_0 rx-usecs 6 rx-frames 1 tx-usecs 32 tx-frames 1")) << c.name;
  }
}

TEST_F(EntrypointScript, DiscoversTheOnePeerOfTheFabricNetwork) {
  card("mgbe0_0", "1", "25000");
  writeFile(root_ + "/addr.txt", "5: mgbe0_0    inet 10.9.0.2/24 brd 10.9.0.255 scope global mgbe0_0\n");
  // Stale, failed, foreign and own entries around the one live peer.
  writeFile(root_ + "/neigh.txt",
            "10.9.0.7  FAILED\n"
            "10.9.0.1 lladdr 02:00:00:00:00:01 REACHABLE\n"
            "10.9.0.8 INCOMPLETE\n"
            "10.9.0.1 lladdr 02:00:00:00:00:01 STALE\n"
            "10.8.0.3 lladdr 02:00:00:00:00:03 REACHABLE\n"
            "10.9.0.2 lladdr 02:00:00:00:00:02 PERMANENT\n"
            "10.9.0.4 lladdr 02:00:00:00:00:04 STALE\n");
  writeFile(root_ + "/answering.txt", "10.9.0.1\n10.9.0.7\n10.8.0.3\n10.9.0.2\n");
  // Rank 1 with no peer and no fabric master given: the peer found is the master.
  Outcome o = run(1, {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricInterface = "mgbe0_0"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "使用 25Gb MGBE: mgbe0_0, master=10.9.0.1\n");
  EXPECT_EQ(o.out, launched("mgbe0_0", "10.9.0.1", 1));
  int sweep = 0;
  for (const std::string& line : calls()) {
    if (line.starts_with("ping -I mgbe0_0 -c 1 -W 1 10.9.0.")) ++sweep;
  }
  // 253 addresses of the sweep (not the own one), then one more ping for each
  // live neighbour of the network other than the own address (.1 and .4).
  EXPECT_EQ(sweep, 255);
  EXPECT_FALSE(called("ping -I mgbe0_0 -c 1 -W 1 10.9.0.2"));
  EXPECT_FALSE(called("ping -I mgbe0_0 -c 1 -W 1 10.8.0.3"));
  // The discovered peer goes through the same three-packet check as a configured one before the
  // fabric is used.
  EXPECT_TRUE(called("ping -I mgbe0_0 -c 3 -W 2 10.9.0.1"));
}

TEST_F(EntrypointScript, TwoAnsweringNeighboursAreNoPeerAfterThreeAttempts) {
  card("mgbe0_0", "1", "25000");
  writeFile(root_ + "/addr.txt", "5: mgbe0_0    inet 10.9.0.1/24 brd 10.9.0.255 scope global mgbe0_0\n");
  // Both neighbours are live and answer, so the script cannot tell which is the other rank. It
  // must give up instead of taking the first.
  writeFile(root_ + "/neigh.txt", "10.9.0.2 lladdr 02:00:00:00:00:02 REACHABLE\n10.9.0.3 lladdr 02:00:00:00:00:03 REACHABLE\n");
  writeFile(root_ + "/answering.txt", "10.9.0.2\n10.9.0.3\n");
  Outcome o = run(0, {.ManagementIP = "127.0.0.1", .MasterIP = "127.0.0.1", .FabricIP = "10.9.0.1",
                      .FabricInterface = "mgbe0_0"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kFallbackToLoopback);
  EXPECT_EQ(o.out, launched("lo", "127.0.0.1", 0));
  // The last host address of the /24 is not in the neighbour list, so it is pinged only by the
  // sweep, once each time. Its number of pings is therefore the number of attempts.
  int lastAddress = 0;
  for (const std::string& line : calls()) {
    if (line == "ping -I mgbe0_0 -c 1 -W 1 10.9.0.254") ++lastAddress;
  }
  EXPECT_EQ(lastAddress, 3) << "one sweep per attempt";
}

}  // namespace
}  // namespace vz
