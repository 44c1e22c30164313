// Run settings: limits, defaults and the order of their sources, the mode
// names, free-form parameters by value kind, the requirements query, and the
// strict create request.
#include "catalog/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "catalog/deploy_request.h"
#include "http/http.h"

namespace vz {
namespace {

// These texts are compared whole, so any change of wording in the messages shows up here. The two
// range texts differ in how they name the value: "context length" for a create request,
// "contextLength" for the query.
constexpr const char* kFixed = "concurrency is fixed at 8";
constexpr const char* kRange = "context length must be between 128000 and 1048576 tokens";
constexpr const char* kQueryRange = "contextLength must be between 128000 and 1048576 tokens";
constexpr const char* kQueryInteger = "contextLength must be an integer";
constexpr const char* kMode = "unsupported deployment mode";

// Strict mode makes an unknown or mistyped member in a test body fail here, instead of being
// skipped and leaving the case to run on defaults. The check does not stop the test, since a
// function that returns a value cannot use ASSERT.
deployRequest decodeRequest(const std::string& body) {
  deployRequest r;
  auto st = json::decode(body, r, json::Mode::strict);
  EXPECT_TRUE(st) << body << ": " << (st ? "" : st.error().text());
  return r;
}

TEST(ValidateSettings, LimitsAndRuleOrder) {
  struct Case {
    std::int64_t concurrency;
    std::int64_t contextLength;
    std::optional<std::string> error;
  };
  // Both ends of the context range are inclusive: 128000 and 1048576 pass, 127999 and 1048577 do
  // not. Concurrency has a single accepted value, so 7 and 9 are refused alike.
  const std::vector<Case> cases = {
      {8, 128000, std::nullopt},
      {8, 1048576, std::nullopt},
      {8, 500000, std::nullopt},
      {8, 127999, kRange},
      {8, 1048577, kRange},
      {8, 0, kRange},
      {8, -128000, kRange},
      {7, 1048576, kFixed},
      {9, 1048576, kFixed},
      {0, 1048576, kFixed},
      // Concurrency is checked first.
      {4, 5, kFixed},
  };
  for (const auto& c : cases) {
    auto st = validateSettings(c.concurrency, c.contextLength);
    if (!c.error) {
      // gtest evaluates the streamed operands only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st) << c.concurrency << "/" << c.contextLength << ": " << st.error().text();
    } else {
      // This has to be an ASSERT: the next lines read error(), which has a meaning only when
      // validation failed.
      ASSERT_FALSE(st) << c.concurrency << "/" << c.contextLength;
      EXPECT_EQ(st.error().text(), *c.error) << c.concurrency << "/" << c.contextLength;
      EXPECT_EQ(st.error().code(), Code::invalid);
    }
  }
}

TEST(SupportedDeploymentMode, AcceptedNamesTrimmedWithExactCase) {
  struct Case {
    std::string mode;
    bool accepted;
  };
  // A blank mode counts as accepted, just like an empty one. Outer white space is ignored, but
  // case and inner characters must match exactly, so "single stream" with a space is refused.
  const std::vector<Case> cases = {
      {"", true},
      {"   ", true},
      {"custom", true},
      {"tp2-fixed-1m", true},
      {"tp2-general-1m", true},
      {"single-stream", true},
      {"multi-concurrency", true},
      {"  single-stream\t\n", true},
      {"Custom", false},
      {"TP2-FIXED-1M", false},
      {"custom-mode", false},
      {"single stream", false},
      {"fast", false},
  };
  for (const auto& c : cases) EXPECT_EQ(supportedDeploymentMode(c.mode), c.accepted) << "\"" << c.mode << "\"";
}

// The rows fix the order of the sources. Concurrency comes from its own field, then parameters,
// then maxNumSeqs, then 8; context length from its own field, then parameters, then maxModelLen,
// then 1048576. The mode is checked before either number, and concurrency before context length.
TEST(NormalizeSettings, SourcesDefaultsAndErrors) {
  struct Case {
    const char* name;
    std::string body;
    // Rows that expect an error put 0 in both numbers, and the loop does not compare them.
    std::int64_t concurrency = 0;  // when no error
    std::int64_t contextLength = 0;
    std::optional<std::string> error;
  };
  // A source that reads as 0 counts as not given, and the next one is tried. For example, "eight"
  // in parameters reads as 0, so maxNumSeqs 4 is taken and then refused as not 8; with no
  // maxNumSeqs the same text ends in the default 8. A usable value in an earlier source hides a
  // bad one further down, which is why parameters 8 with maxNumSeqs 4 succeeds.
  const std::vector<Case> cases = {
      {"nothing given", "{}", 8, 1048576},
      {"lowest context", R"({"contextLength":128000})", 8, 128000},
      {"highest context", R"({"contextLength":1048576})", 8, 1048576},
      {"context one below", R"({"contextLength":127999})", 0, 0, kRange},
      {"context one above", R"({"contextLength":1048577})", 0, 0, kRange},
      {"concurrency 4", R"({"concurrency":4})", 0, 0, kFixed},
      {"concurrency 4 wins over a bad context", R"({"concurrency":4,"contextLength":1})", 0, 0, kFixed},
      {"concurrency as text in parameters", R"({"parameters":{"concurrency":"8"}})", 8, 1048576},
      {"letters fall through to maxNumSeqs", R"({"parameters":{"concurrency":"eight"},"maxNumSeqs":4})", 0, 0, kFixed},
      {"letters fall through to the default", R"({"parameters":{"concurrency":"eight"}})", 8, 1048576},
      {"concurrency field before parameters", R"({"concurrency":8,"parameters":{"concurrency":4}})", 8, 1048576},
      {"parameters before maxNumSeqs", R"({"parameters":{"concurrency":8},"maxNumSeqs":4})", 8, 1048576},
      {"context from parameters", R"({"contextLength":0,"parameters":{"contextLength":200000}})", 8, 200000},
      {"context field before parameters", R"({"contextLength":300000,"parameters":{"contextLength":200000}})", 8,
       300000},
      {"parameters before maxModelLen", R"({"parameters":{"contextLength":"200000"},"maxModelLen":300000})", 8, 200000},
      {"a fractional parameter is not given", R"({"parameters":{"contextLength":200000.0},"maxModelLen":300000})", 8,
       300000},
      {"maxModelLen alone", R"({"maxModelLen":131072})", 8, 131072},
      {"maxNumSeqs alone", R"({"maxNumSeqs":8,"contextLength":400000})", 8, 400000},
      {"padded accepted mode", R"({"mode":"  single-stream  "})", 8, 1048576},
      {"mode with a capital", R"({"mode":"Custom"})", 0, 0, kMode},
      {"mode checked before settings", R"({"mode":"turbo","concurrency":4})", 0, 0, kMode},
  };
  for (const auto& c : cases) {
    auto s = normalizeSettings(decodeRequest(c.body));
    if (!c.error) {
      // Stops the test on failure, because the lines below reach into the result.
      ASSERT_TRUE(s) << c.name << ": " << s.error().text();
      EXPECT_EQ(s->Concurrency, c.concurrency) << c.name;
      EXPECT_EQ(s->ContextLength, c.contextLength) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), *c.error) << c.name;
    }
  }
}

