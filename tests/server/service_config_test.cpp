// The configuration reader: flags over the environment's defaults, and the
// environment's settings with their parse rules and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "server/service_config.h"
#include "support/loopback.h"

namespace vz {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Args leaves out the program's own name, and an omitted env is an empty map rather than the
// variables of the machine running the test. The name passed here reappears in the first line of
// the usage text.
ConfigOutcome read(std::vector<std::string> args, const Environment& env = {}) {
  return readServiceConfig("velkar-zax", args, env);
}

// The variable is read leniently: leading whitespace and a plus sign are accepted and whatever
// follows the digits is dropped. A result that is not positive, or a number too large to hold,
// gives the built-in port instead of an error. The -port flag differs, since a word there is
// refused.
TEST(ServiceConfig, PortFromTheEnvironmentIsAPositiveInteger) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t expect;
  };
  // "12abc" gives 12 and "3.9" gives 3 because reading stops at the first character that is not a
  // digit. By the same rule "0x10" reads as 0, which is not positive, so 8080 is expected rather
  // than 16.
  const Case cases[] = {
      {nullptr, 8080}, {"", 8080},       {"9090", 9090},  {"  9090", 9090}, {"+7", 7},
      {"0", 8080},     {"-5", 8080},     {"abc", 8080},   {"12abc", 12},    {"3.9", 3},
      {" ", 8080},     {"99999999999999999999", 8080},    {"0x10", 8080},   {"\t\n42 ", 42},
  };
  for (const auto& c : cases) {
    Environment env;
    // An unset variable is a missing key, which is a separate case from an empty value. The guard
    // is also needed because a std::string must not be built from a null pointer.
    if (c.value != nullptr) env["VELKAR_ZAX_PORT"] = c.value;
    EXPECT_EQ(read({}, env).config.port, c.expect) << (c.value ? c.value : "(unset)");
  }
}

TEST(ServiceConfig, AllFourSpellingsAreAccepted) {
  const std::vector<std::vector<std::string>> spellings = {
      {"-port", "9001"}, {"-port=9001"}, {"--port", "9001"}, {"--port=9001"}};
  for (const auto& args : spellings) {
    auto out = read(args);
    ASSERT_EQ(out.kind, ConfigOutcome::Kind::run) << args[0];
    EXPECT_EQ(out.config.port, 9001) << args[0];
  }
  // Mixing the forms in one command line shows that a value taken from the next argument consumes
  // just that argument, and that the flags after it are still read.
  auto out = read({"--backend-url", "http://h:1/", "-data-dir=/tmp/x", "--port=1"});
  EXPECT_EQ(out.config.backendURL, "http://h:1/");
  EXPECT_EQ(out.config.dataDir, "/tmp/x");
  EXPECT_EQ(out.config.port, 1);
}

TEST(ServiceConfig, FlagWinsOverEnvironmentAndEnvironmentOverBuiltIn) {
  // All three variables are set, so every field has an environment value for a flag to compete
  // with.
  Environment env = {
      {"VELKAR_ZAX_PORT", "7000"}, {"OBRIN_BACKEND_URL", "http://env-host:1"}, {"FNC_AGENT_DATA_DIR", "/env/dir"}};
  auto none = read({}, env);
  EXPECT_EQ(none.config.port, 7000);
  EXPECT_EQ(none.config.backendURL, "http://env-host:1");
  EXPECT_EQ(none.config.dataDir, "/env/dir");

  // No directory flag is given here, so the directory must still come from the environment:
  // precedence is decided field by field, not for the command line as a whole.
  auto flagged = read({"-port", "7100", "-backend-url", "http://flag:2"}, env);
  EXPECT_EQ(flagged.config.port, 7100);
  EXPECT_EQ(flagged.config.backendURL, "http://flag:2");
  EXPECT_EQ(flagged.config.dataDir, "/env/dir");

  // A blank directory flag leaves the environment's directory.
  EXPECT_EQ(read({"-data-dir", "   "}, env).config.dataDir, "/env/dir");
  // With the equals sign the value is present but empty, so this is a blank directory and not the
  // "flag needs an argument" error.
  EXPECT_EQ(read({"-data-dir="}, env).config.dataDir, "/env/dir");
  EXPECT_EQ(read({"-data-dir", "/flag/dir"}, env).config.dataDir, "/flag/dir");

  // An unusable port in the environment falls through to the built-in 8080. It is neither an error
  // nor a port of -1.
  env["VELKAR_ZAX_PORT"] = "-1";
  EXPECT_EQ(read({}, env).config.port, 8080);
}

