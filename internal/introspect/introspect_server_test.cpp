// Introspection and the query functions against real PostgreSQL and MariaDB servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/introspect/introspect.h"
#include "internal/util/dburl.h"
#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "tests/testenv/testenv.h"

namespace pevrax::introspect {
namespace {

using shared::schema::ColumnInfo;
using shared::schema::Constraint;
using shared::schema::SchemaInfo;
using shared::schema::TableInfo;
using testenv::Engine;
using testenv::TempDatabase;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const util::Context& Bg() {
  static const util::Context ctx = util::Context::Background();
  return ctx;
}

// Tables sorted by schema and name, so that two schemas compare whatever the read order.
SchemaInfo Sorted(SchemaInfo s) {
  std::sort(s.Tables.begin(), s.Tables.end(), [](const TableInfo& a, const TableInfo& b) {
    return std::tie(a.Schema, a.Name) < std::tie(b.Schema, b.Name);
  });
  return s;
}

std::vector<std::string> TableNames(const SchemaInfo& s) {
  std::vector<std::string> names;
  for (const auto& t : Sorted(s).Tables) names.push_back(t.Schema + "." + t.Name);
  return names;
}

const ColumnInfo* FindColumn(const SchemaInfo& s, const std::string& table,
                             const std::string& column) {
  for (const auto& t : s.Tables) {
    for (const auto& c : t.Columns) {
      if (t.Schema + "." + t.Name == table && c.Name == column) return &c;
    }
  }
  return nullptr;
}

QueryConn Open(const TempDatabase& db, const std::string& url) {
  auto q = db.engine() == Engine::kPostgres ? NewPGQueryFunc(url) : NewMySQLQueryFunc(url);
  if (!q) throw testenv::Failure(q.error().message());
  return *q;
}

// A user who may only read: the schema must still show every key.
std::string ReaderURL(const TempDatabase& db) {
  const auto& srv = db.server();
  std::string user = "reader_" + db.name();
  if (db.engine() == Engine::kPostgres) {
    db.Exec("CREATE ROLE " + user + " LOGIN PASSWORD 'r''pw'; GRANT USAGE ON SCHEMA public, " +
            "\"Sales\" TO " + user +
            "; GRANT SELECT ON ALL TABLES IN SCHEMA public, \"Sales\" TO " + user + ";");
    auto ro = util::ReadOnlyURL(fmt::format("postgres://{}:r%27pw@{}:{}/{}?sslmode=disable", user,
                                            srv.host, srv.port, db.name()));
    if (!ro) throw testenv::Failure(ro.error().message());
    return *ro;
  }
  db.Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'r''pw'; GRANT SELECT ON `" + db.name() +
          "`.* TO '" + user + "'@'%';");
  return fmt::format("mysql://{}:r%27pw@{}:{}/{}", user, srv.host, srv.port, db.name());
}

void DropReader(const TempDatabase& db) {
  std::string user = "reader_" + db.name();
  if (db.engine() == Engine::kPostgres) {
    (void)testenv::Query(db.server(), db.name(),
                         "DROP OWNED BY " + user + "; DROP ROLE " + user + ";");  // best effort
  } else {
    (void)db.TryExec("DROP USER '" + user + "'@'%';");  // best effort
  }
}

// Composite keys, a two-column foreign key, two foreign keys of the same name on different
// tables, generated and identity columns, mixed-case quoted names, a second schema and a
// view, which is not a table.
constexpr const char* kPGFixture = R"sql(
CREATE SCHEMA "Sales";
CREATE TABLE public.customers (
  id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  email varchar(120) NOT NULL UNIQUE,
  "FullName" text
);
CREATE TABLE public.orders (
  region char(2) NOT NULL,
  num integer NOT NULL,
  customer_id integer,
  net numeric NOT NULL DEFAULT 0,
  gross numeric GENERATED ALWAYS AS (net * 1.2) STORED,
  PRIMARY KEY (region, num),
  CONSTRAINT owner_fk FOREIGN KEY (customer_id) REFERENCES public.customers(id)
);
CREATE TABLE "Sales"."LineItems" (
  "Region" char(2) NOT NULL,
  "OrderNum" integer NOT NULL,
  line integer NOT NULL,
  customer_id integer,
  PRIMARY KEY ("Region", "OrderNum", line),
  CONSTRAINT order_fk FOREIGN KEY ("OrderNum", "Region") REFERENCES public.orders(num, region),
  CONSTRAINT owner_fk FOREIGN KEY (customer_id) REFERENCES public.customers(id)
);
CREATE VIEW public.big_orders AS SELECT * FROM public.orders WHERE net > 100;
INSERT INTO public.customers (email, "FullName") VALUES
  ('a@example.com', E'O''Brien "Al" \\ back\ttab\nline'), ('b@example.com', NULL);
INSERT INTO public.orders VALUES ('EU', 1, 1, 10), ('EU', 2, 2, 200);
ANALYZE;
)sql";

constexpr const char* kMySQLFixture = R"sql(
CREATE TABLE customers (
  id int AUTO_INCREMENT PRIMARY KEY,
  email varchar(120) NOT NULL UNIQUE,
  `FullName` text
);
CREATE TABLE orders (
  region char(2) NOT NULL,
  num int NOT NULL,
  customer_id int,
  net decimal(10,2) NOT NULL DEFAULT 0,
  gross decimal(10,2) AS (net * 1.2) STORED,
  PRIMARY KEY (region, num),
  CONSTRAINT owner_fk FOREIGN KEY (customer_id) REFERENCES customers(id)
);
CREATE TABLE `LineItems` (
  `Region` char(2) NOT NULL,
  `OrderNum` int NOT NULL,
  line int NOT NULL,
  customer_id int,
  PRIMARY KEY (`Region`, `OrderNum`, line),
  CONSTRAINT order_fk FOREIGN KEY (`Region`, `OrderNum`) REFERENCES orders(region, num),
  CONSTRAINT owner2_fk FOREIGN KEY (customer_id) REFERENCES customers(id)
);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE net > 100;
INSERT INTO customers (email, `FullName`) VALUES
  ('a@example.com', 'O''Brien "Al" \\ back\ttab\nline'), ('b@example.com', NULL);
INSERT INTO orders (region, num, customer_id, net) VALUES ('EU', 1, 1, 10), ('EU', 2, 2, 200);
)sql";

