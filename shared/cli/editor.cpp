#include "shared/cli/editor.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/util/lookpath.h"
#include "internal/util/strings.h"

extern char** environ;

namespace pevrax::cli {

std::string EditorName() {
  for (const char* var : {"VISUAL", "EDITOR"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return v;
  }
  return "vi";
}

std::pair<std::string, std::vector<std::string>> editorCommand(const std::string& editor,
                                                               const std::string& file) {
  auto words = util::Fields(editor);
  if (words.empty()) return {"vi", {file}};
  std::string program = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());
  args.push_back(file);
  return {program, args};
}

util::Status OpenEditor(const std::string& file) {
  auto [program, args] = editorCommand(EditorName(), file);
  auto path = util::LookPath(program);
  if (!path) {
    return util::Failf(
        "editor {} not found on PATH — set $EDITOR or $VISUAL to an installed editor (e.g. "
        "\"export EDITOR=vim\"), or edit {} directly",
        util::Quote(program), file);
  }
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return util::Failf("running editor {}: {}", util::Quote(program), std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return util::Failf("running editor {}: {}", util::Quote(program), std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return util::Failf("running editor {}: exit status {}", util::Quote(program),
                       WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return util::Failf("running editor {}: signal: {}", util::Quote(program),
                       strsignal(WTERMSIG(status)));
  return util::Ok();
}

}  // namespace pevrax::cli