TEST(ServiceConfig, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ConfigOutcome::Kind kind;
    std::string error;
  };
  // Help is reported even when a valid flag comes before it. Syntax errors quote the whole
  // argument, while the other errors name just the flag. "---port=1" is malformed because a third
  // dash would begin the name, and "-=1" because its name is empty.
  const Case cases[] = {
      {{"-h"}, ConfigOutcome::Kind::help, ""},
      {{"--help"}, ConfigOutcome::Kind::help, ""},
      {{"-port", "1", "-help"}, ConfigOutcome::Kind::help, ""},
      {{"-verbose"}, ConfigOutcome::Kind::badFlag, "flag provided but not defined: -verbose"},
      {{"-port"}, ConfigOutcome::Kind::badFlag, "flag needs an argument: -port"},
      {{"-port", "eighty"}, ConfigOutcome::Kind::badFlag, "invalid value \"eighty\" for flag -port: parse error"},
      {{"---port=1"}, ConfigOutcome::Kind::badFlag, "bad flag syntax: ---port=1"},
      {{"-=1"}, ConfigOutcome::Kind::badFlag, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    // The flags are read before the settings: an invalid setting does not
    // hide them.
    auto out = read(c.args, {{"VELKAR_ZAX_AUTO_RECOVER", "yes"}});
    EXPECT_EQ(out.kind, c.kind) << c.args[0];
    EXPECT_EQ(out.error, c.error) << c.args[0];
  }
}

// In the first line "serve" ends the parsing, so the later "-port 2" is ignored and 1 stays. In
// the second "--" ends it before any flag is read, which leaves the built-in port.
TEST(ServiceConfig, ParsingStopsAtTheFirstNonFlag) {
  EXPECT_EQ(read({"-port", "1", "serve", "-port", "2"}).config.port, 1);
  EXPECT_EQ(read({"--", "-port", "2"}).config.port, 8080);
}

TEST(ServiceConfig, UsageListsEveryFlagWithTheEnvironmentsDefault) {
  // The default shown for a flag is the value that would apply without it, so the URL comes from
  // env. The directory has no default suffix because none is set, and the port's default is
  // printed without quotes because it is a number.
  auto out = read({"-h"}, {{"OBRIN_BACKEND_URL", "http://env:1"}});
  EXPECT_EQ(out.usage,
            "Usage of velkar-zax:\n"
            "  -backend-url string\n"
            "    \tObrin 主项目桥接地址 (default \"http://env:1\")\n"
            "  -data-dir string\n"
            "    \t部署记录保存目录\n"
            "  -port int\n"
            "    \tHTTP 端口 (default 8080)\n");
  // An unknown flag also fills in the usage text, and once a directory is set in the environment
  // its default suffix appears.
  EXPECT_THAT(read({"-x"}, {{"FNC_AGENT_DATA_DIR", "/d"}}).usage, HasSubstr("部署记录保存目录 (default \"/d\")\n"));
}

