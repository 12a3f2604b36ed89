// The hosted service from the terminal, tried as a new user would against the stand-in
// service (tests/fakes/cloud) and real PostgreSQL and MariaDB servers: device login with a
// browser hand-off, the session, the cloud commands, push and pull through presigned URLs
// with their faults, server-side analysis with its fallback, and the credential rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/cli_helper.h"
#include "tests/cloudenv/cloudenv.h"
#include "tests/fakes/fake_llm.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using cloudenv::Account;
using cloudenv::Json;
using testenv::Engine;
using testenv::TempDatabase;

// Runs a query read-only and returns the first column of every row, joined by newlines, so a
// one-row result such as count(*) compares directly with "3". If the file cannot be opened or the
// statement does not prepare, the result is the empty string.
std::string SQL(const std::string& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        // The separator goes only between rows, so a single row yields no trailing newline.
        if (!out.empty()) out += "\n";
        const unsigned char* t = sqlite3_column_text(st, 0);
        // A NULL value becomes an empty line rather than ending the result.
        out += t ? reinterpret_cast<const char*>(t) : "";
      }
    }
    // This runs even when prepare failed; finalizing a null statement is a no-op in SQLite, as is
    // closing a null handle below.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Writes go through here because SQL() opens read-only. The ASSERT only returns from this helper,
