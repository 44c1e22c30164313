#include "records/record_file.h"

#include <algorithm>

#include "base/files.h"

namespace vz {

namespace {

// One record as an element of the file's top-level array: indented for
// depth one, without the separator and line break that precede it.
std::string encodePiece(const DeploymentRecord& r) {
  json::Writer w(true);
  w.beginArray();
  writeStoredRecord(w, r);
  static constexpr std::string_view kOpening = "[\n  ";
  std::string text = w.take();
  text.erase(0, kOpening.size());
  return text;
}

}  // namespace

std::string encodeRecordFile(const RecordTable& records) {
  std::vector<const DeploymentRecord*> sorted;
  sorted.reserve(records.size());
  for (const auto& [id, r] : records) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DeploymentRecord* a, const DeploymentRecord* b) { return a->StartedAt < b->StartedAt; });
  json::Writer w(true);
  w.beginArray();
  for (const auto* r : sorted) writeStoredRecord(w, *r);
  w.endArray();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

Result<std::vector<DeploymentRecord>> RecordFile::read() const {
  auto content = readFile(path_);
  if (!content) {
    if (content.error().is(Code::not_found)) return std::vector<DeploymentRecord>{};
    return std::unexpected(content.error());
  }
  // Exactly one array: text after it would be lost at the next write.
  auto parsed = json::parseWhole(*content, json::Mode::lenient);
  if (!parsed) return std::unexpected(Error::wrap("parse " + path_, parsed.error()));
  // null would read as an empty list.
  if (!json::isArray(**parsed)) {
    return std::unexpected(Error::wrap("parse " + path_, json::typeError(**parsed, json::Path{}, "list")));
  }
  std::vector<DeploymentRecord> items;
  if (auto st = json::readValue(**parsed, items, json::Mode::lenient, json::Path{}); !st) {
    return std::unexpected(Error::wrap("parse " + path_, st.error()));
  }
  return items;
}

Status RecordFile::write(const RecordTable& records, const std::vector<std::string>& changed) {
  if (current_) {
    for (const auto& id : changed) {
      if (auto it = records.find(id); it != records.end()) {
        pieces_[id] = encodePiece(it->second);
      } else {
        pieces_.erase(id);
      }
    }
  }
  if (!current_ || pieces_.size() != records.size()) {
    pieces_.clear();
    for (const auto& [id, r] : records) pieces_.emplace(id, encodePiece(r));
    current_ = true;
  }
  std::vector<std::pair<const DeploymentRecord*, const std::string*>> sorted;
  sorted.reserve(records.size());
  for (const auto& [id, r] : records) sorted.emplace_back(&r, &pieces_.at(id));
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first->StartedAt < b.first->StartedAt; });
  // The layout of encodeRecordFile: "[", then each element on its own line
  // indented by two spaces, "]" and a line feed; "[]" when empty.
  buffer_.clear();
  buffer_.push_back('[');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    buffer_.append(i == 0 ? "\n  " : ",\n  ");
    buffer_.append(*sorted[i].second);
  }
  if (!sorted.empty()) buffer_.push_back('\n');
  buffer_.append("]\n");
  return writeFileAtomically(path_, buffer_);
}

}  // namespace vz
