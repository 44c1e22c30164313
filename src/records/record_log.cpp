/*
 * Holds log entries as compact JSON text, cut into chunks that pair comma-joined entries with the
 * offset where each entry ends. The constructor, push_back and the Builder produce the same
 * layout, which indexing, comparison and writing take apart again without a parser. Every chunk
 * but the last is full, since an entry is found by dividing its position by kChunkEntries. Dropped
 * entries may stay at the front of the first chunk: first_ counts them and size_ counts the live
 * ones.
 */
#include "records/record_log.h"

#include <algorithm>

namespace vz {

namespace {

// {"timestamp":"…","message":…}: the opening up to the time's text, and
// what separates the time's literal from the message's.
constexpr std::string_view kOpening = "{\"timestamp\":";
constexpr std::string_view kMessageKey = ",\"message\":";

void appendEntry(std::string& out, const DeploymentLog& e) {
  out.append(kOpening);
  out.push_back('"');
  appendRFC3339Nano(out, e.Timestamp);
  out.push_back('"');
  out.append(kMessageKey);
  json::appendQuoted(out, e.Message);
  out.push_back('}');
}

// The same text from the two literals.
void appendEntry(std::string& out, std::string_view time, std::string_view message) {
  out.append(kOpening).append(time).append(kMessageKey).append(message).push_back('}');
}

// The two literals of an entry's text, quotes included. A time's text
// holds no comma, so the first comma ends it.
struct EntryParts {
  std::string_view time;
  std::string_view message;
};
// Relies on the exact layout of appendEntry and checks nothing. In
// {"timestamp":"T","message":"a,b"} the opening takes 13 characters, the search from there finds
// the comma at 16, and the message starts at 16 + 11 = 27. The comma inside the message is never
// reached, and the size less one leaves out the closing brace.
EntryParts partsOf(std::string_view entry) {
  const std::size_t comma = entry.find(',', kOpening.size());
  const std::size_t messageAt = comma + kMessageKey.size();
  return {entry.substr(kOpening.size(), comma - kOpening.size()),
          entry.substr(messageAt, entry.size() - 1 - messageAt)};
}

}  // namespace

RecordLog::RecordLog(std::span<const DeploymentLog> entries) {
  // Rounds up: if a chunk held 4 entries, 9 entries would need (9 + 3) / 4 = 3 chunks.
  chunks_.reserve((entries.size() + kChunkEntries - 1) / kChunkEntries);
  for (std::size_t at = 0; at < entries.size(); at += kChunkEntries) {
    auto chunk = std::make_shared<Chunk>();
    const std::size_t n = std::min(kChunkEntries, entries.size() - at);
    chunk->ends.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) chunk->text.push_back(',');
      appendEntry(chunk->text, entries[at + k]);
      chunk->ends.push_back(static_cast<std::uint32_t>(chunk->text.size()));
    }
    chunk->text.shrink_to_fit();
    chunks_.push_back(std::move(chunk));
  }
  size_ = entries.size();
}

// i counts live entries and must be below size_; adding first_ steps over the dropped ones.
std::string_view RecordLog::entryText(std::size_t i) const {
  const std::size_t g = first_ + i;
  return chunks_[g / kChunkEntries]->entry(g % kChunkEntries);
}

// Only the first chunk can begin with dropped entries, because keepNewest leaves first_ below
// kChunkEntries.
std::string_view RecordLog::liveText(std::size_t chunk) const {
  const Chunk& c = *chunks_[chunk];
  const std::size_t from = chunk == 0 ? c.begin(first_) : 0;
  return std::string_view(c.text).substr(from);
}

// Decodes a fresh entry on each call; a time that does not parse leaves Timestamp at its default.
DeploymentLog RecordLog::operator[](std::size_t i) const {
  const EntryParts parts = partsOf(entryText(i));
  DeploymentLog e;
  const std::string_view time = parts.time.substr(1, parts.time.size() - 2);
  if (auto t = parseRFC3339(time)) e.Timestamp = *t;
  e.Message = json::unquote(parts.message);
  return e;
}

// Encodes the argument and compares literals, which works as long as stored messages are spelled
// the way appendQuoted spells them.
bool RecordLog::newestMessageIs(std::string_view message) const {
  if (size_ == 0) return false;
  std::string quoted;
  json::appendQuoted(quoted, message);
  return partsOf(entryText(size_ - 1)).message == quoted;
}

