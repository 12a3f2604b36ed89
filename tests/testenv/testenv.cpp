#include "tests/testenv/testenv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "internal/util/strings.h"
#include "tests/testenv/process.h"

namespace pevrax::testenv {
namespace {

constexpr auto kQueryTimeout = std::chrono::minutes(2);
constexpr auto kServerScriptTimeout = std::chrono::minutes(3);

using Lookup = std::function<std::optional<std::string>(const std::string&)>;

std::string EnvPrefix(Engine engine) {
  return engine == Engine::kPostgres ? "PEVRAX_TEST_PG_" : "PEVRAX_TEST_MYSQL_";
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

util::Result<ServerInfo> LoadServer(Engine engine, const Lookup& lookup, std::string_view from) {
  const std::string prefix = EnvPrefix(engine);
  ServerInfo info;
  info.engine = engine;
  const std::string socket_key = engine == Engine::kPostgres ? "SOCKET_DIR" : "SOCKET";
  for (const auto& [key, field] :
       std::initializer_list<std::pair<std::string, std::string*>>{{"HOST", &info.host},
                                                                   {"USER", &info.user},
                                                                   {"PASSWORD", &info.password},
                                                                   {socket_key, &info.socket}}) {
    std::optional<std::string> value = lookup(prefix + key);
    if (!value) return util::Failf("{}{} is missing from {}", prefix, key, from);
    *field = *value;
  }
  std::optional<std::string> port = lookup(prefix + "PORT");
  if (!port) return util::Failf("{}PORT is missing from {}", prefix, from);
  try {
    size_t used = 0;
    info.port = std::stoi(*port, &used);
    if (used != port->size() || info.port <= 0 || info.port > 65535) throw std::out_of_range("");
  } catch (const std::exception&) {
    return util::Failf("{}PORT in {} is not a port: {}", prefix, from, util::Quote(*port));
  }
  return info;
}

// The lines scripts/testenv writes: `export NAME=value`, values never quoted.
util::Result<std::map<std::string, std::string>> ReadEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return util::Failf("cannot read {}", path);
  std::map<std::string, std::string> vars;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    if (!rest.starts_with("export ")) continue;
    rest.remove_prefix(7);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(rest.substr(0, eq))] = std::string(rest.substr(eq + 1));
  }
  return vars;
}

struct Servers {
  std::mutex mu;
  std::string dir;  // where this process started servers of its own
  pid_t owner = 0;
  std::optional<ServerInfo> info[2];
  std::optional<std::string> error[2];
};

// Never destroyed: the exit handler and late destructors still need it.
Servers& State() {
  static Servers* servers = new Servers;
  return *servers;
}

void StopOwnServers() {
  Servers& s = State();
  std::lock_guard lock(s.mu);
  // A forked child exiting must not take the parent's servers along.
  if (s.dir.empty() || ::getpid() != s.owner) return;
  Command stop;
  stop.argv = {"bash", PEVRAX_TESTENV_SCRIPT, "stop", s.dir};
  stop.timeout = kServerScriptTimeout;
  auto out = RunProgram(stop);
  if (!out || !out->ok()) {
    fmt::print(stderr, "testenv: stopping the servers in {} failed: {}\n", s.dir,
               out ? out->Describe() + "\n" + out->err : out.error().message());
  }
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  s.dir.clear();
}

util::Result<ServerInfo> StartOwn(Servers& s, Engine engine) {
  if (s.dir.empty()) {
    // /tmp rather than $TMPDIR: the postgres user must reach it and socket paths stay short.
    std::string pattern = "/tmp/pevrax-testenv-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return util::Failf("cannot create a directory for the test servers: {}",
                         std::strerror(errno));
    }
    s.dir = pattern;
    s.owner = ::getpid();
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(StopOwnServers); });
  }
  Command start;
  start.argv = {"bash", PEVRAX_TESTENV_SCRIPT, "start", s.dir,
                engine == Engine::kPostgres ? "pg" : "mysql"};
  // Should this process die without running its exit handlers, the servers still stop.
  start.env = {{"PEVRAX_TESTENV_WATCH_PID", std::to_string(::getpid())},
               {"PEVRAX_TESTENV_WATCH_REMOVE", "1"}};
  start.timeout = kServerScriptTimeout;
  auto out = RunProgram(start);
  if (!out) return util::Wrapf(out.error(), "starting {}", EngineName(engine));
  if (!out->ok()) {
    return util::Failf("starting {} with {} failed: {}\noutput: {}", EngineName(engine),
                       PEVRAX_TESTENV_SCRIPT, out->Describe(),
                       util::TrimSpace(out->err + out->out));
  }
  const std::string env_path = s.dir + "/env";
  auto vars = ReadEnvFile(env_path);
  if (!vars) return std::unexpected(vars.error());
  return LoadServer(
      engine,
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars->find(name);
        if (it == vars->end() || it->second.empty()) return std::nullopt;
        return it->second;
      },
      env_path);
}

