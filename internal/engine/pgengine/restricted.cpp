#include "internal/engine/pgengine/restricted.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "internal/engine/pgengine/pgconn.h"
#include "internal/engine/restricted_login.h"
#include "internal/util/strings.h"
#include "shared/encryption/randkey.h"

namespace pevrax::engine::pgengine {
namespace {

// Removing a login goes on after Ctrl-C (its role must not stay), within this.
constexpr auto kRemoveTimeout = std::chrono::seconds(30);

struct Admin {
  bool super = false;
  bool createrole = false;
  std::string valid_until;  // the server's clock, a quarter of an hour on
};

util::Result<Admin> AskAdmin(const util::Context& ctx, PGconn* c) {
  auto rows = Rows(ctx, c,
                   "SELECT rolsuper, rolcreaterole, (now() + interval '15 minutes')::text"
                   " FROM pg_roles WHERE rolname = current_user");
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() != 1 || (*rows)[0].size() != 3)
    return util::Fail("the login is not in pg_roles");
  const auto& row = (*rows)[0];
  return Admin{row[0] == "t", row[1] == "t", row[2]};
}

std::vector<std::string> Column(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.empty() ? "" : row[0]);
  return out;
}

// One transaction of our own statements; the first failure rolls it back.
util::Status InTransaction(const util::Context& ctx, PGconn* c,
                           const std::vector<std::string>& statements) {
  PEVRAX_TRY(Exec(ctx, c, "BEGIN"));
  for (const std::string& sql : statements) {
    if (auto st = Exec(ctx, c, sql); !st) {
      (void)Exec(ctx, c, "ROLLBACK");  // a broken session rolls back as it closes
      return st;
    }
  }
  return Exec(ctx, c, "COMMIT");
}

// Drops what `role` owns in the session's database (with what hangs on it, such as a
// trigger on a restored table calling its function), its privileges there and on shared
// objects, and, when `drop`, the role. Nothing it made is given to anyone but `heir`, a
// role without rights: owned by the URL's login, a view, a rule, a SECURITY DEFINER
// routine or an expression index that maintenance evaluates would run the script's text
// with that login's rights. DROP OWNED reaches no other database (TidyOtherDatabases goes
// there); the role owns no shared object.
util::Status Tidy(const util::Context& ctx, PGconn* c, const std::string& role, bool drop,
                  const char* heir = nullptr) {
  const std::string name = QuoteName(role);
  std::vector<std::string> statements;
  if (heir != nullptr) statements.push_back("REASSIGN OWNED BY " + name + " TO " + QuoteName(heir));
  statements.push_back("DROP OWNED BY " + name + " CASCADE");
  if (drop) statements.push_back("DROP ROLE " + name);
  return InTransaction(ctx, c, statements);
}

// What the role holds in databases other than c's: a session logged in as it from
// elsewhere (SQL may set the role's own password) can make objects and default privileges
// there, which would keep the role from being dropped.
util::Status TidyOtherDatabases(const util::Context& ctx, const std::string& url, PGconn* c,
                                const std::string& role) {
  auto dbs = Rows(ctx, c,
                  "SELECT DISTINCT d.datname FROM pg_shdepend s JOIN pg_database d ON d.oid ="
                  " s.dbid WHERE s.refclassid = 'pg_authid'::regclass AND s.refobjid = (SELECT"
                  " oid FROM pg_roles WHERE rolname = $1) AND d.datname <> current_database()",
                  {role});
  if (!dbs) return std::unexpected(dbs.error());
  for (const std::string& db : Column(*dbs)) {
    auto other = Connect(ctx, url, db);
    if (!other) return util::Wrapf(other.error(), "connecting to database {}", util::Quote(db));
    PEVRAX_TRY(Tidy(ctx, other->get(), role, /*drop=*/false));
  }
  return util::Ok();
}

// No session may begin as the role from here, and none that began goes on.
void Lock(const util::Context& ctx, PGconn* c, const std::string& role) {
  (void)Exec(ctx, c, "ALTER ROLE " + QuoteName(role) + " NOLOGIN");
  (void)Rows(ctx, c, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = $1",
             {role});  // one that cannot be ended makes the drop after it fail and say so
}

