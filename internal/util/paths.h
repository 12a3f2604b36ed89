// The user's home and configuration directories, and "~/" expansion.
#pragma once

#include <optional>
#include <string>

namespace pevrax::util {

// $HOME, or the password database's entry; nothing when neither is known.
std::optional<std::string> HomeDir();
// $XDG_CONFIG_HOME, else $HOME/.config; nothing when neither is known.
std::optional<std::string> UserConfigDir();
// "~" becomes home and "~/rest" home joined with rest; with no home, "~" stays and "~/rest"
// is rest alone. Other forms unchanged.
std::string ExpandHome(const std::string& path);
// ExpandHome, then made absolute against the current directory and cleaned: the form in
// which paths are stored and handed to workflows, so that they mean the same from anywhere.
// "" stays "".
std::string AbsolutePath(const std::string& path);

}  // namespace pevrax::util
