// The MySQL query function: one `mysql` client per connection, answering one statement after
// another over its standard input (a client start costs more than most statements).
//
// What reaches the client on standard input:
//   - once, when it starts: the session's aggregate length limit is raised, since
//     JSON_ARRAYAGG is cut at group_concat_max_len (1 MiB by default) with only a warning;
//     the session is read-only, so the server refuses writes and DDL in every transaction;
//   - per statement: a read-only transaction around the caller's statement. The client runs
//     every statement of its input, so callers pasting outside text into a statement must
//     check it is one expression (subset::CheckCondition); the client's character set is
//     utf8mb4, whatever the locale;
//   - after the statement, "SELECT @@warning_count": its number is the last line of the
//     answer and, with --show-warnings, the client prints that many warning lines before
//     it, so a cut result is seen and refused; then a line of the session's own random
//     marker, which ends the answer.
// --raw keeps the client from escaping backslashes, tabs and line breaks in the cell. The
// client stops at the first failing statement; the next statement starts a new one.
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <random>

#include "internal/introspect/introspect.h"
#include "internal/util/mysqlurl.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace pevrax::introspect {
namespace {

// The server's largest value for the limit; anything above it is cut with a warning.
constexpr const char* kPrelude =
    "SET SESSION group_concat_max_len = 1073741824;\n"
    "SET SESSION TRANSACTION READ ONLY;\n";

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

std::string script(const std::string& sql, const std::string& marker) {
  std::string out = "START TRANSACTION READ ONLY;\n";
  out += sql;
  std::string trimmed = util::TrimSpace(sql);
  out += (!trimmed.empty() && trimmed.back() == ';') ? "\n" : "\n;\n";
  out += "SELECT @@warning_count;\nCOMMIT;\nSELECT '" + marker + "';\n";
  return out;
}

// A line no answer holds by chance.
std::string randomMarker() {
  std::random_device rd;
  return fmt::format("pevrax-end-{:08x}{:08x}", rd(), rd());
}

// One client at a time; calls from several threads take turns.
struct Session {
  util::Command cmd;
  std::mutex mu;  // guards client and marker: one statement at a time
  std::unique_ptr<util::ProcessSession> client;
  std::string marker;

  util::ProcessResult run(const util::Context& ctx, const std::string& sql) {
    std::string input;
    if (!client) {
      client = std::make_unique<util::ProcessSession>(cmd);
      marker = randomMarker();
      input = kPrelude;
    }
    input += script(sql, marker);
    util::ProcessResult r = client->Exchange(ctx, input, marker + "\n");
    if (!r.ok()) client.reset();
    return r;
  }
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Splits the client's output into the cell and the warnings that the statement raised. The
// cell may be many megabytes: it is cut out in place, from the end.
util::Result<std::string> readCell(std::string output) {
  size_t end = output.size();
  while (end > 0 && isSpace(output[end - 1])) --end;
  // The line that ends at `end`, and where it starts.
  auto lineBefore = [&](size_t stop) {
    const size_t nl = output.rfind('\n', stop == 0 ? 0 : stop - 1);
    const size_t start = (nl == std::string::npos || stop == 0) ? 0 : nl + 1;
    return std::pair{start, std::string_view(output).substr(start, stop - start)};
  };
  if (end == 0) return util::Fail("no output from mysql");
  auto [start, last] = lineBefore(end);
  int count = -1;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), count);
  if (ec != std::errc() || ptr != last.data() + last.size() || count < 0) {
    return util::Fail("unexpected output from mysql (no warning count)");
  }
  end = start == 0 ? 0 : start - 1;
  for (; count > 0 && end > 0; --count) {
    auto [from, line] = lineBefore(end);
    if (!isWarningLine(line)) break;
    if (isTruncation(line)) {
      return util::Failf("result cut short by the server: {}", line);
    }
    end = from == 0 ? 0 : from - 1;
  }
  while (end > 0 && isSpace(output[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && isSpace(output[begin])) ++begin;
  output.resize(end);
  output.erase(0, begin);
  if (output.empty() || output == "NULL") return std::string("null");
  return output;
}

}  // namespace

util::Result<QueryConn> NewMySQLQueryFunc(const std::string& url) {
  auto c = util::ParseMySQLURL(url);
  if (!c) return std::unexpected(c.error());
  util::Command cmd;
  cmd.program = "mysql";
  // The sandbox refuses the client's shell and file commands. Comments reach the server, so
  // a caller can mark its statements there (to find and end them).
  cmd.args = {"--host=" + c->host,
              "--port=" + c->port,
              "--protocol=TCP",
              "-N",
              "-B",
              "--raw",
              "--show-warnings",
              "--unbuffered",
              "--default-character-set=utf8mb4",
              "--comments",
              "--loose-sandbox"};
  if (!c->user.empty()) cmd.args.push_back("--user=" + c->user);
  if (!c->dbName.empty()) cmd.args.push_back(c->dbName);
  cmd.env = c->env();

  auto session = std::make_shared<Session>();
  session->cmd = std::move(cmd);
  QueryConn out;
  out.query = [session](const util::Context& ctx,
                        const std::string& sql) -> util::Result<std::string> {
    std::lock_guard lock(session->mu);
    util::ProcessResult r = session->run(ctx, sql);
    if (!r.ok()) {
      if (!r.started) return util::Wrap(*r.error, "executing query");
      return util::Wrap(util::WithOutput(*r.error, util::TrimSpace(r.err)), "executing query");
    }
    auto cell = readCell(std::move(r.out));
    if (!cell) return util::Wrap(cell.error(), "executing query");
    return cell;
  };
  out.close = [session] {
    std::lock_guard lock(session->mu);
    session->client.reset();
  };
  return out;
}

}  // namespace pevrax::introspect