// Ends the role's sessions (a killed run's may still wait on a lock), then Tidy, in every
// database it holds something in; what it made in c's goes to `heir` when one is named.
util::Status Remove(const util::Context& ctx, const std::string& url, PGconn* c,
                    const std::string& role, const char* heir = nullptr) {
  Lock(ctx, c, role);
  PEVRAX_TRY(TidyOtherDatabases(ctx, url, c, role));
  return Tidy(ctx, c, role, /*drop=*/true, heir);
}

// A role that a gone process left, with what it holds in every database.
util::Status SweepOne(const util::Context& ctx, const std::string& url, PGconn* c, const Admin& who,
                      const std::string& role) {
  // Without superuser, DROP OWNED needs the role's privileges.
  if (!who.super) (void)Exec(ctx, c, "GRANT " + QuoteName(role) + " TO CURRENT_USER");
  return Remove(ctx, url, c, role);
}

// The roles that processes gone from this machine left.
void SweepLeftovers(const util::Context& ctx, const std::string& url, PGconn* c, const Admin& who,
                    std::vector<std::string>& warnings) {
  auto roles = Rows(ctx, c, "SELECT rolname FROM pg_roles WHERE rolname LIKE $1",
                    {std::string(kRestrictedLoginPrefix) + "%"});
  if (!roles) return;  // nothing to sweep is no reason to stop the run
  for (const auto& row : *roles) {
    const std::string& role = row[0];
    if (!RestrictedLoginLeftOver(role)) continue;
    // Runs beside this one sweep too: a role one of them removes meanwhile ("does not
    // exist", "tuple concurrently updated") is done, not a failure.
    util::Status st = util::Ok();
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0 && !ctx.SleepFor(std::chrono::milliseconds(200 * attempt))) return;
      st = SweepOne(ctx, url, c, who, role);
      if (st) break;
      auto still = Rows(ctx, c, "SELECT 1 FROM pg_roles WHERE rolname = $1", {role});
      if (still && still->empty()) {
        st = util::Ok();
        break;
      }
    }
    if (!st) {
      warnings.push_back(
          fmt::format("could not remove the restricted login {} that an ended run "
                      "left on the server: {}",
                      role, st.error().message()));
    }
  }
}

struct Made {
  std::string role;
  std::string password;
};

// Who a role is made for: a sanitize query's session, with every privilege on the restored
// objects, or a restore's sessions, which own the database's schemas and create the rest.
struct Purpose {
  int connections = 1;
  bool restore = false;
};

