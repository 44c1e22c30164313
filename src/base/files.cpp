#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