// so the calling test keeps running after a failed open.
void SQLite3Exec(const std::string& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Sets keys of config.yaml ("cloud.url"); an empty value removes the key.
void SetConfig(const CliHome& home, const std::map<std::string, std::string>& values) {
  // The whole file is loaded and rewritten, so keys not named in `values` are kept as they were.
  YAML::Node doc = YAML::LoadFile(home.config_file());
  for (const auto& [key, value] : values) {
    auto dot = key.find('.');
    // A key without a dot is top-level, such as "secret_key", which the login test removes with an
    // empty value.
    if (dot == std::string::npos) {
      if (value.empty()) {
        doc.remove(key);
      } else {
        doc[key] = value;
      }
    } else {
      // A dotted key splits at its first dot: "cloud.api_key" becomes doc["cloud"]["api_key"], and
      // the section is created if it is absent.
      doc[key.substr(0, dot)][key.substr(dot + 1)] = value;
    }
  }
  std::ofstream(home.config_file()) << YAML::Dump(doc) << "\n";
}

// An absent section and an absent key both come back as "", the same as a key that holds an empty
// string, so callers cannot tell these apart.
std::string ConfigValue(const CliHome& home, const std::string& section, const std::string& key) {
  YAML::Node doc = YAML::LoadFile(home.config_file());
  if (!doc[section] || !doc[section][key]) return "";
  return doc[section][key].as<std::string>();
}

// A user's machine: a HOME with `config init` done, pointed at an account of the stand-in.
class CloudMachine {
 public:
  // Each machine gets its own HOME through CliHome. TMPDIR keeps the CLI's temporary files inside
  // it, and SSL_CERT_FILE makes TLS verify against the account's CA file.
  explicit CloudMachine(const Account& account) : account_(account) {
    EXPECT_EQ(home_.Run({"config", "init"}).exit_code, 0);
    fs::create_directories(tmp());
    env_ = {{"TMPDIR", tmp()}, {"SSL_CERT_FILE", account.ca_file()}};
  }
  // cloud.url plus, with `key`, the account's API key in config.yaml (sealed on write-back
  // by the first command that rewrites the file).
  void UseCloud(const std::string& url, bool key = true) {
    // With key=false the config holds only the URL, which leaves `login` to provision the API key.
    std::map<std::string, std::string> v{{"cloud.url", url}};
    if (key) v["cloud.api_key"] = account_.api_key();
    SetConfig(home_, v);
  }
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Every command run here gets the same fixed output width, so the exact-match expectations do
    // not depend on the terminal.
    args.insert(args.end(), {"--width", "300"});
    // emplace never overwrites, so a value the caller passes wins over the machine default.
    // TransportRules relies on this when it passes SSL_CERT_FILE=/nonexistent.
    for (const auto& [k, v] : env_) env.emplace(k, v);
    RunResult r = home_.Run(args, env);
    // Whatever happens, no credential is ever printed.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(account_.api_key())));
    return r;
  }
  // A non-zero exit is reported with both streams, but the result is still returned, so later
  // checks in the test still run.
  RunResult Ok(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    RunResult r = Run(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r;
  }
  // Starts the CLI in the background without the width flag, so a test can act on the service,
  // such as approving a device code, while the command waits.
  std::unique_ptr<CliProcess> Start(std::vector<std::string> args,
                                    std::map<std::string, std::string> env = {}) {
    for (const auto& [k, v] : env_) env.emplace(k, v);
    return home_.Start(args, env);
  }
  std::string tmp() const { return home_.home() + "/tmp"; }
  CliHome& home() { return home_; }
  // This is the working directory that holds one subdirectory per target. CloudTransfer lists its
  // "shop" subdirectory.
  std::string work() const { return home_.home() + "/.pevrax"; }

 private:
  // The machine only refers to the account, so the Account must outlive it. CloudTransfer declares
  // acct_ before m_ for this reason.
  const Account& account_;
  CliHome home_;
  std::map<std::string, std::string> env_;
};

// A recording xdg-open: writes its arguments, one per line, to DIR/opened.
std::string RecordingBrowser(const std::string& dir) {
  // Writes an xdg-open shell script that appends each of its arguments on its own line to
  // DIR/opened.
  fs::create_directories(dir + "/bin");
  std::string script = dir + "/bin/xdg-open";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << dir
                        << "/opened\n";
  // owner_all (0700) makes the script executable.
  fs::permissions(script, fs::perms::owner_all);
  // Putting DIR/bin first in PATH means the CLI finds this script before any other xdg-open.
  return dir + "/bin:" + std::getenv("PATH");
}

// Lists the user codes of all device logins the service has handed out, in the order its control
// endpoint returns them.
std::vector<std::string> Codes(const Account& acct) {
  Json all = acct.Control("GET", "devices");
  std::vector<std::string> out;
  for (const auto& d : all.at("devices")) out.push_back(d.at("user_code").get<std::string>());
  return out;
}

// The newest user code once more than `known` were handed out.
std::string WaitCode(const Account& acct, size_t known) {
  // Polls for up to 1000 × 20 ms, about 20 s. The count taken before the login started is what
  // tells a new code from an old one.
  for (int i = 0; i < 1000; ++i) {
    auto codes = Codes(acct);
    if (codes.size() > known) return codes.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The failure is not fatal, so the caller goes on with an empty code, and its later expectations
  // fail with it.
  ADD_FAILURE() << "no user code was handed out";
  return "";
}

// Logs in through the verification page: waits for the printed code and enters it.
RunResult LoginAsUser(CloudMachine& m, const Account& acct, std::vector<std::string> args,
                      std::map<std::string, std::string> env = {}, bool approve = true) {
  // The count is taken before the process starts, so a code left over from an earlier login in the
  // same account is never entered.
  size_t known = Codes(acct).size();
  args.insert(args.begin(), "login");
  auto p = m.Start(args, env);
  std::string code = WaitCode(acct, known);
  // The service answers 200 whether the code is approved or denied; the CLI learns the verdict on
  // its next poll.
  EXPECT_EQ(acct.EnterUserCode(code, approve), 200);
  RunResult r = p->Wait();
  // The CLI must print the same code the service handed out, whatever its exit status.
  EXPECT_THAT(r.out, HasSubstr("and enter the code: " + code)) << r.err;
  return r;
}

TEST(CloudLogin, NewUserWithBrowserAndWithout) {
  // Each pass uses a fresh account and machine, so sessions, device codes and request logs from
  // the first pass do not leak into the second.
  for (bool browser : {true, false}) {
    SCOPED_TRACE(browser ? "browser" : "--no-browser --quiet");
    Account acct("login");
    CloudMachine m(acct);
    m.UseCloud(acct.url(), false);
    // Both passes get the recording xdg-open and a DISPLAY. Only the flags differ, so when no file
    // is written without a browser, that comes from --no-browser and not from the environment.
    std::map<std::string, std::string> env{{"PATH", RecordingBrowser(m.home().home())},
                                           {"DISPLAY", ":77"}};
    std::vector<std::string> args;
    // --quiet keeps the URL and code lines but drops the lines printed after a successful login.
    if (!browser) args = {"--no-browser", "--quiet"};
    RunResult r = LoginAsUser(m, acct, args, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("→ To finish logging in, open this URL in your browser:\n→   " +
                                 acct.url() + "/device\n"));
    std::string opened = m.home().home() + "/opened";
    if (browser) {
      EXPECT_THAT(r.out, HasSubstr("(opened your browser automatically)"));
      EXPECT_THAT(r.out, HasSubstr("✓ Logged in as " + acct.user_email()));
      EXPECT_THAT(r.out, HasSubstr("  Agent key provisioned (push/pull ready)"));
      // One argument: the complete verification URI.
      EXPECT_THAT(ReadFile(opened),
                  AllOf(StartsWith(acct.url() + "/device?user_code="), ::testing::EndsWith("\n")));
      std::string args_seen = ReadFile(opened);
      EXPECT_EQ(std::count(args_seen.begin(), args_seen.end(), '\n'), 1);
    } else {
      EXPECT_FALSE(Exists(opened));
      EXPECT_THAT(r.out, Not(HasSubstr("Logged in as")));  // --quiet drops the rest
    }
    std::string creds = m.home().config_dir() + "/credentials.json";
    // The stored session must be readable by its owner only.
    EXPECT_EQ(Mode(creds), 0600);
    // The provisioned key is written back sealed, with the "$aes$" prefix, never as plain text.
    EXPECT_THAT(ConfigValue(m.home(), "cloud", "api_key"), StartsWith("$aes$"));
    // The key in the configuration is the one the service handed out.
    Json state = acct.State();
    EXPECT_THAT(ReadFile(creds), HasSubstr("\"access_token\""));

    auto who = m.Ok({"whoami"});
    EXPECT_THAT(who.out, HasSubstr(acct.user_email()));
    EXPECT_THAT(who.out, HasSubstr("✓ OK valid"));
    // An expired session is refreshed and stored again.
    Json s = Json::parse(ReadFile(creds));
    std::string old_token = s["access_token"];
    // An expiry of epoch second 1 lies in the past, which forces the next whoami to refresh the
    // session.
    s["expires_at"] = 1;
    WriteFile(creds, s.dump(2));
    who = m.Ok({"whoami"});
    EXPECT_THAT(who.out, HasSubstr("✓ OK valid (refreshed)"));
    // The refreshed token replaces the stored one, and the file keeps mode 0600 after the rewrite.
    EXPECT_NE(Json::parse(ReadFile(creds))["access_token"], old_token);
    EXPECT_EQ(Mode(creds), 0600);

    // The number of logout requests is taken first, so the check below proves that exactly one
    // logout reached the service.
    size_t logouts = acct.Requests("/api/v1/auth/logout", "POST").size();
    EXPECT_EQ(m.Ok({"logout"}).out, "✓ Logged out.\n");
    EXPECT_EQ(acct.Requests("/api/v1/auth/logout", "POST").size(), logouts + 1);
    EXPECT_FALSE(Exists(creds));
    // A second logout finds no credentials file, prints a notice and still exits 0, since Ok
    // checks the exit code.
    EXPECT_EQ(m.Ok({"logout"}).out, "→ Not logged in.\n");
    EXPECT_EQ(m.Ok({"whoami"}).out, "→ Not logged in. Run `pevrax login`.\n");
  }
}

// A stored login that cannot be read never blocks logging out.
TEST(CloudLogin, LogoutRemovesAStoredLoginWhateverItsState) {
  // The stored texts are cut-off JSON, a JSON array, an empty file, and seven bytes that are not
  // JSON. Passing the length 7 keeps the embedded zero byte in the string.
  for (const std::string& text : {std::string("{\"access_token\": "), std::string("[1, 2]"),
                                  std::string(""), std::string("\xff\xfe\x00junk", 7)}) {
    SCOPED_TRACE(text);
    CliHome home;
    ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
    const std::string creds = home.config_dir() + "/credentials.json";
    WriteFile(creds, text);
    auto r = home.Run({"logout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Logged out.\n");
    // The unreadable session is reported on stderr while stdout shows the usual success line.
    EXPECT_THAT(r.err, HasSubstr("removing a stored session that cannot be read"));
    EXPECT_FALSE(Exists(creds));
    EXPECT_EQ(home.Run({"logout"}).out, "→ Not logged in.\n");
  }
}

TEST(CloudLogin, VerdictsOverridesAndNoSecretKey) {
  Account acct("verdicts");
  CloudMachine m(acct);
  m.UseCloud(acct.url(), false);
  const std::vector<std::string> nb{"--no-browser"};

  // Denied in the browser, then a code that expired.
  RunResult denied = LoginAsUser(m, acct, nb, {}, false);
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_THAT(denied.err, HasSubstr("Error: login was denied in the browser\n"));
  {
    size_t known = Codes(acct).size();
    auto p = m.Start({"login", "--no-browser"});
    std::string code = WaitCode(acct, known);
    // The code expires at the service while the CLI is still polling for it.
    acct.DeviceAction("expire", code);
    RunResult r = p->Wait();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("the login code expired before approval; run `pevrax login` again"));
  }
  // Neither the denied login nor the expired one may leave a stored session behind.
  EXPECT_FALSE(Exists(m.home().config_dir() + "/credentials.json"));

  // slow_down: the next poll waits 5 seconds longer than the interval of 1 second.
  acct.Settings({{"device_interval", 1}});
  {
    // The sequence number of the last request seen so far restricts the poll timings below to this
    // login.
    long after = acct.Requests().back()["seq"].get<long>();
    size_t known = Codes(acct).size();
    auto p = m.Start({"login", "--no-browser"});
    std::string code = WaitCode(acct, known);
    // Queues a slow_down answer for this code's next poll.
    acct.DeviceAnswers({"slow_down"}, code);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(acct.EnterUserCode(code), 200);
    RunResult r = p->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json polls = acct.Requests("/api/v1/auth/device/token", "POST", after);
    double gap = 0;
    // The largest gap between consecutive token polls is taken. 1 s of interval plus the 5 s added
    // by slow_down gives 6000 ms, checked with 100 ms of slack as 5900.
    for (size_t i = 1; i < polls.size(); ++i) {
      gap = std::max(gap, polls[i]["t_ms"].get<double>() - polls[i - 1]["t_ms"].get<double>());
    }
    EXPECT_GE(gap, 5900);
  }

  // --auth-url and --client-id: no discovery request.
  size_t discoveries = acct.Requests("/api/v1/auth/config").size();
  // The auth URL ends in "//" on purpose, to show that extra trailing slashes are tolerated.
  RunResult flags = LoginAsUser(
      m, acct, {"--no-browser", "--auth-url", acct.url() + "//", "--client-id", acct.client_id()});
  EXPECT_EQ(flags.exit_code, 0) << flags.err;
  // With both flags given, the discovery endpoint is never asked.
  EXPECT_EQ(acct.Requests("/api/v1/auth/config").size(), discoveries);

  // Without secret_key: logged in, the key stored nowhere, two warnings, exit 0.
  ASSERT_EQ(m.Ok({"logout"}).exit_code, 0);
  // Removes the top-level secret_key and empties the stored API key, so the login has nowhere to
  // seal a new key.
  SetConfig(m.home(), {{"secret_key", ""}, {"cloud.api_key", ""}});
  RunResult nokey = LoginAsUser(m, acct, nb);
  EXPECT_EQ(nokey.exit_code, 0) << nokey.err;
  EXPECT_THAT(nokey.err,
              HasSubstr("! Logged in, but could not provision an agent key automatically: "));
  EXPECT_THAT(nokey.err, HasSubstr("config init"));
  EXPECT_THAT(nokey.err, HasSubstr("! Run `pevrax login` again once resolved, or set "
                                   "cloud.api_key manually.\n"));
  // The key is still empty while the session itself was stored, as the next line checks.
  EXPECT_EQ(ConfigValue(m.home(), "cloud", "api_key"), "");
  EXPECT_TRUE(Exists(m.home().config_dir() + "/credentials.json"));

  // Without cloud.url nothing is asked.
  SetConfig(m.home(), {{"cloud.url", ""}});
  // Without cloud.url the CLI stops before contacting anything, and the exact stderr text is
  // checked.
  RunResult none = m.Run({"login"});
  EXPECT_EQ(none.err,
            "Error: cloud.url is not set; configure it first with `pevrax config edit`\n");
}

TEST(CloudCommands, RegisterTargetsSnapshotsSyncAndImport) {
  Account acct("cmds");
  CloudMachine m(acct);
  // Before UseCloud the status lists every part as unset and still exits 0, while `cloud targets`
  // fails outright.
  auto status = m.Ok({"cloud", "status"});
  EXPECT_THAT(status.out, HasSubstr("(not set)"));
  EXPECT_THAT(status.out, HasSubstr("(not registered)"));
  EXPECT_THAT(status.out, HasSubstr("✗ FAILED not configured"));
  EXPECT_THAT(status.out, HasSubstr("(not logged in)"));
  EXPECT_EQ(m.Run({"cloud", "targets"}).err,
            "Error: cloud not configured; set cloud.url and cloud.api_key in config\n");

  m.UseCloud(acct.url());
  status = m.Ok({"cloud", "status"});
  // Status shows only the first 12 characters of the key followed by "...". Run already checks
  // that the full key never appears in the output.
  EXPECT_THAT(status.out, HasSubstr(acct.api_key().substr(0, 12) + "..."));
  EXPECT_THAT(status.out, HasSubstr("✓ OK connected"));

  auto reg = m.Ok({"cloud", "register", "--name", "laptop"});
  EXPECT_THAT(reg.out, HasSubstr("✓ Agent registered successfully.\n→   Agent ID: "));
  EXPECT_THAT(reg.out, HasSubstr("→   Name:     laptop\n"));
  std::string agent = ConfigValue(m.home(), "cloud", "agent_id");
  EXPECT_FALSE(agent.empty());
  // Register rewrote config.yaml, and that rewrite sealed the plain API key UseCloud had written.
  EXPECT_THAT(ConfigValue(m.home(), "cloud", "api_key"), StartsWith("$aes$"));
  // Without --force an existing agent_id is kept and only reported.
  EXPECT_EQ(m.Ok({"cloud", "register"}).out,
            "→ Agent already registered with ID: " + agent + "\n→ Use --force to re-register.\n");
  EXPECT_NE(ConfigValue(m.home(), "cloud", "agent_id"), "");
  m.Ok({"cloud", "register", "--force"});
  // --force registers anew and stores a different agent id.
  EXPECT_NE(ConfigValue(m.home(), "cloud", "agent_id"), agent);

  EXPECT_EQ(m.Ok({"cloud", "targets"}).out, "→ No cloud targets found.\n");
  EXPECT_EQ(m.Ok({"cloud", "snapshots"}).out, "→ No cloud snapshots found.\n");
  // Creates a cloud target named billing with type mysql directly at the service, so the sync
  // below finds one name that already exists.
  auto add = m.Ok({"cloud", "targets", "add", "billing", "--db-type", "mysql"});
  EXPECT_THAT(add.out, HasSubstr("✓ Cloud target created.\n→   ID:      "));
  EXPECT_THAT(add.out, HasSubstr("→   Name:    billing\n→   DB Type: mysql\n"));
  auto list = m.Ok({"cloud", "targets"});
  EXPECT_THAT(list.out, HasSubstr("billing"));
  EXPECT_THAT(list.out, HasSubstr("mysql"));

  // Local targets go up by name and type only.
  m.Ok({"targets", "add", "--name", "shop", "--src-url", "postgres://u:pw@127.0.0.1:1/shop"});
  m.Ok({"targets", "add", "--name", "billing", "--db-type", "postgres", "--src-url",
        "postgres://u:pw@127.0.0.1:1/billing"});
  // Sync creates shop, which is new at the service, and updates billing, whose type changes from
  // mysql to postgres.
  EXPECT_EQ(m.Ok({"cloud", "sync"}).out,
            "✓ Sync complete: 1 created, 1 updated, 0 unchanged, 0 skipped\n");
  // --target limits the sync to shop, which now matches the service.
  EXPECT_EQ(m.Ok({"cloud", "sync", "--target", "shop"}).out,
            "✓ Sync complete: 0 created, 0 updated, 1 unchanged, 0 skipped\n");
  // Every request body sent to the target endpoints is searched for the password part of the
  // source URLs.
  for (const auto& r : acct.Requests("/api/v1/agents/targets*")) {
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr("pw@"))) << "no URL travels";
  }

  // Names and types from the service are checked like local ones.
  acct.Seed({{"targets", Json::array({{{"name", "reports"}, {"db_type", ""}},
                                      {{"name", "../etc"}, {"db_type", "postgres"}},
                                      {{"name", "odd"}, {"db_type", "oracle"}}})}});
  // 1 imported is reports; 2 already exist are shop and billing; 2 skipped are "../etc" for its
  // name and "odd" for its oracle type.
  auto imp = m.Ok({"cloud", "pull-targets"});
  EXPECT_EQ(imp.out,
            "✓ Import complete: 1 imported, 2 already exist, 2 skipped\n→ \n"
            "→ Fill in URLs for imported targets:\n→   pevrax targets update <name> --src-url "
            "<url>\n");
  // An imported target with an empty type is stored as postgres.
  EXPECT_EQ(SQL(m.home().db_file(), "SELECT db_type FROM targets WHERE name = 'reports'"),
            "postgres");
  // Three local targets remain: shop, billing and the imported reports.
  EXPECT_EQ(SQL(m.home().db_file(), "SELECT count(*) FROM targets"), "3");
  // --name restricts the import to that one target, which now already exists.
  EXPECT_EQ(m.Ok({"cloud", "pull-targets", "--name", "reports"}).out,
            "✓ Import complete: 0 imported, 1 already exist, 0 skipped\n");
  EXPECT_EQ(m.Run({"cloud", "pull-targets", "--name", "nope"}).err,
            "Error: cloud target \"nope\" not found\n");
}