// The role with its rights, in one transaction: on any failure nothing of it stays. The
// error says why the script runs as the URL's login instead.
util::Result<Made> MakeRole(const util::Context& ctx, PGconn* c, const Admin& who,
                            Purpose purpose = {}) {
  if (!who.super && !who.createrole) {
    return util::Fail("the login may not create roles (it has neither SUPERUSER nor CREATEROLE)");
  }
  // A restore's tables are its own: row security binds their owner only when forced, and
  // the restore makes the policies after the rows.
  if (!who.super && !purpose.restore) {
    auto hidden = Rows(ctx, c,
                       "SELECT format('%I.%I', n.nspname, c.relname) FROM pg_class c JOIN"
                       " pg_namespace n ON n.oid = c.relnamespace WHERE c.relrowsecurity AND"
                       " c.relkind IN ('r', 'p') ORDER BY 1 LIMIT 5");
    if (!hidden) return std::unexpected(hidden.error());
    if (!hidden->empty()) {
      return util::Failf(
          "tables have row-level security ({}) and only a superuser can give the restricted "
          "login BYPASSRLS: without it an UPDATE would skip the rows the policies hide",
          util::Join(Column(*hidden), ", "));
    }
  }
  auto schemas = Rows(ctx, c,
                      "SELECT nspname FROM pg_namespace WHERE nspname <> 'information_schema'"
                      " AND nspname NOT LIKE 'pg\\_%' ORDER BY 1");
  if (!schemas) return std::unexpected(schemas.error());
  Made made;
  made.role = NewRestrictedLoginName();
  if (made.role.empty()) return util::Fail("this process cannot tell its own identity");
  auto password = encryption::RandKey(24);
  if (!password) return std::unexpected(password.error());
  made.password = *password;
  // The server keeps only the verifier: the password never travels nor reaches a log.
  char* verifier = PQencryptPasswordConn(c, made.password.c_str(), made.role.c_str(), nullptr);
  if (verifier == nullptr) return util::Fail(util::TrimSpace(PQerrorMessage(c)));
  const std::string secret = verifier;
  PQfreemem(verifier);

  const std::string role = QuoteName(made.role);
  std::vector<std::string> statements = {fmt::format(
      "CREATE ROLE {} LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION {} NOINHERIT "
      "CONNECTION LIMIT {} VALID UNTIL {} PASSWORD {}",
      role, who.super ? "BYPASSRLS" : "NOBYPASSRLS", purpose.connections,
      QuoteLiteral(who.valid_until), QuoteLiteral(secret))};
  // PostgreSQL 15 makes no creator a member: DROP OWNED needs it.
  if (!who.super) statements.push_back("GRANT " + role + " TO CURRENT_USER");
  auto db = Rows(ctx, c, "SELECT current_database()");
  if (!db) return std::unexpected(db.error());
  statements.push_back(fmt::format("GRANT CONNECT, TEMPORARY, CREATE ON DATABASE {} TO {}",
                                   QuoteName(Column(*db).at(0)), role));
  std::vector<std::string> names;
  for (const std::string& s : Column(*schemas)) names.push_back(QuoteName(s));
  if (purpose.restore) {
    // The archive's own COMMENT ON SCHEMA public, for one, needs the owner; and what an
    // earlier restore made here is the login's to clean away (REASSIGN OWNED stays in this
    // database).
    for (const std::string& name : names) {
      statements.push_back(fmt::format("ALTER SCHEMA {} OWNER TO {}", name, role));
    }
    statements.push_back(
        fmt::format("REASSIGN OWNED BY {} TO {}", QuoteName(kRestoredOwner), role));
  } else if (!names.empty()) {
    const std::string in = util::Join(names, ", ");
    statements.push_back(fmt::format("GRANT USAGE, CREATE ON SCHEMA {} TO {}", in, role));
    statements.push_back(fmt::format("GRANT ALL ON ALL TABLES IN SCHEMA {} TO {}", in, role));
    statements.push_back(fmt::format("GRANT ALL ON ALL SEQUENCES IN SCHEMA {} TO {}", in, role));
    statements.push_back(fmt::format("GRANT EXECUTE ON ALL ROUTINES IN SCHEMA {} TO {}", in, role));
  }
  if (auto st = InTransaction(ctx, c, statements); !st) {
    return util::Wrap(st.error(), "making the restricted login");
  }
  return made;
}

