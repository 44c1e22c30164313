// File-system helpers shared by the data directory, the record file and the
// coding-agent configuration.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vz {

// A system error's text, in lower case ("permission denied").
std::string errnoText(int err);

// Creates dir and any missing parents with the given permissions; an
// existing directory is fine. "mkdir <path>: <reason>" on failure.
Status mkdirAll(const std::string& dir, mode_t mode);

// The whole content of the file at path. Errors: "<step> <file>: <reason>",
// Code::io; a missing file is Code::not_found ("open <file>: no such file or
// directory").
Result<std::string> readFile(const std::string& path);

// A file's whole content, for reading through once: a regular file is
// mapped into memory (read-only) instead of copied, which spares a large
// one (the record file at start-up) the fresh memory of a copy; any other
// file is read (readFile). The text lives as long as its FileText. Errors
// are those of readFile.
//
// A mapped file that is cut short in place while it is read (truncate, or
// a copy over it) never raises a signal: a page the cut took away reads as
// zeros. Whether the text is the file as it stood at one moment says
// unchanged(), asked once the text has been read through: it fails when a
// page was cut away, or the file's size or modification time moved since
// it was opened (written, cut or copied over in place). A file replaced by
// rename keeps its old content under the mapping, whole.
class FileText {
 public:
  static Result<FileText> read(const std::string& path);
  FileText(FileText&& o) noexcept;
  FileText& operator=(FileText&& o) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText();

  std::string_view text() const;
  // Whether text() is what the file held when it was opened, whole. The
  // error: "read <file>: the file changed while it was read", Code::io.
  Status unchanged() const;

 private:
  FileText() = default;
  void release() noexcept;

  std::string path_;
  void* map_ = nullptr;  // the mapping, or null
  std::size_t size_ = 0;
  int guard_ = -1;  // the mapping's slot in the fault guard, or -1
  int fd_ = -1;     // the mapped file, open until the FileText goes
  struct Stamp {
    off_t size = 0;
    timespec mtime{};
  };
  Stamp opened_{};       // the file as it was opened
  bool changed_ = false;  // read, not mapped: the file changed meanwhile
  std::string content_;   // what was read, when not mapped
};

// Writes all of data to fd, retrying interrupted and short writes.
// REQUIRES: fd open for writing. Returns errno of the failure, or 0.
int writeAll(int fd, std::string_view data);

// Replaces the file at path by content, atomically and durably: a temporary
// file beside it (mode 0600) gets the content and is flushed to disk, is
// renamed over path, and then the directory is flushed to disk, so that the
// rename itself survives a crash. A crash or a power loss leaves the old
// file or the new one, never a mix.
//
// tmp is the temporary file's path, in path's directory. Empty: path +
// ".tmp", created or truncated (one writer at a time, as under a lock).
// Given: a name of the caller's own that must not exist yet, so that
// concurrent writers of one file never share a temporary file.
//
// On failure the temporary file is removed and the old file stays (unless
// only the final flush of the directory failed: the new file is then in
// place but may not survive a crash). Errors: "<step> <file>: <reason>",
// Code::io.
Status writeFileAtomically(const std::string& path, std::string_view content, const std::string& tmp = "");

// The same, for content made in pieces, so that the whole never has to be
// in memory at once: produce is called once and hands each piece, in
// order, to put, which writes it and answers 0 or the errno of its
// failure; produce stops at a failure and answers it (or 0).
using PieceSink = std::function<int(std::string_view piece)>;
Status writeFileAtomically(const std::string& path, const std::function<int(const PieceSink& put)>& produce,
                          const std::string& tmp = "");

}  // namespace vz