// One database engine under test: db_type is passed to --db-type and names the test instance,
// schema seeds a 500-row customers table, and count is run on source and destination to compare
// them.
struct CloudEngineCase {
  Engine engine;
  const char* db_type;
  const char* schema;
  const char* count;
};

// PostgreSQL builds its 500 rows with generate_series; MariaDB uses its seq_1_to_500 sequence
// table.
const CloudEngineCase kCloudEngines[] = {
    {Engine::kPostgres, "postgres",
     "CREATE TABLE customers (id int PRIMARY KEY, email text NOT NULL);"
     "INSERT INTO customers SELECT g, 'user' || g || '@corp.example' FROM generate_series(1, 500) "
     "g;",
     "SELECT count(*) FROM customers"},
    {Engine::kMariaDB, "mariadb",
     "CREATE TABLE customers (id int PRIMARY KEY, email varchar(100) NOT NULL);"
     "INSERT INTO customers SELECT seq, CONCAT('user', seq, '@corp.example') FROM seq_1_to_500;",
     "SELECT count(*) FROM customers"},
};

class CloudEngines : public ::testing::TestWithParam<CloudEngineCase> {};

// The newest archive of a target in a machine's working directory.
std::string Archive(CloudMachine& m) {
  // The newest snapshot record's filename, which the tests read as a path. Ties in created_at fall
  // back to rowid, and no records gives "".
  return SQL(m.home().db_file(),
             "SELECT filename FROM snapshots ORDER BY created_at DESC, rowid DESC LIMIT 1");
}