util::Result<ServerInfo> Acquire(Servers& s, Engine engine) {
  if (Getenv(EnvPrefix(engine) + "PORT")) {
    return LoadServer(engine, Getenv, "the environment");
  }
  return StartOwn(s, engine);
}

// Percent-encodes all but RFC 3986's unreserved characters.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  std::string clean;
  for (unsigned char c : prefix) {
    c = static_cast<unsigned char>(std::tolower(c));
    clean += (std::isalnum(c) && c < 0x80) || c == '_' ? static_cast<char>(c) : '_';
  }
  if (clean.empty() || !std::islower(static_cast<unsigned char>(clean[0]))) clean = "t" + clean;
  if (clean.size() > 30) clean.resize(30);
  // pid and counter make it unique on this machine; the salt keeps a reused pid from
  // meeting a database that a killed run left behind.
  unsigned n = counter.fetch_add(1);
  return fmt::format("{}_{}_{}_{:08x}", clean, ::getpid(), n, salt ^ (n * 0x9E3779B9u));
}

util::Result<std::string> RunClient(Command command, std::string_view program) {
  auto out = RunProgram(command);
  if (!out) return std::unexpected(out.error());
  if (!out->ok()) {
    return util::Failf("{}: {}\noutput: {}", program, out->Describe(),
                       util::TrimSpace(out->err + out->out));
  }
  return std::move(out->out);
}

}  // namespace

const char* EngineName(Engine engine) {
  return engine == Engine::kPostgres ? "postgres" : "mariadb";
}

std::string ServerInfo::Url(std::string_view database) const {
  std::string auth =
      Escape(user) + ":" + Escape(password) + "@" + host + ":" + std::to_string(port);
  if (engine == Engine::kPostgres) {
    return "postgres://" + auth + "/" + Escape(database.empty() ? "postgres" : database) +
           "?sslmode=disable";
  }
  return "mysql://" + auth + "/" + Escape(database);
}

const ServerInfo& Server(Engine engine) {
  Servers& s = State();
  std::lock_guard lock(s.mu);
  const int i = static_cast<int>(engine);
  if (s.info[i]) return *s.info[i];
  // One try per process: every later test fails at once with the first reason.
  if (!s.error[i]) {
    auto info = Acquire(s, engine);
    if (info) {
      s.info[i] = std::move(*info);
      return *s.info[i];
    }
    s.error[i] = fmt::format("no {} test server: {}", EngineName(engine), info.error().message());
  }
  throw Failure(*s.error[i]);
}

const ServerInfo& Postgres() { return Server(Engine::kPostgres); }
const ServerInfo& MariaDB() { return Server(Engine::kMariaDB); }

util::Result<std::string> Query(const ServerInfo& server, std::string_view database,
                                std::string_view sql) {
  Command command;
  command.stdin_data = std::string(sql);
  command.timeout = kQueryTimeout;
  if (server.engine == Engine::kPostgres) {
    command.argv = {"psql", "-X",
                    "-w",   "-q",
                    "-A",   "-t",
                    "-F",   "\t",
                    "-v",   "ON_ERROR_STOP=1",
                    "-h",   server.host,
                    "-p",   std::to_string(server.port),
                    "-U",   server.user,
                    "-d",   database.empty() ? "postgres" : std::string(database),
                    "-f",   "-"};
    command.unset_env = {"PG*"};
    command.env = {{"PGPASSWORD", server.password},
                   {"PGCONNECT_TIMEOUT", "10"},
                   {"PGSSLMODE", "disable"},
                   {"PGAPPNAME", "pevrax-testenv"}};
    return RunClient(std::move(command), "psql");
  }
  command.argv = {"mariadb",
                  "--no-defaults",
                  "--protocol=TCP",
                  "-h",
                  server.host,
                  "-P",
                  std::to_string(server.port),
                  "-u",
                  server.user,
                  "--batch",
                  "--skip-column-names",
                  "--raw",
                  "--default-character-set=utf8mb4",
                  "--connect-timeout=10"};
  if (!database.empty()) command.argv.emplace_back(database);
  command.unset_env = {"MYSQL*"};
  command.env = {{"MYSQL_PWD", server.password}};
  return RunClient(std::move(command), "mariadb");
}

TempDatabase TempDatabase::Create(Engine engine, std::string_view prefix) {
  return On(Server(engine), prefix);
}

TempDatabase TempDatabase::On(const ServerInfo& server, std::string_view prefix) {
  const Engine engine = server.engine;
  std::string name = UniqueName(prefix);
  std::string sql = engine == Engine::kPostgres
                        ? fmt::format("CREATE DATABASE \"{}\"", name)
                        : fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name);
  auto created = Query(server, "", sql);
  if (!created) {
    throw Failure(fmt::format("creating {} database {}: {}", EngineName(engine), name,
                              created.error().message()));
  }
  return TempDatabase(&server, std::move(name));
}

