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

#include <string>
#include <vector>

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

}  // namespace pevrax::engine::pgengine
