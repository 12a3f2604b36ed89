// The command tree as users meet it: every command's place, usage line and one-line
// description as the help shows them, and the rule each applies to positional arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One expected command per row: the first test checks the help tree against it, and the second
// uses the rule to pick how many stray words to pass.
struct CommandRow {
  std::string path;   // the words after "pevrax"; empty for the root
  std::string usage;  // its usage text
  std::string rule;   // "help" (no action), "none", "1", "2" or "1-2"
  std::string description;
};

// A function-local static, so it is built once on first use and shared by both tests. Row order
// does not matter: the first test compares maps keyed by path, and the second visits each row on
// its own.
const std::vector<CommandRow>& Table() {
  static const std::vector<CommandRow> rows = {
      {"", "pevrax", "help", "Database snapshot, sanitize, and share tool"},
      {"analyze", "analyze <target>", "1",
       "Analyze a database for sensitive data and generate sanitization query"},
      {"analyze queries", "queries <target>", "1",
       "List all sanitization query versions for a target"},
      {"analyze activate", "activate <target> <version>", "2",
       "Set the active sanitization query version for a target"},
      {"analyze show", "show <target> [version]", "1-2",
       "Show the sanitization SQL query (default: active version)"},
      {"analyze import", "import <target> <file>", "2",
       "Import a SQL file as a new sanitization query version"},
      {"build", "build <target>", "1", "Build a snapshot of a database target"},
      {"cloud", "cloud", "help", "Manage optional Pevrax Cloud connection and resources"},
      {"cloud status", "status", "none", "Show cloud connection status"},
      {"cloud pull-targets", "pull-targets", "none", "Import target definitions from Pevrax Cloud"},
      {"cloud register", "register", "none", "Register this agent with Pevrax Cloud"},
      {"cloud snapshots", "snapshots", "none", "List cloud snapshots"},
      {"cloud sync", "sync", "none", "Sync local target definitions to Pevrax Cloud"},
      {"cloud targets", "targets", "none", "List cloud targets"},
      {"cloud targets add", "add <name>", "1", "Add a target to the cloud"},
      {"config", "config", "help", "Manage pevrax configuration"},
      {"config edit", "edit", "none", "Open configuration file in your editor"},
      {"config init", "init", "none", "Initialize pevrax configuration and database"},
      {"config path", "path", "none", "Print the configuration directory path"},
      {"config show", "show", "none", "Show resolved configuration and file locations"},
      {"ephemeral", "ephemeral <target> [snapshot_index]", "1-2",
       "Run ephemeral sanitization using Docker"},
      {"load", "load <target> [snapshot_index|file.sql]", "1-2",
       "Load a snapshot into a destination database"},
      {"login", "login", "none", "Log in to Pevrax Cloud via your browser (OAuth device grant)"},
      {"logout", "logout", "none", "Log out of Pevrax Cloud and clear the stored session"},
      {"pull", "pull <target> [snapshot_index]", "1-2",
       "Pull a snapshot from remote storage (local storage profile by default)"},
      {"push", "push <target> [snapshot_index]", "1-2",
       "Push a snapshot to remote storage (local storage profile by default)"},
      {"sanitize", "sanitize <target> [snapshot_index]", "1-2", "Sanitize a database snapshot"},
      {"serve", "serve", "none", "Start the web UI server"},
      {"snapshots", "snapshots <target>", "1", "List snapshots for a target"},
      {"storage-profile", "storage-profile", "none", "Manage storage profiles"},
      {"storage-profile add", "add", "none", "Add a new storage profile"},
      {"storage-profile remove", "remove <name>", "1", "Remove a storage profile"},
      {"subset", "subset <target>", "1", "Extract a referentially-consistent subset of a database"},
      {"targets", "targets", "none", "List all targets"},
      {"targets add", "add", "none", "Add a new target"},
      {"targets remove", "remove <name>", "1", "Remove a target"},
      {"targets show", "show <name>", "1", "Show details of a target"},
      {"targets update", "update <name>", "1", "Update an existing target"},
      {"targets verify", "verify <name>", "1", "Verify database connectivity for a target's URLs"},
      {"version", "version", "none", "Print the version of pevrax"},
      {"whoami", "whoami", "none", "Show the current Pevrax Cloud login"},
  };
  return rows;
}

// Splits on runs of whitespace by stream extraction. "cloud targets add" gives {"cloud",
// "targets", "add"}, and the empty root path gives an empty vector, so the root is run as just
// "--help".
std::vector<std::string> Words(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Keeps only the two parts of a help page that the tree test compares.
struct Help {
  std::vector<std::string> usage;             // the lines of the Usage block, trimmed
  std::map<std::string, std::string> listed;  // Available Commands: name to description
};

// A line that is not indented and ends in a colon opens a section, and a blank line closes it.
// Lines in other sections are ignored. Kept lines lose their first two characters, the indent. A
// listed line must be name, spaces, then description: "  activate    Set the…" gives rest
// "activate    Set the…", gap 8, start 12, so listed["activate"] = "Set the…".
Help ParseHelp(const std::string& text) {
  Help h;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      section.clear();
      continue;
    }
    // Reading line[0] is in range because empty lines were handled above.
    if (line.back() == ':' && line[0] != ' ') {
      section = line;
      continue;
    }
    // Every usage line is kept, but only the first is compared against the table.
    if (section == "Usage:") h.usage.push_back(line.substr(2));
    if (section == "Available Commands:") {
      std::string rest = line.substr(2);
      size_t gap = rest.find(' ');
      size_t start = rest.find_first_not_of(' ', gap);
      h.listed[rest.substr(0, gap)] = rest.substr(start);
    }
  }
  return h;
}