// parameterInt has no error result: 0 stands for a missing key, an unusable value and a real zero
// alike. That is what lets normalizeSettings fall through to its next source.
TEST(ParameterInt, EachKindOfValue) {
  // In this raw string \t and \n reach the JSON decoder as escapes and become a real tab and
  // newline, so "paddedText" tests the trimming of white space around the digits.
  const std::string body = R"({"parameters":{
    "int": 8, "negative": -5, "zero": 0,
    "int64Max": 9223372036854775807, "int64Min": -9223372036854775808,
    "fraction": 8.0, "exponent": 8e0, "fractional": 8.5,
    "aboveInt64": 9223372036854775808, "aboveUint64": 18446744073709551616,
    "text": "8", "paddedText": " \t8\n", "signedText": "+8", "negativeText": "-3",
    "fractionText": "8.0", "letters": "eight", "emptyText": "", "digitsAndLetters": "8x",
    "overflowText": "9223372036854775808",
    "boolean": true, "list": [8], "object": {"value": 8}, "null": null
  }})";
  const deployRequest r = decodeRequest(body);
  struct Case {
    const char* key;
    std::int64_t want;
  };
  // What counts is how a number is written, not its value: 8.0 and 8e0 give 0 although they equal
  // 8. Text is trimmed and may carry a sign, so "+8" gives 8, but it must be a whole integer
  // within int64. Values past that range give 0 rather than being clamped.
  const std::vector<Case> cases = {
      {"int", 8},
      {"negative", -5},
      {"zero", 0},
      {"int64Max", std::numeric_limits<std::int64_t>::max()},
      {"int64Min", std::numeric_limits<std::int64_t>::min()},
      {"fraction", 0},
      {"exponent", 0},
      {"fractional", 0},
      {"aboveInt64", 0},
      {"aboveUint64", 0},
      {"text", 8},
      {"paddedText", 8},
      {"signedText", 8},
      {"negativeText", -3},
      {"fractionText", 0},
      {"letters", 0},
      {"emptyText", 0},
      {"digitsAndLetters", 0},
      {"overflowText", 0},
      {"boolean", 0},
      {"list", 0},
      {"object", 0},
      {"null", 0},
      {"absent", 0},
      {"INT", 0},  // keys are exact
  };
  for (const auto& c : cases) EXPECT_EQ(parameterInt(r.Parameters, c.key), c.want) << c.key;
}