class IntrospectServer : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    db_.emplace(TempDatabase::Create(GetParam(), "introspect"));
    db_->Exec(pg() ? kPGFixture : kMySQLFixture);
  }
  void TearDown() override { DropReader(*db_); }
  bool pg() const { return GetParam() == Engine::kPostgres; }
  Dialect dialect() const { return pg() ? PostgresDialect() : MySQLDialect(); }

  std::optional<TempDatabase> db_;
};

TEST_P(IntrospectServer, ReadOnlyUserSeesEveryTableColumnAndKey) {
  QueryConn q = Open(*db_, ReaderURL(*db_));
  auto got = NewIntrospector(nullptr).GetSchemaWithDialect(Bg(), q.query, dialect());
  q.close();
  ASSERT_TRUE(got) << got.error().message();

  const std::string s = pg() ? "public" : db_->name();
  const std::string sales = pg() ? "Sales" : db_->name();
  std::vector<std::string> want_tables = {sales + ".LineItems", s + ".customers", s + ".orders"};
  std::sort(want_tables.begin(), want_tables.end());
  EXPECT_EQ(TableNames(*got), want_tables) << "the view is not a table";

  // Columns in table order, with types, nullability, defaults, lengths and generation.
  const TableInfo* orders = nullptr;
  for (const auto& t : got->Tables) {
    if (t.Name == "orders") orders = &t;
  }
  ASSERT_NE(orders, nullptr);
  std::vector<std::string> names;
  for (const auto& c : orders->Columns) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"region", "num", "customer_id", "net", "gross"}));
  const ColumnInfo* email = FindColumn(*got, s + ".customers", "email");
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->DataType, pg() ? "character varying" : "varchar");
  EXPECT_EQ(email->MaxLength, 120);
  EXPECT_FALSE(email->IsNullable);
  const ColumnInfo* full = FindColumn(*got, s + ".customers", "FullName");
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(full->IsNullable);
  if (!pg()) {
    EXPECT_EQ(full->MaxLength, 65535);
  }
  EXPECT_EQ(FindColumn(*got, s + ".orders", "gross")->Generated, pg())
      << "MySQL columns are never marked generated";
  EXPECT_FALSE(FindColumn(*got, s + ".customers", "id")->Generated) << "identity is not generated";
  EXPECT_EQ(FindColumn(*got, s + ".orders", "net")->Default, pg() ? "0" : "0.00");

  std::vector<Constraint> want = {
      {sales, "LineItems", "LineItems_pkey", "PRIMARY KEY", "OrderNum", "", "", ""},
      {sales, "LineItems", "LineItems_pkey", "PRIMARY KEY", "Region", "", "", ""},
      {sales, "LineItems", "LineItems_pkey", "PRIMARY KEY", "line", "", "", ""},
      {sales, "LineItems", "order_fk", "FOREIGN KEY", "OrderNum", s, "orders", "num"},
      {sales, "LineItems", "order_fk", "FOREIGN KEY", "Region", s, "orders", "region"},
      {sales, "LineItems", "owner_fk", "FOREIGN KEY", "customer_id", s, "customers", "id"},
      {s, "customers", "customers_email_key", "UNIQUE", "email", "", "", ""},
      {s, "customers", "customers_pkey", "PRIMARY KEY", "id", "", "", ""},
      {s, "orders", "orders_pkey", "PRIMARY KEY", "num", "", "", ""},
      {s, "orders", "orders_pkey", "PRIMARY KEY", "region", "", "", ""},
      {s, "orders", "owner_fk", "FOREIGN KEY", "customer_id", s, "customers", "id"},
  };
  auto got_constraints = got->Constraints;
  if (!pg()) {
    // MariaDB names every primary key PRIMARY, a unique key after its column, and wants
    // foreign key names unique per database; its statement has no ordering.
    for (auto& c : want) {
      if (c.Type == "PRIMARY KEY") c.Name = "PRIMARY";
      if (c.Type == "UNIQUE") c.Name = "email";
      if (c.Table == "LineItems" && c.Name == "owner_fk") c.Name = "owner2_fk";
    }
    auto key = [](const Constraint& c) {
      return std::make_tuple(c.Schema, c.Table, c.Name, c.Column);
    };
    auto less = [&](const Constraint& a, const Constraint& b) { return key(a) < key(b); };
    std::sort(want.begin(), want.end(), less);
    std::sort(got_constraints.begin(), got_constraints.end(), less);
  }
  EXPECT_EQ(got_constraints, want);

  std::vector<std::string> stats;
  for (const auto& st : got->TableStats) stats.push_back(st.Schema + "." + st.Table);
  std::sort(stats.begin(), stats.end());
  EXPECT_EQ(stats, want_tables);
}

