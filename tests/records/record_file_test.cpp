#include "records/record_file.h"

#include <gtest/gtest.h>

#include <chrono>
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

// readRecordText reads the text as one parse of it does: the same records,
// or the same error.
void expectReadsAsOneParse(const std::string& text) {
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
      // Logs as the file lays them out, which are read from the text as
      // it stands, and near misses of that form, which are not.
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00.123456789Z","message":"m"}],"userId":"u"}])",
      "[\n  {\n    \"logs\": [\n      {\n        \"timestamp\": \"2026-12-15T10:00:00Z\",\n        \"message\": "
      "\"\\\" \\\\ \\n \\r \\t \\u0001 \\u003c\\u003e\\u0026 \\u2028\\u2029 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBD\"\n      },"
      "\n      {\n        \"timestamp\": \"2026-12-15T10:00:01.5Z\",\n        \"message\": \"\"\n      }\n    ],"
      "\n    \"id\": \"w\"\n  }\n]\n",
      "[{\"id\":\"w\",\"logs\":\t[\r\n{\t\"timestamp\"\r:\n\"2026-12-15T10:00:00Z\"\t,\r\"message\" :\t\"m\"\n}\r,\n"
      "{\"timestamp\":\"2026-12-15T10:00:02Z\",\"message\":\"n\"}\t]\r}]",
      R"([{"logs":[ ]}, { }, {}, {"logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"last"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00.500Z","message":"trailing zero"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15t10:00:00z","message":"lower case"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T18:00:00+08:00","message":"offset"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00.1234567891Z","message":"ten digits"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-02-29T10:00:00Z","message":"no such day"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"\u0032026-12-15T10:00:00Z","message":"escaped time"}]}])",
      "[{\"id\":\"w\",\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\xFF\",\"message\":\"bad byte in time\"}]}]",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"\/ \ufffd \u00e9 \u000a \u003C"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"raw < > &"}]}])",
      "[{\"id\":\"w\",\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"raw \xE2\x80\xA8\"}]}]",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"pair \ud83d\ude00 lone \ud83d"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"bad \x escape"}]}])",
      "[{\"id\":\"w\",\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"raw\ttab\"}]}]",
      "[{\"id\":\"w\",\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"bad \xFF byte\"}]}]",
      "[{\"id\":\"w\",\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"nul" + std::string(1, '\0') + "\"}]}]",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"no end}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"},]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"} {"timestamp":"2026-12-15T10:00:00Z","message":"n"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"}})",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z""message":"m"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m","extra":1}]}])",
      R"([{"id":"w","lo\u0067s":[{"timestamp":"2026-12-15T10:00:00Z","message":"escaped name"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"a"}],"logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"b"}]}])",
      R"([{"id":"w","Logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"a"}],"logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"b"}]}])",
      R"([{"id":"w","a\"b":1,"message":"\"logs\": [1]","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"}],"progress":1e999}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"}],"progress":"text"}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"}]}, 1])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"}]} x])",
      R"([{"id":"w" "logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"}]}])",
      R"([{"id":"w","logs":[{"timestamp":"2026-12-15T10:00:00Z","message":"m"}],}])",
      "[{\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"m\"}],\"deep\":" + std::string(62, '[') +
          std::string(62, ']') + "}]",  // as deep as an element goes
      "[{\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"m\"}],\"deep\":" + std::string(63, '[') +
          std::string(63, ']') + "}]",
      "[{\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"m\"}],\"deep\":" + std::string(64, '[') +
          std::string(64, ']') + "}]",  // deeper
      "[{\"logs\":[{\"timestamp\":\"2026-12-15T10:00:00Z\",\"message\":\"m\"}],\"deep\":" + std::string(64, '[') +
          std::string(63, ']') + "}]",  // brackets that do not close
  };
  for (const auto& text : texts) expectReadsAsOneParse(text);
}

// A file of a megabyte or more is read in two halves at once, the second
// from the first element that starts a line of its own after the middle.
// Where that is an element, where it is not (a nested object laid out the
// same way), and with an element that does not read in either half or
// text after the array: the records, or the error, of one parse.
TEST(RecordFileText, ALargeFileReadsInHalvesAsOneParse) {
  RecordTable table;
  for (int i = 0; i < 12; ++i) {
    DeploymentRecord r;
    r.ID = "rec" + std::to_string(i);
    r.UserID = "user-1";
    r.StartedAt = Time::fromUnix(1'765'000'000 + i, 0);
    for (int k = 0; k < 1000; ++k) {
      r.Logs.push_back({r.StartedAt.add(std::chrono::milliseconds(k)), "第 " + std::to_string(k) + " 行 <ok> \"done\""});
    }
    table.emplace(r.ID, r);
  }
  const std::string written = encodeRecordFile(table);
  ASSERT_GT(written.size(), std::size_t{1} << 20);
  // One record whose log is laid out with every entry on a line of its own
  // indented by two spaces, as elements are: the middle falls inside it.
  std::string decoy = "[\n  {\"id\": \"decoy\", \"logs\": [";
  for (int k = 0; k < 12000; ++k) {
    decoy += (k > 0 ? ",\n  " : "\n  ") + std::string("{\"timestamp\": \"2026-12-15T10:00:00Z\", \"message\": \"m\"}");
  }
  decoy += "]},\n  {\"id\": \"after\"}\n]\n";
  // The text with one element's "userId" in the first or the second half
  // made to bind with an error.
  auto broken = [&](double at) {
    std::string text = written;
    const std::size_t id = text.find("\"userId\": \"user-1\"", static_cast<std::size_t>(text.size() * at));
    text.replace(id, 20, "\"userId\": 1");
    return text;
  };
  const std::string texts[] = {written, decoy, broken(0.1), broken(0.9), written + "[]", written.substr(0, written.size() - 3)};
  for (const auto& text : texts) expectReadsAsOneParse(text);
  auto read = readRecordText(written, "deployments.json");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), table.size());
  RecordTable back;
  for (auto& r : *read) back.emplace(r.ID, std::move(r));
  EXPECT_EQ(encodeRecordFile(back), written);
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
