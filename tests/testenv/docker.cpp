/*
 * Gives tests one container engine per process and ways to inspect it through the curl program
 * rather than the code under test. Docker() settles, under a mutex, on an engine named by
 * PEVRAX_TEST_DOCKER_* variables or started by a helper script in a temporary directory, and keeps
 * that result or its error for every later call. Curl, and so every inspection, StallLock and
 * EngineRelay, calls Docker() first. StallLock finds a run's container by its password and holds a
 * table lock there from a chosen step. EngineRelay proxies the engine's unix socket with one
 * thread per connection and withholds the answers to requests that match a text.
 */
#include "tests/testenv/docker.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/util/strings.h"
#include "tests/testenv/process.h"

namespace pevrax::testenv {
namespace {

// Bounds both the start and the stop of the engine script.
constexpr auto kEngineScriptTimeout = std::chrono::minutes(4);

// State of this process's engine: dir and owner are set only when this process starts one, and
// info or error is filled once by Docker().
struct EngineState {
  std::mutex mu;
  std::string dir;
  pid_t owner = 0;
  std::optional<DockerInfo> info;
  std::optional<std::string> error;
};

EngineState& Get() {
  // Never deleted, so StopOwn can still lock it when it runs at exit.
  static EngineState* s = new EngineState;
  return *s;
}

std::string Script() {
  // Beside the database servers' script.
  return std::string(PEVRAX_TESTENV_SCRIPT) + "-docker";
}

// Registered with atexit. A forked child fails the owner check and leaves the engine to its
// parent. An empty dir means the engine came from the environment or was already stopped.
void StopOwn() {
  EngineState& s = Get();
  std::lock_guard lock(s.mu);
  if (s.dir.empty() || ::getpid() != s.owner) return;
  Command stop;
  stop.argv = {"bash", Script(), "stop", s.dir};
  stop.timeout = kEngineScriptTimeout;
  (void)RunProgram(stop);  // best effort at exit; the watcher retries
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing during exit.
  std::filesystem::remove_all(s.dir, ec);
  // Clearing makes a second call a no-op.
  s.dir.clear();
}

// Fills the five fields in order and fails on the first key that is absent or empty, so a partly
// filled DockerInfo is never returned.
util::Result<DockerInfo> FromVars(const std::map<std::string, std::string>& vars) {
  DockerInfo d;
  for (const auto& [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"PEVRAX_TEST_DOCKER_HOST", &d.host},
           {"PEVRAX_TEST_DOCKER_TCP_HOST", &d.tcp_host},
           {"PEVRAX_TEST_DOCKER_IMAGE", &d.image},
           {"PEVRAX_TEST_DOCKER_EXITS_IMAGE", &d.exits_image},
           {"PEVRAX_TEST_DOCKER_SILENT_IMAGE", &d.silent_image}}) {
    auto it = vars.find(key);
    if (it == vars.end() || it->second.empty()) return util::Failf("{} is not set", key);
    *field = it->second;
  }
  return d;
}

util::Result<DockerInfo> AcquireEngine(EngineState& s) {
  // A set host means an engine already exists: nothing is started and no exit handler is
  // registered.
  if (const char* host = std::getenv("PEVRAX_TEST_DOCKER_HOST"); host && *host) {
    std::map<std::string, std::string> vars;
    for (const char* key :
         {"PEVRAX_TEST_DOCKER_HOST", "PEVRAX_TEST_DOCKER_TCP_HOST", "PEVRAX_TEST_DOCKER_IMAGE",
          "PEVRAX_TEST_DOCKER_EXITS_IMAGE", "PEVRAX_TEST_DOCKER_SILENT_IMAGE"}) {
      const char* v = std::getenv(key);
      // An unset variable becomes "", which FromVars then reports by name.
      vars[key] = v ? v : "";
    }
    return FromVars(vars);
  }
  std::string pattern = "/tmp/pevrax-docker-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern then holds the created
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return util::Failf("cannot create a directory for the engine: {}", std::strerror(errno));
  }
  // dir and owner are set before the start so that StopOwn also cleans up after a start that fails
  // half-way.
  s.dir = pattern;
  s.owner = ::getpid();
  // Docker() calls this at most once because it keeps the result, so the handler is registered
  // only once.
  std::atexit(StopOwn);
  Command start;
  start.argv = {"bash", Script(), "start", s.dir};
  // The script receives this process's id, which its watcher uses to stop the engine if the
  // process dies.
  start.env = {{"PEVRAX_TESTENV_WATCH_PID", std::to_string(::getpid())},
               {"PEVRAX_TESTENV_WATCH_REMOVE", "1"}};
  start.timeout = kEngineScriptTimeout;
  auto out = RunProgram(start);
  if (!out) return util::Wrap(out.error(), "starting the container engine");
  if (!out->ok()) {
    // Both streams are shown because the script may report on either.
    return util::Failf("starting the container engine with {} failed: {}\noutput: {}", Script(),
                       out->Describe(), util::TrimSpace(out->err + out->out));
  }
  // The started script writes its export lines into this file inside the directory.
  auto vars = ReadEnvExports(s.dir + "/docker/env");
  if (!vars) return std::unexpected(vars.error());
  return FromVars(*vars);
}