namespace {

// Stops what runs in `dir` and removes it; the directory goes even when the stop fails.
void StopServersIn(const std::string& dir) {
  Command stop;
  stop.argv = {"bash", PEVRAX_TESTENV_SCRIPT, "stop", dir};
  stop.timeout = kServerScriptTimeout;
  (void)RunProgram(stop);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

OwnMariaDB::OwnMariaDB(const std::vector<std::string>& server_args) {
  std::string pattern = "/tmp/pevrax-ownmdb-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Failure(fmt::format("cannot create a server directory: {}", std::strerror(errno)));
  }
  dir_ = pattern;
  Command start;
  start.argv = {"bash", PEVRAX_TESTENV_SCRIPT, "start", dir_, "mysql"};
  start.env = {{"PEVRAX_TESTENV_WATCH_PID", std::to_string(::getpid())},
               {"PEVRAX_TESTENV_WATCH_REMOVE", "1"},
               {"PEVRAX_TESTENV_MYSQL_ARGS", util::Join(server_args, " ")}};
  start.timeout = kServerScriptTimeout;
  auto out = RunProgram(start);
  util::Result<ServerInfo> info = util::Fail("");
  if (!out || !out->ok()) {
    info = util::Failf("{}", out ? out->Describe() + "\n" + out->err : out.error().message());
  } else if (auto vars = ReadEnvFile(dir_ + "/env"); !vars) {
    info = std::unexpected(vars.error());
  } else {
    info = LoadServer(
        Engine::kMariaDB,
        [&](const std::string& name) -> std::optional<std::string> {
          auto it = vars->find(name);
          if (it == vars->end() || it->second.empty()) return std::nullopt;
          return it->second;
        },
        dir_ + "/env");
  }
  if (!info) {
    StopServersIn(dir_);
    throw Failure("starting a MariaDB server of the test's own: " + info.error().message());
  }
  info_ = std::move(*info);
}

OwnMariaDB::~OwnMariaDB() { StopServersIn(dir_); }

TempDatabase TempDatabase::Postgres(std::string_view prefix) {
  return Create(Engine::kPostgres, prefix);
}

TempDatabase TempDatabase::MariaDB(std::string_view prefix) {
  return Create(Engine::kMariaDB, prefix);
}

TempDatabase::TempDatabase(TempDatabase&& other) noexcept
    : server_(other.server_), name_(std::move(other.name_)) {
  other.name_.clear();
}

TempDatabase& TempDatabase::operator=(TempDatabase&& other) noexcept {
  if (this != &other) {
    if (auto dropped = Drop(); !dropped) ADD_FAILURE() << dropped.error().message();
    server_ = other.server_;
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

TempDatabase::~TempDatabase() {
  if (auto dropped = Drop(); !dropped) ADD_FAILURE() << dropped.error().message();
}

std::string TempDatabase::Exec(std::string_view sql) const {
  auto out = TryExec(sql);
  if (!out) throw Failure(out.error().message());
  return std::move(*out);
}

util::Result<std::string> TempDatabase::TryExec(std::string_view sql) const {
  if (name_.empty()) return util::Fail("temporary database already dropped");
  return Query(*server_, name_, sql);
}

util::Status TempDatabase::Drop() {
  if (name_.empty()) return util::Ok();
  const std::string context = fmt::format("dropping {} database {}", EngineName(engine()), name_);
  if (engine() == Engine::kPostgres) {
    // FORCE terminates the sessions still connected to it.
    PEVRAX_TRY_WRAP(
        Query(*server_, "", fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_)),
        context);
  } else {
    // A session holding a table lock would make DROP wait, so end the ones using it.
    auto ids = Query(*server_, "",
                     fmt::format("SELECT id FROM information_schema.processlist "
                                 "WHERE db = '{}' AND id <> CONNECTION_ID()",
                                 name_));
    if (!ids) return util::Wrap(ids.error(), context);
    for (const std::string& id : util::Fields(*ids)) {
      // It may have ended by itself meanwhile.
      (void)Query(*server_, "", "KILL CONNECTION " + id);
    }
    PEVRAX_TRY_WRAP(Query(*server_, "",
                          fmt::format("SET SESSION lock_wait_timeout = 60; "
                                      "DROP DATABASE IF EXISTS `{}`",
                                      name_)),
                    context);
  }
  name_.clear();
  return util::Ok();
}

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Failure(
        fmt::format("creating a temporary directory {}: {}", pattern, std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

std::string TempDir::Path(std::string_view relative) const { return (path_ / relative).string(); }

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "removing " << path_ << ": " << ec.message();
  path_.clear();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw Failure("cannot listen on a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

ScopedTZ::ScopedTZ(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

util::Result<std::map<std::string, std::string>> ReadEnvExports(const std::string& path) {
  return ReadEnvFile(path);
}

}  // namespace pevrax::testenv