TEST_P(IntrospectServer, SamplesKeepAwkwardTextIntact) {
  QueryConn q = Open(*db_, ReaderURL(*db_));
  Introspector in = NewIntrospector(nullptr);
  auto schema = in.GetSchemaWithDialect(Bg(), q.query, dialect());
  ASSERT_TRUE(schema) << schema.error().message();
  auto samples = in.GetSampleDataWithDialect(Bg(), q.query, *schema, 1, dialect());
  q.close();

  std::map<std::string, shared::schema::TableSample> by_table;
  for (const auto& t : samples.Tables) by_table[t.Table] = t;
  EXPECT_EQ(by_table.count("LineItems"), 0u) << "an empty table gives no sample";
  ASSERT_EQ(by_table.count("customers"), 1u);
  const auto& rows = by_table["customers"].Rows;
  ASSERT_EQ(rows.size(), 1u) << "one row per table was asked for";
  EXPECT_EQ(by_table["customers"].Columns, (std::vector<std::string>{"id", "email", "FullName"}));
  EXPECT_EQ(rows[0].at("FullName"), "O'Brien \"Al\" \\ back\ttab\nline");
  EXPECT_EQ(rows[0].at("id"), 1);
}

TEST_P(IntrospectServer, SamplesOfTablesWithBinaryColumnsKeepTheirText) {
  // Accented, CJK and emoji text beside binary bytes that are no UTF-8, read under the C
  // locale: the client's character set must not depend on it.
  db_->Exec(pg() ? "CREATE TABLE mixed (id int PRIMARY KEY, name text, raw bytea);"
                   "INSERT INTO mixed VALUES (1, E'Zo\\u00eb \\u5c71 \\U0001F600', "
                   "'\\x00ff80'::bytea)"
                 : "CREATE TABLE mixed (id int PRIMARY KEY, name varchar(20), raw varbinary(8), "
                   "blob_v blob, bits bit(8), region varchar(10) CHARACTER SET latin1);"
                   "INSERT INTO mixed VALUES (1, _utf8mb4 x'5A6FC3AB20E5B1B120F09F9880', "
                   "x'00FF80', x'FF', b'101', _utf8mb4 x'5A6FC3AB')");
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old ? old : "";
  ::setenv("LC_ALL", "C", 1);
  QueryConn q = Open(*db_, pg() ? *util::ReadOnlyURL(db_->Url()) : db_->Url());
  Introspector in = NewIntrospector(nullptr);
  auto schema = in.GetSchemaWithDialect(Bg(), q.query, dialect());
  ASSERT_TRUE(schema) << schema.error().message();
  auto samples = in.GetSampleDataWithDialect(Bg(), q.query, *schema, 3, dialect());
  q.close();
  if (old) {
    ::setenv("LC_ALL", saved.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  const shared::schema::TableSample* mixed = nullptr;
  for (const auto& t : samples.Tables) {
    if (t.Table == "mixed") mixed = &t;
  }
  ASSERT_NE(mixed, nullptr) << "the table was skipped";
  ASSERT_EQ(mixed->Rows.size(), 1u);
  const auto& row = mixed->Rows[0];
  EXPECT_EQ(row.at("name"), "Zo\u00eb \u5c71 \U0001F600");
  EXPECT_EQ(row.at("raw"), "\\x00ff80");
  if (!pg()) {
    EXPECT_EQ(row.at("blob_v"), "\\xff");
    EXPECT_EQ(row.at("bits"), 5);
    EXPECT_EQ(row.at("region"), "Zo\u00eb");
  }
}

TEST_P(IntrospectServer, MySQLSamplesReadEveryColumnTypeAndAttribute) {
  if (pg()) GTEST_SKIP() << "INVISIBLE and YEAR are MySQL's";
  // The secrets of an accounts table sit in INVISIBLE columns; a season keyed by the year 0.
  db_->Exec(
      "CREATE TABLE accounts (id int PRIMARY KEY, email varchar(40), "
      "password_hash varchar(60) INVISIBLE, api_token varchar(40) INVISIBLE);"
      "INSERT INTO accounts (id, email, password_hash, api_token) VALUES "
      "(1, 'ann@corp.example', '$2b$12$abc', 'tok_live_1');"
      "CREATE TABLE seasons (y year PRIMARY KEY, name varchar(10));"
      "INSERT INTO seasons VALUES (0, 'zero');");
  QueryConn q = Open(*db_, db_->Url());
  Introspector in = NewIntrospector(nullptr);
  auto schema = in.GetSchemaWithDialect(Bg(), q.query, dialect());
  ASSERT_TRUE(schema) << schema.error().message();
  auto samples = in.GetSampleDataWithDialect(Bg(), q.query, *schema, 3, dialect());
  q.close();
  std::map<std::string, shared::schema::TableSample> by_table;
  for (const auto& t : samples.Tables) by_table[t.Table] = t;
  ASSERT_EQ(by_table.count("accounts"), 1u) << "the table was skipped";
  ASSERT_EQ(by_table.count("seasons"), 1u) << "the table was skipped";
  ASSERT_EQ(by_table["accounts"].Rows.size(), 1u);
  EXPECT_EQ(by_table["accounts"].Rows[0].at("api_token"), "tok_live_1");
  EXPECT_EQ(by_table["accounts"].Rows[0].at("password_hash"), "$2b$12$abc");
  ASSERT_EQ(by_table["seasons"].Rows.size(), 1u);
  EXPECT_EQ(by_table["seasons"].Rows[0].at("y"), 0);
}

TEST_P(IntrospectServer, SessionsCannotWrite) {
  // Even the superuser's sessions are read-only: the PostgreSQL URL as the workflows make it,
  // the MySQL query function by itself.
  std::string url = db_->Url();
  if (pg()) url = *util::ReadOnlyURL(url);
  QueryConn q = Open(*db_, url);
  std::string write = pg() ? "WITH x AS (INSERT INTO public.orders VALUES ('US', 9, NULL, 1) "
                             "RETURNING 1) SELECT count(*)::text FROM x"
                           : "INSERT INTO orders (region, num, net) VALUES ('US', 9, 1)";
  // Not only a session's first statement: one that follows others on the same client too.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(q.query(Bg(), "SELECT 1"));
  auto got = q.query(Bg(), write);
  q.close();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("executing query: "));
  EXPECT_THAT(util::ToLower(got.error().message()), HasSubstr("read"));
  EXPECT_EQ(util::TrimSpace(db_->Exec("SELECT count(*) FROM orders")), "2");
}

TEST_P(IntrospectServer, QueryFunctionCells) {
  QueryConn q = Open(*db_, db_->Url());
  struct Case {
    std::string sql;
    std::string want;  // the cell, or the start of the error after "executing query: "
    bool ok;
  };
  std::vector<Case> cases = {
      {"SELECT NULL", "null", true},
      {pg() ? "SELECT E'a\\tb\\\\c\\nd'" : "SELECT 'a\\tb\\\\c\\nd'", "a\tb\\c\nd", true},
      {"SELECT 1, 2", "", false},
  };
  if (pg()) {
    cases.push_back({"SELECT 'x' WHERE false", "no rows in result set", false});
    cases.push_back({"SELECT 1; SELECT 2", "", false});
  } else {
    cases.push_back({"SELECT 'x' FROM DUAL WHERE false", "null", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = q.query(Bg(), c.sql);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else if (pg()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_THAT(got.error().message(), StartsWith("executing query: " + c.want));
    } else if (got) {
      // mysql prints both cells; the decoder is the one to refuse them.
      EXPECT_EQ(*got, "1\t2");
    }
  }
  q.close();
}

// One mysql client answers statement after statement; a failing one ends it, and the next
// statement gets a client of its own.
TEST_P(IntrospectServer, MySQLStatementsShareOneClientUntilOneFails) {
  if (pg()) GTEST_SKIP() << "the PostgreSQL function has a pool";
  QueryConn q = Open(*db_, db_->Url());
  auto first = q.query(Bg(), "SELECT CONNECTION_ID()");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(q.query(Bg(), "SELECT COUNT(*) FROM orders").value_or(""), "2");
  EXPECT_EQ(q.query(Bg(), "SELECT CONNECTION_ID()").value_or(""), *first);
  auto bad = q.query(Bg(), "SELECT no_such_column FROM orders");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("no_such_column"));
  auto next = q.query(Bg(), "SELECT CONNECTION_ID()");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(*next, *first);
  q.close();
}

TEST_P(IntrospectServer, CancelStopsTheStatement) {
  QueryConn q = Open(*db_, db_->Url());
  auto start = std::chrono::steady_clock::now();
  util::Context ctx = Bg().WithTimeout(std::chrono::milliseconds(200));
  auto got = q.query(ctx, pg() ? "SELECT pg_sleep(30)::text" : "SELECT SLEEP(30)");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("context deadline exceeded"));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The pool's connection is usable again.
  auto again = q.query(Bg(), "SELECT 'ok'");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "ok");
  q.close();
}

