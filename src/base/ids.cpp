#include "base/ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

namespace vz {

Result<std::string> randomID() {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(Error(std::string("read random bytes: ") + buf));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(24);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

bool isRecordID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vz
