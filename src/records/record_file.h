// The record file, "deployments.json": the stored form of every record
// (writeStoredRecord), sorted by start time, as one JSON array with two
// spaces of indentation and a trailing line feed.
//
// A write encodes the file record by record and hands each record's text
// to the file as it goes, so that the file's text is never in memory whole:
// the records are, and their logs keep their encoded text already.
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

// The records of a record file's text, as RecordFile::read gives them;
// name is the file's name for errors ("parse <name>: ..."). The text is
// read one element of its array at a time (a large text in two halves at
// once), each log in the form the service writes taken from the text as it
// stands and the rest of a record parsed, so that at most one record's
// parsed tree is in memory at once; a text this cannot read so (not one
// array with white space around it, an element that does not parse or
// bind, nesting deeper than a record's) is parsed as one value instead,
// which gives the same records, or says what is wrong with it.
Result<std::vector<DeploymentRecord>> readRecordText(std::string_view text, const std::string& name);
// That one-value way alone, for tests that hold readRecordText to it.
Result<std::vector<DeploymentRecord>> readRecordTextAtOnce(std::string_view text, const std::string& name);

// Not thread-safe: its owner serialises the calls (the record store holds
// its write lock).
class RecordFile {
 public:
  explicit RecordFile(std::string path) : path_(std::move(path)) {}

  // The file's records, in file order. A missing file holds none. The file
  // must hold exactly one JSON array with nothing but white space around
  // it; a file that cannot be read or parsed, or holds anything else, is an
  // error naming the file ("open <file>: ...", "parse <file>: ..."). A
  // file written in place while it is read is read again, up to three
  // times in all ("read <file>: the file changed while it was read").
  Result<std::vector<DeploymentRecord>> read() const;

  // Replaces the file by the table's content (writeFileAtomically).
  Status write(const RecordTable& records);

 private:
  const std::string path_;
  // Where one record's text is written: memory kept from one record, and
  // one write, to the next.
  std::string piece_;
};

}  // namespace vz
