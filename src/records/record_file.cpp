#include "records/record_file.h"

#include <algorithm>
#include <optional>
#include <string_view>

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

// The elements of a text that is one JSON array with white space around it,
// each the text between its separators; nullopt for any other text, or one
// whose elements nest deeper than kElementDepth. Strings are skipped with
// their escapes, so brackets and commas inside them count for nothing.
std::optional<std::vector<std::string_view>> splitArray(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && isJSONSpace(text[i])) ++i;
  if (i == n || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> elements;
  std::size_t j = i;
  while (j < n && isJSONSpace(text[j])) ++j;
  std::size_t end = 0;  // just after the closing bracket
  if (j < n && text[j] == ']') {
    end = j + 1;
  } else {
    std::size_t start = i;
    int depth = 0;
    for (; i < n; ++i) {
      const char c = text[i];
      if (c == '"') {
        // To the closing quote, each escape with the character it escapes.
        for (i = findQuoteOrBackslash(text, i + 1); i < n && text[i] == '\\';) {
          i = findQuoteOrBackslash(text, std::min(i + 2, n));
        }
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > kElementDepth) return std::nullopt;
      } else if (c == '}' || c == ']') {
        if (depth > 0) {
          --depth;
          continue;
        }
        if (c == '}') return std::nullopt;
        elements.push_back(text.substr(start, i - start));
        end = i + 1;
        break;
      } else if (c == ',' && depth == 0) {
        elements.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    if (end == 0) return std::nullopt;
  }
  for (std::size_t k = end; k < n; ++k) {
    if (!isJSONSpace(text[k])) return std::nullopt;
  }
  return elements;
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
  if (auto elements = splitArray(text)) {
    std::vector<DeploymentRecord> items;
    items.reserve(elements->size());
    for (std::string_view element : *elements) {
      // Each element as the array's reader takes it: the same path, the
      // same rules.
      auto r = readElement(element);
      if (!r) r = readElementTree(element);
      if (!r) break;
      items.push_back(std::move(*r));
    }
    if (items.size() == elements->size()) return items;
  }
  return readRecordTextAtOnce(text, name);
}

Result<std::vector<DeploymentRecord>> RecordFile::read() const {
  auto content = readFile(path_);
  if (!content) {
    if (content.error().is(Code::not_found)) return std::vector<DeploymentRecord>{};
    return std::unexpected(content.error());
  }
  return readRecordText(*content, path_);
}

Status RecordFile::write(const RecordTable& records) {
  return writeFileAtomically(path_,
                             [&](const PieceSink& put) { return produceRecordFile(records, piece_, put); });
}

}  // namespace vz
