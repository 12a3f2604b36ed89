// pevrax subset at a terminal: argument checks before any database is reached, the summary,
// and what the client programs are given (no password, no name read as an option).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using testenv::Engine;
using testenv::TempDatabase;

class SubsetCmd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(home_.Run({"config", "init"}).exit_code, 0); }

  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.end(), {"--width", "1000"});
    return home_.Run(args, env);
  }

  // Stand-ins first on PATH that log their arguments and environment, then run the real
  // program, so the test sees exactly what each client program was given.
  std::map<std::string, std::string> Recording() {
    const std::string dir = home_.home() + "/bin";
    fs::create_directories(dir);
    const std::string path = getenv("PATH");
    for (const char* prog : {"pg_dump", "psql", "mysqldump", "mysql"}) {
      const std::string shim = dir + "/" + prog;
      WriteFile(shim, "#!/bin/sh\n{ printf '%s\\n' \"" + std::string(prog) +
                          "\" \"$@\"; env; echo ==; } >> \"" + Log() + "\"\nPATH='" + path +
                          "' exec " + prog + " \"$@\"\n");
      ::chmod(shim.c_str(), 0755);
    }
    return {{"PATH", dir + ":" + path}};
  }
  std::string Log() const { return home_.home() + "/calls.log"; }

  CliHome home_;
};

TEST_F(SubsetCmd, ArgumentsAreCheckedBeforeAnyDatabase) {
  // No target exists: each of these fails before the target is looked up.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"subset", "app"}, "required flag(s) \"root\" not set"},
           {{"subset", "app", "--root", "a", "--schema-only", "--data-only"},
            "--schema-only and --data-only are mutually exclusive"},
           {{"subset", "app", "--root", "a", "--filter", "x > 1", "--filter", "y"},
            "more --filter values (2) than --root values (1)"},
           {{"subset", "app", "--root", "a", "--root", "b", "--limit", "10"},
            "--limit applies to a single root; specify exactly one --root or use per-table "
            "limits in the target config"},
           {{"subset", "app", "--root", "a.b.c"},
            "invalid --root \"a.b.c\": expected at most one '.' (schema.table), got \"a.b.c\""},
           {{"subset", "app", "--root", ".orders"},
            "invalid --root \".orders\": expected schema.table, got \".orders\""},
           {{"subset", "app", "--root", " "}, "invalid --root \" \": table name is empty"},
           {{"subset", "app", "--root", "a"}, "target \"app\" not found: target not found"},
           {{"subset"}, "accepts 1 arg(s), received 0"},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << util::Join(c.args, " ");
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.error)) << util::Join(c.args, " ");
  }
}