INSTANTIATE_TEST_SUITE_P(Engines, IntrospectServer,
                         ::testing::Values(Engine::kPostgres, Engine::kMariaDB),
                         [](const auto& p) { return testenv::EngineName(p.param); });

TEST(PGQueryFunc, OpenFailures) {
  auto bad = NewPGQueryFunc("postgres://u:s3cr%zzet@127.0.0.1:1/x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("opening database connection: "));
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("s3cr")));

  auto down = NewPGQueryFunc(fmt::format("postgres://u:pw@127.0.0.1:{}/x", testenv::ClosedPort()));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("connecting to database: "));

  auto closed = NewPGQueryFunc(testenv::Postgres().Url());
  ASSERT_TRUE(closed) << closed.error().message();
  closed->close();
  auto after = closed->query(Bg(), "SELECT 'x'");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().message(), StartsWith("executing query: "));
}

TEST(MySQLQueryFunc, UrlErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"mariadb://root@127.0.0.1/x", "not a mysql URL (scheme \"mariadb\")"},
      {"mysql://root@127.0.0.1/-x", "invalid database name \"-x\" (must not start with '-')"},
      {"mysql://root@[::1/x", "parsing connection URL: "},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto got = NewMySQLQueryFunc(url);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(want));
  }
}

TEST(MySQLQueryFunc, ServerErrorCarriesOutput) {
  TempDatabase db = TempDatabase::MariaDB("introspect_err");
  QueryConn q = Open(db, db.Url());
  auto got = q.query(Bg(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("executing query: exit status 1\noutput: "));
  EXPECT_THAT(got.error().message(), HasSubstr("ERROR 1146"));
  EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr(db.server().password)));
}

