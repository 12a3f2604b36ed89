// Record ids: random version-4 UUIDs.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace pevrax::encryption {

// A random version-4 UUID in canonical lower-case form (36 characters), drawn from the
// system's secure generator; fails only when that generator does. Thread-safe.
util::Result<std::string> NewUUID();

}  // namespace pevrax::encryption
