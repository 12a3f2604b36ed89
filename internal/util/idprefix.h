// Record ids as people type them: the short form a listing shows (its first characters)
// stands for the whole id when no other id begins the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::util {

// The one id of `ids` that equals `ref` or begins with it (letters compared without case).
// Nothing when none does or `ref` is empty; "%s id prefix %q is ambiguous: matches %s"
// (`what`, `ref`, the ids) when several do.
Result<std::optional<std::string>> ResolveIDPrefix(std::string_view ref,
                                                   const std::vector<std::string>& ids,
                                                   std::string_view what);

}  // namespace pevrax::util