void RecordLog::push_back(const DeploymentLog& entry) {
  if (chunks_.empty() || chunks_.back()->count() == kChunkEntries) {
    auto chunk = std::make_shared<Chunk>();
    appendEntry(chunk->text, entry);
    chunk->text.shrink_to_fit();
    chunk->ends.reserve(kChunkEntries);
    chunk->ends.push_back(static_cast<std::uint32_t>(chunk->text.size()));
    chunks_.push_back(std::move(chunk));
  } else {
    // The newest chunk is shared with copies of this log: a new one
    // replaces it.
    const Chunk& old = *chunks_.back();
    // Encoded first, so that the new chunk's text can be reserved at its exact size.
    std::string text;
    appendEntry(text, entry);
    auto chunk = std::make_shared<Chunk>();
    chunk->text.reserve(old.text.size() + 1 + text.size());
    chunk->text.append(old.text).append(1, ',').append(text);
    chunk->ends.reserve(kChunkEntries);
    chunk->ends = old.ends;
    chunk->ends.push_back(static_cast<std::uint32_t>(chunk->text.size()));
    // Comes last, since old refers to the chunk that this assignment may free.
    chunks_.back() = std::move(chunk);
  }
  ++size_;
}

// Drops whole chunks and merely skips the rest, so no text is edited. With 4 entries to a chunk,
// first_ 1 and size_ 9, keeping 3 makes first_ 7; one chunk goes and first_ becomes 3.
void RecordLog::keepNewest(std::size_t n) {
  if (size_ <= n) return;
  if (n == 0) return clear();
  first_ += size_ - n;
  size_ = n;
  std::size_t whole = first_ / kChunkEntries;
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  first_ -= whole * kChunkEntries;
}

std::size_t RecordLog::textSize() const {
  // Two brackets and a comma between neighbouring chunks; commas within a chunk are already in its
  // text.
  std::size_t n = 2 + (chunks_.empty() ? 0 : chunks_.size() - 1);
  for (std::size_t c = 0; c < chunks_.size(); ++c) n += liveText(c).size();
  return n;
}

void RecordLog::write(json::Writer& w) const {
  if (!w.indented()) {
    w.encoded([&](std::string& out) {
      out.reserve(out.size() + textSize());
      out.push_back('[');
      for (std::size_t c = 0; c < chunks_.size(); ++c) {
        if (c > 0) out.push_back(',');
        out.append(liveText(c));
      }
      out.push_back(']');
    });
    return;
  }
  // The file's layout, as the writer lays out an array of objects: the same
  // literals, each element and member on a line of its own, indented for
  // its depth.
  const std::size_t depth = w.depth();
  const std::string element = "\n" + std::string(2 * (depth + 1), ' ');
  const std::string member = "\n" + std::string(2 * (depth + 2), ' ');
  w.encoded([&](std::string& out) {
    out.push_back('[');
    if (size_ == 0) return out.push_back(']');
    for (std::size_t i = 0; i < size_; ++i) {
      const EntryParts parts = partsOf(entryText(i));
      if (i > 0) out.push_back(',');
      out.append(element).append("{").append(member).append("\"timestamp\": ").append(parts.time);
      out.append(",").append(member).append("\"message\": ").append(parts.message);
      out.append(element).push_back('}');
    }
    // The closing bracket sits one level shallower, so two spaces are cut: at depth 2, elements
    // are indented by 6 and the bracket by 4.
    out.append(element, 0, element.size() - 2).push_back(']');
  });
}

bool RecordLog::operator==(const RecordLog& o) const {
  if (size_ != o.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (entryText(i) != o.entryText(i)) return false;
  }
  return true;
}

// Both literals are stored unchecked, quotes included, so the caller must pass them in the form
// appendEntry would write.
void RecordLog::Builder::add(std::string_view time, std::string_view message) {
  if (!text_.empty()) text_.push_back(',');
  appendEntry(text_, time, message);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  if (ends_.size() == kChunkEntries) seal();
}

void RecordLog::Builder::seal() {
  if (ends_.empty()) return;
  // A chunk of its own size: text_ keeps its room for the next one.
  auto chunk = std::make_shared<Chunk>();
  chunk->text.assign(text_);
  chunk->ends = ends_;
  log_.size_ += ends_.size();
  log_.chunks_.push_back(std::move(chunk));
  text_.clear();
  ends_.clear();
}

// Seals the last, perhaps partial, chunk. Resetting log_ lets the builder start again from an
// empty log.
RecordLog RecordLog::Builder::take() {
  seal();
  RecordLog log = std::move(log_);
  log_ = RecordLog();
  return log;
}

}  // namespace vz
