/*
 * Makes random record IDs, checks the form of an ID and hashes data; both producers pass their raw
 * bytes through lowerHex, whose alphabet is the one isRecordID accepts.
 */
#include "base/ids.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace vz {

namespace {

// Each byte as two lower-case hexadecimal digits, high nibble first.
std::string lowerHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // The byte 0xA7 gives 'a' (0xA7 >> 4 = 10), then '7' (0xA7 & 0x0F = 7).
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

Result<std::string> randomID() {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(Error(std::string("read random bytes: ") + buf));
  }
  return lowerHex(bytes.data(), bytes.size());
}

bool isRecordID(std::string_view id) {
  // Two digits for each of randomID's 12 bytes; changing that array's size means changing this
  // number too.
  if (id.size() != 24) return false;
  for (char c : id) {
    // Upper-case digits are refused, so an ID has a single spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The buffer fits OpenSSL's largest digest, so length tells how many bytes were really written.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    return std::unexpected(Error("sha256 digest failed"));
  }
  return lowerHex(digest, length);
}

}  // namespace vz
