// The process runner against real programs (sh, cat, env, sleep).
#include "internal/util/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pevrax-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits (bounded) for a file the child writes its pid into.
  static pid_t WaitForPid(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(path).c_str()));
      if (pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Processes of the group that are still alive (zombies do not count: they have ended,
  // and our init may be slow to reap orphans).
  static std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
    std::vector<pid_t> live;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile(entry.path().string() + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      auto fields = Fields(stat.substr(close + 1));  // state ppid pgrp ...
      if (fields.size() < 3) continue;
      if (fields[0] != "Z" && fields[0] != "X" && std::atoi(fields[2].c_str()) == pgid) {
        live.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
      }
    }
    return live;
  }

  // SIGKILL is sent before RunProcess returns; the kernel may take a moment to finish the
  // processes off. Bounded, so a survivor fails the test instead of hanging it.
  static std::vector<pid_t> SurvivorsOf(pid_t pgid) {
    std::vector<pid_t> live;
    for (int i = 0; i < 500; ++i) {
      live = LiveGroupMembers(pgid);
      if (live.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return live;
  }

  fs::path dir_;
};

Command Cmd(std::string program, std::vector<std::string> args = {}) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

Command Sh(const std::string& script) { return Cmd("sh", {"-c", script}); }

TEST_F(ProcessTest, ExitStatusAndStreams) {
  struct Case {
    std::string script;
    Capture capture;
    std::string out, err;
    int exit_code;
    std::string error;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", Capture::kSeparate, "out\n", "err\n", 0, ""},
      {"echo out; echo err >&2; exit 3", Capture::kSeparate, "out\n", "err\n", 3, "exit status 3"},
      {"echo a; echo b >&2; echo c; echo d >&2", Capture::kCombined, "a\nb\nc\nd\n", "", 0, ""},
      {"echo a >&2; exit 1", Capture::kCombined, "a\n", "", 1, "exit status 1"},
      {"kill -SEGV $$", Capture::kSeparate, "", "", -1, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Command cmd = Sh(c.script);
    cmd.capture = c.capture;
    ProcessResult r = RunProcess(Context::Background(), cmd);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error->message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->message(), c.error);
    }
  }
}

TEST_F(ProcessTest, LargeInputAndOutputsOnBothStreamsDoNotDeadlock) {
  // The child fills standard error before it reads any input and again after echoing
  // it, so a runner that feeds or drains one stream at a time blocks forever.
  std::string input(4 << 20, 'i');
  Command cmd = Sh("head -c 3000000 /dev/zero >&2; cat; head -c 3000000 /dev/zero >&2");
  cmd.stdin_data = input;
  ProcessResult r = RunProcess(Context::Background().WithTimeout(std::chrono::minutes(1)), cmd);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err.size(), 6000000u);
}

TEST_F(ProcessTest, ReaderThatStopsEarlyDoesNotRaiseSigpipe) {
  Command cmd = Sh("head -c 10 >/dev/null; exit 0");
  cmd.stdin_data = std::string(8 << 20, 'x');
  ProcessResult r = RunProcess(Context::Background(), cmd);
  EXPECT_TRUE(r.ok()) << r.error->message();
}

TEST_F(ProcessTest, FilesAsStandardInputAndOutput) {
  { std::ofstream(Path("in.txt")) << "from a file\n"; }
  int in = ::open(Path("in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(Path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  Command cmd = Sh("cat; echo note >&2");
  cmd.stdin_fd = in;
  cmd.stdout_fd = out;
  ProcessResult r = RunProcess(Context::Background(), cmd);
  ::close(in);
  ::close(out);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "note\n");
  EXPECT_EQ(ReadFile(Path("out.txt")), "from a file\n");

  // Combined output into a file takes standard error along.
  out = ::open(Path("both.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  cmd = Sh("echo one; echo two >&2");
  cmd.stdout_fd = out;
  cmd.capture = Capture::kCombined;
  r = RunProcess(Context::Background(), cmd);
  ::close(out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadFile(Path("both.txt")), "one\ntwo\n");
}

TEST_F(ProcessTest, WorkingDirectoryAndNoInput) {
  Command cmd = Sh("pwd; cat");  // cat sees /dev/null and ends at once
  cmd.dir = dir_.string();
  ProcessResult r = RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, fs::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
  ProcessResult r = RunProcess(Context::Background(), Cmd("pevrax-no-such-tool"));
  EXPECT_FALSE(r.started);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(ErrorKind::kNotFound));
  EXPECT_EQ(r.error->message(),
            "exec: \"pevrax-no-such-tool\": executable file not found in $PATH");

  // An executable file that the kernel cannot run.
  std::string bad = Path("bad");
  {
    std::ofstream(bad) << "\x7f"
                          "ELF garbage";
  }
  fs::permissions(bad, fs::perms::owner_all);
  r = RunProcess(Context::Background(), Cmd(bad));
  EXPECT_FALSE(r.started);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->message(), HasSubstr("fork/exec " + bad + ": exec format error"));

  // A context that has already ended starts nothing.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  r = RunProcess(ctx, Sh("echo ran"));
  EXPECT_FALSE(r.started);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(ErrorKind::kCanceled));
}

