// The user's home and configuration directories, and "~/" expansion.
#pragma once

#include <optional>
#include <string>

namespace pevrax::util {

// $HOME, or the password database's entry; nothing when neither is known.
std::optional<std::string> HomeDir();
// $XDG_CONFIG_HOME, else $HOME/.config; nothing when neither is known.
std::optional<std::string> UserConfigDir();
// "~/rest" becomes home joined with rest; with no home, rest alone. Other forms unchanged.
std::string ExpandHome(const std::string& path);

}  // namespace pevrax::util