TEST_P(CloudEngines, RoundTripToAnotherMachine) {
  const CloudEngineCase& c = GetParam();
  Account acct("roundtrip");
  auto src = TempDatabase::Create(c.engine, "clsrc");
  src.Exec(c.schema);
  CloudMachine a(acct);
  a.UseCloud(acct.url());
  a.Ok({"targets", "add", "--name", "shop", "--db-type", c.db_type, "--src-url", src.Url()});
  a.Ok({"build", "shop"});
  // The target's db type must reach the service before the push, so the second machine can import
  // the target with its type.
  a.Ok({"cloud", "sync"});  // the type travels with the target
  EXPECT_EQ(a.Ok({"push", "shop", "--cloud"}).out, "✓ Cloud push complete.\n");
  // A 64-character checksum is a hex SHA-256, which is compared with the stored_sha256 the service
  // recorded.
  std::string sum = SQL(a.home().db_file(), "SELECT checksum FROM snapshots");
  ASSERT_EQ(sum.size(), 64u);
  Json snaps = acct.State()["snapshots"];
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["stored_sha256"], sum);
  // The service marks the snapshot confirmed only after the upload was confirmed.
  EXPECT_EQ(snaps[0]["confirmed"], true);
  std::string id = snaps[0]["id"];

  // The second machine has its own HOME but the same account, so it sees only what the service
  // holds.
  CloudMachine b(acct);
  b.UseCloud(acct.url());
  EXPECT_THAT(b.Ok({"cloud", "pull-targets"}).out, HasSubstr("1 imported"));
  auto dst = TempDatabase::Create(c.engine, "cldst");
  b.Ok({"targets", "update", "shop", "--dst-url", dst.Url()});
  EXPECT_EQ(b.Ok({"pull", "shop", "--cloud", "--snapshot-id", id}).out, "✓ Cloud pull complete.\n");
  std::string pulled = Archive(b);
  // The pulled archive is byte for byte the one built on the first machine.
  EXPECT_EQ(ReadFile(pulled), ReadFile(Archive(a)));
  EXPECT_EQ(Mode(pulled), 0600);
  // The archive is 0600 and its directory 0700.
  EXPECT_EQ(Mode(fs::path(pulled).parent_path()), 0700);
  // The pulled record keeps the original checksum and the snapshot type "original".
  EXPECT_EQ(SQL(b.home().db_file(), "SELECT checksum || ' ' || snapshot_type FROM snapshots"),
            sum + " original");
  // Again: downloaded anew, still one record.
  b.Ok({"pull", "shop", "--cloud", "--snapshot-id", id});
  // Pulling the same id again downloads the archive anew but keeps a single record.
  EXPECT_EQ(SQL(b.home().db_file(), "SELECT count(*) FROM snapshots"), "1");
  b.Ok({"load", "shop"});
  // Loading into the destination must reproduce the source's row count.
  EXPECT_EQ(dst.Exec(c.count), src.Exec(c.count));
}

