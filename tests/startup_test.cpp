// How one invocation starts and ends: help without configuration, which commands open
// the store, configuration errors, parser errors and their exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "tests/cli_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lists the table names in an SQLite file opened read-only, and returns an empty list if the open
// fails. sqlite3_close runs even after a failed open, because SQLite can hand back a handle with
// the error. Checking st guards the loop if prepare failed, and finalizing a null statement does
// nothing.
std::vector<std::string> Tables(const std::string& db_file) {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return names;
}

// The bare root command prints help and exits 0 even though PEVRAX_SERVER__PORT holds a value that
// cannot be decoded.
TEST(Startup, RootAlonePrintsHelpWithoutReadingConfiguration) {
  CliHome home;
  // A value that fails decoding proves the configuration is never read.
  auto r = home.Run({}, {{"PEVRAX_SERVER__PORT", "abc"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Pevrax is a standalone tool for snapshotting"));
  EXPECT_THAT(r.out, HasSubstr("Usage:\n  pevrax [command]"));
  // The global --width flag appears in the root help.
  EXPECT_THAT(r.out, HasSubstr("      --width int"));
  EXPECT_EQ(r.err, "");
}

// The configuration directory exists in every case, so the only difference between cases is
// whether the command opens the store. Opening it creates the database file. Bare "help" opens it;
// "help --help", version, completion and the config read commands do not.
TEST(Startup, WhichCommandsOpenTheStore) {
  struct Case {
    std::vector<std::string> args;
    bool creates_store;
  };
  const std::vector<Case> cases = {
      {{"version"}, false},
      {{"config", "path"}, false},
      {{"config", "show"}, false},
      {{"help", "--help"}, false},
      {{"completion", "bash"}, false},
      {{"__complete", ""}, false},
      {{"config"}, false},
      {{"help"}, true},
  };
  for (const auto& c : cases) {
    CliHome home;
    std::filesystem::create_directories(home.config_dir());
    auto r = home.Run(c.args);
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Exists(home.db_file()), c.creates_store);
    if (c.creates_store) {
      // Opening the store creates at least these tables.
      EXPECT_THAT(
          Tables(home.db_file()),
          ::testing::IsSupersetOf({"ephemeral_runs", "sanitize_analyses", "sanitize_queries",
                                   "snapshots", "storage_profiles", "targets"}));
    }
  }
}

// With no configuration directory, a store command fails while opening the database, and the
// message gives the database path.
TEST(Startup, MissingConfigDirectoryFailsStoreCommandsOnly) {
  CliHome home;
  auto r = home.Run({"help"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              StartsWith("Error: opening database at " + home.db_file() + ": opening database: "));
  // A new user is told what to run.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, std::vector<std::string>{"targets"}}) {
    auto fresh = home.Run(args);
    EXPECT_EQ(fresh.exit_code, 1);
    EXPECT_THAT(fresh.err,
                ::testing::EndsWith("; run 'pevrax config init' first to set up pevrax\n"));
  }
  // The failed runs did not create the configuration directory.
  EXPECT_FALSE(Exists(home.config_dir()));

  // Commands that never open the store still work without configuration.
  auto v = home.Run({"version"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  auto p = home.Run({"config", "path"});
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(p.out, home.config_dir() + "\n");
}

// Each parser error exits 1, prints only the error line on standard error, and prints nothing on
// standard output: no usage text.
TEST(Startup, ParserErrorsPrintOnlyTheErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"pevrax\"\n"},
      {{"version", "--nope"}, "Error: unknown flag: --nope\n"},
      {{"version", "--width", "abc"},
       "Error: invalid argument \"abc\" for \"--width\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax\n"},
      {{"version", "--config"}, "Error: flag needs an argument: --config\n"},
      {{"completion", "bash", "extra"}, "Error: accepts 0 arg(s), received 1\n"},
  };
  for (const auto& c : cases) {
    CliHome home;
    auto r = home.Run(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Startup, CloseCommandNamesAreSuggested) {
  CliHome home;
  auto r = home.Run({"confg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"confg\" for \"pevrax\""));
  // The suggestion for a mistyped command names "config".
  EXPECT_THAT(r.err, HasSubstr("config"));
}

// Every command that reaches the pre-run step decodes the configuration, so a bad port fails
// version, config show and help alike. The error names the key as server.port.
TEST(Startup, BadConfigurationValueFailsEveryCommandReachingThePreRun) {
  CliHome home;
  std::filesystem::create_directories(home.config_dir());
  for (std::vector<std::string> args :
       {std::vector<std::string>{"version"}, {"config", "show"}, {"help"}}) {
    auto r = home.Run(args, {{"PEVRAX_SERVER__PORT", "abc"}});
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_THAT(r.err, StartsWith("Error: parsing config: "));
    EXPECT_THAT(r.err, HasSubstr("server.port"));
  }
  // Help of a command does not read the configuration.
  auto h = home.Run({"config", "show", "--help"}, {{"PEVRAX_SERVER__PORT", "abc"}});
  // Asking for a command's help stops before the pre-run step, so the bad value is never decoded.
  EXPECT_EQ(h.exit_code, 0);
}

// A group command, even when followed by unknown words, prints its help and exits 0.
TEST(Startup, GroupCommandsPrintTheirHelp) {
  CliHome home;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"config"}, {"config", "whatever", "words"}, {"completion"}}) {
    auto r = home.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, HasSubstr("Available Commands:"));
  }
  auto r = home.Run({"config"});
  EXPECT_THAT(r.out,
              StartsWith("Manage pevrax configuration\n\nUsage:\n  pevrax config [command]"));
  EXPECT_THAT(r.out, HasSubstr("  init        Initialize pevrax configuration and database"));
  EXPECT_THAT(r.out, HasSubstr("Global Flags:\n      --config string"));
}

