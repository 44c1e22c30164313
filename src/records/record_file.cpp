#include "records/record_file.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

namespace vz {

namespace {

// Hands the file's content for the table to put, one record at a time: "[",
// each element on a line of its own indented by two spaces, then "]" and a
// line feed; "[]" and a line feed when there is no record. storage is
// where each record's text is written. The first failure of put, or 0.
int produceRecordFile(const RecordTable& records, std::string& storage, const PieceSink& put) {
  std::vector<const DeploymentRecord*> sorted;
  sorted.reserve(records.size());
  for (const auto& [id, r] : records) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DeploymentRecord* a, const DeploymentRecord* b) { return a->StartedAt < b->StartedAt; });
  if (sorted.empty()) return put("[]\n");
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // An array of one element laid out at the file's depth: "[\n  {...}".
    json::Writer w(true, std::move(storage));
    w.beginArray();
    writeStoredRecord(w, *sorted[i]);
    storage = w.take();
    // Every element after the first follows a comma instead.
    if (i > 0) storage[0] = ',';
    if (int err = put(storage); err != 0) return err;
  }
  return put("\n]\n");
}

}  // namespace

std::string encodeRecordFile(const RecordTable& records) {
  std::string out, storage;
  produceRecordFile(records, storage, [&out](std::string_view piece) {
    out.append(piece);
    return 0;
  });
  return out;
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A record nests a few levels deep (its transfer rows, its recovery state);
// an element nested deeper than this is left to the one-value parse, which
// holds the parser's own depth limit.
constexpr int kElementDepth = 64;

constexpr std::size_t npos = std::string_view::npos;

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isJSONSpace(t[i])) ++i;
  return i;
}

// Just past the string literal whose opening quote is t[i], each escape
// skipped with the character it escapes; npos when it does not close.
std::size_t skipString(std::string_view t, std::size_t i) {
  const std::size_t n = t.size();
  for (i = findQuoteOrBackslash(t, i + 1); i < n && t[i] == '\\';) {
    i = findQuoteOrBackslash(t, std::min(i + 2, n));
  }
  return i < n ? i + 1 : npos;
}

// The end of the value that starts at t[i], found by its strings and
// brackets alone (the parser then holds it to the grammar): a scalar ends
// at white space, a comma or a closing bracket. npos when a bracket does
// not close, or they nest deeper than depthLimit.
std::size_t skipValue(std::string_view t, std::size_t i, int depthLimit) {
  const std::size_t n = t.size();
  int depth = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      if (i == npos || depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > depthLimit) return npos;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || isJSONSpace(c))) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? n : npos;
}

// Reads a record's "logs" from its parse events, as the record's reader
// reads the member from the tree, for the logs of the form the service
// writes: null, or an array of null or of objects with at most a
// "timestamp" (null or RFC 3339 text) and a "message" (null or text). It
// refuses anything else, which the tree is then built for: another member
// in an entry (one in other case would count for a field), other types, a
// time that does not read, and a second "logs".
class LogEvents final : public json::ValueEvents {
 public:
  bool null() override {
    switch (at_) {
      case At::start:
        at_ = At::done;
        return true;
      case At::array:
        entries_.emplace_back();
        return true;
      case At::value:
        at_ = At::entry;
        return true;
      default:
        return false;
    }
  }
  bool string(std::string_view s) override {
    if (at_ != At::value) return false;
    at_ = At::entry;
    DeploymentLog& e = entries_.back();
    if (field_ == Field::message) {
      e.Message.assign(s);
      return true;
    }
    auto t = parseRFC3339(s);
    if (!t) return false;
    e.Timestamp = *t;
    return true;
  }
  bool other() override { return false; }
  bool startObject() override {
    if (at_ != At::array) return false;
    at_ = At::entry;
    seen_ = 0;
    entries_.emplace_back();
    return true;
  }
  bool key(std::string_view k) override {
    if (at_ != At::entry) return false;
    const unsigned bit = k == "timestamp" ? 1u : k == "message" ? 2u : 0u;
    if (bit == 0 || (seen_ & bit) != 0) return false;
    seen_ |= bit;
    field_ = bit == 1u ? Field::timestamp : Field::message;
    at_ = At::value;
    return true;
  }
  bool endObject() override {
    if (at_ != At::entry) return false;
    at_ = At::array;
    return true;
  }
  bool startArray() override {
    if (at_ != At::start) return false;
    at_ = At::array;
    array_ = true;
    return true;
  }
  bool endArray() override {
    if (at_ != At::array) return false;
    at_ = At::done;
    return true;
  }

