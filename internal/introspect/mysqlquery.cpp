// The MySQL query function: one `mysql` run per statement.
//
// What reaches the client on standard input, around the caller's statement:
//   - the session's aggregate length limit is raised, since JSON_ARRAYAGG is cut at
//     group_concat_max_len (1 MiB by default) with only a warning;
//   - a read-only session and transaction: the server refuses writes and DDL (which would
//     commit a transaction implicitly) in every later transaction of the session too. The
//     client runs every statement of its input, so callers pasting outside text into a
//     statement must check it is one expression (subset::CheckCondition); the client's
//     character set is utf8mb4, whatever the locale;
//   - after the statement, "SELECT @@warning_count": its number is the last line of the
//     output and, with --show-warnings, the client prints that many warning lines before
//     it, so a cut result is seen and refused.
// --raw keeps the client from escaping backslashes, tabs and line breaks in the cell.
#include <charconv>

#include "internal/introspect/introspect.h"
#include "internal/util/mysqlurl.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace pevrax::introspect {
namespace {

// The server's largest value for the limit; anything above it is cut with a warning.
constexpr const char* kPrelude =
    "SET SESSION group_concat_max_len = 1073741824;\n"
    "SET SESSION TRANSACTION READ ONLY;\n"
    "START TRANSACTION READ ONLY;\n";
constexpr const char* kWarningCount = "SELECT @@warning_count;\n";

// "Row %u was cut by GROUP_CONCAT()" (also for JSON_ARRAYAGG) and "Result of %s() was larger
// than max_allowed_packet".
bool isTruncation(std::string_view warning) {
  return warning.find("(Code 1260)") != std::string_view::npos ||
         warning.find("(Code 1301)") != std::string_view::npos;
}

bool isWarningLine(std::string_view line) {
  for (std::string_view level : {"Warning (Code ", "Note (Code ", "Error (Code "}) {
    if (util::StartsWith(line, level)) return true;
  }
  return false;
}

std::string script(const std::string& sql) {
  std::string out = kPrelude;
  out += sql;
  std::string trimmed = util::TrimSpace(sql);
  out += (!trimmed.empty() && trimmed.back() == ';') ? "\n" : "\n;\n";
  out += kWarningCount;
  return out;
}

// Splits the client's output into the cell and the warnings that the statement raised.
util::Result<std::string> readCell(const std::string& output) {
  std::vector<std::string> lines = util::Split(util::TrimSpace(output), '\n');
  if (lines.empty()) return util::Fail("no output from mysql");
  const std::string& last = lines.back();
  int count = -1;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), count);
  if (ec != std::errc() || ptr != last.data() + last.size() || count < 0) {
    return util::Fail("unexpected output from mysql (no warning count)");
  }
  lines.pop_back();
  for (; count > 0 && !lines.empty() && isWarningLine(lines.back()); --count) {
    if (isTruncation(lines.back())) {
      return util::Failf("result cut short by the server: {}", lines.back());
    }
    lines.pop_back();
  }
  std::string cell = util::TrimSpace(util::Join(lines, "\n"));
  if (cell.empty() || cell == "NULL") return std::string("null");
  return cell;
}

}  // namespace

util::Result<QueryConn> NewMySQLQueryFunc(const std::string& url) {
  auto c = util::ParseMySQLURL(url);
  if (!c) return std::unexpected(c.error());
  util::Command cmd;
  cmd.program = "mysql";
  // The sandbox refuses the client's shell and file commands.
  cmd.args = {"--host=" + c->host,
              "--port=" + c->port,
              "--protocol=TCP",
              "-N",
              "-B",
              "--raw",
              "--show-warnings",
              "--default-character-set=utf8mb4",
              "--loose-sandbox"};
  if (!c->user.empty()) cmd.args.push_back("--user=" + c->user);
  if (!c->dbName.empty()) cmd.args.push_back(c->dbName);
  cmd.env = c->env();

  QueryConn out;
  out.query = [cmd](const util::Context& ctx, const std::string& sql) -> util::Result<std::string> {
    util::Command run = cmd;
    run.stdin_data = script(sql);
    util::ProcessResult r = util::RunProcess(ctx, run);
    if (!r.ok()) {
      if (!r.started) return util::Wrap(*r.error, "executing query");
      return util::Wrap(util::WithOutput(*r.error, util::TrimSpace(r.err)), "executing query");
    }
    auto cell = readCell(r.out);
    if (!cell) return util::Wrap(cell.error(), "executing query");
    return cell;
  };
  out.close = [] {};
  return out;
}

}  // namespace pevrax::introspect
