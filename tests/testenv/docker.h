// A real Docker-Engine-compatible API for tests: podman's service with locally built images
// (scripts/testenv-docker).
//
// Where it comes from: when PEVRAX_TEST_DOCKER_HOST is set, the service described by the
// PEVRAX_TEST_DOCKER_* variables is used, as scripts/test starts it for a whole run.
// Otherwise the first call starts one in a fresh directory under /tmp; it is stopped and
// removed when the process exits, and by a watcher if the process dies. Throws Failure when
// it cannot be had. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/testenv/testenv.h"

// libpq's connection.
struct pg_conn;

namespace pevrax::testenv {

struct DockerInfo {
  // unix://... and tcp://127.0.0.1:PORT, two services over the same engine state.
  std::string host;
  std::string tcp_host;
  // postgres:15 (honours POSTGRES_USER, POSTGRES_PASSWORD, POSTGRES_DB); an image whose
  // container exits at once; one whose container runs but never listens.
  std::string image;
  std::string exits_image;
  std::string silent_image;
};

const DockerInfo& Docker();

// Ids of the engine's containers, running or not, whose environment holds `entry`
// ("NAME=value"). Asked with the curl program, independently of the code under test.
std::vector<std::string> ContainersWithEnv(const std::string& entry);

// The names of the volumes mounted into a container (empty once it is gone), and whether the
// engine still has a volume of that name.
std::vector<std::string> VolumesOf(const std::string& container_id);
bool VolumeExists(const std::string& name);

// How a test keeps an ephemeral run in one of its steps until it ends the run there. The
// source holds "users (id int PRIMARY KEY, email text)" with a few rows.
struct StepStall {
  const char* name;
  // The run's current_step meanwhile.
  const char* step;
  // With an EngineRelay: the request whose answer is held (the run waits for it).
  const char* hold;
  // Run with Docker().silent_image, whose database never answers.
  bool silent_image;
  // Run on the source before its snapshot is built.
  const char* source_sql;
  // The target's sanitize query.
  const char* sanitize_sql;
  // A client program of the run is busy meanwhile.
  bool child_program;
  // When the run reaches this step, the test takes "users" in a session of its own (StallLock);
  // "" for none.
  const char* lock_at;
};
// create (its answer never arrives), start, wait_ready, restore, sanitize, dump.
const std::vector<StepStall>& StepStalls();
const StepStall& StepStallNamed(const std::string& name);

// The test's own part of a stall that has one: once the run is at the stall's lock_at step,
// a session of the test's own on the container's database (the port the engine published
// for it, the password the test gave the run) takes "users" in ACCESS EXCLUSIVE mode in a
// transaction it keeps open. The session ends when this goes away. Throws Failure when it
// cannot connect or lock.
class StallLock {
 public:
  // `password`: the one the run gave its container, which also finds the container.
  StallLock(const StepStall& stall, std::string password);
  ~StallLock();
  StallLock(const StallLock&) = delete;
  StallLock& operator=(const StallLock&) = delete;

  // Called each time the test looks at the run, with its current step. True once the lock
  // is held, and always for a stall that takes none.
  bool Advance(const std::string& current_step);

 private:
  const StepStall* stall_;
  std::string password_;
  pg_conn* conn_ = nullptr;
};

// A relay on a unix socket of its own in front of the engine's: it passes every request and
// answer through, except that it can hold back the engine's answer to requests whose request
// line contains a given text. The engine still carries such a request out; the client just
// never hears of it, so a test can end a run while that request is in flight, at a known
// point. Stops (closing every connection) when destroyed. Thread-safe.
class EngineRelay {
 public:
  EngineRelay();
  ~EngineRelay();
  EngineRelay(const EngineRelay&) = delete;
  EngineRelay& operator=(const EngineRelay&) = delete;

  // unix://..., for DOCKER_HOST.
  std::string host() const;
  // Holds the answers of the requests whose request line contains `text` from now on;
  // "" holds none.
  void Hold(const std::string& text);
  // Waits until the engine has answered a held request (and the answer was held back).
  bool WaitHeld(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pevrax::testenv
