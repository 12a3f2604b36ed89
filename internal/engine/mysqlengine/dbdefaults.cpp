/*
 * Moves a database's default character set and collation between three forms: the tab-separated
 * row the server returns for kDefaultsQuery, a marker comment written as the dump's last line, and
 * option text for CREATE DATABASE. At dump time, ParseDefaultsRow feeds DefaultsLine. At restore
 * time, ReadDefaultsLine recovers the pair from the file's tail, and CreateDatabaseOptions turns
 * it back into SQL. Names from the server row, from the file and from callers all pass CheckNames
 * before they are returned or used.
 */
#include "internal/engine/mysqlengine/dbdefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::engine::mysqlengine {
namespace {

// DefaultsLine writes this prefix and ReadDefaultsLine matches it; a last line without it reads as
// a dump with no defaults.
constexpr std::string_view kMarker = "-- pevrax database defaults:";

// True for 1 to 64 bytes, each an isalnum character or '_'. The unsigned char parameter keeps
// bytes above 127 out of isalnum's negative range. "utf8mb4_unicode_ci" passes; "utf8 mb4" and
// "a;b" fail.
bool PlainName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_';
  });
}

// Empty names pass, since CreateDatabaseOptions reads them as "not set". Any other name must be
// plain. The character set is checked before the collation, so it is the one reported when both
// are bad.
util::Status CheckNames(const DatabaseDefaults& d) {
  for (const std::string* name : {&d.CharacterSet, &d.Collation}) {
    if (!name->empty() && !PlainName(*name)) {
      return util::Failf("invalid character set or collation name {}", util::Quote(*name));
    }
  }
  return util::Ok();
}

}  // namespace

// Trims the row and then needs exactly two tab-separated cells. "utf8mb4\tutf8mb4_unicode_ci\n"
// gives {utf8mb4, utf8mb4_unicode_ci}. Any other count of cells fails, and so does a name that is
// not plain.
util::Result<DatabaseDefaults> ParseDefaultsRow(std::string_view row) {
  std::vector<std::string> cells = util::Split(util::TrimSpace(row), '\t');
  if (cells.size() != 2) {
    return util::Failf("unexpected answer for the database's defaults: {}",
                       util::Quote(util::TrimSpace(row)));
  }
  DatabaseDefaults d{cells[0], cells[1]};
  PEVRAX_TRY(CheckNames(d));
  return d;
}

// {utf8mb4, utf8mb4_unicode_ci} gives the marker, " CHARACTER SET utf8mb4 COLLATE
// utf8mb4_unicode_ci" and a line break. Nothing is checked here, so callers pass names that
// ParseDefaultsRow has accepted.
std::string DefaultsLine(const DatabaseDefaults& d) {
  return std::string(kMarker) + " CHARACTER SET " + d.CharacterSet + " COLLATE " + d.Collation +
         "\n";
}

util::Result<DatabaseDefaults> ReadDefaultsLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::PathError("open", path, errno));
  std::array<char, 512> buf{};
  struct stat st {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0) {
    // Reads at most the final 512 bytes: from offset 9,488 for a 10,000-byte file, and from 0 for
    // a 300-byte file.
    const off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(buf.size()));
    n = ::pread(fd, buf.data(), buf.size(), from);
  }
  // errno is saved before close can change it. If fstat failed, n stays -1 and this errno is
  // fstat's.
  const int readErr = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(util::PathError("read", path, readErr));
  std::string_view tail(buf.data(), static_cast<size_t>(n));
  // Dropping one trailing line break makes rfind find the break before the last line, not the
  // file's final byte.
  if (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
  const size_t start = tail.rfind('\n');
  std::string_view line = start == std::string_view::npos ? tail : tail.substr(start + 1);
  // Without the marker the result is empty names. CreateDatabaseOptions turns those into "", so
  // the server's defaults apply.
  if (!util::StartsWith(line, kMarker)) return DatabaseDefaults{};
  std::vector<std::string> words = util::Fields(line.substr(kMarker.size()));
  // After the marker the words must be exactly CHARACTER SET <name> COLLATE <name>. A marked line
  // in any other shape is an error, not ignored.
  if (words.size() != 5 || words[0] != "CHARACTER" || words[1] != "SET" || words[3] != "COLLATE") {
    return util::Failf("dump.sql: unreadable database defaults line {}", util::Quote(line));
  }
  DatabaseDefaults d{words[2], words[4]};
  if (auto checked = CheckNames(d); !checked) return util::Wrap(checked.error(), "dump.sql");
  return d;
}

// Each part starts with a space so it can follow the quoted database name directly. {utf8mb4, ""}
// gives " CHARACTER SET utf8mb4"; both empty gives "".
util::Result<std::string> CreateDatabaseOptions(const DatabaseDefaults& d) {
  PEVRAX_TRY(CheckNames(d));
  std::string out;
  if (!d.CharacterSet.empty()) out += " CHARACTER SET " + d.CharacterSet;
  if (!d.Collation.empty()) out += " COLLATE " + d.Collation;
  return out;
}

}  // namespace pevrax::engine::mysqlengine