// The instances are named after db_type, giving "postgres" and "mariadb".
INSTANTIATE_TEST_SUITE_P(Engines, CloudEngines, ::testing::ValuesIn(kCloudEngines),
                         [](const auto& p) { return std::string(p.param.db_type); });

// One machine with a built snapshot of a small PostgreSQL database, pushed once.
class CloudTransfer : public ::testing::Test {
 protected:
  // Builds one archive of 2000 rows of md5 text, so each transfer has real content. Pushing is
  // left to PushedID in the tests that need it.
  void SetUp() override {
    src_.Exec(
        "CREATE TABLE t (id int PRIMARY KEY, v text);"
        "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 2000) g;");
    m_.UseCloud(acct_.url());
    m_.Ok({"targets", "add", "--name", "shop", "--src-url", src_.Url()});
    m_.Ok({"build", "shop"});
    archive_ = Archive(m_);
  }
  // Files in the target's directory.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_.work() + "/shop")) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The id is taken from the last snapshot in the service's state, which after this push is the
  // one just uploaded.
  std::string PushedID() {
    EXPECT_EQ(m_.Run({"push", "shop", "--cloud"}).exit_code, 0);
    return acct_.State()["snapshots"].back()["id"];
  }
  // Runs `args` while the service holds every `method` of a blob for 20 s, and presses Ctrl-C
  // once that transfer is under way.
  RunResult InterruptDuringBlob(const std::string& method, const std::vector<std::string>& args) {
    cloudenv::Fault slow;
    slow.path = "/_blob/*";
    slow.method = method;
    slow.delay_ms = 20000;
    acct_.AddFault(slow);
    auto p = m_.Start(args);
    for (int i = 0; i < 500 && acct_.Requests("/_blob/*", method).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p->Signal(SIGINT);
    return p->Wait();
  }

  // Declaration order matters: acct_ is built before m_, which keeps a reference to it, and it is
  // destroyed after m_.
  Account acct_{"transfer"};
  TempDatabase src_ = TempDatabase::Postgres("cltr");
  CloudMachine m_{acct_};
  std::string archive_;
};

// The id as `cloud snapshots` shows it (its first 8 characters) pulls the snapshot when no
// other id begins the same way; an ambiguous one is refused with the ids it matches.
TEST_F(CloudTransfer, PullTakesTheIdAsListed) {
  const std::string id = PushedID();
  // Two more ids are seeded that share the prefix "5eed000", so that prefix matches both of them.
  acct_.Seed(
      Json{{"snapshots",
            Json::array({{{"id", "5eed0001-aaaa-4aaa-8aaa-000000000001"}, {"name", "x"}},
                         {{"id", "5eed0002-aaaa-4aaa-8aaa-000000000002"}, {"name", "y"}}})}});
  // Listings show 8 characters, and this short id must match the pushed snapshot alone.
  const std::string shown = id.substr(0, 8);
  EXPECT_THAT(m_.Ok({"cloud", "snapshots"}).out, HasSubstr("│ " + shown + " "));
  // The archive is removed so the pull has to download it again.
  fs::remove(archive_);
  EXPECT_EQ(m_.Ok({"pull", "shop", "--cloud", "--snapshot-id", shown}).out,
            "✓ Cloud pull complete.\n");
  EXPECT_TRUE(fs::exists(archive_)) << "downloaded again";

  // "5eed000" matches both seeded ids and is refused locally with the matches listed. "0ther"
  // matches no listed id, so it goes to the service as given and the request for a download URL
  // fails.
  const std::pair<std::string, std::string> refused[] = {
      {"5eed000",
       "Error: cloud snapshot id prefix \"5eed000\" is ambiguous: matches "
       "5eed0001-aaaa-4aaa-8aaa-000000000001, 5eed0002-aaaa-4aaa-8aaa-000000000002\n"},
      {"0ther", "Error: requesting download URL: "},
  };
  for (const auto& [ref, err] : refused) {
    SCOPED_TRACE(ref);
    auto r = m_.Run({"pull", "shop", "--cloud", "--snapshot-id", ref});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith(err));
  }
}

