// A script run as a login made for that one run, whose rights end at the destination
// database: the server's privilege check keeps it there (no USE of another database, no
// names of one, no FILE, SUPER, PROCESS, CREATE USER or any other global privilege, no
// KILL of another login's session), with MySQLScriptReader's refusals as a second line.
//
// The login is a user named by NewRestrictedLoginName (restricted_login.h) for exactly the
// client host the server sees this connection come from (USER()), so no anonymous account
// of that host is the one matched. Its random password exists only in this process; to
// MariaDB only its hash is sent. It gets ALL PRIVILEGES on the database (its name escaped,
// so "_" and "%" are no wildcards) without GRANT OPTION, and the script runs in the mysql
// client logged in as it (password in MYSQL_PWD). DROP USER follows on every way out, on a
// fresh context when the caller's has ended; users that a process gone from this machine
// left are dropped before each run, another machine's or a running process's are not.
//
// The URL's login runs the script itself (and `unrestricted` says why) when it may not
// create the user or grant it the database, or when the server refuses the new login.
// Objects the script creates with a definer (views, triggers, routines, events) keep the
// restricted login as definer after it is dropped.
#pragma once

#include <string>

#include "internal/engine/mysqlengine/mysqltools.h"
#include "internal/engine/tools.h"
#include "internal/util/context.h"

namespace pevrax::engine::mysqlengine {

// The script as a restricted login of `c`'s database (or as `c`'s own login, see above).
// Nothing here refuses a statement: the engine's QueryScriptRestricted checks first.
QueryOutput RunAsRestricted(const util::Context& ctx, const conn& c, const std::string& script);

}  // namespace pevrax::engine::mysqlengine
