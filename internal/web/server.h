// The local web server that `serve` runs: the JSON API under "/api/v1" and the single-page
// UI's files from every other GET path, behind the server-wide middleware (request id,
// client address, request log, crash recovery, and outside production the cross-origin
// filter). The server has no authentication: bound to a loopback address it refuses API
// requests whose Host is not a loopback name, and bound elsewhere it warns at start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/cloud/client.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/util/context.h"
#include "internal/util/embed.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "internal/util/tasks.h"
#include "internal/web/httpserver.h"
#include "internal/web/router.h"

namespace pevrax::web {

struct Deps {
  std::shared_ptr<database::DB> DB;
  config::Config Config;
  std::shared_ptr<util::Logger> Logger;
  std::string Version;
  std::string SecretKey;
  // The UI's built files; none (or an empty tree) leaves every path outside the API 404.
  std::optional<util::EmbeddedFS> UIAssets;
  // The hosted-service client the start-up made; null without cloud settings.
  std::shared_ptr<cloud::Client> CloudClient;
  // The configuration layers that the cloud settings write back; null: nothing is saved.
  config::Store* ConfigStore = nullptr;
};

class Server {
 public:
  // The grace open requests get at shutdown.
  static constexpr std::chrono::seconds kShutdownGrace{5};

  // Serves until `ctx` ends, then stops accepting at once and gives open requests and
  // background tasks the grace. Afterwards whatever still runs is cancelled and waited for,
  // so no task outlives Start. Returns nothing after an orderly stop; "context deadline
  // exceeded" when requests were still open at the end of the grace; "server error: %w"
  // when the listener fails. `listening`, when given, gets the bound port once the
  // listener is open.
  util::Status Start(const util::Context& ctx,
                     const std::function<void(int port)>& listening = nullptr);

  const std::string& addr() const { return addr_; }

 private:
  friend std::unique_ptr<Server> NewServer(Deps deps);
  Server() = default;

  std::shared_ptr<util::Logger> logger_;
  std::string addr_;
  Router router_;
  std::shared_ptr<util::TaskGroup> tasks_;
  std::unique_ptr<HTTPServer> http_;
};

// Never fails; problems are logged as warnings.
std::unique_ptr<Server> NewServer(Deps deps);

// Registers GET "/*": files of `files` by path, "/" as "index.html", paths without an
// extension that name no file as "index.html", other misses 404 "404 page not found".
void serveSPA(Router& router, const util::EmbeddedFS& files);

}  // namespace pevrax::web
