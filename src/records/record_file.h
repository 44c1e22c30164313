// The record file, "deployments.json": the stored form of every record
// (writeStoredRecord), sorted by start time, as one JSON array with two
// spaces of indentation and a trailing line feed.
//
// The file's text is kept per record, so that a rewrite after a change to
// a few records encodes those records alone and reuses the text of the
// others.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/deployment_record.h"

namespace vz {

// Records by id.
using RecordTable = std::map<std::string, DeploymentRecord>;

// The file's content for a table.
std::string encodeRecordFile(const RecordTable& records);

// Not thread-safe: its owner serialises the calls (the record store holds
// its write lock).
class RecordFile {
 public:
  explicit RecordFile(std::string path) : path_(std::move(path)) {}

  // The file's records, in file order. A missing file holds none. The file
  // must hold exactly one JSON array with nothing but white space around
  // it; a file that cannot be read or parsed, or holds anything else, is an
  // error naming the file ("open <file>: ...", "parse <file>: ...").
  Result<std::vector<DeploymentRecord>> read() const;

  // Replaces the file by the table's content (writeFileAtomically).
  // REQUIRES: the table differs from the last write's only in the records
  // named by changed (present, added or removed), unless forget() was
  // called since; only those records are encoded again.
  Status write(const RecordTable& records, const std::vector<std::string>& changed);

  // The kept text no longer matches the table: the next write encodes every
  // record.
  void forget() { current_ = false; }

 private:
  const std::string path_;
  // Each record's text as the file holds it, and whether every piece
  // matches its record.
  std::map<std::string, std::string> pieces_;
  bool current_ = false;
  // The text of the last write, kept so that the next one writes into
  // memory already in place instead of growing a fresh string of the file's
  // size.
  std::string buffer_;
};

}  // namespace vz
