// Random keys for field encryption.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace pevrax::encryption {

// The lower-case hex text of `n` random bytes from the system's secure generator
// (RandKey(16) is the 32-character `secret_key` that `config init` writes).
util::Result<std::string> RandKey(int n);

}  // namespace pevrax::encryption