TEST(DeployRequest, DecodesEveryField) {
  const deployRequest r = decodeRequest(R"({
    "serialNumber": "SN-A", "serialNumbers": ["SN-A", "SN-B"], "mode": "custom",
    "concurrency": 8, "contextLength": 262144, "parameters": {"note": "x", "n": 1.5},
    "maxNumSeqs": 8, "maxModelLen": 131072,
    "stopExisting": true, "stopProtected": true, "protectedProcessIds": ["ollama", "p-7"]})");
  EXPECT_EQ(r.SerialNumber, "SN-A");
  EXPECT_EQ(r.SerialNumbers, (std::vector<std::string>{"SN-A", "SN-B"}));
  EXPECT_EQ(r.Mode, "custom");
  EXPECT_EQ(r.Concurrency, 8);
  EXPECT_EQ(r.ContextLength, 262144);
  // Stops before the at() calls below, which would throw on a missing key.
  ASSERT_EQ(r.Parameters.size(), 2u);
  EXPECT_EQ(r.Parameters.at("note").kind(), json::Any::Kind::string);
  // A fraction in a free-form value is kept as number text, not turned into an integer.
  EXPECT_EQ(r.Parameters.at("n").kind(), json::Any::Kind::number_text);
  EXPECT_EQ(r.MaxNumSeqs, 8);
  EXPECT_EQ(r.MaxModelLen, 131072);
  EXPECT_TRUE(r.StopExisting);
  EXPECT_TRUE(r.StopProtected);
  EXPECT_EQ(r.ProtectedProcessIDs, (std::vector<std::string>{"ollama", "p-7"}));
}

TEST(DeployRequest, StrictDecodingErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The messages name the JSON field and the expected type. A number is not always quoted as it
  // was sent: 1e6 is reported as 1000000.0, while 8.0 keeps its form. Even a fraction of zero is
  // refused for an integer field.
  const std::vector<Case> cases = {
      {R"({"serialNumbers":["A","B"],"foo":1})", R"(json: unknown field "foo")"},
      {R"({"contextLength":262144.5})",
       "json: cannot unmarshal number 262144.5 into field contextLength of type int64"},
      {R"({"concurrency":8.0})", "json: cannot unmarshal number 8.0 into field concurrency of type int64"},
      {R"({"maxModelLen":1e6})", "json: cannot unmarshal number 1000000.0 into field maxModelLen of type int64"},
      {R"({"maxNumSeqs":"8"})", "json: cannot unmarshal string into field maxNumSeqs of type int64"},
      {R"({"stopExisting":"yes"})", "json: cannot unmarshal string into field stopExisting of type bool"},
      {R"({"serialNumbers":"A,B"})", "json: cannot unmarshal string into field serialNumbers of type list"},
      {R"({"parameters":[1]})", "json: cannot unmarshal array into field parameters of type map"},
  };
  for (const auto& c : cases) {
    // A new request for each body keeps fields set by one failed decode out of the next case.
    deployRequest r;
    auto st = json::decode(c.body, r, json::Mode::strict);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().text(), c.error) << c.body;
  }
}

