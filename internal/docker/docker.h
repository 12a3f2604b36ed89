// The Docker container manager: the only contact with the Docker Engine. Ephemeral runs use
// it to check that the engine answers, to have a PostgreSQL image present, to start one
// throw-away container with its database published on a loopback port, to check that the
// container runs, and to stop and remove it again (with its anonymous volumes).
//
// The engine is reached as the standard Docker environment variables describe it
// (DOCKER_HOST unix:// or tcp://, DOCKER_API_VERSION, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY).
// Nothing is contacted at construction; the API version is negotiated once, on first use.
//
// The manager holds no state of its own beyond the connection settings: one manager serves
// any number of concurrent runs, each working on its own container. Every call takes the
// caller's Context; cancelling it aborts the engine call in progress.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/docker/engine_http.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::docker {

struct ContainerConfig {
  // Image reference, e.g. "postgres:16".
  std::string Image;
  // The container's environment.
  std::map<std::string, std::string> Env;
  // The one container port to publish, as "5432/tcp".
  std::string ExposedPort;
  // The container's name, unique to the run, so that a container whose create request was
  // sent but whose answer never arrived can still be found and removed. Empty: the engine
  // names it.
  std::string Name;
};

struct ContainerInfo {
  std::string ID;
  // The loopback port the engine chose for the exposed port.
  int HostPort = 0;
  // Left empty here; the caller keeps the URL it builds for the container.
  std::string ConnURL;
};

class ContainerManager {
 public:
  virtual ~ContainerManager() = default;

  // One ping. Errors: "docker daemon not available: %w".
  virtual util::Status IsAvailable(const util::Context& ctx) const = 0;
  // Pulls `image` unless the engine has it. An error reported inside the pull's progress
  // stream fails the pull, and so does a name that is not an image reference
  // (CheckImageReference). Errors: "pull image %s: %w".
  virtual util::Status PullImage(const util::Context& ctx, const std::string& image) const = 0;
  // Creates and starts a container publishing ExposedPort on 127.0.0.1 at a port the engine
  // picks. A container created here but not usable (start, inspect or port failing, or the
  // context ending meanwhile) is removed by force before the error returns, under a context
  // of its own with a bounded time; so is one whose create answer never arrived, found by
  // its Name. A start refused because the chosen port was taken meanwhile ("address already
  // in use") removes the container and creates it again, 3 tries in all. Errors: "create container:
  // %w", "start container: %w", "inspect container: %w", "no port binding found for %s", "parse
  // host port: %w".
  virtual util::Result<ContainerInfo> StartContainer(const util::Context& ctx,
                                                     const ContainerConfig& config) const = 0;
  // Stops (10 s grace) and removes the container with its volumes. A failed stop is only
  // logged at debug; a container the engine does not know counts as removed. An empty id
  // does nothing. Errors (the container may remain): "removing container %s: %w".
  virtual util::Status StopAndRemove(const util::Context& ctx, const std::string& id) const = 0;
  // Removes the container (an id or a name) by force at once, with its volumes: a run that
  // ended early needs no polite stop of its database. An empty id does nothing; an unknown
  // container counts as removed. Errors: "removing container %s: %w".
  virtual util::Status Remove(const util::Context& ctx, const std::string& id) const = 0;
  // One inspection within `timeout`: success when the container runs. Errors: "inspect
  // container: %w", "container stopped unexpectedly (status: %s)".
  virtual util::Status WaitForReady(const util::Context& ctx, const ContainerInfo& info,
                                    std::chrono::milliseconds timeout) const = 0;
};

using ManagerPtr = std::shared_ptr<const ContainerManager>;

// The API version this client speaks at most; a lower version of the engine wins.
inline constexpr const char* kClientAPIVersion = "1.45";
// What an engine that names no version in its ping answer is taken to speak.
inline constexpr const char* kFallbackAPIVersion = "1.24";

class Client final : public ContainerManager {
 public:
  // `apiVersion` empty: negotiated on first use.
  Client(EngineHTTP http, std::string apiVersion, std::shared_ptr<const util::Logger> logger);

  util::Status IsAvailable(const util::Context& ctx) const override;
  util::Status PullImage(const util::Context& ctx, const std::string& image) const override;
  util::Result<ContainerInfo> StartContainer(const util::Context& ctx,
                                             const ContainerConfig& config) const override;
  util::Status StopAndRemove(const util::Context& ctx, const std::string& id) const override;
  util::Status Remove(const util::Context& ctx, const std::string& id) const override;
  util::Status WaitForReady(const util::Context& ctx, const ContainerInfo& info,
                            std::chrono::milliseconds timeout) const override;

  // The API version requests use: DOCKER_API_VERSION, else the lower of kClientAPIVersion
  // and the engine's (negotiated by one ping the first time). A failed negotiation is tried
  // again on the next call.
  util::Result<std::string> APIVersion(const util::Context& ctx) const;

 private:
  // A request under the negotiated version prefix ("/v1.41" + path).
  util::Result<HTTPResponse> Call(const util::Context& ctx, std::string_view method,
                                  const std::string& path, const std::string& body = "",
                                  const std::function<bool(std::string_view)>& on_data = {}) const;
  util::Result<HTTPResponse> Ping(const util::Context& ctx) const;
  // Success when the engine removed it or never had it.
  util::Status ForceRemove(const util::Context& ctx, const std::string& id) const;
  // After a create whose answer never arrived: the engine may still be making the
  // container, so its name is tried for a short while.
  void RemoveLost(const std::string& name) const;
  const util::Logger& log() const;

  EngineHTTP http_;
  std::shared_ptr<const util::Logger> logger_;
  mutable std::mutex mu_;
  mutable std::string version_;
};

// A Client for the engine of the environment. Errors: "create docker client: %w".
// `getenv` empty: the process environment.
util::Result<std::shared_ptr<Client>> NewClient(
    std::shared_ptr<const util::Logger> logger,
    const std::function<std::string(const std::string&)>& getenv = {});

// The image of an ephemeral container, first match wins: a non-empty `override`; a
// `configured` image that is neither empty nor "postgres:latest"; "postgres:<toolMajor>"
// when toolMajor > 0; "postgres:latest".
std::string ResolveImageWithToolVersion(const std::string& override, const std::string& configured,
                                        int toolMajor);

inline constexpr const char* kEphemeralDB = "pevrax_ephemeral";
inline constexpr const char* kEphemeralUser = "postgres";
inline constexpr const char* kPostgresPort = "5432/tcp";

// Success when `image` is an image reference ([host[:port]/]path[:tag][@digest]). Errors
// (kind kInvalidArgument): "invalid image reference %q".
util::Status CheckImageReference(std::string_view image);

// "pevrax-ephemeral-<run id>": the container of one run.
std::string EphemeralContainerName(const std::string& runID);
// POSTGRES_DB "pevrax_ephemeral", POSTGRES_USER "postgres", POSTGRES_PASSWORD `password`.
std::map<std::string, std::string> PostgresEnv(const std::string& password);
// postgres://postgres:<password>@localhost:<port>/pevrax_ephemeral?sslmode=disable, the
// password percent-encoded so that any character of it still connects.
std::string PostgresConnURL(const std::string& password, int hostPort);

}  // namespace pevrax::docker
