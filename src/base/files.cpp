#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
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

namespace {

// The fault guard of mapped files. A file cut short under its mapping
// makes the next touch of a page past its new end raise SIGBUS. The
// handler below turns such a fault, inside a mapping registered here, into
// a page of zeros (an anonymous page put over it) and notes the cut in the
// mapping's slot; any other SIGBUS goes on to the handler that was there
// before, or kills the process as it would have. The handler touches only
// these atomics and makes one system call, so it is safe in a signal.
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};  // 0: free
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
constexpr int kGuardSlots = 64;
GuardSlot guardSlots[kGuardSlots];
std::atomic<bool> guardTaken[kGuardSlots];
std::uintptr_t guardPageSize = 4096;
struct sigaction guardPrevious {};

void onBusFault(int sig, siginfo_t* info, void* uctx) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : guardSlots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= slot.end.load(std::memory_order_acquire)) continue;
    const std::uintptr_t page = addr & ~(guardPageSize - 1);
    // The raw call: a sanitizer's mmap is no call for a signal handler.
    const long put = ::syscall(SYS_mmap, page, guardPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                               -1, 0);
    if (put != -1) {
      slot.cut.store(true, std::memory_order_release);
      return;
    }
  }
  // Not a guarded mapping: what would have happened without the guard.
  if ((guardPrevious.sa_flags & SA_SIGINFO) != 0 && guardPrevious.sa_sigaction != nullptr) {
    guardPrevious.sa_sigaction(sig, info, uctx);
    return;
  }
  if (guardPrevious.sa_handler != SIG_DFL && guardPrevious.sa_handler != SIG_IGN &&
      guardPrevious.sa_handler != nullptr) {
    guardPrevious.sa_handler(sig);
    return;
  }
  // The default: the signal, raised again, kills once the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  ::raise(sig);
}

void installBusGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) guardPageSize = static_cast<std::uintptr_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = onBusFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &guardPrevious);
  });
}

// A free slot for the mapping, or -1 when all are taken.
int guardMapping(const void* map, std::size_t size) {
  installBusGuard();
  for (int i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    if (!guardTaken[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    GuardSlot& slot = guardSlots[i];
    slot.cut.store(false, std::memory_order_relaxed);
    const auto begin = reinterpret_cast<std::uintptr_t>(map);
    slot.end.store(begin + size, std::memory_order_release);
    slot.begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

void unguard(int i) {
  guardSlots[i].begin.store(0, std::memory_order_release);
  guardSlots[i].end.store(0, std::memory_order_release);
  guardTaken[i].store(false, std::memory_order_release);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

Result<FileText> FileText::read(const std::string& path) {
  auto fd = openToRead(path);
  if (!fd) return std::unexpected(fd.error());
  FileText file;
  file.path_ = path;
  struct stat st {};
  const bool stamped = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode);
  if (stamped) file.opened_ = Stamp{st.st_size, st.st_mtim};
  if (stamped && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Pages are read as they are first touched: by two threads at once
    // when the record file is read in halves.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, *fd, 0);
    if (map != MAP_FAILED) {
      if (const int slot = guardMapping(map, size); slot >= 0) {
        file.map_ = map;
        file.size_ = size;
        file.guard_ = slot;
        file.fd_ = *fd;
        return file;
      }
      ::munmap(map, size);
    }
  }
  // Not a regular file, empty, not mapped or no guard free: read.
  const int readFd = ::dup(*fd);
  auto content = readToEnd(*fd, path);
  if (!content) {
    if (readFd >= 0) ::close(readFd);
    return std::unexpected(content.error());
  }
  if (readFd >= 0) {
    struct stat after {};
    file.changed_ = stamped && (::fstat(readFd, &after) != 0 || after.st_size != st.st_size ||
                                !sameTime(after.st_mtim, st.st_mtim));
    ::close(readFd);
  }
  file.content_ = std::move(*content);
  return file;
}

FileText::FileText(FileText&& o) noexcept
    : path_(std::move(o.path_)),
      map_(std::exchange(o.map_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      guard_(std::exchange(o.guard_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      opened_(o.opened_),
      changed_(o.changed_),
      content_(std::move(o.content_)) {}

FileText& FileText::operator=(FileText&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
    guard_ = std::exchange(o.guard_, -1);
    fd_ = std::exchange(o.fd_, -1);
    opened_ = o.opened_;
    changed_ = o.changed_;
    content_ = std::move(o.content_);
  }
  return *this;
}

FileText::~FileText() { release(); }

void FileText::release() noexcept {
  // The guard goes before the mapping: a fault in an unmapped range is no
  // cut file.
  if (guard_ >= 0) unguard(guard_);
  if (map_ != nullptr) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  guard_ = -1;
  map_ = nullptr;
  fd_ = -1;
}

std::string_view FileText::text() const {
  return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(content_);
}

Status FileText::unchanged() const {
  bool changed = changed_;
  if (map_ != nullptr) {
    struct stat now {};
    // The change time is not compared: a rename over the file changes it
    // (the old file loses its name) and leaves the content as it was.
    changed = guardSlots[guard_].cut.load(std::memory_order_acquire) || ::fstat(fd_, &now) != 0 ||
              now.st_size != opened_.size || !sameTime(now.st_mtim, opened_.mtime);
  }
  if (!changed) return {};
  return std::unexpected(Error("read " + path_ + ": the file changed while it was read", Code::io));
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
