/*
 * Runs a script through the mysql client as a throwaway account whose only grant is the
 * connection's database, then removes that account and everything it defined. RunAsRestricted uses
 * Ask, as the URL's own login, to learn the client host and server kind. It sweeps leftover
 * accounts, creates the new account, probes that it can log in, runs the script and drops it
 * through Drop. When the account cannot be made or used, Unrestricted runs the script as the URL's
 * login and records why.
 */
#include "internal/engine/mysqlengine/restricted.h"

#include <openssl/sha.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <set>

#include "internal/engine/mysqlengine/mysqlclient.h"
#include "internal/engine/restricted_login.h"
#include "internal/util/strings.h"
#include "shared/encryption/randkey.h"

namespace pevrax::engine::mysqlengine {
namespace {

// Dropping the user goes on after Ctrl-C (it must not stay), within this.
constexpr auto kDropTimeout = std::chrono::seconds(30);

// Builds a single-quoted SQL literal by doubling each quote and backslash: it's becomes 'it''s'
// and a\b becomes 'a\\b'.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\\' || ch == '\'') out += ch;
    out += ch;
  }
  return out + "'";
}

std::string Account(const std::string& user, const std::string& host) {
  return Literal(user) + "@" + Literal(host);
}

// A database name as GRANT reads it: "_" and "%" are wildcards there unless escaped.
std::string GrantDatabase(std::string_view name) {
  std::string out = "`";
  for (char ch : name) {
    // db_1 becomes `db\_1`, so the grant matches only that database and not dbx1; a backtick is
    // copied and then doubled.
    if (ch == '_' || ch == '%' || ch == '\\') out += '\\';
    out += ch;
    if (ch == '`') out += '`';
  }
  return out + "`";
}

// mysql_native_password's stored form: "*" and the upper-case hex of SHA1(SHA1(password)).
std::string NativeHash(std::string_view password) {
  unsigned char once[SHA_DIGEST_LENGTH], twice[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), once);
  SHA1(once, sizeof once, twice);
  std::string out = "*";
  // Each of the SHA_DIGEST_LENGTH (20) bytes adds two hex digits, giving 41 characters with the
  // star.
  for (unsigned char b : twice) out += fmt::format("{:02X}", b);
  return out;
}

// Our own statements as `c`'s login: rows of tab-separated cells.
util::Result<std::vector<std::vector<std::string>>> Ask(const util::Context& ctx, const conn& c,
                                                        const std::string& sql) {
  // No default database is selected, so statements sent here must qualify their names.
  std::vector<std::string> args = c.args(/*with_db=*/false);
  // -N drops the header row, -B separates cells with tabs and -r leaves cell bytes unescaped; the
  // loose- prefix makes a client that lacks the option ignore it.
  for (const char* a :
       {"--default-character-set=utf8mb4", "--loose-skip-print-query-on-error", "-N", "-B", "-r"}) {
    args.emplace_back(a);
  }
  util::ProcessResult r =
      RunClient(ctx, c, "mysql", std::move(args), util::Capture::kSeparate, sql + ";\n");
  if (!r.ok()) {
    // Once the client has started, its trimmed and bounded stderr is the error; otherwise it is
    // the error from starting it.
    util::Error why = r.started ? util::Error(util::BoundText(util::TrimSpace(r.err))) : *r.error;
    return std::unexpected(why);
  }
  std::vector<std::vector<std::string>> rows;
  // Empty lines are skipped, so an answer with no rows is an empty vector. A tab or newline inside
  // a cell would split it, which is why names are asked for as HEX().
  for (const std::string& line : util::Split(r.out, '\n')) {
    if (!line.empty()) rows.push_back(util::Split(line, '\t'));
  }
  return rows;
}