TEST(MySQLQueryFunc, LongAggregatesComeWholeOrFail) {
  TempDatabase db = TempDatabase::MariaDB("introspect_long");
  QueryConn q = Open(db, db.Url());
  // About 2 MiB, twice the server's default aggregate limit.
  auto whole = q.query(Bg(), "SELECT JSON_ARRAYAGG(REPEAT('x', 1000)) FROM seq_1_to_2000");
  ASSERT_TRUE(whole) << whole.error().message();
  auto parsed = util::ParseJSON(*whole);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->size(), 2000u);

  // A statement that lowers the limit again is cut by the server: that must fail.
  auto cut = q.query(Bg(),
                     "SET SESSION group_concat_max_len = 64;\n"
                     "SELECT JSON_ARRAYAGG(REPEAT('x', 10)) FROM seq_1_to_100");
  ASSERT_FALSE(cut) << *cut;
  EXPECT_THAT(cut.error().message(),
              StartsWith("executing query: result cut short by the server: "));
}

// The password reaches `mysql` only through its environment.
TEST(MySQLQueryFunc, PasswordNeverOnTheCommandLine) {
  testenv::TempDir dir("introspect-shim");
  // Answers each statement as the client does: the cell, the warning count, the marker.
  std::string script =
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nprintf '%s' \"$MYSQL_PWD\" "
      "> \"$0.pwd\"\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$0.stdin\"\n"
      "  case \"$line\" in \"SELECT 'pevrax-end-\"*) m=${line#*\\'}; echo '[]'; echo 0;"
      " echo \"${m%\\';}\";; esac\ndone\n";
  std::ofstream(dir.Path("mysql")) << script;
  ::chmod(dir.Path("mysql").c_str(), 0700);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  auto q = NewMySQLQueryFunc("mysql://app:p%40ss@db.example:3307/shop");
  ASSERT_TRUE(q) << q.error().message();
  auto got = q->query(Bg(), "SELECT 1");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "[]");
  auto read = [&](const char* suffix) {
    std::ifstream in(dir.Path(std::string("mysql") + suffix));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(".args"),
            "--host=db.example\n--port=3307\n--protocol=TCP\n-N\n-B\n--raw\n--show-warnings\n"
            "--unbuffered\n--default-character-set=utf8mb4\n--comments\n--loose-sandbox\n--user="
            "app\nshop\n");
  EXPECT_EQ(read(".pwd"), "p@ss");
  EXPECT_THAT(read(".stdin"), HasSubstr("SET SESSION TRANSACTION READ ONLY;\n"
                                        "START TRANSACTION READ ONLY;\nSELECT 1\n;\n"));
}

}  // namespace
}  // namespace pevrax::introspect
