// A script run as a login made for that one run, whose rights end at the destination
// database: what keeps the script inside it is the server's privilege check, with
// SplitPGScript's refusals as a second line.
//
// The login is a role named by NewRestrictedLoginName (restricted_login.h: which process made it)
// created over the URL's own session: LOGIN with a random password that only this
// process holds (sent as the server's verifier, never as text), CONNECTION LIMIT 1, VALID
// UNTIL a quarter of an hour on, NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION,
// BYPASSRLS when the URL's login is a superuser, a member of no role. It gets CONNECT,
// TEMPORARY and CREATE on the database, USAGE and CREATE on its schemas, every privilege on
// their tables and sequences and EXECUTE on their routines, and nothing else. The script
// runs in a second session that logged in as it, so no SET ROLE or RESET can lead back to
// the URL's login.
//
// The URL's login runs the script itself (and `unrestricted` says why) when it may not
// create roles, when a table has row-level security and the login cannot give BYPASSRLS
// (UPDATEs would skip the rows policies hide), or when the server refuses the new login.
//
// On every way out the role's session is closed, what it made in that database is dropped
// (DROP OWNED ... CASCADE, with a trigger it hung on a restored table: given to the URL's
// login, a view, a rule, a SECURITY DEFINER routine or an expression index would run the
// script's text with that login's rights), its privileges are dropped and so is the role,
// on a fresh context when the caller's has ended; a run whose role cannot be removed fails.
// What the script changed in the restored rows stays. Before a run, roles that a process
// gone from this machine left are removed the same way, in each database they hold
// something in; another machine's, or a running process's, are left alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/engine/pgengine/pgconn.h"
#include "internal/engine/pgengine/pgscript.h"
#include "internal/engine/tools.h"
#include "internal/util/context.h"

namespace pevrax::engine::pgengine {

// The pieces as a restricted login of `url`'s database (or as its own login, see above).
// Nothing here refuses a statement: RunScriptRestricted splits and checks first.
QueryOutput RunAsRestricted(const util::Context& ctx, const std::string& url,
                            const std::vector<ScriptPiece>& pieces);

// SplitPGScript, then RunAsRestricted.
QueryOutput RunScriptRestricted(const util::Context& ctx, const std::string& url,
                                std::string_view script);

// The role that owns what restores made as a restricted login: NOLOGIN, no attribute, member
// of no role, so that a view, rule, expression index or SECURITY DEFINER routine of an
// archive runs with no rights beyond what it owns. A non-superuser URL login is made its
// member, so that it can still alter and grant on the restored objects.
inline constexpr const char* kRestoredOwner = "pevrax_restored";

struct ArchiveRestore {
  // What ran, for the warning that it ran as the URL's own login.
  std::string_view what = "the snapshot was restored";
  // The extensions the archive's listing names.
  std::vector<std::string> extensions;
  // The schema the archive creates an extension in; nullopt when it does not say plainly.
  std::function<std::optional<std::string>(const util::Context&, const std::string& extension)>
      schema_of;
  // pg_restore as `as` (nullptr: the URL's own login), leaving out `skip`.
  std::function<util::Status(const util::Context&, const LoginAs* as, const RestoreSkips& skip)>
      run;
};

// Restores as a login made for the run when the URL's login has rights beyond the database
// (SUPERUSER or CREATEROLE): CONNECTION LIMIT `connections`, CREATE on the database and
// ownership of its schemas, nothing else, so the server refuses what an archive's entries
// would do past the database (programs, server files, roles, other databases, settings).
// Extensions that only a superuser may create are made first by the URL's login, when the
// server offers them and they neither reach elsewhere nor are untrusted languages. On every
// way out what the login made is given to kRestoredOwner and the login is removed. The
// URL's login restores when it has neither right, and (with a warning) when the server
// refuses the new login.
util::Status RestoreAsRestricted(const util::Context& ctx, const std::string& url, int connections,
                                 const ArchiveRestore& archive, std::vector<std::string>& warnings);

// A SQL file (`load T file.sql`) loaded as RestoreAsRestricted restores an archive, its
// extensions named by its CREATE EXTENSION statements. Its statements for another role
// (a plain pg_dump's ALTER ... OWNER TO and ALTER DEFAULT PRIVILEGES FOR ROLE) that the
// login may not run are passed over and counted in a warning: what the file made belongs
// to kRestoredOwner.
QueryOutput LoadScriptAsRestricted(const util::Context& ctx, const std::string& url,
                                   std::string_view script);

}  // namespace pevrax::engine::pgengine