// Decodes pairs of hex digits, e.g. "6162" to "ab"; an odd length or a non-hex digit gives
// nullopt, and empty input gives an empty string.
std::optional<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// The views, triggers, routines and events the account defined, in any database. Left
// behind, each would name a definer that is gone (a trigger then fails every write to its
// table), or one that a later account of that name would be.
util::Status DropDefined(const util::Context& ctx, const conn& c, const std::string& user,
                         const std::string& host) {
  // information_schema stores the definer as one string user@host, unlike the two literals that
  // Account builds.
  const std::string definer = Literal(user + "@" + host);
  auto rows = Ask(
      ctx, c,
      fmt::format("SELECT 'TRIGGER', HEX(TRIGGER_SCHEMA), HEX(TRIGGER_NAME) FROM "
                  "information_schema.TRIGGERS WHERE DEFINER = {0} UNION ALL SELECT 'VIEW', "
                  "HEX(TABLE_SCHEMA), HEX(TABLE_NAME) FROM information_schema.VIEWS WHERE "
                  "DEFINER = {0} UNION ALL SELECT ROUTINE_TYPE, HEX(ROUTINE_SCHEMA), "
                  "HEX(ROUTINE_NAME) FROM information_schema.ROUTINES WHERE DEFINER = {0} UNION "
                  "ALL SELECT 'EVENT', HEX(EVENT_SCHEMA), HEX(EVENT_NAME) FROM "
                  "information_schema.EVENTS WHERE DEFINER = {0}",
                  definer));
  if (!rows) return util::Wrap(rows.error(), "listing what the restricted login defined");
  std::vector<std::string> drops;
  for (const auto& row : *rows) {
    std::optional<std::string> schema, name;
    static const std::set<std::string, std::less<>> kKinds = {"TRIGGER", "VIEW", "FUNCTION",
                                                              "PROCEDURE", "EVENT"};
    // Only these kinds ever reach the DROP statement, since row[0] is pasted in verbatim; any
    // other row fails the whole listing.
    if (row.size() == 3 && kKinds.contains(row[0])) {
      schema = Unhex(row[1]);
      name = Unhex(row[2]);
    }
    if (!schema || !name)
      return util::Fail("listing what the restricted login defined: odd answer");
    drops.push_back(
        fmt::format("DROP {} IF EXISTS {}.{}", row[0], QuoteIdent(*schema), QuoteIdent(*name)));
  }
  // With nothing defined, no second client run is made.
  if (drops.empty()) return util::Ok();
  // All drops go in one client run, and Ask adds the final ";\n".
  auto r = Ask(ctx, c, util::Join(drops, ";\n"));
  if (!r) return util::Wrap(r.error(), "dropping what the restricted login defined");
  return util::Ok();
}

util::Status Drop(const conn& c, const std::string& user, const std::string& host) {
  // A fresh context, so the drop still runs after the caller's context has ended, bounded by
  // kDropTimeout.
  util::Context ctx = util::Context::Background().WithTimeout(kDropTimeout);
  // If listing or dropping the objects fails, DROP USER is not tried, so the account is still
  // there for a later sweep.
  PEVRAX_TRY(DropDefined(ctx, c, user, host));
  auto r = Ask(ctx, c, "DROP USER IF EXISTS " + Account(user, host));
  if (!r) return std::unexpected(r.error());
  return util::Ok();
}

void SweepLeftovers(const util::Context& ctx, const conn& c, std::vector<std::string>& warnings) {
  auto users = Ask(ctx, c,
                   "SELECT User, Host FROM mysql.user WHERE User LIKE " +
                       Literal(std::string(kRestrictedLoginPrefix) + "%"));
  if (!users) return;  // a login that may not read mysql.user sweeps nothing
  for (const auto& row : *users) {
    if (row.size() != 2 || !RestrictedLoginLeftOver(row[0])) continue;
    // Drop runs on its own timeout, not on ctx; a failure becomes a warning and the sweep goes on.
    if (auto st = Drop(c, row[0], row[1]); !st) {
      warnings.push_back(fmt::format(
          "could not remove the restricted login {}@{} that an ended run left on the server: {}",
          row[0], row[1], st.error().message()));
    }
  }
}

