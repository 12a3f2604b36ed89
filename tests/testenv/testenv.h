// Real database servers for tests: a PostgreSQL 15 and a MariaDB server on loopback, and
// throwaway databases and directories on top of them.
//
// Where the servers come from: when PEVRAX_TEST_PG_PORT (or PEVRAX_TEST_MYSQL_PORT) is set,
// the running server described by the PEVRAX_TEST_PG_* (PEVRAX_TEST_MYSQL_*) variables is
// used, as scripts/testenv writes them for a whole test run. Otherwise the first call
// starts one with scripts/testenv in a fresh directory under /tmp; it is stopped and the
// directory removed when the process exits, and by a watcher if the process dies.
//
// What fails and how: a server that cannot be had, and a setup step that fails (creating a
// database, Exec), throw Failure, which GoogleTest reports as a failed test with the
// message (server start-up failures carry the end of the server log). Nothing is skipped.
// Calls that a test expects to fail have Try forms returning util::Result.
//
// Everything here is safe to use from several threads and several processes at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::testenv {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Engine { kPostgres, kMariaDB };

// "postgres" or "mariadb".
const char* EngineName(Engine engine);

struct ServerInfo {
  Engine engine = Engine::kPostgres;
  std::string host;  // "127.0.0.1"
  int port = 0;
  std::string user;      // the superuser: "postgres" or "root"
  std::string password;  // random for each start
  // PostgreSQL: the directory holding the unix socket; MariaDB: the socket file.
  std::string socket;

  // postgres://user:password@host:port/<db>?sslmode=disable, or
  // mysql://user:password@host:port/<db>. An empty name gives the server's default:
  // "postgres" on PostgreSQL, no database on MariaDB.
  std::string Url(std::string_view database = "") const;
};

// The servers, started on first use. Throw Failure when they cannot be had.
const ServerInfo& Postgres();
const ServerInfo& MariaDB();
const ServerInfo& Server(Engine engine);

// Runs SQL in `database` (empty: the default, as for Url) with the server's client
// program (psql -X -v ON_ERROR_STOP=1, or mariadb --batch), over TCP with the server's
// password from the environment. Returns standard output: one line per row, columns
// separated by tabs, no headers, values unescaped. Stops at the first failing statement.
util::Result<std::string> Query(const ServerInfo& server, std::string_view database,
                                std::string_view sql);

// A database with a unique name, dropped when this goes away (PostgreSQL: other sessions
// are terminated; MariaDB: other sessions using it are killed). Movable, not copyable.
class TempDatabase {
 public:
  // The name is the prefix (lower-cased, reduced to [a-z0-9_]) followed by a unique part.
  static TempDatabase Postgres(std::string_view prefix = "test");
  static TempDatabase MariaDB(std::string_view prefix = "test");
  static TempDatabase Create(Engine engine, std::string_view prefix = "test");
  // On another server than the shared one (OwnMariaDB), which must outlive it.
  static TempDatabase On(const ServerInfo& server, std::string_view prefix = "test");

  TempDatabase(TempDatabase&& other) noexcept;
  TempDatabase& operator=(TempDatabase&& other) noexcept;
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  // Drops the database; a failure is reported as a non-fatal test failure.
  ~TempDatabase();

  Engine engine() const { return server_->engine; }
  const ServerInfo& server() const { return *server_; }
  const std::string& name() const { return name_; }
  std::string Url() const { return server_->Url(name_); }

  // Runs SQL in this database (see Query). Exec throws Failure on an error.
  std::string Exec(std::string_view sql) const;
  util::Result<std::string> TryExec(std::string_view sql) const;

  // Drops the database now; the destructor then does nothing. Safe to call twice.
  util::Status Drop();

 private:
  TempDatabase(const ServerInfo* server, std::string name)
      : server_(server), name_(std::move(name)) {}

  const ServerInfo* server_;
  std::string name_;  // empty once dropped or moved from
};

// A MariaDB server of one test's own, for server-wide settings (a time zone, an SQL mode)
// that the shared server must not get: started with `server_args` added to scripts/testenv's
// mariadbd options, stopped and its directory removed when this goes away (and by the
// script's watcher should the process die). Throws Failure when it cannot start.
class OwnMariaDB {
 public:
  explicit OwnMariaDB(const std::vector<std::string>& server_args);
  OwnMariaDB(const OwnMariaDB&) = delete;
  OwnMariaDB& operator=(const OwnMariaDB&) = delete;
  ~OwnMariaDB();

  const ServerInfo& server() const { return info_; }

 private:
  std::string dir_;
  ServerInfo info_;
};

// A fresh directory under the system's temporary directory, removed with everything in it
// when this goes away. Movable, not copyable. The constructor throws Failure.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pevrax-test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // path() / relative, as a string.
  std::string Path(std::string_view relative) const;

 private:
  void Remove();
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `data` to `path`, making the directories above it.
void WriteFile(const std::string& path, const std::string& data);

// The lines the test-environment scripts write, `export NAME=value` with values never quoted,
// as a map. Fails with "cannot read PATH".
util::Result<std::map<std::string, std::string>> ReadEnvExports(const std::string& path);

// A loopback port on which nothing listens: bound, read back and closed a moment ago.
int ClosedPort();

// A loopback TCP listener that never accepts: the kernel takes connections into its queue
// and nothing ever answers them, and its port stays taken. Throws Failure when it cannot
// listen; closed with the object.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pevrax::testenv
