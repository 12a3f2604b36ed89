/*
 * Seals text with AES-GCM under a key whose length picks the cipher, and writes the marker
 * followed by the hex of nonce, ciphertext and tag. Decryption splits the text at '$'. With three
 * parts it uses the given key; with four parts it uses the third part as the key. Opening checks
 * the tag, so a wrong key and altered bytes fail the same way.
 */
#include "shared/encryption/encryption.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "internal/util/strings.h"

namespace pevrax::encryption {
namespace {

// The sealed bytes are nonce, ciphertext and tag: a 5-byte text gives 12 + 5 + 16 = 33 bytes, or
// 66 hex digits after the marker.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Bytes = std::vector<unsigned char>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key length selects the cipher; there is no other way to choose it.
util::Result<const EVP_CIPHER*> CipherForKey(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return util::Failf("aes: invalid key size {} (want 16, 24 or 32 bytes)", key.size());
  }
}

// Takes the oldest queued error and then empties the queue, so a later failure doesn't report a
// stale cause; with no error queued only `what` is returned.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return fmt::format("{}: {}", what, buf);
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// High nibble first, in lower case: byte 0x3c becomes "3c". `FromHex` accepts either case.
std::string ToHex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Result<Bytes> FromHex(std::string_view hex) {
  // Invalid bytes are reported before an odd length, so "zzz" names its first bad byte.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (HexValue(hex[i]) < 0) {
      return util::Failf("hex: invalid byte {} at offset {}",
                         util::Quote(std::string_view(&hex[i], 1)), i);
    }
  }
  // "abc" passes the byte check and fails here.
  if (hex.size() % 2 != 0) return util::Fail("hex: odd length hex string");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Each pair builds one byte, the first digit as the high nibble.
    out[i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  return out;
}

// Anything shorter than 28 bytes can't hold a nonce and a tag. A bad length, a failed update and a
// failed tag check all give the same message, and the error queue is cleared so nothing more is
// told.
util::Result<std::string> Open(const EVP_CIPHER* cipher, std::string_view key,
                               const Bytes& sealed) {
  const auto authentication_failed = [] {
    ERR_clear_error();
    return util::Fail("message authentication failed");
  };
  if (sealed.size() < kNonceSize + kTagSize) return authentication_failed();
  const unsigned char* nonce = sealed.data();
  const unsigned char* body = sealed.data() + kNonceSize;
  size_t body_len = sealed.size() - kNonceSize - kTagSize;
  const unsigned char* tag = body + body_len;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, U(key), nonce) != 1) {
    return util::Fail(OpenSSLError("aes-gcm: initialising decryption"));
  }
  std::string plain(body_len, '\0');
  int n = 0;
  // An empty body skips the update, so exactly 28 bytes can open to "".
  if (body_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                                        &n, body, static_cast<int>(body_len)) != 1) {
    return authentication_failed();
  }
  // The tag must be set before the final step, which is where GCM verifies it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1) {
    return util::Fail(OpenSSLError("aes-gcm: setting tag"));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) !=
      1) {
    return authentication_failed();
  }
  // Trimmed to the bytes the cipher actually wrote.
  plain.resize(static_cast<size_t>(n + tail));
  return plain;
}

}  // namespace

bool IsEncrypted(std::string_view data) { return data.starts_with(kMarker); }

// Refuses text that already bears the marker, so nothing is sealed twice. A fresh random nonce on
// every call makes equal texts seal differently.
util::Result<std::string> EncryptData(std::string_view data, std::string_view key) {
  if (IsEncrypted(data))
    return util::Fail(kAlreadyEncryptedMessage, util::ErrorKind::kAlreadyEncrypted);
  if (key.empty()) {
    return util::Fail(fmt::format(
        "no secret_key is configured, so the value cannot be stored encrypted; {}", kNoKeyAdvice));
  }
  auto cipher = CipherForKey(key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));

  // Written in place: GCM output is as long as its input, so `n + tail` equals the text's length
  // and the tag lands in the last 16 bytes.
  Bytes sealed(kNonceSize + data.size() + kTagSize);
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceSize)) != 1) {
    return util::Fail(OpenSSLError("reading random nonce"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key), sealed.data()) != 1) {
    return util::Fail(OpenSSLError("aes-gcm: initialising encryption"));
  }
  unsigned char* out = sealed.data() + kNonceSize;
  int n = 0;
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &n, U(data), static_cast<int>(data.size())) != 1) {
    return util::Fail(OpenSSLError("aes-gcm: encrypting"));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + n + tail) != 1) {
    return util::Fail(OpenSSLError("aes-gcm: sealing"));
  }
  return std::string(kMarker) + ToHex(sealed);
}

util::Result<std::string> DecryptData(std::string_view data, std::string_view key) {
  if (!IsEncrypted(data)) return util::Fail(kNotEncryptedMessage, util::ErrorKind::kNotEncrypted);
  std::vector<std::string> parts = util::Split(data, '$');
  std::string_view use_key;
  if (parts.size() == 3) {
    if (key.empty()) return util::Fail("missing decryption key");
    use_key = key;
  } else if (parts.size() == 4) {
    use_key = parts[2];
  } else {
    return util::Fail("data to decrypt is not in the correct format");
  }
  // Bad hex is reported before a bad key length.
  auto sealed = FromHex(parts.back());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto cipher = CipherForKey(use_key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  if (sealed->size() < kNonceSize) return util::Fail("malformed ciphertext");
  return Open(*cipher, use_key, *sealed);
}

}  // namespace pevrax::encryption
