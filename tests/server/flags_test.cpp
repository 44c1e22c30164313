/*
 * These tests fix how the service takes its settings: an integer read from the environment, the
 * command line parsed over a set of defaults, and the usage text printed from them.
 * configDefaultsFromEnvironment builds a Config, parseFlags lays the arguments over it, and the
 * outcome carries a kind, an error text and the resulting Config. Tests that touch the environment
 * do so through ScopedEnv objects, since those variables are shared by the whole process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "server/flags.h"
#include "support/loopback.h"

namespace vz {
namespace {

using ::testing::HasSubstr;

// The number is taken from the leading digits after white space and an optional plus: "12abc"
// gives 12 and "3.9" gives 3. "0x10" falls back to 8080, as the digit before the x is a zero and
// zero is not positive. A value too large for 64 bits falls back as well.
TEST(EnvInt, ReadsPositiveIntegersOnly) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t expect;
  };
  const Case cases[] = {
      {nullptr, 8080}, {"", 8080},       {"9090", 9090},  {"  9090", 9090}, {"+7", 7},
      {"0", 8080},     {"-5", 8080},     {"abc", 8080},   {"12abc", 12},    {"3.9", 3},
      {" ", 8080},     {"99999999999999999999", 8080},    {"0x10", 8080},   {"\t\n42 ", 42},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("VZ_TEST_ENVINT", c.value);
    EXPECT_EQ(envInt("VZ_TEST_ENVINT", 8080), c.expect) << (c.value ? c.value : "(unset)");
  }
}

TEST(Flags, AllFourSpellingsAreAccepted) {
  const std::vector<std::vector<std::string>> spellings = {
      {"-port", "9001"}, {"-port=9001"}, {"--port", "9001"}, {"--port=9001"}};
  for (const auto& args : spellings) {
    auto out = parseFlags(args, Config{});
    ASSERT_EQ(out.kind, FlagOutcome::Kind::run) << args[0];
    EXPECT_EQ(out.config.port, 9001) << args[0];
  }
  std::vector<std::string> all = {"--backend-url", "http://h:1/", "-data-dir=/tmp/x", "--port=1"};
  auto out = parseFlags(all, Config{});
  EXPECT_EQ(out.config.backendURL, "http://h:1/");
  EXPECT_EQ(out.config.dataDir, "/tmp/x");
  EXPECT_EQ(out.config.port, 1);
}

TEST(Flags, FlagWinsOverEnvironmentAndEnvironmentOverBuiltIn) {
  testing::ScopedEnv port("VELKAR_ZAX_PORT", "7000");
  testing::ScopedEnv backend("OBRIN_BACKEND_URL", "http://env-host:1");
  testing::ScopedEnv data("FNC_AGENT_DATA_DIR", "/env/dir");
  Config defaults = configDefaultsFromEnvironment();
  EXPECT_EQ(defaults.port, 7000);
  EXPECT_EQ(defaults.backendURL, "http://env-host:1");
  EXPECT_EQ(defaults.dataDir, "/env/dir");

  auto none = parseFlags({}, defaults);
  EXPECT_EQ(none.config.port, 7000);
  std::vector<std::string> args = {"-port", "7100", "-backend-url", "http://flag:2"};
  auto flagged = parseFlags(args, defaults);
  EXPECT_EQ(flagged.config.port, 7100);
  EXPECT_EQ(flagged.config.backendURL, "http://flag:2");
  EXPECT_EQ(flagged.config.dataDir, "/env/dir");

  // This object shadows the earlier setting of the same variable and is destroyed before it, so
  // the settings unwind in order. A negative port counts as unset and gives 8080, not 7000.
  testing::ScopedEnv badPort("VELKAR_ZAX_PORT", "-1");
  EXPECT_EQ(configDefaultsFromEnvironment().port, 8080);
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {{"-h"}, FlagOutcome::Kind::help, ""},
      {{"--help"}, FlagOutcome::Kind::help, ""},
      {{"-port", "1", "-help"}, FlagOutcome::Kind::help, ""},
      {{"-verbose"}, FlagOutcome::Kind::error, "flag provided but not defined: -verbose"},
      {{"-port"}, FlagOutcome::Kind::error, "flag needs an argument: -port"},
      {{"-port", "eighty"}, FlagOutcome::Kind::error, "invalid value \"eighty\" for flag -port: parse error"},
      {{"---port=1"}, FlagOutcome::Kind::error, "bad flag syntax: ---port=1"},
      {{"-=1"}, FlagOutcome::Kind::error, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto out = parseFlags(c.args, Config{});
    EXPECT_EQ(out.kind, c.kind) << c.args[0];
    EXPECT_EQ(out.error, c.error) << c.args[0];
  }
}

// Here "serve" ends parsing, so the second -port is not read and port stays 1. A bare "--" ends it
// too, which leaves the built-in 8080.
TEST(Flags, ParsingStopsAtTheFirstNonFlag) {
  std::vector<std::string> args = {"-port", "1", "serve", "-port", "2"};
  EXPECT_EQ(parseFlags(args, Config{}).config.port, 1);
  std::vector<std::string> dashes = {"--", "-port", "2"};
  EXPECT_EQ(parseFlags(dashes, Config{}).config.port, 8080);
}

TEST(Flags, UsageListsEveryFlagWithItsHelpText) {
  Config defaults;
  defaults.backendURL = "http://env:1";
  // The exact text fixes the order of the flags and the form of defaults: strings in quotes,
  // numbers bare, and no default shown for the empty data directory.
  std::string usage = usageText("velkar-zax", defaults);
  EXPECT_EQ(usage,
            "Usage of velkar-zax:\n"
            "  -backend-url string\n"
            "    \tObrin 主项目桥接地址 (default \"http://env:1\")\n"
            "  -data-dir string\n"
            "    \t部署记录保存目录\n"
            "  -port int\n"
            "    \tHTTP 端口 (default 8080)\n");
}

}  // namespace
}  // namespace vz
