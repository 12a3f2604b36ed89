// The API's route tree under "/api/v1" and the objects its handlers share.
#pragma once

#include <memory>

#include "internal/util/tasks.h"
#include "internal/web/router.h"
#include "internal/web/server.h"

namespace pevrax::web {

// Builds the repositories, services and handlers once and mounts "/api/v1" on `router`
// with the host check, the cross-site refusal and the JSON content type. Never fails.
void registerRoutes(Router& router, const Deps& deps, std::shared_ptr<util::TaskGroup> tasks);

}  // namespace pevrax::web
