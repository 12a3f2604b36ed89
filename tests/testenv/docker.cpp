#include "tests/testenv/docker.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/util/strings.h"
#include "tests/testenv/process.h"

namespace pevrax::testenv {
namespace {

constexpr auto kScriptTimeout = std::chrono::minutes(4);

struct State {
  std::mutex mu;
  std::string dir;
  pid_t owner = 0;
  std::optional<DockerInfo> info;
  std::optional<std::string> error;
};

State& Get() {
  static State* s = new State;
  return *s;
}

std::string Script() {
  // Beside the database servers' script.
  return std::string(PEVRAX_TESTENV_SCRIPT) + "-docker";
}

void StopOwn() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (s.dir.empty() || ::getpid() != s.owner) return;
  Command stop;
  stop.argv = {"bash", Script(), "stop", s.dir};
  stop.timeout = kScriptTimeout;
  (void)RunProgram(stop);  // best effort at exit; the watcher retries
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  s.dir.clear();
}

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

util::Result<DockerInfo> Acquire(State& s) {
  if (const char* host = std::getenv("PEVRAX_TEST_DOCKER_HOST"); host && *host) {
    std::map<std::string, std::string> vars;
    for (const char* key :
         {"PEVRAX_TEST_DOCKER_HOST", "PEVRAX_TEST_DOCKER_TCP_HOST", "PEVRAX_TEST_DOCKER_IMAGE",
          "PEVRAX_TEST_DOCKER_EXITS_IMAGE", "PEVRAX_TEST_DOCKER_SILENT_IMAGE"}) {
      const char* v = std::getenv(key);
      vars[key] = v ? v : "";
    }
    return FromVars(vars);
  }
  std::string pattern = "/tmp/pevrax-docker-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return util::Failf("cannot create a directory for the engine: {}", std::strerror(errno));
  }
  s.dir = pattern;
  s.owner = ::getpid();
  std::atexit(StopOwn);
  Command start;
  start.argv = {"bash", Script(), "start", s.dir};
  start.env = {{"PEVRAX_TESTENV_WATCH_PID", std::to_string(::getpid())},
               {"PEVRAX_TESTENV_WATCH_REMOVE", "1"}};
  start.timeout = kScriptTimeout;
  auto out = RunProgram(start);
  if (!out) return util::Wrap(out.error(), "starting the container engine");
  if (!out->ok()) {
    return util::Failf("starting the container engine with {} failed: {}\noutput: {}", Script(),
                       out->Describe(), util::TrimSpace(out->err + out->out));
  }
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

const DockerInfo& Docker() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.info && !s.error) {
    auto got = Acquire(s);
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
  auto list = nlohmann::json::parse(Curl("/containers/json?all=1"), nullptr, false);
  if (!list.is_array()) throw Failure("listing containers: not a JSON array");
  for (const auto& c : list) {
    std::string id = c.value("Id", "");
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
  return v.is_object() && v.value("Name", "") == name;
}

}  // namespace pevrax::testenv
