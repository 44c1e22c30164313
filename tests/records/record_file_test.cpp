#include "records/record_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vz {
namespace {

// Every record in its stored form, "userId" included.
std::vector<std::string> storedTexts(const std::vector<DeploymentRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    json::Writer w(true);
    writeStoredRecord(w, r);
    out.push_back(w.take());
  }
  return out;
}

// The file is read one element at a time where it can be, and as one value
// where it cannot: either way the records, or the error, are those of
// parsing the whole text at once. Each text below is one that the
// element-wise reading must either get right or hand on.
TEST(RecordFileText, ReadsWhatOneParseReads) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string texts[] = {
      "[]",
      " \t\r\n[ \n ] \n",
      R"([{"id":"a","status":"succeeded","logs":[{"timestamp":"2026-12-15T10:00:00.5Z","message":"a, b] c}"}]},
          {"id":"b","message":"\"quoted\\\" [x]\" , {y}","userId":"u"}])",
      R"([null, {"id":"c"}])",
      R"([{"id":"d","files":[{"name":"f","bytes":1}],"recovery":{"attempts":2,"lastAt":"2026-12-15T10:00:00Z"}}])",
      R"([{"id":"e","progress":1e999}])",                    // beyond a double: the field refuses it
      "[{\"id\":\"f\",\"message\":\"bad \xFF byte \\ud83d lone\"}]",  // replaced, never refused
      R"([{"id":"g","ID":"h","id":"i"}])",                  // duplicate and case-folded names
      R"([{"id":"a"},])",                                   // a separator without an element
      R"([{"id":"a"},,{"id":"b"}])",
      R"([{"id":"a"}] [])",                                 // something after the array
      R"([{"id":"a"})",                                     // no end
      R"({"id":"a"})",                                      // no array
      "null",
      "\xEF\xBB\xBF[]",                                     // a byte order mark
      std::string("[{\"id\":\"a\"},\0{}]", 16),             // a NUL byte between elements
      R"([{"id":"a"}}])",
      R"([{"id":"unterminated}])",
      R"([{"id":"a","progress":"text"}])",                  // binds with an error
      R"([1, "two"])",
      "[" + deep + "]",                                     // deeper than a record
      // Logs of every form the element-wise reading takes, and of forms it
      // leaves to the tree.
      R"([{"id":"l","logs":null}])",
      R"([{"id":"l","logs":[]}])",
      R"([{"id":"l","logs":[null,{},{"timestamp":null,"message":null},{"message":"m","timestamp":"2026-12-15T10:00:00+08:00"}]}])",
      R"([{"id":"l","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m","extra":[1,{"a":2}]}]}])",
      R"([{"id":"l","logs":[{"timestamp":"2026-12-15T10:00:00Z","Message":"other case"}]}])",
      R"([{"id":"l","logs":[{"timestamp":"yesterday","message":"m"}]}])",
      R"([{"id":"l","logs":[{"timestamp":5,"message":"m"}]}])",
      R"([{"id":"l","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":["m"]}]}])",
      R"([{"id":"l","logs":[{"message":"a","message":"b"}]}])",
      R"([{"id":"l","logs":[1e999]}])",
      R"([{"id":"l","logs":["text"]}])",
      R"([{"id":"l","logs":{"message":"m"}}])",
      R"([{"id":"l","logs":"text"}])",
      R"([{"id":"l","logs":[{"message":"first"}],"logs":[{"message":"second"}]}])",
      R"([{"id":"l","logs":[{"message":"lower"}],"Logs":[{"message":"upper"}]}])",
      R"([{"id":"l","LOGS":[{"message":"upper only"}]}])",
      R"([{"id":"l","progress":1e999,"logs":[{"message":"m"}],"elapsedSeconds":2.5}])",
      R"([{"id":"l","nested":{"logs":[1,2,3]},"logs":[{"message":"top"}]}])",
      "[{\"id\":\"l\",\"logs\":[{\"message\":\"bad \xFF byte \\ud83d lone \\ud83d\\ude00 pair\"}]}]",
      R"([{"id":"ok","logs":[{"message":"fine"}]}, {"id":"odd","logs":[{"message":"m","extra":1}]}])",
      "[{\"id\":\"x\",\"deep\":" + std::string(9998, '[') + std::string(9998, ']') + "}]",  // at the parser's limit
      "[{\"id\":\"x\",\"deep\":" + std::string(9999, '[') + std::string(9999, ']') + "}]",  // beyond it
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    auto got = readRecordText(text, "deployments.json");
    auto want = readRecordTextAtOnce(text, "deployments.json");
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().text()) << (want ? "" : want.error().text());
    if (want) {
      EXPECT_EQ(storedTexts(*got), storedTexts(*want));
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
      EXPECT_EQ(got.error().code(), want.error().code());
    }
  }
}

// A file the service wrote reads back as the records it was written from.
TEST(RecordFileText, ReadsBackAWrittenFile) {
  RecordTable table;
  for (int i = 0; i < 5; ++i) {
    DeploymentRecord r;
    r.ID = "rec" + std::to_string(i);
    r.UserID = "user-1";
    r.StartedAt = Time::fromUnix(1'765'000'000 + i, 0);
    r.Message = "第 " + std::to_string(i) + " 条, [ok] {\"x\"}";
    for (int k = 0; k < 70; ++k) r.Logs.push_back({r.StartedAt, "line " + std::to_string(k) + ", ]"});
    table.emplace(r.ID, r);
  }
  const std::string text = encodeRecordFile(table);
  auto read = readRecordText(text, "deployments.json");
  ASSERT_TRUE(read) << read.error().text();
  RecordTable back;
  for (auto& r : *read) back.emplace(r.ID, std::move(r));
  EXPECT_EQ(encodeRecordFile(back), text);
}

}  // namespace
}  // namespace vz