TEST_F(ProcessTest, EnvironmentEntriesAreReplaced) {
  ::setenv("PEVRAX_PROC_A", "inherited", 1);
  ::setenv("PEVRAX_PROC_B", "inherited", 1);
  Command cmd = Cmd("env");
  cmd.env = {{"PEVRAX_PROC_A", "set"}, {"PEVRAX_PROC_C", "new"}};
  cmd.unset_env = {"PEVRAX_PROC_B"};
  ProcessResult r = RunProcess(Context::Background(), cmd);
  ::unsetenv("PEVRAX_PROC_A");
  ::unsetenv("PEVRAX_PROC_B");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> ours;
  for (const auto& line : Split(r.out, '\n')) {
    if (util::StartsWith(line, "PEVRAX_PROC_")) ours.push_back(line);
  }
  EXPECT_THAT(ours, ::testing::UnorderedElementsAre("PEVRAX_PROC_A=set", "PEVRAX_PROC_C=new"));
}

TEST(MergeEnvironment, NoNameTwice) {
  struct Case {
    std::vector<std::string> base;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"A=1", "B=2"}, {}, {}, {"A=1", "B=2"}},
      {{"A=1", "PW=old", "B=2"}, {{"PW", "new"}}, {}, {"A=1", "B=2", "PW=new"}},
      // Duplicates already in the base all go, so the new value is the only one.
      {{"PW=x", "A=1", "PW=y"}, {{"PW", "new"}}, {}, {"A=1", "PW=new"}},
      {{"PW=x"}, {{"PW", "a"}, {"PW", "b"}}, {}, {"PW=b"}},
      // A name is matched whole, not as a prefix.
      {{"PWD=/", "PW=x"}, {{"PW", ""}}, {}, {"PWD=/", "PW="}},
      {{"A=1", "B=2", "B=3"}, {}, {"B"}, {"A=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeEnvironment(c.base, c.set, c.unset), c.want);
  }
}