// An empty contextLength gives way to maxModelLen, and with both empty the default 1048576
// applies. A contextLength that is present but malformed is an error at once, even beside a good
// maxModelLen. The range message says contextLength whichever of the two supplied the number.
TEST(RequestedContextLength, QueryValues) {
  struct Case {
    std::string query;
    std::optional<std::int64_t> want;
    std::string error;  // when want is empty
  };
  // In a query "+" decodes to a space, so "+131072+" arrives as padded digits and is trimmed, not
  // read as a signed number. When a key is repeated its first value counts: 200000 followed by abc
  // is accepted.
  const std::vector<Case> cases = {
      {"", 1048576, ""},
      {"contextLength=", 1048576, ""},
      {"contextLength=200000", 200000, ""},
      {"contextLength=%20200000%09", 200000, ""},
      {"contextLength=+200000", 200000, ""},
      {"contextLength=128000", 128000, ""},
      {"contextLength=1048576", 1048576, ""},
      {"contextLength=&maxModelLen=131072", 131072, ""},
      {"maxModelLen=+131072+", 131072, ""},
      {"contextLength=200000&contextLength=abc", 200000, ""},
      {"contextLength=abc", std::nullopt, kQueryInteger},
      {"contextLength=abc&maxModelLen=200000", std::nullopt, kQueryInteger},
      {"contextLength=200000.0", std::nullopt, kQueryInteger},
      {"contextLength=2e5", std::nullopt, kQueryInteger},
      {"contextLength=99999999999999999999", std::nullopt, kQueryInteger},
      {"contextLength=127999", std::nullopt, kQueryRange},
      {"contextLength=1048577", std::nullopt, kQueryRange},
      {"maxModelLen=-1", std::nullopt, kQueryRange},
  };
  for (const auto& c : cases) {
    // The values go through Request::query rather than straight into the function, so that percent
    // and plus decoding are part of what is tested.
    Request req;
    req.method = "GET";
    req.rawQuery = c.query;
    auto n = requestedContextLength(req.query("contextLength"), req.query("maxModelLen"));
    if (c.want) {
      ASSERT_TRUE(n) << c.query << ": " << n.error().text();
      EXPECT_EQ(*n, *c.want) << c.query;
    } else {
      ASSERT_FALSE(n) << c.query;
      EXPECT_EQ(n.error().text(), c.error) << c.query;
    }
  }
}

// A stored 0 means the value is missing. Concurrency 8 wins over maxNumSeqs 4, and a record with
// zeros throughout gets 8 and 1048576. There is no error result, so a caller that needs the limits
// kept has to apply validateSettings itself.
TEST(SettingsForRecord, StoredValuesAndFallbacks) {
  struct Case {
    std::int64_t concurrency, maxNumSeqs, contextLength;
    std::int64_t wantConcurrency, wantContextLength;
  };
  const std::vector<Case> cases = {
      {0, 8, 0, 8, 1048576},
      {0, 0, 0, 8, 1048576},
      {8, 4, 200000, 8, 200000},
      // Not validated here: a stored 4 comes back as 4.
      {4, 0, 5, 4, 5},
  };
  for (const auto& c : cases) {
    // The three arguments share one integer type, so swapping two of them would still compile; the
    // order is concurrency, maxNumSeqs, context length.
    RunSettings s = settingsForRecord(c.concurrency, c.maxNumSeqs, c.contextLength);
    EXPECT_EQ(s.Concurrency, c.wantConcurrency) << c.concurrency << "/" << c.maxNumSeqs;
    EXPECT_EQ(s.ContextLength, c.wantContextLength) << c.contextLength;
  }
}

}  // namespace
}  // namespace vz
