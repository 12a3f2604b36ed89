/*
 * Turns PostgreSQL version texts into values and decides whether a client program may dump a
 * server. ParseToolVersion and ParseServerVersion pull a version string out of a program's
 * `--version` output or a server's answer. MajorVersion reduces such a string to the integer
 * before its first dot. IsCompatible runs MajorVersion on both strings and compares the results.
 * Each failure is a util::Result error whose message quotes the input.
 */
#include "internal/engine/pgengine/version.h"

#include <charconv>

#include "internal/util/strings.h"

namespace pevrax::engine::pgengine {

util::Result<std::string> ParseToolVersion(std::string_view output) {
  std::string trimmed = util::TrimSpace(output);
  if (trimmed.empty()) return util::Fail("empty version output");
  std::vector<std::string> fields = util::Fields(trimmed);
  // A text needs at least three fields, so "pg_dump (PostgreSQL)" fails here with the format error
  // and never reaches the marker search.
  if (fields.size() < 3) return util::Failf("unexpected version format: {}", util::Quote(trimmed));
  // The loop stops one field short of the end, so fields[i + 1] always exists; a marker in the
  // last field gives nothing.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == "(PostgreSQL)") return fields[i + 1];
  }
  const std::string& last = fields.back();
  // This is the fallback when no field follows a "(PostgreSQL)" marker: "pg_dump from somewhere
  // 16.4" gives "16.4", while "a b (PostgreSQL)" fails because its last field starts with 'a'.
  if (last[0] >= '0' && last[0] <= '9') return last;
  return util::Failf("could not parse version from: {}", util::Quote(trimmed));
}

util::Result<std::string> ParseServerVersion(std::string_view output) {
  std::string trimmed = util::TrimSpace(output);
  if (trimmed.empty()) return util::Fail("empty server version output");
  return util::Fields(trimmed).front();
}

util::Result<int> MajorVersion(std::string_view version) {
  if (version.empty()) return util::Fail("empty version string");
  // find gives npos when there is no dot, and substr then keeps the whole text: "16" stays "16",
  // "17beta1" stays "17beta1", and ".5" gives "".
  std::string_view major = version.substr(0, version.find('.'));
  std::string_view digits = major;
  // The sign is dropped only for the digit check, so "+12.1" passes and parses as 12.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int value = 0;
  const char* reason = "invalid syntax";
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // from_chars takes a leading '-' but not '+'.
    std::string_view number = major[0] == '+' ? major.substr(1) : major;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A result must consume every character. Too many digits, as in "99999999999", makes
    // from_chars report out of range, so the message says "value out of range" rather than
    // "invalid syntax".
    if (ec == std::errc() && end == number.data() + number.size()) return value;
    reason = "value out of range";
  }
  return util::Failf("parsing major version from {}: parsing {}: {}", util::Quote(version),
                     util::Quote(major), reason);
}

util::Result<bool> IsCompatible(std::string_view tool_version, std::string_view server_version) {
  auto tool = MajorVersion(tool_version);
  if (!tool) return util::Wrap(tool.error(), "parsing tool version");
  auto server = MajorVersion(server_version);
  if (!server) return util::Wrap(server.error(), "parsing server version");
  // Equal majors count as compatible: "16.2" against "16.0" gives true.
  return *tool >= *server;
}

}  // namespace pevrax::engine::pgengine
