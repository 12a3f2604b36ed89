// load and sanitize never write the source database, however the destination URL spells
// it: a "dbname" value beside the path, a name cut at 63 bytes, a port that the client
// programs take from the environment, or a host alias of the source's server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "internal/util/dburl.h"
#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using testenv::Engine;
using testenv::ServerInfo;
using testenv::TempDatabase;
using ::testing::HasSubstr;

// Copies the resolved address, puts the port into its IPv4 field, or into its IPv6 field for any
// other family, and tries one blocking TCP connect. It returns true only when that connect
// succeeds. The socket is closed either way.
bool Connects(const addrinfo* ai, int port) {
  sockaddr_storage addr{};
  std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
  if (ai->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  }
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), ai->ai_addrlen) == 0;
  ::close(fd);
  return ok;
}

// A host name that reaches the test server (through /etc/hosts) without being a loopback
// spelling that the URL comparison knows: "ip6-localhost" on Debian, else the machine's
// own name or another alias of a loopback address.
std::string AliasOf(const ServerInfo& server) {
  // Candidates are tried in order: the two fixed names, then this machine's name, then every alias
  // in /etc/hosts. The aliases are the fields after the address, with text after '#' dropped.
  std::vector<std::string> names = {"ip6-localhost", "ip6-loopback"};
  char host[256] = {};
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator if the name
  // is cut.
  if (::gethostname(host, sizeof host - 1) == 0) names.emplace_back(host);
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    auto fields = util::Fields(line.substr(0, line.find('#')));
    for (size_t i = 1; i < fields.size(); ++i) names.push_back(fields[i]);
  }
  for (const std::string& name : names) {
    // Names the comparison already reduces to "localhost" are skipped, because the case needs a
    // spelling it does not treat as loopback.
    if (util::ComparableHost(name) == "localhost") continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // The hints leave the family open, so both IPv4 and IPv6 results are tried until one connects.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) continue;
    bool reaches = false;
    for (addrinfo* ai = res; ai != nullptr && !reaches; ai = ai->ai_next) {
      reaches = Connects(ai, server.port);
    }
    ::freeaddrinfo(res);
    if (reaches) return name;
  }
  throw testenv::Failure("no host alias of the loopback addresses reaches the test server");
}

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '.'. For example, "p@ss w"
// becomes "p%40ss%20w".
std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The server's URL with another host, port ("" for none) and database.
std::string URLOf(const ServerInfo& s, const std::string& host, const std::string& port,
                  const std::string& db) {
  // User and password are escaped so that characters such as '@' or ':' in them can't change where
  // the host part starts.
  std::string auth = Escaped(s.user) + ":" + Escaped(s.password) + "@" + host;
  if (!port.empty()) auth += ":" + port;
  if (s.engine == Engine::kPostgres) {
    // Only the PostgreSQL form carries a query string. The MySQL form has none, so the
    // "?dbname=other" appended in the MariaDB case starts its query.
    return "postgres://" + auth + "/" + Escaped(db) + "?sslmode=disable";
  }
  return "mysql://" + auth + "/" + Escaped(db);
}

constexpr const char* kSchema =
    "CREATE TABLE customers (id int PRIMARY KEY, email varchar(100) NOT NULL);"
    "INSERT INTO customers VALUES (1, 'alice@corp.example'), (2, 'bob@corp.example');";
constexpr const char* kContents = "SELECT id, email FROM customers ORDER BY id";
// The tab-separated rows that kContents returns from the two rows kSchema inserts, in id order.
// Any write that reached the source changes this text or fails the query.
constexpr const char* kOriginal = "1\talice@corp.example\n2\tbob@corp.example\n";

class IdentityCmd : public ::testing::TestWithParam<Engine> {
 protected:
  // Both files would alter the source if they ran there: the sanitize query masks every email, and
  // the SQL file drops the table.
  void SetUp() override {
    ASSERT_EQ(home_.Run({"config", "init"}).exit_code, 0);
    query_file_ = home_.home() + "/sanitize.sql";
    WriteFile(query_file_, "UPDATE customers SET email = 'masked'");
    sql_file_ = home_.home() + "/fix.sql";
    WriteFile(sql_file_, "DROP TABLE customers");
  }

