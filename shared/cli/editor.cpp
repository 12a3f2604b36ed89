#include "shared/cli/editor.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "internal/util/files.h"
#include "internal/util/lookpath.h"
#include "internal/util/process.h"
#include "internal/util/signals.h"
#include "internal/util/strings.h"

namespace pevrax::cli {
namespace {

// How often the wait for the editor looks at the context.
constexpr std::chrono::milliseconds kWaitSlice(50);
// How long a stop signal already sent to us may take to end the context.
constexpr std::chrono::seconds kSignalTaken(10);

// A stop signal reached this process: taken by the canceler, or still pending for it.
bool StopSignalOnItsWay() {
  if (util::StopSignalReceived() != 0) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

}  // namespace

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

util::Status OpenEditor(const util::Context& ctx, const std::string& file) {
  auto [program, args] = editorCommand(EditorName(), file);
  auto path = util::LookPath(program);
  if (!path) {
    return util::Failf(
        "editor {} not found on PATH — set $EDITOR or $VISUAL to an installed editor (e.g. "
        "\"export EDITOR=vim\"), or edit {} directly",
        util::Quote(program), file);
  }
  auto failed = [&](const util::Error& cause) {
    return util::Wrapf(cause, "running editor {}", util::Quote(program));
  };
  if (auto err = ctx.Err()) return failed(*err);
  util::ChildSpec spec;
  spec.path = *path;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // In our process group, so it has the terminal's foreground while we do.
  spec.group = util::ChildGroup::kOurs;
  auto pid = util::StartChild(spec);
  if (!pid) return failed(pid.error());

  // A cancel passes our stop signal on once: a Ctrl-C the editor already got from the
  // terminal is then the editor's to handle, a kill of pevrax alone reaches it too. We wait
  // for it either way; if it ignores the signal, a second one ends us and so the editor.
  std::optional<util::Error> cancelled;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(*pid, &status, cancelled ? 0 : WNOHANG);
    if (done == *pid) break;
    if (done < 0 && errno != EINTR) return failed(util::Error(util::ErrnoText(errno)));
    if (cancelled) continue;
    if (auto err = ctx.Err()) {
      cancelled = *err;
      int sig = util::StopSignalReceived();
      ::kill(*pid, sig != 0 ? sig : SIGTERM);  // not reaped yet, so still our child's id
      continue;
    }
    (void)ctx.SleepFor(kWaitSlice);  // an end of the context is seen at the next turn
  }
  // An editor that a Ctrl-C ended may be reaped before the context saw that signal: the
  // terminal sent it to us as well, and the watcher ends the context once it takes it.
  if (!cancelled && WIFSIGNALED(status) && StopSignalOnItsWay()) {
    const auto deadline = std::chrono::steady_clock::now() + kSignalTaken;
    while (!ctx.Err() && std::chrono::steady_clock::now() < deadline) {
      (void)ctx.SleepFor(kWaitSlice);
    }
  }
  if (!cancelled) cancelled = ctx.Err();
  if (cancelled) return failed(*cancelled);
  if (auto err = util::WaitStatusError(status)) return failed(*err);
  return util::Ok();
}

}  // namespace pevrax::cli