// Walks the help from the root down, so that a command the table lacks shows up too.
TEST(CommandTree, TheHelpShowsEveryCommandWithTheUsageAndDescriptionOfTheTable) {
  // Depth-first walk with pending as a stack. Each help page yields its child commands, which are
  // pushed and visited in turn, so the walk reaches every command the program exposes, not only
  // those in the table.
  CliHome home;
  std::map<std::string, std::string> described;  // path to the description its parent lists
  std::map<std::string, std::vector<std::string>> usages;
  // Seeded with the empty path so the root's help is read first.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string path = pending.back();
    pending.pop_back();
    std::vector<std::string> args = Words(path);
    args.push_back("--help");
    auto r = home.Run(args);
    // An assert rather than an expect: a help page that fails cannot be parsed for children, so
    // the walk stops here.
    ASSERT_EQ(r.exit_code, 0) << path << ": " << r.err;
    Help h = ParseHelp(r.out);
    usages[path] = h.usage;
    for (const auto& [name, desc] : h.listed) {
      // The parser's own commands are not the program's.
      if (path.empty() && (name == "help" || name == "completion")) continue;
      std::string child = path.empty() ? name : path + " " + name;
      described[child] = desc;
      pending.push_back(child);
    }
  }
  // The root is left out because no parent lists it, so it never gets an entry in described.
  std::map<std::string, std::string> want;
  for (const auto& row : Table()) {
    if (!row.path.empty()) want[row.path] = row.description;
  }
  // Comparing whole maps fails on a command the table lacks, on one the help lacks, and on any
  // changed description.
  EXPECT_EQ(described, want);

  for (const auto& row : Table()) {
    SCOPED_TRACE(row.path);
    // Every row, the root included, must have been reached by the walk; otherwise the usage lookup
    // below would be empty.
    ASSERT_TRUE(usages.count(row.path));
    const auto& usage = usages[row.path];
    ASSERT_FALSE(usage.empty());
    std::vector<std::string> words = Words(row.path);
    std::string parent = "pevrax";
    // The parent prefix is every word but the last: "cloud targets add" gives "pevrax cloud
    // targets", so the expected line is "pevrax cloud targets add <name> [flags]".
    for (size_t i = 0; i + 1 < words.size(); ++i) parent += " " + words[i];
    // Group commands with no action of their own show their full path followed by "[command]"
    // instead of the row's usage.
    if (row.rule == "help") {
      EXPECT_EQ(usage.front(), (row.path.empty() ? "pevrax" : "pevrax " + row.path) + " [command]");
    } else {
      EXPECT_EQ(usage.front(), parent + " " + row.usage + " [flags]");
    }
  }
  // The one alias lists the same command.
  auto sp = home.Run({"sp", "--help"});
  // The alias must resolve to the same command and print both names on the Aliases line.
  EXPECT_THAT(sp.out, HasSubstr("Aliases:\n  storage-profile, sp\n"));
}

// Each command's rule, broken by one word too many: "none" takes any words and ignores
// them, the counted rules name the count.
TEST(CommandTree, ArgumentRulesOfTheTable) {
  CliHome home;
  // The config is initialized first so that each command runs against an existing configuration.
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  for (const auto& row : Table()) {
    // serve would start serving; the root takes no word that names no command.
    if (row.path.empty() || row.path == "serve") continue;
    SCOPED_TRACE(row.path);
    std::vector<std::string> args = Words(row.path);
    // One word more than the rule allows: "1" gets 2 and "2" or "1-2" get 3. Every other rule gets
    // 1. For example, "analyze activate" receives stray0, stray1 and stray2, and must report
    // "accepts 2 arg(s), received 3".
    int extra = row.rule == "1" ? 2 : row.rule == "2" || row.rule == "1-2" ? 3 : 1;
    for (int i = 0; i < extra; ++i) args.push_back("stray" + std::to_string(i));
    // An editor that ends at once, and no browser.
    auto r = home.Run(args, {{"VISUAL", "true"}, {"DISPLAY", ""}});
    if (row.rule == "1" || row.rule == "2") {
      // The counted rules put the exact number received in the message, which is why extra is
      // built from row.rule.
      EXPECT_EQ(r.err,
                "Error: accepts " + row.rule + " arg(s), received " + std::to_string(extra) + "\n");
    } else if (row.rule == "1-2") {
      EXPECT_EQ(r.err, "Error: accepts between 1 and 2 arg(s), received 3\n");
    } else {
      // Commands with no count rule must not reject on count. Group commands still answer with
      // their help and exit 0.
      EXPECT_THAT(r.err, Not(HasSubstr("arg(s)")));
      if (row.rule == "help") {
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_THAT(r.out, HasSubstr("Available Commands:"));
      }
    }
  }
}

}  // namespace
}  // namespace pevrax::testing
