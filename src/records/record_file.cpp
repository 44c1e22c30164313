#include "records/record_file.h"

#include <algorithm>

#include "base/files.h"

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

Status RecordFile::write(const RecordTable& records) {
  return writeFileAtomically(path_,
                             [&](const PieceSink& put) { return produceRecordFile(records, piece_, put); });
}

}  // namespace vz