TEST_F(SubsetCmd, PostgresSummaryAndClientProgramsGetNoPassword) {
  auto src = TempDatabase::Postgres("subset_cli");
  src.Exec(
      "CREATE TABLE customers (id int PRIMARY KEY);"
      "CREATE TABLE orders (id int PRIMARY KEY, customer_id int REFERENCES customers(id));"
      "CREATE TABLE notes (customer_id int REFERENCES customers(id), body text);"
      "INSERT INTO customers SELECT g FROM generate_series(1, 5) g;"
      "INSERT INTO orders SELECT g, g % 5 + 1 FROM generate_series(1, 20) g;"
      "INSERT INTO notes VALUES (1, 'a'), (2, 'b');");
  ASSERT_EQ(
      Run({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"}).exit_code, 0);
  const std::string out = home_.home() + "/app.sql";
  auto r = Run({"subset", "app", "--root", "public.orders", "--filter", "id <= 3", "--root",
                "notes", "--output", out},
               Recording());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Subset written: " + out));
  // Parents first; the table without a key is copied by its condition.
  EXPECT_THAT(r.out, HasSubstr("│ public.customers │ 4        │\n"
                               "│ public.notes     │ (filter) │\n"
                               "│ public.orders    │ 3        │\n"));
  EXPECT_THAT(r.out, HasSubstr("Total rows: 7 across 3 tables"));
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".partial"));

  const std::string calls = ReadFile(Log());
  const std::string password = src.server().password;
  EXPECT_THAT(calls, HasSubstr("PGPASSWORD=" + password));
  // Only the environment carries it: no argument line holds it.
  for (const std::string& line : util::Split(calls, '\n')) {
    if (util::StartsWith(line, "PGPASSWORD=")) continue;
    EXPECT_THAT(line, Not(HasSubstr(password))) << line;
  }
  EXPECT_THAT(calls, HasSubstr("default_transaction_read_only%3Don"));

  // Under --quiet nothing but warnings; the script is still written.
  fs::remove(out);
  auto q = Run(
      {"subset", "app", "--root", "orders", "--exclude", "customers", "--output", out, "--quiet"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(q.out, "");
  EXPECT_THAT(q.err, HasSubstr("Dangling reference (parent pruned by include/exclude): "
                               "public.orders.[customer_id] -> public.customers \u2014 the "
                               "artifact may not load on PostgreSQL."));
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(SubsetCmd, TargetRowFiltersAndLimitsApplyToRoots) {
  auto src = TempDatabase::Postgres("subset_cli_lim");
  src.Exec(
      "CREATE TABLE orders (id int PRIMARY KEY, kind text);"
      "INSERT INTO orders SELECT g, CASE WHEN g % 2 = 0 THEN 'even' ELSE 'odd' END "
      "FROM generate_series(1, 10) g;");
  ASSERT_EQ(
      Run({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"}).exit_code, 0);
  struct Step {
    std::vector<std::string> update;  // targets update flags; empty: none
    std::vector<std::string> subset;  // extra subset flags
    std::string want;                 // the orders row of the summary, or the error
  };
  for (const Step& s : std::vector<Step>{
           {{"--row-limit", "public.orders=3"}, {}, "│ public.orders │ 3    │"},
           {{}, {"--limit", "-1"}, "│ public.orders │ 10   │"},
           {{}, {"--limit", "4"}, "│ public.orders │ 4    │"},
           {{"--row-filter", "public.orders=kind = 'even'", "--row-limit", ""},
            {},
            "│ public.orders │ 5    │"},
           {{"--row-filter", ""}, {}, "│ public.orders │ 10   │"},
           {{"--row-limit", "public.orders=x"},
            {},
            "Error: invalid --row-limit \"public.orders=x\": expected TABLE=N"},
           {{"--row-filter", "=id > 1"},
            {},
            "Error: invalid --row-filter \"=id > 1\": expected TABLE=CONDITION"},
       }) {
    if (!s.update.empty()) {
      std::vector<std::string> args = {"targets", "update", "app"};
      args.insert(args.end(), s.update.begin(), s.update.end());
      auto u = Run(args);
      if (util::StartsWith(s.want, "Error: ")) {
        EXPECT_EQ(u.exit_code, 1);
        EXPECT_THAT(u.err, HasSubstr(s.want));
        continue;
      }
      ASSERT_EQ(u.exit_code, 0) << u.err;
    }
    std::vector<std::string> args = {"subset", "app",      "--root",
                                     "orders", "--output", home_.home() + "/o.sql"};
    args.insert(args.end(), s.subset.begin(), s.subset.end());
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(s.want)) << util::Join(args, " ");
  }
}

TEST_F(SubsetCmd, MySQLNamesAreNeverOptions) {
  auto src = TempDatabase::MariaDB("subset_cli");
  src.Exec(
      "CREATE TABLE `-parent` (id int PRIMARY KEY, v text);"
      "CREATE TABLE `--child` (id int PRIMARY KEY, p int, FOREIGN KEY (p) REFERENCES "
      "`-parent`(id));"
      "INSERT INTO `-parent` VALUES (1, 'x'), (2, 'y');"
      "INSERT INTO `--child` VALUES (1, 2);");
  auto dst = TempDatabase::MariaDB("subset_cli_dst");
  ASSERT_EQ(Run({"targets", "add", "--name", "my", "--db-type", "mysql", "--src-url", src.Url(),
                 "--no-verify"})
                .exit_code,
            0);
  const std::string out = home_.home() + "/my.sql";
  auto r = Run({"subset", "my", "--root=--child", "--output", out}, Recording());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Total rows: 2 across 2 tables"));
  const std::string calls = ReadFile(Log());
  EXPECT_THAT(calls, HasSubstr("\n--\n" + src.name() + "\n-parent\n"));
  EXPECT_THAT(calls, HasSubstr("MYSQL_PWD=" + src.server().password));
  for (const std::string& line : util::Split(calls, '\n')) {
    if (util::StartsWith(line, "MYSQL_PWD=")) continue;
    EXPECT_THAT(line, Not(HasSubstr(src.server().password))) << line;
  }
  dst.Exec(ReadFile(out));
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT id, v FROM `-parent`")), "2\ty");
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT id, p FROM `--child`")), "1\t2");
}

}  // namespace
}  // namespace pevrax::testing
