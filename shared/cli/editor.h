// Opening a file in the user's editor: $VISUAL, else $EDITOR, else vi. The editor text
// is split into words at white space and run directly, never through a shell.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::cli {

std::string EditorName();
// The program and its arguments: the editor's words, then the file.
std::pair<std::string, std::vector<std::string>> editorCommand(const std::string& editor,
                                                               const std::string& file);
// Runs the editor on the terminal and waits for it.
util::Status OpenEditor(const std::string& file);

}  // namespace pevrax::cli
