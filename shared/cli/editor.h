// Opening a file in the user's editor: $VISUAL, else $EDITOR, else vi. The editor text
// is split into words at white space and run directly, never through a shell.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::cli {

std::string EditorName();
// The program and its arguments: the editor's words, then the file.
std::pair<std::string, std::vector<std::string>> editorCommand(const std::string& editor,
                                                               const std::string& file);
// Runs the editor on the terminal (our standard descriptors, our process group, a clean
// signal mask) and waits for it. When `ctx` ends, the editor is passed the stop signal we
// received (SIGTERM for any other end) and still waited for; the error is then the
// context's. The editor dies with us.
util::Status OpenEditor(const util::Context& ctx, const std::string& file);

}  // namespace pevrax::cli
