#include "shared/encryption/randkey.h"

#include <openssl/rand.h>

#include <vector>

namespace pevrax::encryption {

util::Result<std::string> RandKey(int n) {
  if (n <= 0) return util::Fail("key length must be positive", util::ErrorKind::kInvalidArgument);
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  if (RAND_bytes(bytes.data(), n) != 1) return util::Fail("generating random key failed");
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace pevrax::encryption