QueryOutput Unrestricted(const util::Context& ctx, PGconn* c,
                         const std::vector<ScriptPiece>& pieces, std::string why,
                         std::vector<std::string> warnings) {
  QueryOutput out = RunPieces(ctx, c, pieces);
  out.unrestricted = std::move(why);
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace

QueryOutput RunAsRestricted(const util::Context& ctx, const std::string& url,
                            const std::vector<ScriptPiece>& pieces) {
  auto admin = Connect(ctx, url);
  if (!admin) return {"", util::Wrap(admin.error(), "connecting to the database")};
  PGconn* c = admin->get();
  auto who = AskAdmin(ctx, c);
  if (!who) return {"", util::Wrap(who.error(), "reading the login's rights")};
  std::vector<std::string> warnings;
  if (who->super || who->createrole) SweepLeftovers(ctx, url, c, *who, warnings);
  auto made = MakeRole(ctx, c, *who);
  if (auto e = ctx.Err()) return {"", std::unexpected(*e)};
  if (!made) return Unrestricted(ctx, c, pieces, made.error().message(), std::move(warnings));

  // From here the role exists, and every way out removes it.
  auto remove = [] { return util::Context::Background().WithTimeout(kRemoveTimeout); };
  LoginAs as{made->role, made->password, c};
  auto session = Connect(ctx, url, std::nullopt, &as);
  if (!session) {
    util::Status removed = Remove(remove(), url, c, made->role);
    if (auto e = ctx.Err()) return {"", std::unexpected(*e)};
    if (!removed) {
      return {"", util::Wrap(removed.error(), "removing the restricted login the server refused")};
    }
    return Unrestricted(ctx, c, pieces,
                        "the server refused the restricted login: " + session.error().message(),
                        std::move(warnings));
  }
  QueryOutput out = RunPieces(ctx, session->get(), pieces);
  session->reset();  // a failed script's transaction is rolled back as its session closes
  if (auto st = Remove(remove(), url, c, made->role); !st) {
    warnings.push_back(fmt::format(
        "could not remove the restricted login {}: {}; the next run against this server does",
        made->role, st.error().message()));
    // What it made would then stay in the database, and go into a dump of it.
    if (out.ok()) out.status = util::Wrap(st.error(), "removing what the restricted login made");
  }
  out.warnings = std::move(warnings);
  return out;
}

QueryOutput RunScriptRestricted(const util::Context& ctx, const std::string& url,
                                std::string_view script) {
  // Read before anything connects: a refused script runs no part of itself, nor a login.
  auto pieces = SplitPGScript(script);
  if (!pieces) return {"", std::unexpected(pieces.error())};
  return RunAsRestricted(ctx, url, *pieces);
}

namespace {

// Their functions need a superuser to create, so an archive of them cannot restore anyway.
constexpr std::array<std::string_view, 5> kUntrustedLanguages = {
    "plperlu", "plpython3u", "plpythonu", "plpython2u", "pltclu"};

// kRestoredOwner's attributes and memberships as text ("" when it has none), or nullopt
// when it does not exist.
util::Result<std::optional<std::string>> OwnerRights(const util::Context& ctx, PGconn* c) {
  auto rows = Rows(ctx, c,
                   "SELECT concat_ws(', ', CASE WHEN r.rolsuper THEN 'SUPERUSER' END, CASE WHEN"
                   " r.rolcanlogin THEN 'LOGIN' END, CASE WHEN r.rolcreaterole THEN 'CREATEROLE'"
                   " END, CASE WHEN r.rolcreatedb THEN 'CREATEDB' END, CASE WHEN r.rolreplication"
                   " THEN 'REPLICATION' END, CASE WHEN r.rolbypassrls THEN 'BYPASSRLS' END,"
                   " (SELECT 'member of ' || string_agg(g.rolname, ', ') FROM pg_auth_members m"
                   " JOIN pg_roles g ON g.oid = m.roleid WHERE m.member = r.oid))"
                   " FROM pg_roles r WHERE r.rolname = $1",
                   {kRestoredOwner});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->at(0).at(0));
}

// kRestoredOwner made when missing (also by a run beside this one), checked when there, and
// granted to a login that is no superuser. `unsafe` tells a role with rights from a
// failure to make one.
util::Status EnsureRestoredOwner(const util::Context& ctx, PGconn* c, const Admin& who,
                                 bool& unsafe) {
  const std::string owner = QuoteName(kRestoredOwner);
  util::Status st = util::Ok();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto rights = OwnerRights(ctx, c);
    if (!rights) return std::unexpected(rights.error());
    if (*rights) {
      if (!(*rights)->empty()) {
        unsafe = true;
        return util::Failf(
            "the role {} that owns what restores make has rights of its own ({}): the "
            "archive's views, rules and routines would run with them; take them away or drop "
            "the role",
            kRestoredOwner, **rights);
      }
      if (who.super) return util::Ok();
      return Exec(ctx, c, "GRANT " + owner + " TO CURRENT_USER");
    }
    st = Exec(
        ctx, c,
        "CREATE ROLE " + owner +
            " NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS NOINHERIT");
    if (!st && !ctx.SleepFor(std::chrono::milliseconds(100))) return st;
  }
  return st;
}

// Extensions only a superuser may create, made by the URL's login before the restore (with
// the schema the archive puts them in, when the restore has yet to make it) and left out of
// it, as are their comments, which need their owner; so are the archive's extensions they
// need, made first, and those the destination already has (template1 may give them), which
// the restore's login may neither drop nor comment on.
class ExtensionsBefore {
 public:
  ExtensionsBefore(const util::Context& ctx, PGconn* c, const Admin& who,
                   const ArchiveRestore& archive, const std::string& role, RestoreSkips& skip)
      : ctx_(ctx), c_(c), who_(who), archive_(archive), role_(role), skip_(skip) {}

