// A real Docker-Engine-compatible API for tests: podman's service with locally built images
// (scripts/testenv-docker).
//
// Where it comes from: when PEVRAX_TEST_DOCKER_HOST is set, the service described by the
// PEVRAX_TEST_DOCKER_* variables is used, as scripts/test starts it for a whole run.
// Otherwise the first call starts one in a fresh directory under /tmp; it is stopped and
// removed when the process exits, and by a watcher if the process dies. Throws Failure when
// it cannot be had. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tests/testenv/testenv.h"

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

}  // namespace pevrax::testenv