  // Whether the member held an array (null leaves the log as it is), and
  // its entries.
  bool array() const { return array_; }
  const std::vector<DeploymentLog>& entries() const { return entries_; }

 private:
  enum class At { start, array, entry, value, done };
  enum class Field { timestamp, message };
  At at_ = At::start;
  Field field_ = Field::timestamp;
  unsigned seen_ = 0;
  bool array_ = false;
  std::vector<DeploymentLog> entries_;
};

// One element of the file as a record, its log read from the parse events;
// nullopt when the element is not one this reads (the caller then reads
// the whole text as one value).
std::optional<DeploymentRecord> readElement(std::string_view element) {
  LogEvents logs;
  auto parsed = json::parseWholeDiverting(element, json::Mode::lenient, "logs", logs);
  if (!parsed) return std::nullopt;
  // A member named "logs" in other case would be read for the same field.
  bool otherCase = false;
  (void)json::forEachMember(**parsed, json::Path{}, "", [&](std::string_view name, const json::Value&, const json::Path&) {
    otherCase = otherCase || equalFoldASCII(name, "logs");
    return Status{};
  });
  if (otherCase) return std::nullopt;
  DeploymentRecord r;
  if (!json::readValue(**parsed, r, json::Mode::lenient, json::Path{})) return std::nullopt;
  if (logs.array()) r.Logs = RecordLog(logs.entries());
  return r;
}

// One element of the file as a record, read through its tree alone.
std::optional<DeploymentRecord> readElementTree(std::string_view element) {
  auto parsed = json::parseWhole(element, json::Mode::lenient);
  if (!parsed) return std::nullopt;
  DeploymentRecord r;
  if (!json::readValue(**parsed, r, json::Mode::lenient, json::Path{})) return std::nullopt;
  return r;
}

