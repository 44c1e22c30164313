#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/files.h"
#include "base/time.h"

namespace vz {

void logLine(std::string_view message) {
  const std::time_t now = static_cast<std::time_t>(systemClock().now().unixSeconds());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  // A log line that cannot be written is dropped: there is nowhere to report it.
  writeAll(STDERR_FILENO, line);
}

}  // namespace vz
