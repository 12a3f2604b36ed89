// analyze and its subcommands at the terminal, against real servers and the stand-in LLM
// service: the generated query becomes the active one and is the one sanitize runs; import
// and activate change which query runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/cli_helper.h"
#include "tests/fakes/fake_llm.h"
#include "tests/testenv/checksums.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testenv::Engine;
using testenv::TempDatabase;

constexpr const char* kKey = "sk-ant-e2e-secret-4711";

struct AnalyzeEngineCase {
  Engine engine;
  const char* db_type;
  const char* schema;
  const char* generated;  // what the stand-in LLM writes
  const char* imported;
  const char* contents;
};

const AnalyzeEngineCase kPostgresAnalysis = {
    Engine::kPostgres,
    "postgres",
    "CREATE TABLE customers (id int PRIMARY KEY, email text NOT NULL, name text, note text);"
    "INSERT INTO customers VALUES (1, 'alice@corp.example', 'Alice', 'vip'),"
    " (2, 'bob@corp.example', 'Bob', 'new');",
    "BEGIN;\n-- fake e-mails\nUPDATE customers SET email = 'user_' || id || "
    "'@example.com';\nCOMMIT;",
    "UPDATE customers SET name = 'Imported ' || id;",
    "SELECT id || '|' || email || '|' || name FROM customers ORDER BY id"};

const AnalyzeEngineCase kMariaDBAnalysis = {
    Engine::kMariaDB,
    "mariadb",
    "CREATE TABLE customers (id int PRIMARY KEY, email varchar(100) NOT NULL, name text,"
    " note text);"
    "INSERT INTO customers VALUES (1, 'alice@corp.example', 'Alice', 'vip'),"
    " (2, 'bob@corp.example', 'Bob', 'new');",
    "START TRANSACTION;\n-- fake e-mails\nUPDATE customers SET email = CONCAT('user_', id, "
    "'@example.com');\nCOMMIT;",
    "UPDATE customers SET name = CONCAT('Imported ', id);",
    "SELECT CONCAT(id, '|', email, '|', name) FROM customers ORDER BY id"};

// Three findings, two of them sensitive.
std::string Findings(const std::string& schema) {
  nlohmann::json cols = nlohmann::json::array();
  auto add = [&](const char* column, bool sensitive, const char* category, const char* reason) {
    cols.push_back({{"schema", schema},
                    {"table", "customers"},
                    {"column", column},
                    {"data_type", "text"},
                    {"sensitive", sensitive},
                    {"category", category},
                    {"confidence", "high"},
                    {"reason", reason},
                    {"sanitize_hint", "mask"}});
  };
  add("email", true, "contact", "e-mail address");
  add("name", true, "pii", "person's name");
  add("note", false, "other", "free-form remark");
  return "Findings:\n```json\n" + cols.dump(2) + "\n```";
}

