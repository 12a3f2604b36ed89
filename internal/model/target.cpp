#include "internal/model/target.h"

#include <fmt/format.h>

#include "internal/util/strings.h"

namespace pevrax::model {
namespace {

util::Status Invalid(std::string_view name, std::string_view why) {
  return util::Failf(util::ErrorKind::kInvalidArgument, "invalid target name {}: {}",
                     util::Quote(name), why);
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when invalid.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

}  // namespace

util::Status ValidateTargetName(std::string_view name) {
  if (name.empty())
    return util::Fail("invalid target name: must not be empty", util::ErrorKind::kInvalidArgument);
  if (name == "." || name == "..") return Invalid(name, "must not be \".\" or \"..\"");
  if (util::TrimSpace(name).empty()) return Invalid(name, "must not be blank");
  // Archive names add a time stamp and ".san.zip"; file names end at 255 bytes.
  if (name.size() > kMaxTargetNameBytes) {
    return Invalid(name, fmt::format("longer than {} bytes", kMaxTargetNameBytes));
  }
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t len = DecodeUTF8(name, i, &cp);
    if (len == 0) return Invalid(name, "must be valid UTF-8");
    if (cp == '/' || cp == '\\') return Invalid(name, "must not contain \"/\" or \"\\\"");
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return Invalid(name, "must not contain NUL or other control characters");
    }
    i += len;
  }
  return util::Ok();
}

}  // namespace pevrax::model
