// config.yaml as people really keep it: a link into a dotfiles checkout, keys left without
// a value, a value where a section belongs, and YAML aliases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>

#include "tests/cli_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Lists the plain file names directly inside one directory, without recursing, and sorts them so a
// comparison with an expected vector does not depend on directory iteration order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The config file is a symlink into a dotfiles directory. config init must add secret_key by
// rewriting the file the link points to, keep the existing log level, leave the link in place
// pointing at the same path, and set the target file's mode to 0600.
TEST(ConfigFile, WriteBackThroughALinkReplacesTheFileItPointsTo) {
  CliHome home;
  const std::string dotfiles = home.home() + "/dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(home.config_dir());
  const std::string real = dotfiles + "/pevrax.yaml";
  WriteFile(real, "log:\n  level: debug\n");
  ::chmod(real.c_str(), 0644);
  fs::create_symlink(real, home.config_file());
  // Run as root for another user's file, the file stays theirs.
  const bool root = ::geteuid() == 0;
  // Only root can hand the file to another uid and gid, so the ownership checks further down run
  // only when the test runs as root.
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4321), 0);
  }

  auto r = home.Run({"config", "init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Added missing secret_key to existing config"));
  // A write that renamed a new file over config_file would replace the link with a plain file;
  // this check and the next one catch that.
  EXPECT_TRUE(fs::is_symlink(home.config_file()));
  EXPECT_EQ(fs::read_symlink(home.config_file()), real);
  YAML::Node doc = YAML::LoadFile(real);
  EXPECT_TRUE(doc["secret_key"]);
  EXPECT_EQ(doc["log"]["level"].as<std::string>(), "debug");
  EXPECT_EQ(Mode(real), 0600);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  // Nothing half-written beside either of them.
  EXPECT_EQ(Entries(dotfiles), std::vector<std::string>{"pevrax.yaml"});
  // The config directory must hold only the link and the store file, so no temporary file was left
  // beside the link either.
  EXPECT_EQ(Entries(home.config_dir()), (std::vector<std::string>{"config.yaml", "pevrax.db"}));
}

TEST(ConfigFile, AKeyWithoutAValueLeavesTheDefault) {
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  std::string text = ReadFile(home.config_file());
  // Appends a server section with four-space indentation and two empty values after the text that
  // config init wrote.
  WriteFile(home.config_file(), text + "server:\n    host:\n    port:\n");
  auto r = home.Run({"config", "show"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("127.0.0.1:8484"));
}

// Each malformed file makes config show fail with a specific reason, and a following config init
// must leave the file's bytes exactly as they were.
TEST(ConfigFile, FilesThatCannotBeDecodedSayWhyAndAreNeverRewritten) {
  // Nine levels of nine references: about 387 million values once expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // Builds lines b through i, each anchoring a list of nine aliases of the previous letter's
  // anchor. For c = 'b', prev is "a" and the line becomes "b: &b [*a, *a, *a, *a, *a, *a, *a, *a,
  // *a]".
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"value for a section", "log: debug\nserver:\n    port: 9000\n",
       "'log' is a section of settings; it cannot hold a value"},
      {"section for a value", "server:\n    port:\n        number: 9000\n",
       "'server.port' is a setting; it cannot hold a section"},
      {"alias bomb", bomb, "holds more than 10000 values once YAML aliases are expanded"},
  };
  // Each case gets a fresh home, so a rewrite in one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHome home;
    // The directory is created by hand because no config init runs before the broken text is
    // written.
    fs::create_directories(home.config_dir());
    WriteFile(home.config_file(), c.text);
    auto show = home.Run({"config", "show"});
    EXPECT_NE(show.exit_code, 0);
    EXPECT_THAT(show.err, HasSubstr(c.error));
    // config init would add a secret key; it must not drop the section's keys doing so.
    home.Run({"config", "init"});
    EXPECT_EQ(ReadFile(home.config_file()), c.text);
  }
}

// A file that exists but cannot be used is named on every command, and nothing then tells
// the user to run config init: a new key could not read what the file's key encrypted.
TEST(ConfigFile, AFileThatCannotBeUsedIsNamedAndNoMessageAdvisesConfigInit) {
  // spoil turns a working config into an unusable one, and reason is a fragment that the warning
  // must contain.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> spoil;
    std::string reason;
  };
  // The tab case appends a section indented with a tab, which YAML does not accept as indentation;
  // only "line " is expected because the parse error names a line. The directory case replaces the
  // file with a non-empty directory.
  const Case cases[] = {
      {"a tab",
       [](const std::string& path) { WriteFile(path, ReadFile(path) + "log:\n\tlevel: debug\n"); },
       "line "},
      {"a directory",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directories(path + "/x");
       },
       "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHome home;
    ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
    c.spoil(home.config_file());
    // Every command must print this prefix, which names the exact path of the unusable file.
    const std::string warning = "config file " + home.config_file() + " could not be used: ";

    auto show = home.Run({"config", "show", "--width", "200"});
    // An unusable file is reported as a warning: show still succeeds and marks the file's row "not
    // used".
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_THAT(show.err, HasSubstr(warning));
    EXPECT_THAT(show.err, HasSubstr(c.reason));
    EXPECT_THAT(show.out, ::testing::ContainsRegex("Config file +│ [^│]+│ ✗ not used"));

    // Three other commands, two of which write, must each repeat the warning and must never
    // suggest config init.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"targets"},
          {"targets", "add", "--name", "t", "--src-url", "postgres://h/db", "--no-verify"},
          {"sp", "add", "--name", "p", "--bucket", "b", "--access-key", "AKIAEXAMPLEKEY"}}) {
      // args[1 % args.size()] keeps a single-word command in range: for {"targets"}, 1 % 1 is 0,
      // so the label is "targets targets".
      SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
      auto r = home.Run(args);
      EXPECT_THAT(r.err, HasSubstr(warning));
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("config init")));
    }
  }
}

// The --config path picks its format by file extension, case-insensitively (.JSON is read). Any
// other extension, no extension, or a missing file fails with one fixed message, the same for show
// and path.
TEST(ConfigFile, TheConfigFlagReadsTheFormatItsExtensionNames) {
  const std::string yaml = "server:\n    port: 9001\nlog:\n    level: debug\n";
  const std::string json = R"({"server": {"port": 9001}, "log": {"level": "debug"}})";
  struct Case {
    std::string file, text;
    bool read;
  };
  // c.toml holds valid YAML and is still refused, so the extension alone decides. missing.ini has
  // empty text, so no file is written for it.
  const Case cases[] = {
      {"c.yaml", yaml, true},     {"c.yml", yaml, true},   {"c.json", json, true},
      {"c.JSON", json, true},     {"c.toml", yaml, false}, {"config", yaml, false},
      {"missing.ini", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CliHome home;
    const std::string path = home.home() + "/" + c.file;
    if (!c.text.empty()) WriteFile(path, c.text);
    for (const char* command : {"show", "path"}) {
      auto r = home.Run({"config", command, "--config", path});
      if (c.read) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Only show prints settings; for path, just the exit code is checked.
        if (std::string(command) == "show") {
          EXPECT_THAT(r.out, HasSubstr("127.0.0.1:9001"));
          EXPECT_THAT(r.out, ::testing::ContainsRegex("Log level +│ debug "));
        }
      } else {
        // Refusal exits exactly 1, and the whole of standard error must equal the message.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: parsing config: 1 error(s) decoding:\n\n* config file " + path +
                             ": cannot read this format; config files are YAML (.yaml, .yml) or "
                             "JSON (.json)\n");
      }
    }
  }
}

}  // namespace
}  // namespace pevrax::testing
