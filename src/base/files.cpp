#include "base/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vz {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error("mkdir " + dir + ": " + errnoText(ENOTDIR), Code::io));
  }
  std::size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  std::size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    VZ_RETURN_IF_ERROR(mkdirAll(dir.substr(0, slash), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error("mkdir " + dir + ": " + errnoText(err), Code::io));
  }
  return {};
}

namespace {

Error ioError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errnoText(err), Code::io);
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {

Result<int> openToRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error e = ioError("open", path, err);
    return std::unexpected(err == ENOENT ? Error(e.text(), Code::not_found) : e);
  }
  return fd;
}

// The rest of the open file fd, which it closes.
Result<std::string> readToEnd(int fd, const std::string& path) {
  // Read straight into the string, sized for the whole file (a byte more,
  // to see its end) when its size is known, so that a large file (the
  // record file at start-up) is neither copied nor regrown; a file that
  // grows meanwhile, or one whose size reads as 0 (/proc), grows it.
  struct stat st {};
  std::size_t capacity = 1 << 16;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string content;
  std::size_t used = 0;
  while (true) {
    if (used == content.size()) {
      const std::size_t size = std::max(capacity, 2 * content.size());
      // Keeps the bytes read so far; the rest is filled by the reads below
      // and cut off at the end, never read.
      content.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(ioError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const bool mostlyUnused = content.size() - used > used;  // a guess that was too large
  content.resize(used);
  if (mostlyUnused) content.shrink_to_fit();
  return content;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  auto fd = openToRead(path);
  if (!fd) return std::unexpected(fd.error());
  return readToEnd(*fd, path);
}

Result<FileText> FileText::read(const std::string& path) {
  auto fd = openToRead(path);
  if (!fd) return std::unexpected(fd.error());
  FileText file;
  struct stat st {};
  if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Pages are read as they are first touched: by two threads at once
    // when the record file is read in halves.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, *fd, 0);
    if (map != MAP_FAILED) {
      ::close(*fd);
      file.map_ = map;
      file.size_ = size;
      return file;
    }
  }
  // Not a regular file, empty, or not mapped: read.
  auto content = readToEnd(*fd, path);
  if (!content) return std::unexpected(content.error());
  file.content_ = std::move(*content);
  return file;
}

FileText::FileText(FileText&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), size_(std::exchange(o.size_, 0)), content_(std::move(o.content_)) {}

FileText& FileText::operator=(FileText&& o) noexcept {
  if (this != &o) {
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
    content_ = std::move(o.content_);
  }
  return *this;
}

FileText::~FileText() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

std::string_view FileText::text() const {
  return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(content_);
}

Status writeFileAtomically(const std::string& path, std::string_view content, const std::string& tmpPath) {
  return writeFileAtomically(path, [content](const PieceSink& put) { return put(content); }, tmpPath);
}

Status writeFileAtomically(const std::string& path, const std::function<int(const PieceSink& put)>& produce,
                           const std::string& tmpPath) {
  const bool own = tmpPath.empty();
  const std::string tmp = own ? path + ".tmp" : tmpPath;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (own ? O_TRUNC : O_EXCL), 0600);
  if (fd < 0) return std::unexpected(ioError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ioError(op, tmp, err));
  };
  // A file left by an earlier process keeps its mode; make it private again.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (int err = produce([fd](std::string_view piece) { return writeAll(fd, piece); }); err != 0) {
    return fail("write", err);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ioError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error("rename " + tmp + " " + path + ": " + errnoText(err), Code::io));
  }
  // The rename itself reaches the disk with the directory.
  const std::string dir = dirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(ioError("open", dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return std::unexpected(ioError("sync", dir, err));
  return {};
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vz