// One API call with the curl program; its body.
std::string Curl(const std::string& path) {
  const DockerInfo& d = Docker();
  Command cmd;
  cmd.argv = {"curl",
              "-sS",
              "--max-time",
              "60",
              "--unix-socket",
              d.host.substr(7),
              "http://d/v1.41" + path};
  cmd.timeout = std::chrono::seconds(90);
  auto out = RunProgram(cmd);
  if (!out || !out->ok()) {
    throw Failure("curl " + path + ": " + (out ? out->err : out.error().message()));
  }
  return out->out;
}

}  // namespace

// Concurrent first calls wait on the mutex. A failure is kept as its message, so each later call
// throws the same Failure without retrying.
const DockerInfo& Docker() {
  EngineState& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.info && !s.error) {
    auto got = AcquireEngine(s);
    if (got) {
      s.info = *got;
    } else {
      s.error = got.error().message();
    }
  }
  if (s.error) throw Failure(*s.error);
  return *s.info;
}

std::vector<std::string> ContainersWithEnv(const std::string& entry) {
  std::vector<std::string> ids;
  // With exceptions off, invalid JSON parses to a discarded value instead of throwing, which the
  // type checks then reject.
  auto list = nlohmann::json::parse(Curl("/containers/json?all=1"), nullptr, false);
  if (!list.is_array()) throw Failure("listing containers: not a JSON array");
  for (const auto& c : list) {
    std::string id = c.value("Id", "");
    // One inspect request per listed container; the entry must equal a whole Env element.
    auto inspected = nlohmann::json::parse(Curl("/containers/" + id + "/json"), nullptr, false);
    if (!inspected.is_object() || !inspected.contains("Config")) continue;  // gone meanwhile
    const auto& env = inspected["Config"]["Env"];
    if (!env.is_array()) continue;
    for (const auto& e : env) {
      if (e.is_string() && e.get<std::string>() == entry) ids.push_back(id);
    }
  }
  return ids;
}

// Only mounts of type "volume" are counted, so bind mounts are skipped; a failed inspect gives an
// empty list.
std::vector<std::string> VolumesOf(const std::string& container_id) {
  std::vector<std::string> names;
  auto inspected =
      nlohmann::json::parse(Curl("/containers/" + container_id + "/json"), nullptr, false);
  if (!inspected.is_object() || !inspected["Mounts"].is_array()) return names;
  for (const auto& m : inspected["Mounts"]) {
    if (m.value("Type", "") == "volume") names.push_back(m.value("Name", ""));
  }
  return names;
}

bool VolumeExists(const std::string& name) {
  auto v = nlohmann::json::parse(Curl("/volumes/" + name), nullptr, false);
  // A missing volume's error answer has no matching Name, so this gives false.
  return v.is_object() && v.value("Name", "") == name;
}

