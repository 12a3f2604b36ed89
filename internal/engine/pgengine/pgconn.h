// libpq sessions of the PostgreSQL engine's own: the one that runs a script (RunScript) and
// the ones that make and remove a restricted login (restricted.h). Internal to pgengine.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/pgengine/pgscript.h"
#include "internal/engine/tools.h"
#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::engine::pgengine {

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Another login for the URL's server and database: the user and password replace the
// URL's, and host and port (and hostaddr when the URL names one) those of `like`, the
// session already open, so that the second session reaches the very server the first did.
struct LoginAs {
  std::string user;
  std::string password;
  const PGconn* like = nullptr;
};

// A session as the client programs would open it (the URL's host, port, TLS settings,
// secrets), with client_encoding UTF8 and standard_conforming_strings on; `database`
// replaces the URL's database, `as` its login.
util::Result<ConnPtr> Connect(const util::Context& ctx, const std::string& url,
                              std::optional<std::string> database = std::nullopt,
                              const LoginAs* as = nullptr);

// One statement of our own, its rows as text (NULL as ""), cancelled on the server when
// `ctx` ends. `params` are $1, $2, ... Failures are the server's primary message.
util::Result<std::vector<std::vector<std::string>>> Rows(
    const util::Context& ctx, PGconn* c, const std::string& sql,
    const std::vector<std::string>& params = {});
util::Status Exec(const util::Context& ctx, PGconn* c, const std::string& sql);

// What a restore or load as a login without rights leaves out: extensions (and their
// comments) made beforehand by the URL's login, and schemas made for them.
struct RestoreSkips {
  std::vector<std::string> extensions;
  std::vector<std::string> schemas;
};

// How a script runs as a login without rights (restricted.h): the statements of `skip`
// are passed over, and so is a statement for another role (ALTER ... OWNER TO, ALTER
// DEFAULT PRIVILEGES) that the server refuses for want of rights, counted in `refused`:
// what the script makes stays with the login, whose objects are then handed over together.
struct WithoutRights {
  RestoreSkips skip;
  int refused = 0;
};

// The pieces on `c` inside BEGIN ... COMMIT, as RunScript runs them; no piece is checked
// here: SplitPGScript has done that, or the caller means to run what it refuses.
QueryOutput RunPieces(const util::Context& ctx, PGconn* c, const std::vector<ScriptPiece>& pieces,
                      WithoutRights* without = nullptr);

// `name` as a quoted identifier, `text` as a quoted literal, as the server reads them.
std::string QuoteName(std::string_view name);
std::string QuoteLiteral(std::string_view text);

}  // namespace pevrax::engine::pgengine