  const char* DBType() const { return GetParam() == Engine::kPostgres ? "postgres" : "mariadb"; }

  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    return home_.Run(args, env);
  }

  // The same URL is given as the load and the sanitize destination, so load and sanitize both aim
  // at it.
  void AddTarget(const std::string& name, const std::string& src, const std::string& dst,
                 const std::map<std::string, std::string>& env) {
    auto add =
        Run({"targets", "add", "--name", name, "--db-type", DBType(), "--src-url", src, "--dst-url",
             dst, "--sanitize-dst-url", dst, "--sanitize-query-file", query_file_, "--no-verify"},
            env);
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }

  CliHome home_;
  std::string query_file_;
  std::string sql_file_;
};

TEST_P(IdentityCmd, EverySpellingOfTheSourceIsRefusedByLoadAndSanitize) {
  const ServerInfo& server = testenv::Server(GetParam());
  const std::string port = std::to_string(server.port);
  const bool pg = GetParam() == Engine::kPostgres;
  // Found before any database is made. It throws when no alias reaches the server.
  const std::string alias = AliasOf(server);

  auto victim = TempDatabase::Create(GetParam(), "victim");
  victim.Exec(kSchema);
  // PostgreSQL keeps 63 bytes of a name: a longer destination name is this database.
  std::optional<TempDatabase> long_db;
  std::string long_name;
  if (pg) {
    long_db = TempDatabase::Create(GetParam(), "victim_long");
    // Pads the name with 'x' to exactly 63 bytes; a 20-byte name gets 43. The destination name
    // long_name + "_copy" is then 68 bytes, which PostgreSQL cuts back to long_name. This requires
    // the created name to be at most 63 bytes.
    long_name = long_db->name() + std::string(63 - long_db->name().size(), 'x');
    ASSERT_TRUE(testenv::Query(
        server, "", "ALTER DATABASE \"" + long_db->name() + "\" RENAME TO \"" + long_name + "\""));
    ASSERT_TRUE(testenv::Query(server, long_name, kSchema));
  }

  struct Case {
    std::string name;
    std::string src, dst;
    std::map<std::string, std::string> env;
    // Queried after every refused command to show the source rows are unchanged.
    std::string db;  // the database that must stay as it is
    std::string error;
  };
  std::vector<Case> cases = {
      {"alias",
       victim.Url(),
       URLOf(server, alias, port, victim.name()),
       {},
       victim.name(),
       "blocked: target URL matches a protected source database URL"},
  };
  if (pg) {
    cases.push_back({"dbname",
                     victim.Url(),
                     victim.Url() + "&dbname=shop_copy",
                     {},
                     victim.name(),
                     "destination URL: ambiguous database URL: its path and its \"dbname\" "
                     "value name two databases"});
    cases.push_back({"63 bytes",
                     URLOf(server, server.host, port, long_name),
                     URLOf(server, server.host, port, long_name + "_copy"),
                     {},
                     long_name,
                     "blocked: target URL matches a protected source database URL"});
    // The source URL has no port and takes it from PGPORT, so it names the destination's server
    // only once the environment is applied.
    cases.push_back({"PGPORT",
                     URLOf(server, server.host, "", victim.name()),
                     victim.Url(),
                     {{"PGPORT", port}},
                     victim.name(),
                     "blocked: target URL matches a protected source database URL"});
  } else {
    cases.push_back({"MYSQL_TCP_PORT",
                     URLOf(server, server.host, "", victim.name()),
                     victim.Url(),
                     {{"MYSQL_TCP_PORT", port}},
                     victim.name(),
                     "blocked: target URL matches a protected source database URL"});
    // A mixed-case host, an upper-cased database name and a dbname query value together must still
    // match the source.
    cases.push_back(
        {"query and case",
         victim.Url(),
         URLOf(server, "LocalHost", port, util::ToUpper(victim.name())) + "?dbname=other",
         {},
         victim.name(),
         "blocked: target URL matches a protected source database URL"});
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own target, t0, t1, and so on.
    const std::string target = "t" + std::to_string(i);
    // targets add rejects the ambiguous URL. So this target is added with the source as its
    // destination, and both stored destination columns are then overwritten with the ambiguous
    // URL.
    if (c.name == "dbname") {
      // Refused where it is typed; one stored before that was checked is still refused by
      // every writer.
      auto refused = Run({"targets", "add", "--name", target, "--src-url", c.src, "--dst-url",
                          c.dst, "--no-verify"},
                         c.env);
      EXPECT_EQ(refused.exit_code, 1);
      // Only the text from "ambiguous" on is required here; the writers below must print the full
      // message.
      EXPECT_THAT(refused.err, HasSubstr(c.error.substr(c.error.find("ambiguous"))));
      AddTarget(target, c.src, c.src, c.env);
      for (const char* column : {"dst_url", "sanitize_dst_url"})
        ASSERT_EQ(StoreTargetURL(home_, target, column, c.dst), "");
    } else {
      AddTarget(target, c.src, c.dst, c.env);
    }
    // Build is expected to succeed in every case; only load and sanitize must refuse.
    auto build = Run({"build", target}, c.env);
    ASSERT_EQ(build.exit_code, 0) << build.err;

    // Three writers are tried: a plain load, a load running sql_file_ (which drops the table), and
    // sanitize (which masks the emails).
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"load", target}, {"load", target, sql_file_}, {"sanitize", target}}) {
      auto r = Run(args, c.env);
      EXPECT_NE(r.exit_code, 0) << args[0];
      EXPECT_THAT(r.err, HasSubstr(c.error)) << args[0];
      // A failed query here means the database or table was lost.
      auto rows = testenv::Query(server, c.db, kContents);
      ASSERT_TRUE(rows) << args[0] << " lost the source: " << rows.error().message();
      EXPECT_EQ(*rows, kOriginal) << args[0];
    }
  }
  // Gives the database back the name long_db holds.
  if (long_db) {
    ASSERT_TRUE(testenv::Query(
        server, "", "ALTER DATABASE \"" + long_name + "\" RENAME TO \"" + long_db->name() + "\""));
  }
}