const std::vector<StepStall>& StepStalls() {
  static const char* kMask = "UPDATE users SET email = 'masked';";
  // Each index entry of a row takes a second, but only inside the container's database.
  static const char* kSlowIndex =
      "CREATE FUNCTION slow(i int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$BEGIN"
      " IF current_database() = 'pevrax_ephemeral' THEN PERFORM pg_sleep(1); END IF;"
      " RETURN i; END$$;"
      "CREATE INDEX users_slow ON users ((slow(id)));";
  // Waits until another session holds the table: the test's StallLock, so pg_dump then waits
  // for it.
  static const char* kAwaitLock =
      "DO $$BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_locks l JOIN pg_class c ON c.oid ="
      " l.relation WHERE c.relname = 'users' AND l.mode = 'AccessExclusiveLock' AND l.granted)"
      " LOOP PERFORM pg_sleep(0.05); END LOOP; END$$;";
  // Fields follow StepStall's order: name, step, hold, silent_image, source_sql, sanitize_sql,
  // child_program, lock_at. Stalls before sanitize use kMask as an ordinary sanitize query. Only
  // "dump" has a lock_at: its StallLock takes "users" during sanitize, kAwaitLock keeps sanitize
  // running until that lock is granted, and pg_dump then blocks on it.
  static const std::vector<StepStall> stalls = {
      {"create", "start_container", "/containers/create", false, "", kMask, false, ""},
      {"start", "start_container", "/start HTTP", false, "", kMask, false, ""},
      {"wait_ready", "wait_ready", "", true, "", kMask, false, ""},
      {"restore", "load_snapshot", "", false, kSlowIndex, kMask, true, ""},
      {"sanitize", "sanitize", "", false, "", "SELECT pg_sleep(600);", true, ""},
      {"dump", "dump_snapshot", "", false, "", kAwaitLock, true, "sanitize"},
  };
  return stalls;
}

const StepStall& StepStallNamed(const std::string& name) {
  // Linear search by name; an unknown name throws.
  for (const auto& s : StepStalls()) {
    if (name == s.name) return s;
  }
  throw Failure("no step stall named " + name);
}

StallLock::StallLock(const StepStall& stall, std::string password)
    : stall_(&stall), password_(std::move(password)) {}

StallLock::~StallLock() {
  if (conn_ != nullptr) PQfinish(conn_);  // the server rolls the transaction back
}

bool StallLock::Advance(const std::string& current_step) {
  // `!*lock_at` tests for the empty string, so stalls without a lock, and calls after the lock was
  // taken, return true at once.
  if (!*stall_->lock_at || conn_ != nullptr) return true;
  // False until the run reaches the lock step.
  if (current_step != stall_->lock_at) return false;
  // The password is in the container's environment, so it identifies the run's container; any
  // count other than one throws.
  auto ids = ContainersWithEnv("POSTGRES_PASSWORD=" + password_);
  if (ids.size() != 1) throw Failure(fmt::format("{} containers for the run", ids.size()));
  auto inspected = nlohmann::json::parse(Curl("/containers/" + ids[0] + "/json"), nullptr, false);
  std::string port;
  try {
    // The first host binding of the container's 5432/tcp; any missing level throws a json
    // exception, turned into Failure.
    port = inspected.at("NetworkSettings")
               .at("Ports")
               .at("5432/tcp")
               .at(0)
               .at("HostPort")
               .get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw Failure(std::string("no published port in the container's inspect answer: ") + e.what());
  }
  // The container's user and database, as the run makes them.
  const std::pair<const char*, std::string> params[] = {{"host", "127.0.0.1"},
                                                        {"port", port},
                                                        {"user", "postgres"},
                                                        {"password", password_},
                                                        {"dbname", "pevrax_ephemeral"},
                                                        {"sslmode", "disable"},
                                                        {"connect_timeout", "10"},
                                                        {"options", "-c lock_timeout=30000"},
                                                        {"application_name", "pevrax-test-stall"}};
  // libpq takes parallel null-terminated arrays; the values point into params, which lives until
  // the connect returns.
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : params) {
    keys.push_back(key);
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The unique_ptr closes the connection if a later step throws.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdbParams(keys.data(), values.data(), 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw Failure(std::string("connecting to the container's database: ") +
                  PQerrorMessage(conn.get()));
  }
  // lock_timeout=30000 ms makes LOCK fail rather than wait forever. The transaction is never
  // committed, so the lock lasts until the destructor's PQfinish.
  for (const char* sql : {"BEGIN", "LOCK TABLE users IN ACCESS EXCLUSIVE MODE"}) {
    PGresult* res = PQexec(conn.get(), sql);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok) throw Failure(std::string(sql) + ": " + PQerrorMessage(conn.get()));
  }
  // From here Advance returns true without doing anything.
  conn_ = conn.release();
  return true;
}

