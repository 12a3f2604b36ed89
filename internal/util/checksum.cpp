#include "internal/util/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/util/files.h"

namespace pevrax::util {

namespace {

std::string HexDigest(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md, digest, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

struct SHA256Stream::State {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

SHA256Stream::SHA256Stream() : state_(std::make_unique<State>()) {
  (void)EVP_DigestInit_ex(state_->md.get(), EVP_sha256(), nullptr);  // fails only without memory
}

SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Update(std::string_view data) {
  (void)EVP_DigestUpdate(state_->md.get(), data.data(), data.size());  // cannot fail for SHA-256
}

std::string SHA256Stream::Hex() { return HexDigest(state_->md.get()); }

Result<std::string> SHA256File(const std::string& path) {
  return SHA256File(Context::Background(), path);
}

Result<std::string> SHA256File(const Context& cancel, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrap(PathError("open", path, errno), "opening file for checksum");
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("computing checksum: initialising SHA-256 failed");
  }
  std::vector<unsigned char> buf(1 << 20);
  while (true) {
    if (auto err = cancel.Err()) return std::unexpected(*err);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(PathError("read", path, errno), "computing checksum");
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return Fail("computing checksum: SHA-256 update failed");
    }
  }
  std::string out = HexDigest(ctx.get());
  if (out.empty()) return Fail("computing checksum: SHA-256 final failed");
  return out;
}

Result<bool> VerifyChecksum(const std::string& path, std::string_view expected) {
  auto actual = SHA256File(path);
  if (!actual) return std::unexpected(actual.error());
  return *actual == expected;
}

}  // namespace pevrax::util