int64_t CountRows(const std::string& db_file, const std::string& table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

class AnalyzeCmd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(home_.Run({"config", "init"}).exit_code, 0); }

  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.end(), {"--width", "1000"});
    env.emplace("PEVRAX_ANALYSIS__API_KEY", kKey);
    env.emplace("ANTHROPIC_BASE_URL", llm_.BaseURL());
    env.emplace("TMPDIR", home_.home());
    RunResult r = home_.Run(args, env);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey))) << "the key is never shown";
    return r;
  }

  void AddTarget(const AnalyzeEngineCase& c, const TempDatabase& src, const TempDatabase& san) {
    src.Exec(c.schema);
    auto add = Run({"targets", "add", "--name", "shop", "--db-type", c.db_type, "--src-url",
                    src.Url(), "--sanitize-dst-url", san.Url()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }

  // Builds a snapshot and sanitizes it; what the sanitize destination then holds.
  std::string SanitizedContents(const AnalyzeEngineCase& c, const TempDatabase& san) {
    auto build = Run({"build", "shop"});
    EXPECT_EQ(build.exit_code, 0) << build.err;
    auto sanitize = Run({"sanitize", "shop"});
    EXPECT_EQ(sanitize.exit_code, 0) << sanitize.err;
    return san.Exec(c.contents);
  }

  CliHome home_;
  fakes::FakeLLM llm_;
};

class AnalyzeEngines : public AnalyzeCmd,
                       public ::testing::WithParamInterface<AnalyzeEngineCase> {};

TEST_P(AnalyzeEngines, GeneratedThenImportedThenActivatedQueryRuns) {
  const AnalyzeEngineCase& c = GetParam();
  auto src = TempDatabase::Create(c.engine, "ansrc");
  auto san = TempDatabase::Create(c.engine, "ansan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(c, src, san));
  const std::string schema = c.engine == Engine::kPostgres ? "public" : src.name();
  llm_.QueueText(Findings(schema));
  llm_.QueueText(std::string("The query:\n```sql\n") + c.generated + "\n```\nIt replaces e-mails.");

  auto analyze = Run({"analyze", "shop", "--debug"}, {{"PEVRAX_ANALYSIS__SAMPLE_ROWS", "1"}});
  ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
  EXPECT_THAT(analyze.out,
              MatchesRegex("→ Analyzing target \"shop\"...\n"
                           "✓ Analysis complete \\(version 1\\)\n"
                           "\n"
                           "→ Sensitive columns found: 3\n"
                           "(.|\n)*\n"
                           "✓ Sanitization query generated \\(version 1, active\\)\n"));
  EXPECT_THAT(analyze.out, HasSubstr("CONFIDENCE"));
  EXPECT_THAT(analyze.out, HasSubstr("person's name"));
  EXPECT_THAT(analyze.out, Not(HasSubstr("free-form remark"))) << "only sensitive rows";

  // One sample row (analysis.sample_rows), then MySQL-flavoured SQL for a MariaDB target.
  auto reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].apiKey, kKey);
  EXPECT_EQ(reqs[0].json["model"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ(reqs[0].json["max_tokens"], 4096);
  EXPECT_THAT(reqs[0].UserMessage(), HasSubstr("alice@corp.example"));
  EXPECT_THAT(reqs[0].UserMessage(), Not(HasSubstr("bob@corp.example")));
  EXPECT_THAT(reqs[1].System(),
              HasSubstr(c.engine == Engine::kPostgres ? "generating PostgreSQL sanitization queries"
                                                      : "generating MySQL sanitization queries"));

  EXPECT_EQ(SanitizedContents(c, san), "1|user_1@example.com|Alice\n2|user_2@example.com|Bob\n");

  const std::string file = home_.home() + "/mine.sql";
  WriteFile(file, c.imported);
  auto import = Run({"analyze", "import", "shop", file});
  ASSERT_EQ(import.exit_code, 0) << import.err;
  EXPECT_EQ(import.out, "✓ Imported query as version 2 (active) for target \"shop\".\n");
  EXPECT_EQ(SanitizedContents(c, san),
            "1|alice@corp.example|Imported 1\n2|bob@corp.example|Imported 2\n");

  auto list = Run({"analyze", "queries", "shop"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_THAT(list.out,
              MatchesRegex("(.|\n)*│ 2 +│ imported +│ yes +│ - +│ [0-9]{4}-[0-9]{2}-[0-9]{2} "
                           "[0-9]{2}:[0-9]{2}:[0-9]{2} +│(.|\n)*"));
  EXPECT_THAT(list.out,
              MatchesRegex("(.|\n)*│ 1 +│ generated +│ +│ [0-9a-f]{8}\\.\\.\\. +│(.|\n)*"));

  auto activate = Run({"analyze", "activate", "shop", "1"});
  ASSERT_EQ(activate.exit_code, 0) << activate.err;
  EXPECT_EQ(activate.out, "✓ Query version 1 is now active for target \"shop\".\n");
  EXPECT_EQ(SanitizedContents(c, san), "1|user_1@example.com|Alice\n2|user_2@example.com|Bob\n");

  auto show = Run({"analyze", "show", "shop"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, std::string("→ Query version 1 (active) for target \"shop\" (source: "
                                  "generated)\n\n") +
                          c.generated + "\n");
  EXPECT_EQ(Run({"analyze", "show", "shop", "0"}).out, show.out);
  auto show2 = Run({"analyze", "show", "shop", "+2"});
  EXPECT_EQ(show2.out, std::string("→ Query version 2 for target \"shop\" (source: imported)\n\n") +
                           c.imported + "\n");
  EXPECT_EQ(Run({"analyze", "show", "shop", "--quiet"}).out, "");
}

// The LLM's prompt holds rows that anyone who can write a row controls: an answer with a
// client command is stored like any other, and sanitize runs nothing of it.
TEST_P(AnalyzeEngines, AGeneratedQueryWithAClientCommandRunsNothing) {
  const AnalyzeEngineCase& c = GetParam();
  auto src = TempDatabase::Create(c.engine, "anevil");
  auto san = TempDatabase::Create(c.engine, "anevsan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(c, src, san));
  const std::string marker = home_.home() + "/llm-ran";
  const bool pg = c.engine == Engine::kPostgres;
  const std::string evil =
      pg ? "UPDATE customers SET email = 'x';\n"
           "COPY (WITH stdin AS (SELECT 1 AS x) SELECT x FROM stdin) TO STDOUT;\n\\! touch " +
               marker
         : "UPDATE customers SET email = 'x';\n\\e\n:!touch " + marker + "\n:q!";
  llm_.QueueText(Findings(pg ? "public" : src.name()));
  llm_.QueueText("```sql\n" + evil + "\n```");
  auto analyze = Run({"analyze", "shop"});
  ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
  // A query the check leaves inactive may still be made active by hand.
  auto activate = Run({"analyze", "activate", "shop", "1"});
  ASSERT_EQ(activate.exit_code, 0) << activate.err;
  const std::string before = testenv::Checksums(src);

  ASSERT_EQ(Run({"build", "shop"}).exit_code, 0);
  auto sanitize = Run({"sanitize", "shop"});
  EXPECT_EQ(sanitize.exit_code, 1);
  EXPECT_THAT(sanitize.err, HasSubstr(pg ? "line 3: psql command \"\\\\!\" is not run"
                                         : "line 2: \"\\\\e\" is not allowed"));
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(testenv::Checksums(src), before);
  for (const auto& e : fs::directory_iterator(home_.home() + "/.pevrax/shop")) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".san"))) << "no sanitized archive";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AnalyzeEngines,
                         ::testing::Values(kPostgresAnalysis, kMariaDBAnalysis),
                         [](const auto& p) { return std::string(p.param.db_type); });

// A MariaDB table with binary columns beside accented, CJK and emoji text, analysed under the
// C locale: its samples reach the LLM with the text as stored and the bytes in hex.
TEST_F(AnalyzeCmd, MariaDBSamplesOfTablesWithBinaryColumnsReachTheAnalysisIntact) {
  auto src = TempDatabase::Create(Engine::kMariaDB, "anbin");
  src.Exec(
      "CREATE TABLE customers (id int PRIMARY KEY, name varchar(20), raw varbinary(8));"
      "INSERT INTO customers VALUES (1, _utf8mb4 x'5A6FC3AB20E5B1B120F09F9880', x'00FF80')");
  auto add =
      Run({"targets", "add", "--name", "shop", "--db-type", "mariadb", "--src-url", src.Url()});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  llm_.QueueText(Findings(src.name()));
  llm_.QueueText("```sql\nUPDATE customers SET name = CONCAT('user ', id);\n```");

  auto analyze = Run({"analyze", "shop", "--debug"}, {{"LC_ALL", "C"}, {"LANG", ""}});
  ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
  EXPECT_THAT(analyze.out + analyze.err, Not(HasSubstr("skipping")));
  auto reqs = llm_.Requests();
  ASSERT_FALSE(reqs.empty());
  const std::string user = reqs[0].UserMessage();
  EXPECT_THAT(user, HasSubstr("### customers\n"));
  EXPECT_THAT(user, Not(HasSubstr(src.name()))) << "the source's name is never told";
  EXPECT_THAT(user, HasSubstr("\"Zo\u00eb \u5c71 \U0001F600\""));
  EXPECT_THAT(user, HasSubstr("\"\\\\x00ff80\""));
}

TEST_F(AnalyzeCmd, WithoutKeyNothingIsRecorded) {
  auto src = TempDatabase::Postgres("annokey");
  auto san = TempDatabase::Postgres("annokeysan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(kPostgresAnalysis, src, san));
  // Without a cloud, and with one that --local passes over.
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{{"PEVRAX_ANALYSIS__API_KEY", ""}},
        {{"PEVRAX_ANALYSIS__API_KEY", ""},
         {"PEVRAX_CLOUD__URL", "https://cloud.example"},
         {"PEVRAX_CLOUD__API_KEY", "ck"}}}) {
    std::vector<std::string> args{"analyze", "shop"};
    if (env.size() > 1) args.push_back("--local");
    auto r = Run(args, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: analysis API key not configured; set analysis.api_key (or "
              "PEVRAX_ANALYSIS__API_KEY), or connect a cloud that runs analysis (pevrax login)\n");
  }
  EXPECT_EQ(CountRows(home_.db_file(), "sanitize_analyses"), 0);
  EXPECT_EQ(llm_.Requests().size(), 0u);
}

TEST_F(AnalyzeCmd, KeySealedWithAnotherSecretIsReported) {
  auto src = TempDatabase::Postgres("ansealed");
  auto san = TempDatabase::Postgres("ansealedsan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(kPostgresAnalysis, src, san));
  // A key stored by another installation, encrypted with its secret.
  CliHome other;
  ASSERT_EQ(other.Run({"config", "init"}, {{"PEVRAX_ANALYSIS__API_KEY", kKey}}).exit_code, 0);
  std::string sealed = YAML::LoadFile(other.config_file())["analysis"]["api_key"].as<std::string>();
  ASSERT_THAT(sealed, StartsWith("$aes$"));

  auto r = Run({"analyze", "shop"}, {{"PEVRAX_ANALYSIS__API_KEY", sealed}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to decrypt analysis API key"));
  EXPECT_THAT(r.err, HasSubstr("Error: decrypting analysis API key: "));
  EXPECT_EQ(llm_.Requests().size(), 0u);
  EXPECT_EQ(CountRows(home_.db_file(), "sanitize_analyses"), 0);
}

TEST_F(AnalyzeCmd, SamplesFollowFlagsAndConfig) {
  auto src = TempDatabase::Postgres("ansamples");
  auto san = TempDatabase::Postgres("ansamplessan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(kPostgresAnalysis, src, san));
  const std::map<std::string, std::string> no_config_samples = {
      {"PEVRAX_ANALYSIS__INCLUDE_SAMPLES", "false"}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool samples;
  };
  const Case cases[] = {
      {{"analyze", "shop", "--no-samples"}, {}, false},
      {{"analyze", "shop", "--sample-rows", "2"}, no_config_samples, false},
      {{"analyze", "shop", "--sample-rows", "2", "--model", "claude-other"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    llm_.QueueText("[]");
    llm_.QueueError(500, "api_error", "no query today");
    auto r = Run(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("→ No sensitive columns identified.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Sanitization query generated")));
    std::string user = llm_.Requests()[llm_.Requests().size() - 2].UserMessage();
    EXPECT_EQ(user.find("## Sample Data") != std::string::npos, c.samples);
    if (c.samples) {
      EXPECT_THAT(user, HasSubstr("bob@corp.example"));
    }
  }
  EXPECT_EQ(llm_.Requests().back().json["model"], "claude-other");
  EXPECT_EQ(CountRows(home_.db_file(), "sanitize_queries"), 0);
}

TEST_F(AnalyzeCmd, SubcommandErrors) {
  auto src = TempDatabase::Postgres("anerr");
  auto san = TempDatabase::Postgres("anerrsan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(kPostgresAnalysis, src, san));
  const std::string empty = home_.home() + "/empty.sql";
  WriteFile(empty, "");
  const std::string blank = home_.home() + "/blank.sql";
  WriteFile(blank, " \n\t\r\n");
  const std::string missing = home_.home() + "/missing.sql";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // The number is read before any record: the unknown target is not reached.
      {{"analyze", "activate", "nobody", "x"},
       "Error: invalid version number: parsing \"x\": invalid syntax\n"},
      {{"analyze", "show", "nobody", "1.5"},
       "Error: invalid version number: parsing \"1.5\": invalid syntax\n"},
      {{"analyze", "activate", "shop", "99999999999"},
       "Error: invalid version number: parsing \"99999999999\": value out of range\n"},
      {{"analyze", "activate", "shop", "9"},
       "Error: query version 9 not found for target \"shop\"\n"},
      {{"analyze", "show", "shop", "3"}, "Error: query version 3 not found for target \"shop\"\n"},
      {{"analyze", "show", "shop"},
       "Error: no active query for target \"shop\": sanitize query not found\n"},
      {{"analyze", "import", "shop", empty}, "Error: file \"" + empty + "\" is empty\n"},
      {{"analyze", "import", "shop", blank},
       "Error: file \"" + blank + "\" holds only white space; nothing was imported\n"},
      {{"analyze", "queries", "nobody"}, "Error: target \"nobody\" not found: target not found\n"},
      {{"analyze", "shop", "extra"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args.back());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, want);
  }
  auto r = Run({"analyze", "import", "shop", missing});
  EXPECT_THAT(r.err, StartsWith("Error: reading file \"" + missing + "\": open " + missing));
  auto none = Run({"analyze", "queries", "shop"});
  EXPECT_EQ(none.out, "→ No sanitization queries for target \"shop\".\n");
  EXPECT_EQ(CountRows(home_.db_file(), "sanitize_queries"), 0);
}

// The tables of the schema an LLM request shows (its first json fence), as (schema, name).
std::vector<std::pair<std::string, std::string>> ToldTables(const fakes::LLMRequest& req) {
  const std::string user = req.UserMessage();
  const size_t open = user.find("```json\n");
  const size_t close = user.find("\n```", open + 8);
  std::vector<std::pair<std::string, std::string>> out;
  if (open == std::string::npos || close == std::string::npos) return out;
  auto schema = nlohmann::json::parse(user.substr(open + 8, close - open - 8));
  for (const auto& t : schema["tables"]) out.emplace_back(t["schema"], t["name"]);
  return out;
}

// A model that names tables the way it was told them: qualified by the schema it was given.
std::string Told(const std::pair<std::string, std::string>& table) {
  return table.first.empty() ? table.second : table.first + "." + table.second;
}

// The analysis of a MariaDB source never tells the source database's name, so the query the
// LLM writes from it cannot reach the source when sanitize runs it in the sanitize
// destination on the same server.
TEST_F(AnalyzeCmd, MariaDBQueryWrittenFromTheAnalysisLeavesTheSourceAlone) {
  const AnalyzeEngineCase& c = kMariaDBAnalysis;
  auto src = TempDatabase::Create(c.engine, "anname");
  auto san = TempDatabase::Create(c.engine, "annamesan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(c, src, san));
  llm_.QueueAnswer([](const fakes::LLMRequest& req) {
    nlohmann::json cols = nlohmann::json::array();
    for (const auto& t : ToldTables(req)) {
      cols.push_back({{"schema", t.first},
                      {"table", t.second},
                      {"column", "email"},
                      {"data_type", "varchar"},
                      {"sensitive", true},
                      {"category", "contact"},
                      {"confidence", "high"},
                      {"reason", "e-mail"},
                      {"sanitize_hint", "fake"}});
    }
    return "```json\n" + cols.dump() + "\n```";
  });
  llm_.QueueAnswer([](const fakes::LLMRequest& req) {
    std::string sql = "START TRANSACTION;\n";
    for (const auto& t : ToldTables(req)) {
      sql += "UPDATE " + Told(t) + " SET email = CONCAT('user_', id, '@example.com');\n";
    }
    return "```sql\n" + sql + "COMMIT;\n```";
  });

  auto analyze = Run({"analyze", "shop"});
  ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
  auto reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_THAT(req.UserMessage(), Not(HasSubstr(src.name()))) << req.UserMessage();
    EXPECT_THAT(ToldTables(req),
                ::testing::ElementsAre(std::pair<std::string, std::string>("", "customers")));
  }
  EXPECT_THAT(analyze.out, HasSubstr("Sanitization query generated (version 1, active)"));
  auto show = Run({"analyze", "show", "shop"});
  EXPECT_THAT(show.out, HasSubstr("UPDATE customers SET"));
  EXPECT_THAT(show.out, Not(HasSubstr(src.name())));

  const std::string before = src.Exec(c.contents);
  EXPECT_EQ(SanitizedContents(c, san), "1|user_1@example.com|Alice\n2|user_2@example.com|Bob\n");
  EXPECT_EQ(src.Exec(c.contents), before) << "the source is never written";
}

struct GeneratedQueryCase {
  const char* name;
  const char* db_type;  // "postgres" or "mariadb"
  const char* reply;    // the LLM's answer to the query request
  const char* warning;  // "" when the query becomes the active one
};

const GeneratedQueryCase kGeneratedQueries[] = {
    {"prose_refusal", "postgres",
     "I'm sorry, but I can't help with rewriting personal data in this database.",
     "statement 1 does not read as SQL (\"I'm sorry, but I can't help with rewriting personal "},
    {"unknown_tables", "postgres",
     "```sql\nBEGIN;\nUPDATE clients SET email = 'x';\nDELETE FROM public.audit_log;\n"
     "UPDATE customers SET name = 'n';\nCOMMIT;\n```",
     "it names tables that are not in the schema: clients, public.audit_log"},
    {"comments_only", "postgres", "```sql\n-- nothing here is sensitive\n/* none */\n```",
     "it holds no SQL statement"},
    {"prose_before_sql", "mariadb", "Here is the query\nUPDATE customers SET email = 'x';",
     "statement 1 does not read as SQL (\"Here is the query\")"},
    {"other_database", "mariadb",
     "```sql\nUPDATE `shop_prod`.customers SET email = 'x';\nUPDATE customers SET name = 'n';\n```",
     "it names tables of another database (the query runs in the sanitize destination): "
     "shop_prod.customers"},
    // Names the scan must not take for tables: a CTE, a quoted name, literals and comments
    // holding statement words, a dollar-quoted body, MySQL's upper-case table name.
    {"pg_cte_and_literals", "postgres",
     "```sql\nBEGIN; -- UPDATE nowhere\nWITH ids AS (SELECT id FROM customers)\n"
     "UPDATE \"customers\" SET email = 'x; UPDATE nowhere', note = $$; DELETE FROM nope$$\n"
     "WHERE id IN (SELECT id FROM ids);\nUPDATE ONLY public.customers SET name = E'\\\\';\n"
     "INSERT INTO customers (id, email) SELECT 9, 'z' WHERE false;\nCOMMIT;\n```",
     ""},
    {"mysql_literals", "mariadb",
     "```sql\nSTART TRANSACTION;\n# DELETE FROM nope\nUPDATE `customers` SET email = "
     "'it\\'s; DELETE FROM nope', note = \"x; DROP TABLE nope\";\nUPDATE LOW_PRIORITY "
     "CUSTOMERS c JOIN customers d ON c.id = d.id SET c.name = 'n';\nCOMMIT;\n```",
     ""},
};

void PrintTo(const GeneratedQueryCase& c, std::ostream* os) { *os << c.name; }

class GeneratedQueries : public AnalyzeCmd,
                         public ::testing::WithParamInterface<GeneratedQueryCase> {};

// A generated query is activated only when it can be of use on the target's schema;
// otherwise it is kept inactive with a warning that says why, and the query that was active
// stays active.
TEST_P(GeneratedQueries, AreCheckedAgainstTheSchemaBeforeActivation) {
  const GeneratedQueryCase& q = GetParam();
  const AnalyzeEngineCase& c =
      std::string(q.db_type) == "postgres" ? kPostgresAnalysis : kMariaDBAnalysis;
  auto src = TempDatabase::Create(c.engine, "ancheck");
  auto san = TempDatabase::Create(c.engine, "anchecksan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(c, src, san));
  const std::string file = home_.home() + "/mine.sql";
  WriteFile(file, c.imported);
  ASSERT_EQ(Run({"analyze", "import", "shop", file}).exit_code, 0);
  llm_.QueueText(Findings(c.engine == Engine::kPostgres ? "public" : ""));
  llm_.QueueText(q.reply);

  auto analyze = Run({"analyze", "shop"});
  ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
  auto active = Run({"analyze", "show", "shop"});
  if (std::string(q.warning).empty()) {
    EXPECT_THAT(analyze.out, HasSubstr("✓ Sanitization query generated (version 2, active)\n"));
    EXPECT_THAT(analyze.err, Not(HasSubstr("not activated")));
    EXPECT_THAT(active.out, HasSubstr("Query version 2 (active)"));
    return;
  }
  EXPECT_THAT(analyze.out, Not(HasSubstr("Sanitization query generated")));
  EXPECT_THAT(analyze.err, HasSubstr("the generated query (version 2) was not activated: " +
                                     std::string(q.warning)));
  EXPECT_THAT(analyze.err, HasSubstr("'pevrax analyze activate shop 2' makes it the active one"));
  EXPECT_THAT(active.out, HasSubstr("Query version 1 (active)")) << "the old query stays";
  auto kept = Run({"analyze", "show", "shop", "2"});
  EXPECT_THAT(kept.out, HasSubstr("Query version 2 for target \"shop\" (source: generated)"));
}

INSTANTIATE_TEST_SUITE_P(Replies, GeneratedQueries, ::testing::ValuesIn(kGeneratedQueries),
                         [](const auto& p) { return std::string(p.param.name); });

// Findings about tables the schema does not hold are named, not passed over.
TEST_F(AnalyzeCmd, FindingsOnTablesThatDoNotExistAreReported) {
  auto src = TempDatabase::Postgres("anghost");
  auto san = TempDatabase::Postgres("anghostsan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(kPostgresAnalysis, src, san));
  std::string findings = Findings("public");
  findings.replace(findings.find("\"customers\""), 11, "\"ghosts\"");
  llm_.QueueText(findings);
  llm_.QueueText("```sql\nUPDATE ghosts SET email = 'x';\n```");
  auto r = Run({"analyze", "shop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the analysis names tables that are not in the schema: "
                               "public.ghosts"));
  EXPECT_THAT(r.err, HasSubstr("not in the schema: ghosts"));
  EXPECT_EQ(StoreQuery(home_.db_file(), "SELECT count(*) FROM sanitize_queries WHERE is_active"),
            "0");
}

// An interrupt that comes once the LLM has answered ends the run as any interrupt does: no
// query is kept and the exit status tells the signal. The store is held by another writer
// so that the signal arrives after the last answer, while the outcome waits to be written.
TEST_F(AnalyzeCmd, InterruptAfterTheLastAnswerKeepsNothing) {
  auto src = TempDatabase::Postgres("anint");
  auto san = TempDatabase::Postgres("anintsan");
  ASSERT_NO_FATAL_FAILURE(AddTarget(kPostgresAnalysis, src, san));
  for (const auto& [sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    llm_.QueueText(Findings("public"));
    fakes::LLMReply last;
    last.body = fakes::MessageBody(nlohmann::json::array(
        {{{"type", "text"},
          {"text", std::string("```sql\n") + kPostgresAnalysis.generated + "\n```"}}}));
    last.delay = std::chrono::milliseconds(500);
    llm_.Queue(last);
    const size_t asked = llm_.Requests().size();
    auto proc = home_.Start({"analyze", "shop"}, {{"PEVRAX_ANALYSIS__API_KEY", kKey},
                                                  {"ANTHROPIC_BASE_URL", llm_.BaseURL()}});
    // The analysis record exists once the first question is asked; then the store is held.
    ASSERT_TRUE(WaitFor([&] { return llm_.Requests().size() > asked; }, std::chrono::seconds(60)));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(home_.db_file().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(WaitFor([&] { return llm_.Pending() == 0; }, std::chrono::seconds(60)));
    // The last answer (sent half a second after the question) has reached pevrax.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    proc->Signal(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    RunResult r = proc->Wait();
    EXPECT_EQ(r.exit_code, status) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: analysis interrupted: "));
    EXPECT_THAT(r.out, Not(HasSubstr("Sanitization query generated")));
    EXPECT_EQ(CountRows(home_.db_file(), "sanitize_queries"), 0);
    EXPECT_EQ(StoreQuery(home_.db_file(),
                         "SELECT status FROM sanitize_analyses ORDER BY version DESC LIMIT 1"),
              "failed");
  }
}

}  // namespace
}  // namespace pevrax::testing