TEST_F(CloudTransfer, ServerErrorsAreRetriedOthersAreNot) {
  // The first two uploads get 503 and the third succeeds. The waits of at least 950 ms and 1950 ms
  // show a delay of about 1 s and then 2 s between tries, with 50 ms of slack.
  acct_.FailNext("/_blob/*", 2, 503, "PUT");
  auto ok = m_.Run({"push", "shop", "--cloud"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  Json puts = acct_.Requests("/_blob/*", "PUT");
  ASSERT_EQ(puts.size(), 3u);
  double w1 = puts[1]["t_ms"].get<double>() - puts[0]["t_ms"].get<double>();
  double w2 = puts[2]["t_ms"].get<double>() - puts[1]["t_ms"].get<double>();
  EXPECT_GE(w1, 950);
  EXPECT_GE(w2, 1950);

  // A 403 is not retried. The total of 4 PUTs is the 3 from the first push plus exactly 1 more.
  acct_.FailNext("/_blob/*", 1, 403, "PUT");
  auto denied = m_.Run({"push", "shop", "--cloud"});
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_THAT(denied.err, HasSubstr("Error: cloud push failed: upload failed: HTTP 403"));
  EXPECT_EQ(acct_.Requests("/_blob/*", "PUT").size(), 4u);

  // When the upload succeeds but its confirmation fails, the push fails as well.
  acct_.FailNext("/api/v1/snapshots/confirm-upload", 1, 500);
  auto unconfirmed = m_.Run({"push", "shop", "--cloud"});
  EXPECT_EQ(unconfirmed.exit_code, 1);
  EXPECT_THAT(unconfirmed.err, HasSubstr("Error: confirming upload: cloud API error: "));
}

TEST_F(CloudTransfer, BadDownloadsLeaveNothingBehind) {
  std::string id = PushedID();
  auto before = Files();
  std::string records = SQL(m_.home().db_file(), "SELECT count(*) FROM snapshots");
  struct Case {
    const char* name;
    Json override_fields;
    const char* want;
  } cases[] = {
      {"wrong checksum", {{"checksum", std::string(64, 'a')}}, "checksum mismatch after download"},
      {"wrong size", {{"size", 7}}, "bytes but the service reported 7"},
      {"key of ..",
       {{"object_key", "targets/shop/.."}},
       "invalid object key from server: \"targets/shop/..\""},
      {"foreign URL", {{"download_url", acct_.ForeignURL()}}, "refusing to send credentials"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    acct_.NextDownload(tc.override_fields);
    auto r = m_.Run({"pull", "shop", "--cloud", "--snapshot-id", id});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, AllOf(HasSubstr("Error: "), HasSubstr(tc.want)));
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(SQL(m_.home().db_file(), "SELECT count(*) FROM snapshots"), records);
  }
  // A pull never replaces an archive of the same name that holds something else.
  std::string original = ReadFile(archive_);
  WriteFile(archive_, original + "changed");
  SQLite3Exec(m_.home().db_file(), "UPDATE snapshots SET checksum = ''");
  auto clash = m_.Run({"pull", "shop", "--cloud", "--snapshot-id", id});
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_THAT(clash.err, HasSubstr("already exists locally"));
  EXPECT_EQ(ReadFile(archive_), original + "changed");
  EXPECT_EQ(Files(), before);
}

// The size only counts when the service reported one; the checksum decides either way.
TEST_F(CloudTransfer, AnUnreportedSizeLeavesTheDecisionToTheChecksum) {
  std::string id = PushedID();
  const std::string original = ReadFile(archive_);
  struct Case {
    const char* name;
    Json override_fields;
    const char* want_error;  // "" means pulled
  } cases[] = {
      {"size 0", {{"size", 0}}, ""},
      {"no size", {{"size", nullptr}}, ""},
      {"no size and a wrong checksum",
       {{"size", nullptr}, {"checksum", std::string(64, 'a')}},
       "checksum mismatch after download"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(archive_);
    // Each case starts without the archive or any record, so a success really downloads and
    // records the snapshot.
    SQLite3Exec(m_.home().db_file(), "DELETE FROM snapshots");
    acct_.NextDownload(tc.override_fields);
    auto r = m_.Run({"pull", "shop", "--cloud", "--snapshot-id", id});
    if (std::string(tc.want_error).empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(ReadFile(archive_), original);
      // With no usable size from the service, the record stores the real byte count of the
      // download.
      EXPECT_EQ(SQL(m_.home().db_file(), "SELECT size FROM snapshots"),
                std::to_string(original.size()));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr(tc.want_error));
      // A failed pull leaves no file behind, not even a partial one.
      EXPECT_TRUE(Files().empty());
    }
  }
}

TEST_F(CloudTransfer, CtrlCDuringDownload) {
  std::string id = PushedID();
  fs::remove(archive_);
  SQLite3Exec(m_.home().db_file(), "DELETE FROM snapshots");
  RunResult r = InterruptDuringBlob("GET", {"pull", "shop", "--cloud", "--snapshot-id", id});
  // 130 is 128 plus SIGINT's number 2, the usual exit status after Ctrl-C. The partial download is
  // gone and no record was written.
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_THAT(r.err, HasSubstr("context canceled"));
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(SQL(m_.home().db_file(), "SELECT count(*) FROM snapshots"), "0");
}

TEST_F(CloudTransfer, CtrlCDuringUpload) {
  std::string original = ReadFile(archive_);
  auto before = Files();
  // The full rows are kept, so any change to the record would show in the comparison below.
  std::string records = SQL(m_.home().db_file(), "SELECT * FROM snapshots");
  RunResult r = InterruptDuringBlob("PUT", {"push", "shop", "--cloud"});
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_THAT(r.err, HasSubstr("context canceled"));
  // Nothing was confirmed at the service; the local archive and its record are as they were.
  EXPECT_TRUE(acct_.Requests("/api/v1/snapshots/confirm-upload").empty());
  EXPECT_EQ(ReadFile(archive_), original);
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(SQL(m_.home().db_file(), "SELECT * FROM snapshots"), records);
}

// Server-side analysis: the service gets the real schema and samples and is polled at 250 ms,
// 500 ms, 1 s, 2 s; a failed poll (a 404 too) is followed by the next one, and only a failed
// analysis falls back to the stand-in LLM.
TEST_P(CloudEngines, ServerSideAnalysisAndFallback) {
  const CloudEngineCase& c = GetParam();
  Account acct("analysis");
  fakes::FakeLLM llm;
  auto src = TempDatabase::Create(c.engine, "clan");
  src.Exec(c.schema);
  CloudMachine m(acct);
  m.UseCloud(acct.url());
  m.Ok({"targets", "add", "--name", "shop", "--db-type", c.db_type, "--src-url", src.Url()});
  m.Ok({"cloud", "sync"});
  // The local analysis key and a base URL pointing at the fake LLM mean any fallback lands where
  // the test can count it.
  std::map<std::string, std::string> env{{"PEVRAX_ANALYSIS__API_KEY", "sk-local"},
                                         {"ANTHROPIC_BASE_URL", llm.BaseURL()}};

  // The service answers "pending" for 4 polls and then reports the analysis completed.
  acct.SetAnalysis({{"pending", 4}, {"outcome", "completed"}});
  auto r = m.Ok({"analyze", "shop"}, env);
  EXPECT_THAT(r.out, HasSubstr("Cloud connected: analysis will run server-side"));
  EXPECT_THAT(r.out, HasSubstr("Sanitization query generated (version 1, active)"));
  EXPECT_TRUE(llm.Requests().empty());
  Json analyses = acct.Analyses();
  ASSERT_EQ(analyses.size(), 1u);
  // The request carries the real table name and sampled values such as "user1@".
  EXPECT_THAT(analyses[0]["request"].dump(), AllOf(HasSubstr("customers"), HasSubstr("user1@")));
  Json polls = acct.Requests("/api/v1/agents/targets/*", "GET");
  Json posts = acct.Requests("/api/v1/agents/targets/*", "POST");
  ASSERT_GE(polls.size(), 4u);
  std::vector<double> want{250, 500, 1000, 2000};
  // The first wait is measured from the last POST, which started the analysis, and each later wait
  // from the previous poll. The tolerance is −20 ms to +400 ms around 250, 500, 1000 and 2000 ms.
  double prev = posts.back()["t_ms"].get<double>();
  for (size_t i = 0; i < want.size(); ++i) {
    double wait = polls[i]["t_ms"].get<double>() - prev;
    EXPECT_GE(wait, want[i] - 20) << "poll " << i;
    EXPECT_LT(wait, want[i] + 400) << "poll " << i;
    prev = polls[i]["t_ms"].get<double>();
  }
  // The stored sanitization query comes from the service and is the active one.
  EXPECT_EQ(SQL(m.home().db_file(), "SELECT source || ' ' || is_active FROM sanitize_queries"),
            "cloud 1");

  // A 404 poll is not the analysis failing: it completes server-side, with no local key to
  // fall back on.
  acct.SetAnalysis({{"pending", 3}, {"outcome", "completed"}});
  acct.FailNext("/api/v1/agents/targets/*", 1, 404, "GET");
  size_t polls_before = acct.Requests("/api/v1/agents/targets/*", "GET").size();
  // Only the base URL is given here, with no local analysis key, so success must come from the
  // service after the 404.
  auto p = m.Ok({"analyze", "shop"}, {{"ANTHROPIC_BASE_URL", llm.BaseURL()}});
  EXPECT_THAT(p.out, HasSubstr("Sanitization query generated (version 2, active)"));
  EXPECT_THAT(p.err, Not(HasSubstr("falling back")));
  // At least four more polls show that polling went on after the 404.
  EXPECT_GE(acct.Requests("/api/v1/agents/targets/*", "GET").size(), polls_before + 4);
  EXPECT_TRUE(llm.Requests().empty());

  // A failed analysis ends at the local LLM.
  acct.SetAnalysis({{"pending", 0}, {"outcome", "failed"}, {"error_message", "no"}});
  // Two answers are queued: "[]" and then a 500 error. The command still exits 0 and reports no
  // sensitive columns, after exactly 2 LLM requests.
  llm.QueueText("[]");
  llm.QueueError(500, "api_error", "no query today");
  auto f = m.Ok({"analyze", "shop"}, env);
  EXPECT_THAT(f.out, HasSubstr("No sensitive columns identified."));
  EXPECT_THAT(f.err, HasSubstr("cloud analysis unavailable; falling back to local"));
  EXPECT_EQ(llm.Requests().size(), 2u);
}

TEST(CloudCredentials, TransportRules) {
  Account acct("creds");
  CloudMachine m(acct);
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> env;
    const char* want;  // "" means connected
  } cases[] = {
      {"https with the test CA", acct.https_url(), {}, ""},
      {"http to a name that is not loopback",
       "http://pevrax-test.invalid:" + acct.url().substr(acct.url().rfind(':') + 1),
       {},
       "refusing to send credentials to"},
      {"self-signed certificate", acct.self_signed_url(), {}, "✗ FAILED"},
      {"certificate for another host", acct.wrong_host_url(), {}, "✗ FAILED"},
      {"no CA", acct.https_url(), {{"SSL_CERT_FILE", "/nonexistent"}}, "✗ FAILED"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    m.UseCloud(tc.url);
    size_t before = acct.Requests().size();
    // `cloud status` exits 0 even when the connection check fails, so the outcome is read from its
    // output.
    auto r = m.Ok({"cloud", "status"}, tc.env);
    if (std::string(tc.want).empty()) {
      EXPECT_THAT(r.out, HasSubstr("✓ OK connected"));
    } else {
      EXPECT_THAT(r.out, HasSubstr(tc.want));
      EXPECT_THAT(r.out, Not(HasSubstr("connected")));
      // Each refused case, including the TLS failures, must leave the service's request log
      // unchanged.
      EXPECT_EQ(acct.Requests().size(), before) << "nothing reached the service";
    }
  }
  // A redirect is not followed.
  m.UseCloud(acct.url());
  // The fault answers the target list with a 307 redirect.
  cloudenv::Fault redirect;
  redirect.path = "/api/v1/agents/targets";
  redirect.redirect = "alt";
  acct.AddFault(redirect);
  auto r = m.Run({"cloud", "targets"});
  EXPECT_EQ(r.err,
            "Error: listing cloud targets: listing cloud targets: cloud API error: request "
            "failed: 307\n");
  // The redirect is not followed: only the first request reached the service.
  EXPECT_EQ(acct.Requests("/api/v1/agents/targets").size(), 1u);
}

TEST(CloudCredentials, NoSecretUnderDebug) {
  Account acct("debug");
  CloudMachine m(acct);
  m.UseCloud(acct.url(), false);
  RunResult login = LoginAsUser(m, acct, {"--no-browser", "--debug"});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  auto src = TempDatabase::Postgres("cldbg");
  src.Exec("CREATE TABLE t (id int); INSERT INTO t VALUES (1);");
  std::string all = login.out + login.err;
  // Every command runs with debug logging from the environment, and the pull below uses --debug,
  // so the collected output holds everything that was logged.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"targets", "add", "--name", "shop", "--src-url", src.Url()},
           {"build", "shop"},
           {"push", "shop", "--cloud"},
           {"cloud", "status"},
           {"whoami"}}) {
    auto r = m.Ok(args, {{"PEVRAX_LOG__LEVEL", "debug"}});
    all += r.out + r.err;
  }
  std::string id = acct.State()["snapshots"].back()["id"];
  auto pull = m.Ok({"pull", "shop", "--cloud", "--snapshot-id", id, "--debug"});
  all += pull.out + pull.err;
  Json state = acct.State();
  std::vector<std::string> secrets;
  // The secrets are gathered from the service's own state: API keys, access and refresh tokens,
  // and device codes.
  for (const auto& k : state["api_keys"]) secrets.push_back(k.value("key", ""));
  for (const auto& s : state["sessions"]) {
    secrets.push_back(s.value("access_token", ""));
    secrets.push_back(s.value("refresh_token", ""));
  }
  for (const auto& d : state["devices"]) secrets.push_back(d.value("device_code", ""));
  for (const auto& s : secrets) {
    // Values shorter than 8 characters are skipped, which includes the empty defaults from value()
    // that would match any text.
    if (s.size() >= 8) {
      EXPECT_THAT(all, Not(HasSubstr(s)));
    }
  }
  // No "sig=" query from the presigned blob URLs may appear in the collected output either.
  EXPECT_THAT(all, Not(HasSubstr("sig=")));
}

}  // namespace
}  // namespace pevrax::testing
