// What reaches the terminal and the disk: a URL that does not parse is described, never
// echoed; archives, their directories and the store are readable by their owner only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli_helper.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

TEST(Secrets, AURLThatDoesNotParseIsDescribedNotEchoed) {
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"postgres://u:S3CR3T#x@host/db",
       "the URL's password holds an unencoded '#'; percent-encode it"},
      {"postgres://u:S3CR3T/x@host/db",
       "the URL's password holds an unencoded '/'; percent-encode it"},
      {"postgres://u:S3CR3T@host:S3CR3T/db", "invalid port after host: not a number"},
      {"mysql://u:S3CR3T@h%zzS3CR3T/db", "invalid URL escape in the host"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.url);
    // targets add refuses it; one stored before that was checked still reaches verify and
    // build.
    const std::string name = "t" + std::to_string(i);
    ASSERT_EQ(home.Run({"targets", "add", "--name", name, "--src-url", "postgres://u@h/db",
                        "--no-verify"})
                  .exit_code,
              0);
    ASSERT_EQ(StoreTargetURL(home, name, "src_url", c.url), "");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"targets", "add", "--src-url", c.url},
             {"targets", "add", "--name", "n", "--src-url", c.url, "--no-verify"},
             {"targets", "verify", name},
             {"build", name}}) {
      std::vector<std::string> wide = args;
      wide.insert(wide.end(), {"--width", "1000"});
      auto r = home.Run(wide);
      EXPECT_NE(r.exit_code, 0) << args[1];
      EXPECT_THAT(r.out + r.err, HasSubstr(c.error)) << args[1];
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("S3CR3T"))) << args[1];
    }
  }
}

TEST(Secrets, ArchivesTheirDirectoriesAndTheStoreAreTheOwnersAlone) {
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  auto src = testenv::TempDatabase::Postgres("modes");
  src.Exec("CREATE TABLE t (x int); INSERT INTO t VALUES (1)");
  ASSERT_EQ(
      home.Run({"targets", "add", "--name", "m", "--src-url", src.Url(), "--no-verify"}).exit_code,
      0);
  auto build = home.Run({"build", "m"});
  ASSERT_EQ(build.exit_code, 0) << build.err;
  const std::string work = home.home() + "/.pevrax";
  EXPECT_EQ(Mode(work), 0700);
  EXPECT_EQ(Mode(work + "/m"), 0700);
  size_t archives = 0;
  for (const auto& e : fs::directory_iterator(work + "/m")) {
    EXPECT_EQ(Mode(e.path().string()), 0600) << e.path();
    ++archives;
  }
  EXPECT_EQ(archives, 1u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (Exists(home.db_file() + suffix)) {
      EXPECT_EQ(Mode(home.db_file() + suffix), 0600) << suffix;
    }
  }
}

}  // namespace
}  // namespace pevrax::testing