// Shared through shared_ptr by the relay and its threads, which each capture a copy.
struct EngineRelay::State {
  std::string dir, path;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards hold, held and conns
  std::condition_variable cv;
  std::string hold;
  int held = 0;
  std::vector<std::thread> conns;
  std::thread acceptor;

  // Returns -1 when the socket or the connect fails; a{} leaves the last byte of sun_path zero
  // after strncpy.
  static int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One connection: the request line decides whether the engine's answer is passed on.
  void Pump(int client) {
    // If the engine cannot be reached, engine is -1, the loop is skipped and the client is closed
    // at once.
    int engine = Connect(Docker().host.substr(7));
    std::string head;
    bool decided = false, holding = false;
    char buf[65536];
    while (!stop && engine >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {engine, POLLIN, 0}};
      // The 100 ms timeout lets the loop see stop promptly.
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;  // the client hung up: so does the relay, as a proxy would
        if (!decided) {
          head.append(buf, static_cast<size_t>(n));
          if (auto eol = head.find("\r\n"); eol != std::string::npos) {
            decided = true;
            std::lock_guard lock(mu);
            // An empty hold text never matches.
            holding = !hold.empty() && head.substr(0, eol).find(hold) != std::string::npos;
          }
        }
        // Client bytes are always forwarded, even for a held request, so the engine still carries
        // it out.
        if (::send(engine, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (fds[1].revents) {
        ssize_t n = ::recv(engine, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Each withheld chunk counts in held and wakes WaitHeld; the bytes are dropped.
        if (holding) {
          std::lock_guard lock(mu);
          ++held;
          cv.notify_all();
          continue;
        }
        if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    if (engine >= 0) ::close(engine);
    ::close(client);
  }
};

EngineRelay::EngineRelay() : state_(std::make_shared<State>()) {
  (void)Docker();
  std::string pattern = "/tmp/pevrax-relay-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw Failure("relay: mkdtemp failed");
  State& s = *state_;
  s.dir = pattern;
  s.path = s.dir + "/engine.sock";
  s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, s.path.c_str(), sizeof a.sun_path - 1);
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listen_fd, 64) != 0) {
    throw Failure("relay: cannot listen on " + s.path + ": " + std::strerror(errno));
  }
  // Polls every 100 ms so that it notices stop.
  s.acceptor = std::thread([st = state_] {
    while (!st->stop) {
      pollfd pfd{st->listen_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(st->mu);
      // The thread is kept for the destructor to join; the lock guards conns against the
      // destructor's swap.
      st->conns.emplace_back([st, fd] { st->Pump(fd); });
    }
  });
}

// The acceptor is joined first, so no thread is added while the pump threads are joined; each pump
// leaves within one 100 ms poll of stop. Only then are the listener and the socket's directory
// removed.
EngineRelay::~EngineRelay() {
  State& s = *state_;
  s.stop = true;
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(s.mu);
    conns.swap(s.conns);
  }
  for (auto& t : conns) t.join();
  ::close(s.listen_fd);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

std::string EngineRelay::host() const { return "unix://" + state_->path; }

// Resetting held makes WaitHeld wait for an answer held after this call.
void EngineRelay::Hold(const std::string& text) {
  std::lock_guard lock(state_->mu);
  state_->hold = text;
  state_->held = 0;
}

bool EngineRelay::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before waiting, so an answer already held returns true at once; false
  // when the limit passes first.
  return state_->cv.wait_for(lock, limit, [&] { return state_->held > 0; });
}

}  // namespace pevrax::testenv
