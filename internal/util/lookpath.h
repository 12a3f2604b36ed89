// Finding programs the way a shell would, without running a shell.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace pevrax::util {

// A name holding "/" is used as it is (it must be an executable file); any other is
// searched in the directories of $PATH. Fails with kNotFound when there is none.
Result<std::string> LookPath(const std::string& name);

}  // namespace pevrax::util