// Reads the log at t[i] ('['), an array of entries as the file lays them
// out, {"timestamp": "<time>", "message": "<text>"} with any white space
// between the tokens, into log: the same entries that LogEvents reads from
// the parser's events, taken from the text. The message's literal is kept
// as it is, so it has to be what appendQuoted writes (writtenQuotedEnd);
// the time's text is kept when it is what appendRFC3339Nano writes, else
// read and written again. Returns where the array ends, or npos for
// anything else (another form, a time that does not read, another
// literal), which the parser then reads.
std::size_t readWrittenLog(std::string_view t, std::size_t i, RecordLog::Builder& log, std::string& time) {
  static constexpr std::string_view kTimestamp = "\"timestamp\"";
  static constexpr std::string_view kMessage = "\"message\"";
  const std::size_t n = t.size();
  // The key at t[i] and the colon after it: where the value starts, or npos.
  auto member = [&](std::size_t i, std::string_view key) {
    if (t.substr(i, key.size()) != key) return npos;
    i = skipSpace(t, i + key.size());
    return i < n && t[i] == ':' ? skipSpace(t, i + 1) : npos;
  };
  i = skipSpace(t, i + 1);
  if (i < n && t[i] == ']') return i + 1;
  while (true) {
    if (i >= n || t[i] != '{') return npos;
    i = member(skipSpace(t, i + 1), kTimestamp);
    if (i >= n || t[i] != '"') return npos;
    const std::size_t timeEnd = t.find('"', i + 1);
    if (timeEnd == npos) return npos;
    // The time's text as it stands: one with an escape (or a byte beyond
    // ASCII) never reads as a time, and is left to the parser, which
    // decodes it first.
    const std::string_view timeText = t.substr(i + 1, timeEnd - i - 1);
    std::string_view timeLiteral = t.substr(i, timeEnd + 1 - i);
    if (!isRFC3339Nano(timeText)) {
      auto parsed = parseRFC3339(timeText);
      if (!parsed) return npos;
      time.assign(1, '"');
      appendRFC3339Nano(time, *parsed);
      time.push_back('"');
      timeLiteral = time;
    }
    i = skipSpace(t, timeEnd + 1);
    if (i >= n || t[i] != ',') return npos;
    i = member(skipSpace(t, i + 1), kMessage);
    if (i == npos) return npos;
    const std::size_t messageEnd = json::writtenQuotedEnd(t, i);
    if (messageEnd == npos) return npos;
    log.add(timeLiteral, t.substr(i, messageEnd - i));
    i = skipSpace(t, messageEnd);
    if (i >= n || t[i] != '}') return npos;
    i = skipSpace(t, i + 1);
    if (i < n && t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    return i < n && t[i] == ']' ? i + 1 : npos;
  }
}

// A record read from the element of the file that starts at t[i], and
// where the element ends.
struct ReadElement {
  DeploymentRecord record;
  std::size_t end;
};

// Reads the object at t[i] with its "logs" taken from the text as it is
// written (readWrittenLog), and the rest of its members parsed as
// readElement parses them, with null in place of the log. nullopt when
// the element is not one this reads so: not an object of members with
// plain keys, a second "logs" or one in other case, a log of another form,
// or what readElement does not read. Each value but the log is skipped by
// its strings and brackets alone: the parse of the rest holds them to the
// grammar.
std::optional<ReadElement> readWrittenElement(std::string_view t, std::size_t i, std::string& rest,
                                              std::string& time) {
  const std::size_t n = t.size();
  const std::size_t start = i;
  if (t[i] != '{') return std::nullopt;
  std::size_t logAt = npos, logEnd = npos;
  RecordLog::Builder log;
  i = skipSpace(t, i + 1);
  if (i < n && t[i] == '}') {
    ++i;
  } else {
    while (true) {
      if (i >= n || t[i] != '"') return std::nullopt;
      const std::size_t keyEnd = skipString(t, i);
      if (keyEnd == npos) return std::nullopt;
      const std::string_view key = t.substr(i + 1, keyEnd - i - 2);
      // An escape could spell any name.
      if (key.find('\\') != npos) return std::nullopt;
      i = skipSpace(t, keyEnd);
      if (i >= n || t[i] != ':') return std::nullopt;
      i = skipSpace(t, i + 1);
      if (i >= n) return std::nullopt;
      std::size_t valueEnd;
      if (equalFoldASCII(key, "logs")) {
        if (key != "logs" || logAt != npos || t[i] != '[') return std::nullopt;
        valueEnd = readWrittenLog(t, i, log, time);
        logAt = i;
        logEnd = valueEnd;
      } else {
        valueEnd = skipValue(t, i, kElementDepth - 1);
      }
      if (valueEnd == npos) return std::nullopt;
      i = skipSpace(t, valueEnd);
      if (i < n && t[i] == ',') {
        i = skipSpace(t, i + 1);
        continue;
      }
      if (i < n && t[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  std::string_view element = t.substr(start, i - start);
  if (logAt != npos) {
    rest.assign(t.substr(start, logAt - start)).append("null").append(t.substr(logEnd, i - logEnd));
    element = rest;
  }
  auto r = readElement(element);
  if (!r) return std::nullopt;
  if (logAt != npos) r->Logs = log.take();
  return ReadElement{std::move(*r), i};
}

// How a walk over the array's elements ended.
enum class Walk {
  ended,    // at the closing bracket, with nothing but white space after it
  stopped,  // at the element that starts at the stop
  failed,   // at an element none of the readers reads, or text out of place
};

// The elements from the one that starts at t[i] on, into items: each as
// readWrittenElement reads it, else as readElement or readElementTree
// does, up to the end of the array, or up to the element that starts at
// stop.
Walk readElementsFrom(std::string_view t, std::size_t i, std::size_t stop, std::vector<DeploymentRecord>& items) {
  const std::size_t n = t.size();
  std::string rest, time;
  while (true) {
    if (i >= n) return Walk::failed;
    if (i == stop) return Walk::stopped;
    std::size_t end;
    if (auto read = readWrittenElement(t, i, rest, time)) {
      items.push_back(std::move(read->record));
      end = read->end;
    } else {
      end = skipValue(t, i, kElementDepth);
      if (end == npos || end == i) return Walk::failed;
      // Each element as the array's reader takes it: the same path, the
      // same rules.
      const std::string_view element = t.substr(i, end - i);
      auto r = readElement(element);
      if (!r) r = readElementTree(element);
      if (!r) return Walk::failed;
      items.push_back(std::move(*r));
    }
    i = skipSpace(t, end);
    if (i < n && t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    if (i < n && t[i] == ']') return skipSpace(t, i + 1) == n ? Walk::ended : Walk::failed;
    return Walk::failed;
  }
}

// From this size on, the text is read in two halves at once.
constexpr std::size_t kHalvesFrom = std::size_t{1} << 20;

// The records of a text that is one JSON array with white space around it,
// read one element at a time (readElementsFrom). nullopt for any other
// text, an element that does not read so, or elements nested deeper than
// kElementDepth; the text is then parsed as one value.
//
// Most of the time of reading a large file goes to the memory its records
// take, page by page, and that parallelises: a large text is read in two
// halves at once. The second half starts at the first element that starts
// a line of its own after the middle ("\n  {", as the file is written); the
// first half ends there when an element does start there, and the second
// half's records then follow. When none does (a text laid out otherwise),
// the first half reads on to the end and the second half's are dropped.
std::optional<std::vector<DeploymentRecord>> readElementWise(std::string_view t) {
  const std::size_t n = t.size();
  std::size_t i = skipSpace(t, 0);
  if (i == n || t[i] != '[') return std::nullopt;
  i = skipSpace(t, i + 1);
  std::vector<DeploymentRecord> items;
  if (i < n && t[i] == ']') {
    if (skipSpace(t, i + 1) != n) return std::nullopt;
    return items;
  }
  std::size_t middle = n >= kHalvesFrom ? t.find("\n  {", n / 2) : npos;
  if (middle == npos) {
    if (readElementsFrom(t, i, npos, items) != Walk::ended) return std::nullopt;
    return items;
  }
  middle += 3;  // the '{'
  std::vector<DeploymentRecord> second;
  Walk secondWalk = Walk::failed;
  Walk firstWalk;
  {
    std::jthread secondHalf([&] { secondWalk = readElementsFrom(t, middle, npos, second); });
    firstWalk = readElementsFrom(t, i, middle, items);
  }
  if (firstWalk == Walk::ended) return items;
  if (firstWalk == Walk::failed || secondWalk != Walk::ended) return std::nullopt;
  items.reserve(items.size() + second.size());
  std::move(second.begin(), second.end(), std::back_inserter(items));
  return items;
}

}  // namespace

Result<std::vector<DeploymentRecord>> readRecordTextAtOnce(std::string_view text, const std::string& name) {
  // Exactly one array: text after it would be lost at the next write.
  auto parsed = json::parseWhole(text, json::Mode::lenient);
  if (!parsed) return std::unexpected(Error::wrap("parse " + name, parsed.error()));
  // null would read as an empty list.
  if (!json::isArray(**parsed)) {
    return std::unexpected(Error::wrap("parse " + name, json::typeError(**parsed, json::Path{}, "list")));
  }
  std::vector<DeploymentRecord> items;
  if (auto st = json::readValue(**parsed, items, json::Mode::lenient, json::Path{}); !st) {
    return std::unexpected(Error::wrap("parse " + name, st.error()));
  }
  return items;
}

Result<std::vector<DeploymentRecord>> readRecordText(std::string_view text, const std::string& name) {
  if (auto items = readElementWise(text)) return std::move(*items);
  return readRecordTextAtOnce(text, name);
}

Result<std::vector<DeploymentRecord>> RecordFile::read() const {
  // A file written in place while it is read (a restore tool's copy over
  // it) is read again, so that the table is one the file held, whole.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto content = FileText::read(path_);
    if (!content) {
      if (content.error().is(Code::not_found)) return std::vector<DeploymentRecord>{};
      return std::unexpected(content.error());
    }
    auto records = readRecordText(content->text(), path_);
    if (auto whole = content->unchanged(); !whole) {
      if (attempt < kAttempts) continue;
      return std::unexpected(whole.error());
    }
    return records;
  }
}

Status RecordFile::write(const RecordTable& records) {
  return writeFileAtomically(path_,
                             [&](const PieceSink& put) { return produceRecordFile(records, piece_, put); });
}

}  // namespace vz
