#include "internal/engine/mysqlengine/version.h"

#include <optional>

#include "internal/util/strings.h"

namespace pevrax::engine::mysqlengine {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// The leftmost match of [0-9]+\.[0-9]+(\.[0-9]+)?. A run of digits that cannot start a
// match cannot from any later position inside it either, so runs are skipped whole.
std::optional<std::string> FindVersion(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (!IsDigit(s[i])) {
      ++i;
      continue;
    }
    size_t j = SkipDigits(s, i);
    if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
      size_t k = SkipDigits(s, j + 1);
      if (k + 1 < s.size() && s[k] == '.' && IsDigit(s[k + 1])) k = SkipDigits(s, k + 1);
      return std::string(s.substr(i, k - i));
    }
    i = j;
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::string> ParseToolVersion(std::string_view output) {
  std::string trimmed = util::TrimSpace(output);
  if (trimmed.empty()) return util::Fail("empty version output");
  if (size_t distrib = trimmed.find("Distrib"); distrib != std::string::npos) {
    if (auto v = FindVersion(std::string_view(trimmed).substr(distrib))) return *v;
  }
  if (auto v = FindVersion(trimmed)) return *v;
  return util::Failf("could not parse version from: {}", util::Quote(trimmed));
}

util::Result<std::string> ParseServerVersion(std::string_view output) {
  std::string trimmed = util::TrimSpace(output);
  if (trimmed.empty()) return util::Fail("empty server version output");
  if (auto v = FindVersion(trimmed)) return *v;
  return util::Failf("could not parse server version from: {}", util::Quote(trimmed));
}

}  // namespace pevrax::engine::mysqlengine
