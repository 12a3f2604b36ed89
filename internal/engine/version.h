// The PostgreSQL version functions, which tool status and the ephemeral run's image choice
// use, under the engine layer's own name. The MySQL parsers stay in mysqlengine.
#pragma once

#include "internal/engine/pgengine/version.h"

namespace pevrax::engine {

using pgengine::IsCompatible;
using pgengine::MajorVersion;
using pgengine::ParseServerVersion;
using pgengine::ParseToolVersion;

}  // namespace pevrax::engine