  util::Status Make() {
    for (const std::string& name : archive_.extensions) PEVRAX_TRY(One(name, false));
    return util::Ok();
  }

 private:
  util::Status One(const std::string& name, bool needed) {
    auto among = [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (among(skip_.extensions) || among(making_)) return util::Ok();
    auto installed = Rows(ctx_, c_,
                          "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid ="
                          " e.extnamespace WHERE e.extname = $1",
                          {name});
    if (!installed) return std::unexpected(installed.error());
    if (!installed->empty()) {  // made by an earlier restore, or by the template
      skip_.extensions.push_back(name);
      skip_.schemas.push_back(installed->at(0).at(0));
      return util::Ok();
    }
    if (!who_.super) return util::Ok();  // nor may the URL's login make any
    if (ExtensionReachesElsewhere(name) ||
        std::find(kUntrustedLanguages.begin(), kUntrustedLanguages.end(), name) !=
            kUntrustedLanguages.end()) {
      return util::Ok();  // the server refuses it to the restore, which says so
    }
    // A row for each extension it requires (one with NULL for none).
    auto offered = Rows(ctx_, c_,
                        "SELECT v.trusted::text, r.name::text FROM pg_available_extensions a JOIN"
                        " pg_available_extension_versions v ON v.name = a.name AND v.version ="
                        " a.default_version LEFT JOIN LATERAL unnest(v.requires) AS r(name) ON"
                        " true WHERE a.name = $1",
                        {name});
    if (!offered) return std::unexpected(offered.error());
    if (offered->empty()) return util::Ok();                           // not offered by the server
    if (offered->at(0).at(0) == "true" && !needed) return util::Ok();  // the restore makes it
    making_.push_back(name);  // a cycle of requirements ends here
    for (const auto& row : *offered) {
      const auto& listed = archive_.extensions;
      if (std::find(listed.begin(), listed.end(), row.at(1)) != listed.end()) {
        PEVRAX_TRY(One(row.at(1), true));
      }
    }
    making_.pop_back();
    auto schema = archive_.schema_of(ctx_, name);
    if (auto e = ctx_.Err()) return std::unexpected(*e);
    if (!schema) return util::Ok();
    auto exists = Rows(ctx_, c_, "SELECT 1 FROM pg_namespace WHERE nspname = $1", {*schema});
    if (!exists) return std::unexpected(exists.error());
    std::vector<std::string> statements;
    if (exists->empty()) {
      statements.push_back("CREATE SCHEMA " + QuoteName(*schema) + " AUTHORIZATION " +
                           QuoteName(role_));
    }
    statements.push_back(fmt::format("CREATE EXTENSION IF NOT EXISTS {} WITH SCHEMA {}",
                                     QuoteName(name), QuoteName(*schema)));
    if (auto st = InTransaction(ctx_, c_, statements); !st) {
      return util::Wrapf(st.error(), "creating the extension {}", util::Quote(name));
    }
    if (exists->empty()) skip_.schemas.push_back(*schema);
    skip_.extensions.push_back(name);
    return util::Ok();
  }

  const util::Context& ctx_;
  PGconn* c_;
  const Admin& who_;
  const ArchiveRestore& archive_;
  const std::string& role_;
  RestoreSkips& skip_;
  std::vector<std::string> making_;
};

}  // namespace

