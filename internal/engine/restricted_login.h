// Names of the logins that the engines make for one run of a script (restricted.h of each
// engine): "pevrax_<process tag>_<n>", so that the logins a process left behind can be
// told from those of a process still running. Header only.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>

#include "internal/util/process.h"

namespace pevrax::engine {

inline constexpr std::string_view kRestrictedLoginPrefix = "pevrax_";

// A new name for this process; "" when /proc cannot tell who we are (no login is made
// then, since no later run could tell whether it is still in use).
inline std::string NewRestrictedLoginName() {
  static std::atomic<unsigned> next{0};
  const std::string tag = util::ShortProcessTag();
  if (tag.empty()) return "";
  return fmt::format("{}{}_{}", kRestrictedLoginPrefix, tag, next.fetch_add(1));
}

// Whether a login of that name may be removed: a name of ours whose process is gone.
inline bool RestrictedLoginLeftOver(std::string_view name) {
  if (!name.starts_with(kRestrictedLoginPrefix)) return false;
  name.remove_prefix(kRestrictedLoginPrefix.size());
  const size_t last = name.rfind('_');
  if (last == std::string_view::npos) return false;
  return util::ShortProcessTagOwner(name.substr(0, last)) == util::TagOwner::kGone;
}

}  // namespace pevrax::engine