TEST_F(ProcessTest, IgnoredSignalsAreNotPassedOn) {
  // A server ignores SIGPIPE; the programs it runs must still die of it.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  ProcessResult r = RunProcess(Context::Background(), Cmd("grep", {"SigIgn", "/proc/self/status"}));
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r.ok());
  auto fields = Fields(r.out);
  ASSERT_EQ(fields.size(), 2u);
  unsigned long long mask = std::stoull(fields[1], nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST_F(ProcessTest, CancelEndsTheWholeGroup) {
  struct Case {
    std::string name;
    std::string script;  // writes the leader's pid, starts workers, waits
  };
  const Case cases[] = {
      {"workers", "echo $$ > pid; sleep 100 & sleep 100 & wait"},
      // SIGTERM is ignored by all of them (and inherited): only SIGKILL ends them.
      {"ignores SIGTERM", "trap '' TERM; echo $$ > pid; sleep 100 & sleep 100 & wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("pid"));
    Context ctx = Context::Background().WithCancel();
    Command cmd = Sh(c.script);
    cmd.dir = dir_.string();
    pid_t leader = -1;
    std::thread canceller([&] {
      leader = WaitForPid(Path("pid"));
      // Let the workers start before the cancel.
      while (leader > 0 && LiveGroupMembers(leader).size() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ctx.Cancel();
    });
    ProcessResult r = RunProcess(ctx, cmd);
    canceller.join();
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(r.started);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Is(ErrorKind::kCanceled));
    EXPECT_EQ(r.error->message(), "context canceled");
    EXPECT_THAT(SurvivorsOf(leader), ::testing::IsEmpty());
  }
}

TEST_F(ProcessTest, DeadlineEndsTheProgram) {
  ProcessResult r = RunProcess(Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                               Cmd("sleep", {"100"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(r.error->message(), "context deadline exceeded");
}

TEST_F(ProcessTest, LeftoversOfAFinishedProgramAreKilled) {
  // The background sleep keeps standard output open after the shell has exited.
  Command cmd = Sh("sleep 100 & echo $! > bg; echo done");
  cmd.dir = dir_.string();
  ProcessResult r = RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.out, "done\n");
  pid_t bg = static_cast<pid_t>(std::atoi(ReadFile(Path("bg")).c_str()));
  ASSERT_GT(bg, 0);
  // The shell led the group; its background job was a member.
  pid_t pgid = ::getpgid(bg);
  if (pgid > 0) {
    EXPECT_THAT(SurvivorsOf(pgid), ::testing::IsEmpty());
  }
}

// One program answers request after request; its end, a cancel and a program that cannot
// start each end the session with the result RunProcess would give.
TEST_F(ProcessTest, SessionAnswersManyRequestsAndEndsLikeARun) {
  // Echoes each line with its number, then "END"; "quit N" exits with N after a word on
  // standard error; "pid" writes its pid to a file and waits for a request it never gets.
  const std::string script =
      "n=0; while read -r l; do n=$((n+1)); case \"$l\" in quit*) echo bye >&2; exit ${l#quit };; "
      "pid) echo $$ > pid; sleep 100;; esac; echo \"$n:$l\"; echo END; done";
  Command cmd = Sh(script);
  cmd.dir = dir_.string();
  {
    ProcessSession s(cmd);
    for (int i = 1; i <= 3; ++i) {
      ProcessResult r =
          s.Exchange(Context::Background(), "req" + std::to_string(i) + "\n", "END\n");
      ASSERT_TRUE(r.ok()) << r.error->message();
      EXPECT_EQ(r.out, std::to_string(i) + ":req" + std::to_string(i) + "\n");
    }
    ProcessResult r = s.Exchange(Context::Background(), "quit 3\n", "END\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), "exit status 3");
    EXPECT_EQ(r.err, "bye\n");
    // Over for good: the next request gets the same answer without running anything.
    EXPECT_EQ(s.Exchange(Context::Background(), "req\n", "END\n").error->message(),
              "exit status 3");
  }
  {
    ProcessSession s(cmd);
    Context ctx = Context::Background().WithCancel();
    pid_t pid = -1;
    std::thread canceller([&] {
      pid = WaitForPid(Path("pid"));
      ctx.Cancel();
    });
    ProcessResult r = s.Exchange(ctx, "pid\n", "END\n");
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Is(ErrorKind::kCanceled));
    ASSERT_GT(pid, 0);
    EXPECT_THAT(SurvivorsOf(pid), ::testing::IsEmpty());
  }
  {
    ProcessSession s(Cmd("pevrax-no-such-program"));
    ProcessResult r = s.Exchange(Context::Background(), "x\n", "END\n");
    EXPECT_FALSE(r.started);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Is(ErrorKind::kNotFound));
  }
}

TEST(WithOutput, AddsTheOutputLineAndKeepsTheKind) {
  Error cause("context canceled", ErrorKind::kCanceled);
  Error err = WithOutput(cause, "partial\n").Wrap("pg_dump failed");
  EXPECT_EQ(err.message(), "pg_dump failed: context canceled\noutput: partial\n");
  EXPECT_TRUE(err.Is(ErrorKind::kCanceled));
}

// A login name on a shared server carries this tag: only a process that is gone from this
// machine may have its logins removed, never a running one or another machine's.
TEST(ShortProcessTag, TellsRunningGoneAndElsewhere) {
  const std::string self = ShortProcessTag();
  ASSERT_FALSE(self.empty());
  EXPECT_LE(self.size(), 26u);
  EXPECT_EQ(self.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz_"), std::string::npos);

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string child_tag = ShortProcessTag(child);
  EXPECT_EQ(ShortProcessTagOwner(child_tag), TagOwner::kRunning);
  ::kill(child, SIGKILL);
  (void)::waitpid(child, nullptr, 0);

  std::string other_boot = self;
  other_boot[4] = other_boot[4] == 'a' ? 'b' : 'a';
  std::string other_machine = self;
  other_machine[0] = other_machine[0] == 'a' ? 'b' : 'a';
  std::string later_process = self;  // the same pid, started at another time
  later_process += "1";
  struct Case {
    std::string tag;
    TagOwner want;
  };
  for (const Case& c : std::vector<Case>{{self, TagOwner::kRunning},
                                         {child_tag, TagOwner::kGone},
                                         {other_boot, TagOwner::kGone},
                                         {later_process, TagOwner::kGone},
                                         {other_machine, TagOwner::kElsewhere},
                                         {"", TagOwner::kElsewhere},
                                         {"zzzz_1_1", TagOwner::kElsewhere},
                                         {self + "_1", TagOwner::kElsewhere}}) {
    EXPECT_EQ(ShortProcessTagOwner(c.tag), c.want) << c.tag;
  }
}

}  // namespace
}  // namespace pevrax::util