util::Status RestoreAsRestricted(const util::Context& ctx, const std::string& url, int connections,
                                 const ArchiveRestore& archive,
                                 std::vector<std::string>& warnings) {
  auto admin = Connect(ctx, url);
  if (!admin) return util::Wrap(admin.error(), "connecting to the database");
  PGconn* c = admin->get();
  auto who = AskAdmin(ctx, c);
  if (!who) return util::Wrap(who.error(), "reading the login's rights");
  // Such a login's own rights end where the restricted one's would.
  if (!who->super && !who->createrole) return archive.run(ctx, nullptr, {});
  SweepLeftovers(ctx, url, c, *who, warnings);
  auto unrestricted = [&](const std::string& why) {
    warnings.push_back(fmt::format(
        "{} as the destination URL's own login, whose rights reach past the database ({}); "
        "for a login made for the restore, let the server admit logins it makes, or give the "
        "destination a login without SUPERUSER and CREATEROLE",
        archive.what, why));
    return archive.run(ctx, nullptr, {});
  };
  bool unsafe = false;
  if (auto st = EnsureRestoredOwner(ctx, c, *who, unsafe); !st) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    if (unsafe) return st;
    return unrestricted("making the role " + std::string(kRestoredOwner) + ": " +
                        st.error().message());
  }
  // One more for the probe below, whose session may outlive its close for a moment.
  auto made = MakeRole(ctx, c, *who, {connections + 1, /*restore=*/true});
  if (auto e = ctx.Err()) return std::unexpected(*e);
  if (!made) return unrestricted(made.error().message());

  // From here the role exists, and every way out hands over what it made and removes it.
  auto later = [] { return util::Context::Background().WithTimeout(kRemoveTimeout); };
  LoginAs as{made->role, made->password, c};
  if (auto probe = Connect(ctx, url, std::nullopt, &as); !probe) {
    util::Status removed = Remove(later(), url, c, made->role);
    if (auto e = ctx.Err()) return std::unexpected(*e);
    if (!removed) {
      return util::Wrap(removed.error(), "removing the restricted login the server refused");
    }
    return unrestricted("the server refused the restricted login: " + probe.error().message());
  }
  RestoreSkips skip;
  util::Status st = ExtensionsBefore(ctx, c, *who, archive, made->role, skip).Make();
  if (st) st = archive.run(ctx, &as, skip);
  // What the login made in the destination goes to kRestoredOwner; elsewhere it is dropped.
  if (auto handed = Remove(later(), url, c, made->role, kRestoredOwner); !handed) {
    warnings.push_back(fmt::format(
        "could not give what the restore made to {} and remove the login {}: {}; the next run "
        "against this server removes it, with what it made",
        kRestoredOwner, made->role, handed.error().message()));
    if (st) st = util::Wrap(handed.error(), "handing over what the restore made");
  }
  return st;
}

QueryOutput LoadScriptAsRestricted(const util::Context& ctx, const std::string& url,
                                   std::string_view script) {
  // Read before anything connects: a refused script runs no part of itself, nor a login.
  auto pieces = SplitPGScript(script);
  if (!pieces) return {"", std::unexpected(pieces.error())};
  ArchiveRestore load;
  load.what = "the SQL file was loaded";
  for (const ScriptPiece& p : *pieces) {
    if (p.does == ScriptPiece::Does::kCreateExtension) load.extensions.push_back(p.name);
  }
  load.schema_of = [&](const util::Context&,
                       const std::string& name) -> std::optional<std::string> {
    for (const ScriptPiece& p : *pieces) {
      if (p.does == ScriptPiece::Does::kCreateExtension && p.name == name && !p.schema.empty()) {
        return p.schema;
      }
    }
    return std::nullopt;
  };
  QueryOutput out;
  WithoutRights without;
  load.run = [&](const util::Context& c, const LoginAs* as, const RestoreSkips& skip) {
    auto session = Connect(c, url, std::nullopt, as);
    if (!session) {
      out.status = util::Wrap(session.error(), "connecting to the database");
      return out.status;
    }
    without.skip = skip;
    QueryOutput ran = RunPieces(c, session->get(), *pieces, as != nullptr ? &without : nullptr);
    out.output = std::move(ran.output);
    out.status = std::move(ran.status);
    return out.status;
  };
  util::Status st = RestoreAsRestricted(ctx, url, 1, load, out.warnings);
  if (without.refused > 0) {
    out.warnings.push_back(fmt::format(
        "{} statement{} of the file for another role (ALTER ... OWNER TO, ALTER DEFAULT "
        "PRIVILEGES) passed over: what it made belongs to {}",
        without.refused, without.refused == 1 ? "" : "s", kRestoredOwner));
  }
  out.status = std::move(st);
  return out;
}

}  // namespace pevrax::engine::pgengine
