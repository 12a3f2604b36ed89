// config init, show, path and edit against a throw-away home directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/cli_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(ConfigInit, FreshMachine) {
  CliHome home;
  auto r = home.Run({"config", "init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A fresh init must create the directory as 0700 and the file as 0600.
  EXPECT_EQ(Mode(home.config_dir()), 0700);
  EXPECT_EQ(Mode(home.config_file()), 0600);
  YAML::Node doc = YAML::LoadFile(home.config_file());
  // The generated secret key is exactly 32 lowercase hex characters.
  EXPECT_THAT(doc["secret_key"].as<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(doc["server"]["port"].as<int>(), 8484);
  EXPECT_EQ(doc["working_directory"].as<std::string>(), "~/.pevrax");
  EXPECT_TRUE(Exists(home.db_file()));
  // Built from the helper's paths, so the whole output is compared byte for byte, arrows and blank
  // arrow lines included.
  const std::string expected =
      "→ Config directory: " + home.config_dir() + "\n" +
      "→ Config file created: " + home.config_file() + "\n" +
      "→ Database initialized: " + home.db_file() + "\n" +
      "✓ Pevrax initialized successfully!\n"
      "→ \n"
      "→ Next steps:\n"
      "→   1. Add a target:       pevrax targets add --name mydb --src-url <url>\n"
      "→   2. Build a snapshot:   pevrax build mydb\n"
      "→ \n"
      "→ Optional — connect to Pevrax Cloud for team collaboration:\n"
      "→   pevrax config edit     # Set cloud.url and cloud.api_key\n"
      "→   pevrax cloud register  # Register this agent\n";
  EXPECT_EQ(r.out, expected);

  // A second run keeps the file byte for byte.
  std::string before = ReadFile(home.config_file());
  auto again = home.Run({"config", "init"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("Config file already exists: " + home.config_file()));
  // A file that already holds a key must not get a new one.
  EXPECT_THAT(again.out, ::testing::Not(HasSubstr("Added missing secret_key")));
  EXPECT_EQ(ReadFile(home.config_file()), before);
}

TEST(ConfigInit, WriteBackContents) {
  CliHome home;
  // An existing file without a key: the key is added, every key is written with its
  // resolved value (environment included), sorted, four-space indented; unknown keys stay.
  WriteFile(home.config_file(), "serve:\n  port: 1\nlog:\n  level: debug\n");
  // Loosened first so the test shows that rewriting the file tightens it back to 0600.
  chmod(home.config_file().c_str(), 0644);
  // The double underscore in the variable name is expected to reach the nested key analysis.model
  // in the written file.
  auto r = home.Run({"config", "init"}, {{"PEVRAX_ANALYSIS__MODEL", "my-model"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Added missing secret_key to existing config"));
  EXPECT_EQ(Mode(home.config_file()), 0600);
  std::string text = ReadFile(home.config_file());
  YAML::Node doc = YAML::Load(text);
  EXPECT_EQ(doc["analysis"]["model"].as<std::string>(), "my-model");
  EXPECT_EQ(doc["log"]["level"].as<std::string>(), "debug");
  EXPECT_EQ(doc["serve"]["port"].as<int>(), 1);
  EXPECT_THAT(doc["secret_key"].as<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  // The exact prefix checks key order inside a section, the four-space indent, and that an empty
  // string is written quoted.
  EXPECT_THAT(text, ::testing::StartsWith(
                        "analysis:\n    api_key: \"\"\n    include_samples: true\n"
                        "    max_tokens: 4096\n    model: my-model\n    sample_rows: 3\n"));
  EXPECT_THAT(text, HasSubstr("docker:\n    images:\n        mysql: mysql:8.0-oracle\n"));
  // Top-level keys in alphabetical order.
  std::vector<std::string> top;
  // yaml-cpp walks a map in document order, so this list shows the order in the file.
  for (const auto& kv : doc) top.push_back(kv.first.as<std::string>());
  EXPECT_EQ(top, (std::vector<std::string>{"analysis", "cloud", "defaults", "docker", "env", "log",
                                           "secret_key", "serve", "server", "working_directory"}));
  size_t leaves = 0;
  // A std::function is used because a plain lambda cannot call itself. Every value that is not a
  // map counts as one leaf, and nested maps are descended into.
  std::function<void(const YAML::Node&)> count = [&](const YAML::Node& n) {
    for (const auto& kv : n) kv.second.IsMap() ? count(kv.second) : void(++leaves);
  };
  count(doc);
  EXPECT_EQ(leaves, 26u);  // 25 keys and the unknown one
}

// Both values contain "plain", so its absence from the file shows that neither key was written as
// given. The stored forms must carry the "$aes$" prefix.
TEST(ConfigInit, ApiKeysAreNeverWrittenPlain) {
  CliHome home;
  auto r = home.Run({"config", "init"}, {{"PEVRAX_ANALYSIS__API_KEY", "sk-plain-analysis"},
                                         {"PEVRAX_CLOUD__API_KEY", "pvx-plain-cloud"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text = ReadFile(home.config_file());
  EXPECT_THAT(text, ::testing::Not(HasSubstr("plain")));
  YAML::Node doc = YAML::Load(text);
  EXPECT_THAT(doc["analysis"]["api_key"].as<std::string>(), ::testing::StartsWith("$aes$"));
  EXPECT_THAT(doc["cloud"]["api_key"].as<std::string>(), ::testing::StartsWith("$aes$"));

  // Start-up decrypts the stored key quietly; a key sealed with another secret only warns.
  auto ok = home.Run({"help"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_THAT(ok.err, ::testing::Not(HasSubstr("failed to decrypt")));
  // A secret key from the environment overrides the one in the file, so the stored values cannot
  // be decrypted. The command must still succeed and only warn, once per key.
  auto bad = home.Run({"help"}, {{"PEVRAX_SECRET_KEY", "ffffffffffffffffffffffffffffffff"}});
  EXPECT_EQ(bad.exit_code, 0) << bad.err;
  EXPECT_THAT(bad.err, HasSubstr("failed to decrypt analysis API key"));
  EXPECT_THAT(bad.err, HasSubstr("failed to decrypt cloud API key"));
}

// A key supplied by the environment is written into the file as is, instead of a new one being
// generated.
TEST(ConfigInit, EnvironmentKeyCountsAsPresent) {
  CliHome home;
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto r = home.Run({"config", "init"}, {{"PEVRAX_SECRET_KEY", key}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(YAML::LoadFile(home.config_file())["secret_key"].as<std::string>(), key);
}

// --config names the file that init writes, and every later command reads it.
TEST(ConfigInit, WritesTheFileTheConfigFlagNames) {
  CliHome home;
  const std::string other = home.home() + "/elsewhere.yaml";
  auto r = home.Run({"--config", other, "config", "init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Config file created: " + other + "\n"));
  // The default location must stay untouched when --config names another file.
  EXPECT_FALSE(Exists(home.config_file()));
  EXPECT_EQ(YAML::LoadFile(other)["secret_key"].as<std::string>().size(), 32u);
  EXPECT_EQ(Mode(other), 0600);
  // The second run reads the same named file, so it finds the key already there.
  auto again = home.Run({"--config", other, "config", "init"});
  EXPECT_THAT(again.out, HasSubstr("Config file already exists: " + other + "\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("Added missing secret_key")));
}

TEST(ConfigInit, UnparsableFileIsNeverOverwritten) {
  CliHome home;
  // Both the sequence and the flow map are left unclosed, so the file cannot be parsed.
  const std::string broken = "secret_key: [unclosed\nserver: {port: 1\n";
  WriteFile(home.config_file(), broken);
  auto r = home.Run({"config", "init"});
  // init fails with exit code 1 and leaves the broken bytes exactly as they were.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: adding secret_key to existing config: "));
  EXPECT_THAT(r.err, HasSubstr("could not be parsed"));
  EXPECT_EQ(ReadFile(home.config_file()), broken);
  // Reading ignores it: show falls back to the defaults.
  auto show = home.Run({"config", "show", "--width", "200"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("127.0.0.1:8484"));
}

TEST(ConfigShow, Layout) {
  CliHome home;
  auto r = home.Run({"config", "show", "--width", "200"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> rows = {
      "│ Config file              │ " + home.config_file(),
      "│ Database file            │ " + home.db_file(),
      "│ Working directory        │ ~/.pevrax",
      "│ Secret key               │ (hidden)",
      "│ --- Cloud (Optional) --- │",
      "│ Cloud URL                │ (not set)",
      "│ Analysis model           │ claude-sonnet-4-5-20250929",
      "│ Log level                │ info",
      "│ Server address           │ 127.0.0.1:8484",
  };
  // Each row is searched for from where the previous one was found, so the rows must appear in
  // this order and not just somewhere in the output.
  size_t pos = 0;
  for (const auto& row : rows) {
    size_t at = r.out.find(row, pos);
    ASSERT_NE(at, std::string::npos) << row << "\n" << r.out;
    pos = at;
  }
  EXPECT_THAT(r.out, HasSubstr("SETTING"));
  // Before init, the file is reported not found and the database status is reported as n/a.
  EXPECT_THAT(r.out, HasSubstr("✗ not found"));
  EXPECT_THAT(r.out, HasSubstr("- n/a"));

  auto init = home.Run({"config", "init"});
  ASSERT_EQ(init.exit_code, 0);
  auto after =
      home.Run({"config", "show", "--width", "200"}, {{"PEVRAX_CLOUD__URL", "https://c.example"}});
  EXPECT_THAT(after.out, HasSubstr("✓ found"));
  EXPECT_THAT(after.out, HasSubstr("✓ OK"));
  EXPECT_THAT(after.out, HasSubstr("https://c.example"));
  std::string key = YAML::LoadFile(home.config_file())["secret_key"].as<std::string>();
  // The real secret key must never appear in the output, only "(hidden)".
  EXPECT_THAT(after.out, ::testing::Not(HasSubstr(key)));
}

TEST(ConfigShow, ExplicitConfigFlag) {
  CliHome home;
  std::string other = home.home() + "/other.yaml";
  WriteFile(other, "server:\n  host: 0.0.0.0\n  port: 9000\n");
  auto r = home.Run({"config", "show", "--config", other, "--width", "200"},
                    {{"PEVRAX_SERVER__PORT", "9100"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(other));
  EXPECT_THAT(r.out, HasSubstr("0.0.0.0:9100"));  // environment over file
}

TEST(ConfigPath, IgnoresQuiet) {
  CliHome home;
  auto r = home.Run({"config", "path", "--quiet"});
  EXPECT_EQ(r.exit_code, 0);
  // The directory is printed, not the file path, and --quiet does not suppress it.
  EXPECT_EQ(r.out, home.config_dir() + "\n");
}

TEST(ConfigEdit, RunsTheEditorWithItsWordsThenTheFile) {
  CliHome home;
  std::string script = home.home() + "/fake-editor";
  std::string log = home.home() + "/editor.log";
  // The fake editor writes each argument on its own line to the log, so the test can see exactly
  // which words it was run with.
  WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + log + "\n");
  chmod(script.c_str(), 0755);

  // With no config file, the command fails before any editor is started.
  auto missing = home.Run({"config", "edit"}, {{"VISUAL", script}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: config file not found at " + home.config_file() +
                             " — run 'pevrax config init' first\n");

  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  // VISUAL is used ahead of EDITOR and is split into words. The double space does not produce an
  // empty argument, yet the message repeats VISUAL exactly as set.
  auto r = home.Run({"config", "edit"}, {{"VISUAL", script + "  --wait"}, {"EDITOR", "nano"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "→ Opening " + home.config_file() + " in " + script + "  --wait\n");
  EXPECT_EQ(ReadFile(log), "--wait\n" + home.config_file() + "\n");

  // An editor that exits non-zero turns into exit code 1, with its exit status in the message.
  auto failing = home.Run({"config", "edit"}, {{"EDITOR", "false"}});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_EQ(failing.err, "Error: running editor \"false\": exit status 1\n");

  // With neither variable set and an empty PATH directory, the fallback "vi" cannot be found, and
  // the message names the file to edit by hand.
  auto none = home.Run({"config", "edit"}, {{"PATH", home.home()}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err,
            "Error: editor \"vi\" not found on PATH — set $EDITOR or $VISUAL to an "
            "installed editor (e.g. \"export EDITOR=vim\"), or edit " +
                home.config_file() + " directly\n");
}

// How a running `config edit` is asked to stop, and what it must end with.
struct EditorStop {
  const char* name;
  // The signal, to pevrax's whole process group (a terminal's Ctrl-C) or to pevrax alone.
  int sig;
  bool to_group;
  // The editor ignores the stop signals (as an editor that handles them itself).
  bool stubborn;
  int exit_code;
};

// Exists only to carry EditorStop values into the parameterized test.
class ConfigEditStop : public ::testing::TestWithParam<EditorStop> {};

// Running and not a zombie.
bool Alive(pid_t pid) {
  std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Flow: start pevrax on the fake editor, check the editor's signal masks, send the stop signal
// (again for a stubborn editor), then require that pevrax ends with the expected code and that the
// editor ends too.
TEST_P(ConfigEditStop, TheEditorGetsCleanSignalsIsWaitedForAndNeverOutlivesPevrax) {
  const EditorStop& c = GetParam();
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  const std::string dir = home.home();
  const std::string script = dir + "/editor";
  // Its own standard descriptors go elsewhere, so that an editor left behind cannot hold
  // pevrax's output pipes open. The shell reads its own masks with builtins only: a program it
  // forks may read them while the shell still blocks every signal around the fork.
  WriteFile(script,
            "#!/bin/sh\n"
            "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; "
            "esac; done < /proc/$$/status > " +
                dir + "/signals\n" + (c.stubborn ? "trap '' INT TERM HUP\n" : "") + "echo $$ > " +
                dir + "/pid.tmp && mv " + dir + "/pid.tmp " + dir +
                "/pid\n"
                "exec sleep 600 </dev/null >/dev/null 2>&1\n");
  chmod(script.c_str(), 0755);

  auto p = home.Start({"config", "edit"}, {{"VISUAL", script}});
  // The pid file appears only once the masks are written, so both files can be read after this
  // wait.
  ASSERT_TRUE(WaitFor([&] { return Exists(dir + "/pid"); }, std::chrono::seconds(10)));
  const pid_t editor = std::stoi(ReadFile(dir + "/pid"));
  // No signal blocked, none of the standard ones ignored (glibc keeps 32 and 33 for itself).
  std::istringstream masks(ReadFile(dir + "/signals"));
  std::string label;
  // Both masks start at all ones, so if parsing fails the expectations below fail too. SigBlk
  // comes before SigIgn in the status file, and the second label read is SigIgn:.
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  masks >> label >> std::hex >> blocked >> label >> ignored;
  EXPECT_EQ(blocked, 0u);
  // The mask keeps bits 0 to 30, which are signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u);

  if (c.to_group) {
    // Sent to the whole group, the signal reaches pevrax and the editor together, the way a
    // terminal's Ctrl-C does.
    p->SignalGroup(c.sig);
  } else {
    p->Signal(c.sig);
  }
  if (c.stubborn) {
    // Passed on and ignored: pevrax keeps waiting for its editor until asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(Alive(editor));
    EXPECT_TRUE(Alive(p->pid()));
    p->Signal(c.sig);
  }
  // If pevrax hangs, both processes are killed so the test leaves nothing running.
  if (!WaitFor([&] { return !Alive(p->pid()); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "pevrax did not end";
    ::kill(editor, SIGKILL);
    p->Signal(SIGKILL);
  }
  RunResult r = p->Wait();
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  // SIGKILL gives pevrax no chance to print, and the stubborn case is stopped by a second signal,
  // so only the other cases check the message.
  if (c.sig != SIGKILL && !c.stubborn) {
    EXPECT_EQ(r.err, "Error: running editor \"" + script + "\": context canceled\n");
  }
  // Holds even when pevrax itself was killed: the editor must not survive it.
  EXPECT_TRUE(WaitFor([&] { return !Alive(editor); }, std::chrono::seconds(5)))
      << "the editor outlived pevrax";
  if (Alive(editor)) ::kill(editor, SIGKILL);
}

// Expected codes are 128 plus the signal number: SIGINT 2 gives 130, SIGTERM 15 gives 143, SIGHUP
// 1 gives 129. The last argument names each instance after its scenario.
INSTANTIATE_TEST_SUITE_P(
    Signals, ConfigEditStop,
    ::testing::Values(EditorStop{"ctrl_c", SIGINT, true, false, 130},
                      EditorStop{"sigterm", SIGTERM, false, false, 143},
                      EditorStop{"sighup", SIGHUP, false, false, 129},
                      EditorStop{"sigkill", SIGKILL, false, false, 128 + SIGKILL},
                      EditorStop{"stubborn_editor_sigterm_twice", SIGTERM, false, true, 143}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pevrax::testing