// Each setting of the environment: unset, blank, trimmed and invalid values.
TEST(ServiceConfig, SettingsFromTheEnvironment) {
  // Each case changes a copy of this object and then compares all five fields, so a variable that
  // altered a field other than its own would fail too.
  const ServiceConfig builtIn;
  struct Case {
    const char* name;
    const char* value;
    std::function<void(ServiceConfig&)> want;  // applied to the built-in config
  };
  // Text values are trimmed, and a blank one keeps the default. The interval must be plain digits:
  // " 0 " is a real zero and not a request for the default, while "-3", "2.5" and "+4" are
  // ignored. That is stricter than the port, where "+7" gives 7 and "3.9" gives 3.
  const std::vector<Case> cases = {
      {"FENNIC_USER_ID", "  env-user ", [](ServiceConfig& c) { c.userID = "env-user"; }},
      {"FENNIC_USER_ID", " 用户 ", [](ServiceConfig& c) { c.userID = "用户"; }},
      {"FENNIC_USER_ID", " \t", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_API_KEY", " key-1 ", [](ServiceConfig& c) { c.apiKey = "key-1"; }},
      {"VELKAR_ZAX_API_KEY", "   ", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_FALLBACK_DOMAIN", "example.org\n", [](ServiceConfig& c) { c.fallbackDomain = "example.org"; }},
      {"VELKAR_ZAX_FALLBACK_DOMAIN", "", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_AUTO_RECOVER", "on", [](ServiceConfig& c) { c.autoRecover = true; }},
      {"VELKAR_ZAX_AUTO_RECOVER", " on ", [](ServiceConfig& c) { c.autoRecover = true; }},
      {"VELKAR_ZAX_AUTO_RECOVER", "off", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_AUTO_RECOVER", "", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_SERVING_CHECK_SECONDS", "5", [](ServiceConfig& c) { c.servingInterval = 5s; }},
      {"VELKAR_ZAX_SERVING_CHECK_SECONDS", " 0 ", [](ServiceConfig& c) { c.servingInterval = 0s; }},
      {"VELKAR_ZAX_SERVING_CHECK_SECONDS", "-3", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_SERVING_CHECK_SECONDS", "2.5", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_SERVING_CHECK_SECONDS", "+4", [](ServiceConfig&) {}},
      {"VELKAR_ZAX_SERVING_CHECK_SECONDS", "", [](ServiceConfig&) {}},
  };
  // The loop below compares against builtIn itself and so would not notice a changed default.
  // These literal checks pin the defaults.
  EXPECT_EQ(builtIn.apiKey, "zimtel");
  EXPECT_EQ(builtIn.fallbackDomain, "obrin.net");
  EXPECT_EQ(builtIn.servingInterval, 30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
    auto out = read({}, {{c.name, c.value}});
    // An unusable interval must still end in run, because it is ignored. Of the settings in this
    // table, auto-recover is the one whose bad values are refused.
    ASSERT_EQ(out.kind, ConfigOutcome::Kind::run) << out.error;
    ServiceConfig want = builtIn;
    c.want(want);
    EXPECT_EQ(out.config.userID, want.userID);
    EXPECT_EQ(out.config.apiKey, want.apiKey);
    EXPECT_EQ(out.config.fallbackDomain, want.fallbackDomain);
    EXPECT_EQ(out.config.autoRecover, want.autoRecover);
    EXPECT_EQ(out.config.servingInterval, want.servingInterval);
  }
}

TEST(ServiceConfig, AutoRecoverIsOnOrOffOrRefused) {
  // The comparison is case-sensitive, so "ON" is refused although "on" is accepted.
  for (const char* value : {"yes", "ON", " maybe "}) {
    SCOPED_TRACE(value);
    auto out = read({}, {{"VELKAR_ZAX_AUTO_RECOVER", value}});
    ASSERT_EQ(out.kind, ConfigOutcome::Kind::badSetting);
    // The message quotes the value as it was given, so the blanks around " maybe " must survive
    // even though accepted values are trimmed.
    EXPECT_EQ(out.error, std::string("VELKAR_ZAX_AUTO_RECOVER must be \"on\" or \"off\", not \"") + value + "\"");
  }
}

// Each variable overrides its field of the built-in runtime image.
TEST(ServiceConfig, RuntimeImageFromTheEnvironment) {
  const RuntimeImageDescriptor builtIn = runtimeImageDescriptor();
  struct Case {
    const char* name;
    const char* value;
    std::function<void(RuntimeImageDescriptor&)> want;  // applied to the built-in descriptor
  };
  // Values are trimmed but otherwise kept as written: the digest "ABC" is neither lowercased nor
  // checked for length. A negative size or a blank value leaves the built-in field.
  const std::vector<Case> cases = {
      {"VELKAR_RUNTIME_IMAGE_NAME", " other.tar ", [](auto& d) { d.Name = "other.tar"; }},
      {"VELKAR_RUNTIME_IMAGE_URL", "https://mirror.example/x", [](auto& d) { d.URL = "https://mirror.example/x"; }},
      {"VELKAR_RUNTIME_IMAGE_SIZE", " 1024\n", [](auto& d) { d.Size = 1024; }},
      {"VELKAR_RUNTIME_IMAGE_SIZE", "-5", [](auto&) {}},
      {"VELKAR_RUNTIME_IMAGE_SHA256", "ABC", [](auto& d) { d.SHA256 = "ABC"; }},
      {"VELKAR_RUNTIME_IMAGE_ID", "\tsha256:XYZ", [](auto& d) { d.ImageID = "sha256:XYZ"; }},
      {"VELKAR_RUNTIME_IMAGE_ID", "  ", [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
    RuntimeImageDescriptor want = builtIn;
    c.want(want);
    // Comparing whole descriptors also proves that the fields without a variable keep their
    // built-in values.
    EXPECT_EQ(read({}, {{c.name, c.value}}).config.runtime.image, want);
  }
  EXPECT_EQ(read({}).config.runtime.image, builtIn);
}

TEST(ServiceConfig, RuntimeCacheSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  };
  // After trimming, the value must be exactly "1". Words such as "true" and "yes" leave the caches
  // on, and so does "11", which merely starts with a 1.
  const Case cases[] = {
      {"1", true},     {"  1\t", true}, {"\n1\n", true}, {" 1 ", true}, {"0", false},
      {"true", false}, {"", false},     {"11", false},   {"yes", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.value != nullptr) env["VELKAR_DISABLE_RUNTIME_CACHE"] = c.value;
    EXPECT_EQ(read({}, env).config.runtime.cachesDisabled, c.disabled) << (c.value ? c.value : "(unset)");
  }
}

TEST(ServiceConfig, ProcessEnvironmentHoldsTheProcesssVariables) {
  // The value contains an equals sign and a trailing blank, so the entry must be split at its
  // first "=" and kept untrimmed. Trimming belongs to the reader of each setting.
  testing::ScopedEnv set("VZ_TEST_CONFIG_VALUE", "a=b ");
  testing::ScopedEnv unset("VZ_TEST_CONFIG_UNSET", nullptr);
  const Environment env = processEnvironment();
  // The check must stop the test on failure, because at() throws for a missing key.
  ASSERT_TRUE(env.contains("VZ_TEST_CONFIG_VALUE"));
  EXPECT_EQ(env.at("VZ_TEST_CONFIG_VALUE"), "a=b ");
  EXPECT_FALSE(env.contains("VZ_TEST_CONFIG_UNSET"));
}

}  // namespace
}  // namespace vz