TEST(Startup, HelpCommandShowsTheNamedCommand) {
  CliHome home;
  std::filesystem::create_directories(home.config_dir());
  auto r = home.Run({"help", "config", "path"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // "help config path" prints the help of config path, not the root help.
  EXPECT_THAT(r.out, StartsWith("Prints the config directory path with no decoration"));
  EXPECT_THAT(r.out, HasSubstr("pevrax config path [flags]"));
}

TEST(Startup, VersionLine) {
  CliHome home;
  auto r = home.Run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  // The version line has the form "0.2.0 (<12 hex digits or unknown>) Build Date: <timestamp>".
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "0\\.2\\.0 \\(([0-9a-f]{12}|unknown)\\) Build Date: [0-9T:Z-]+\n"));
  auto q = home.Run({"version", "--quiet"});
  EXPECT_EQ(q.exit_code, 0);
  // --quiet suppresses even the version line.
  EXPECT_EQ(q.out, "");
}

// The configuration directory exists, so "help" opens the store. Opening it logs the secret_key
// warning at warn level, and logs "database initialized" only at debug level.
TEST(Startup, LogLevelAndFormat) {
  CliHome home;
  std::filesystem::create_directories(home.config_dir());
  const std::string warning = "no secret_key configured";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    bool warns;
    bool debug;
  };
  // LEVEL=ERROR hides the warning, and WARN keeps it. "warning" is not a recognised level and
  // behaves like info. --debug overrides a configured "error" level. An empty value behaves as if
  // the variable were unset.
  const std::vector<Case> cases = {
      {{}, {}, true, false},
      {{{"PEVRAX_LOG__LEVEL", "ERROR"}}, {}, false, false},
      {{{"PEVRAX_LOG__LEVEL", "WARN"}}, {}, true, false},
      {{{"PEVRAX_LOG__LEVEL", "warning"}}, {}, true, false},  // unknown words mean info
      {{{"PEVRAX_LOG__LEVEL", "error"}}, {"--debug"}, true, true},
      {{{"PEVRAX_LOG__LEVEL", ""}}, {}, true, false},  // empty counts as unset
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"help"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = home.Run(args, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warns) << r.err;
    EXPECT_EQ(r.err.find("database initialized") != std::string::npos, c.debug) << r.err;
  }

  // With the JSON format, every stderr line must parse as a JSON object. nlohmann::json::parse
  // throws on any other text, which fails the test. At least two records are expected: the warning
  // and the debug "database initialized".
  auto j = home.Run({"help", "--debug"}, {{"PEVRAX_LOG__FORMAT", "JSON"}});
  ASSERT_EQ(j.exit_code, 0);
  std::istringstream lines(j.err);
  std::string line;
  int records = 0;
  while (std::getline(lines, line)) {
    auto rec = nlohmann::json::parse(line);
    EXPECT_TRUE(rec.contains("time") && rec.contains("level") && rec.contains("msg"));
    if (rec["msg"] == "database initialized") {
      EXPECT_EQ(rec["path"], home.db_file());
    }
    ++records;
  }
  EXPECT_GE(records, 2);
}

TEST(Startup, CompletionRequests) {
  CliHome home;
  auto r = home.Run({"__complete", "con"});
  EXPECT_EQ(r.exit_code, 0);
  // A completion reply lists one candidate per line, with a tab-separated description in the
  // __complete variant. It ends with the ":4" directive line shown in each expectation.
  EXPECT_EQ(r.out, "config\tManage pevrax configuration\n:4\n");
  auto sub = home.Run({"__completeNoDesc", "config", ""});
  EXPECT_EQ(sub.out, "edit\ninit\npath\nshow\n:4\n");
  auto flags = home.Run({"__completeNoDesc", "version", "--q"});
  EXPECT_EQ(flags.out, "--quiet\n:4\n");
  auto script = home.Run({"completion", "bash"});
  // The generated bash script calls back into the no-description completion command.
  EXPECT_THAT(script.out, HasSubstr("__completeNoDesc"));
}

}  // namespace
}  // namespace pevrax::testing