// The source named like the destination but out of reach (a laptop loading a copy named
// like production) is another server: the write goes ahead.
TEST_P(IdentityCmd, AnUnreachableSourceDoesNotStopALoad) {
  const ServerInfo& server = testenv::Server(GetParam());
  auto dst = TempDatabase::Create(GetParam(), "copy");
  dst.Exec(kSchema);
  // Same host and database name as the destination, but a port where nothing listens.
  const std::string src =
      URLOf(server, server.host, std::to_string(testenv::ClosedPort()), dst.name());
  // The destination is reached through the alias, so the two URLs differ by host as well as port.
  AddTarget("laptop", src, URLOf(server, AliasOf(server), std::to_string(server.port), dst.name()),
            {});
  WriteFile(sql_file_, "CREATE TABLE loaded (x int)");
  auto r = Run({"load", "laptop", sql_file_}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // customers, which kSchema created before the load, is expected to be gone. Only the loaded
  // table should remain.
  EXPECT_TRUE(dst.TryExec("SELECT count(*) FROM loaded"));
  EXPECT_FALSE(dst.TryExec("SELECT count(*) FROM customers"));
}

// Each instance is named after its engine.
INSTANTIATE_TEST_SUITE_P(Engines, IdentityCmd,
                         ::testing::Values(Engine::kPostgres, Engine::kMariaDB),
                         [](const auto& p) { return testenv::EngineName(p.param); });

}  // namespace
}  // namespace pevrax::testing