QueryOutput Unrestricted(const util::Context& ctx, const conn& c, const std::string& script,
                         std::string why, std::vector<std::string> warnings) {
  // Runs as `c` itself; the caller sees a non-empty `unrestricted`.
  QueryOutput out = RunClientScript(ctx, c, script);
  out.unrestricted = std::move(why);
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace

QueryOutput RunAsRestricted(const util::Context& ctx, const conn& c, const std::string& script) {
  auto who = Ask(ctx, c, "SELECT USER(), VERSION()");
  if (!who) return {"", util::Wrap(who.error(), "reading the login")};
  if (who->size() != 1 || (*who)[0].size() != 2) {
    return {"", util::Fail("reading the login: unexpected answer")};
  }
  std::vector<std::string> warnings;
  SweepLeftovers(ctx, c, warnings);
  const std::string& login = (*who)[0][0];
  const bool mariadb = (*who)[0][1].find("MariaDB") != std::string::npos;
  const size_t at = login.rfind('@');
  conn as = c;
  as.user = NewRestrictedLoginName();
  // Without a host, a new name or a database to grant, the URL's login runs the script.
  if (at == std::string::npos || as.user.empty() || c.dbName.empty()) {
    return Unrestricted(ctx, c, script, "the server did not say which host the login comes from",
                        std::move(warnings));
  }
  const std::string host = login.substr(at + 1);
  auto password = encryption::RandKey(24);
  if (!password) return {"", std::unexpected(password.error())};
  // Password rules of validation plugins ask for each kind of character.
  as.password = *password + "-Pv9";
  // MariaDB takes the stored form, so the password itself never reaches a log.
  const std::string account = Account(as.user, host);
  const std::string identified = mariadb
                                     ? "IDENTIFIED BY PASSWORD " + Literal(NativeHash(as.password))
                                     : "IDENTIFIED BY " + Literal(as.password);
  // Both statements go in one client run; the grant carries no GRANT OPTION.
  auto made = Ask(ctx, c,
                  fmt::format("CREATE USER {} {};\nGRANT ALL PRIVILEGES ON {}.* TO {}", account,
                              identified, GrantDatabase(c.dbName), account));
  if (!made) {
    // CREATE USER may have succeeded before GRANT failed, so the drop is tried anyway; IF EXISTS
    // covers the case where it did not.
    if (auto st = Drop(c, as.user, host); !st) {
      warnings.push_back("could not remove the restricted login " + as.user + ": " +
                         st.error().message());
    }
    // When the caller's context has ended, that is the result instead of a fallback run.
    if (auto e = ctx.Err()) return {"", std::unexpected(*e)};
    return Unrestricted(ctx, c, script, "making the restricted login: " + made.error().message(),
                        std::move(warnings));
  }

  // From here the user exists, and every way out drops it.
  QueryOutput out;
  // Logging in with the database and running SELECT 1 tells a refused login apart from a failing
  // script; the script runs only after it passes.
  std::vector<std::string> probe = as.args(/*with_db=*/true);
  for (const char* a : {"-N", "-B", "-e", "SELECT 1"}) probe.emplace_back(a);
  util::ProcessResult r = RunClient(ctx, as, "mysql", std::move(probe), util::Capture::kCombined);
  if (r.ok()) out = RunClientScript(ctx, as, script);
  // The drop runs whether the probe or the script succeeded.
  util::Status dropped = Drop(c, as.user, host);
  if (!dropped) {
    warnings.push_back(fmt::format(
        "could not remove the restricted login {}: {}; the next run against this server does",
        as.user, dropped.error().message()));
    // What it defined would then go into a dump of the database.
    if (out.ok()) out.status = util::Wrap(dropped.error(), "removing the restricted login");
  }
  // The probe's combined output carries the server's refusal as the reason for the fallback.
  if (!r.ok()) {
    if (auto e = ctx.Err()) return {"", std::unexpected(*e)};
    return Unrestricted(
        ctx, c, script,
        "the server refused the restricted login: " + util::BoundText(util::TrimSpace(r.out)),
        std::move(warnings));
  }
  // Set last, so warnings from the sweep and the drop are all included.
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace pevrax::engine::mysqlengine
