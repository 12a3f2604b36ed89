// build, pull and subset writing into a working directory that runs out of space (a small
// tmpfs mounted over it; root only), subset whose temporary directory does, and push into a
// directory profile that does: a clear error, a failed exit, and nothing half-written or
// recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  return out;
}

// A tmpfs of 512 KiB over `dir` while this lives; mounted() is false when that is not allowed.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    if (::geteuid() != 0) return;
    testenv::Command cmd;
    cmd.argv = {"mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", dir};
    auto out = testenv::RunProgram(cmd);
    mounted_ = out && out->ok();
  }
  ~SmallDisk() {
    if (!mounted_) return;
    testenv::Command cmd;
    cmd.argv = {"umount", "-l", dir_};
    (void)testenv::RunProgram(cmd);  // best effort: the directory goes with the test's HOME
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

enum class Work { kBuild, kPull, kSubset, kPush };

struct DiskFullCase {
  const char* name;
  Work work;
  // The small disk is TMPDIR (where the client programs' outputs wait), not the working
  // directory.
  bool temp_full = false;
};

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {
 protected:
  static void SetUpTestSuite() {
    src_ = new testenv::TempDatabase(testenv::TempDatabase::Postgres("diskfull"));
    // About 2 MB once compressed: four times the disk.
    src_->Exec(
        "CREATE TABLE t (id int PRIMARY KEY, v text);"
        "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 100000) g;");
  }
  static void TearDownTestSuite() { delete src_; }

  RunResult Run(const CliHome& home, const std::vector<std::string>& args) {
    RunResult r = home.Run(args, {{"TMPDIR", tmp_}});
    EXPECT_TRUE(fs::is_empty(tmp_)) << args[0] << " left temporary files";
    return r;
  }
  void AddApp(const CliHome& home) {
    ASSERT_EQ(Run(home, {"config", "init"}).exit_code, 0);
    ASSERT_EQ(Run(home, {"sp", "add", "--name", "remote", "--provider", "filesystem", "--bucket",
                         remote_.path().string()})
                  .exit_code,
              0);
    auto add = Run(home, {"targets", "add", "--name", "app", "--src-url", src_->Url(),
                          "--storage-profile", "remote", "--no-verify"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }

  static testenv::TempDatabase* src_;
  testenv::TempDir remote_{"pevrax-diskfull-remote"};
  testenv::TempDir tmpdir_{"pevrax-diskfull-tmp"};
  std::string tmp_ = tmpdir_.path().string();
};
testenv::TempDatabase* DiskFull::src_ = nullptr;

TEST_P(DiskFull, FailsClearlyAndLeavesNothingHalfWritten) {
  const DiskFullCase& c = GetParam();
  if (c.work == Work::kPull) {
    CliHome other;  // another machine pushes the archive to pull
    ASSERT_NO_FATAL_FAILURE(AddApp(other));
    auto build = Run(other, {"build", "app"});
    ASSERT_EQ(build.exit_code, 0) << build.err;
    ASSERT_EQ(Files(remote_.path().string()).size(), 1u);
  }
  CliHome home;
  ASSERT_NO_FATAL_FAILURE(AddApp(home));
  if (c.work == Work::kPush) {
    auto build = Run(home, {"build", "app", "--no-push"});
    ASSERT_EQ(build.exit_code, 0) << build.err;
  }
  // A push copies into the profile's directory while it reads the archive's checksum.
  SmallDisk disk(c.work == Work::kPush ? remote_.path().string()
                 : c.temp_full         ? tmp_
                                       : home.home() + "/.pevrax");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";

  std::vector<std::string> args;
  switch (c.work) {
    case Work::kBuild:
      args = {"build", "app"};
      break;
    case Work::kPull:
      args = {"pull", "app"};
      break;
    case Work::kSubset:
      args = {"subset", "app", "--root", "public.t"};
      break;
    case Work::kPush:
      args = {"push", "app"};
      break;
  }
  auto r = Run(home, args);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  EXPECT_THAT(util::ToLower(r.err), HasSubstr("no space left on device")) << r.err;
  if (c.work == Work::kPush) {
    // The archive and its record stay as built; no copy, whole or partial, in the profile.
    EXPECT_EQ(Files(home.home() + "/.pevrax").size(), 1u);
    EXPECT_EQ(StoreQuery(home.db_file(), "SELECT count(*) FROM snapshots WHERE checksum = ''"),
              "1");
    EXPECT_THAT(Files(remote_.path().string()), IsEmpty());
    return;
  }
  EXPECT_THAT(Files(home.home() + "/.pevrax"), IsEmpty());
  EXPECT_EQ(StoreQuery(home.db_file(), "SELECT count(*) FROM snapshots"), "0");
  if (c.work == Work::kBuild) {
    EXPECT_THAT(Files(remote_.path().string()), IsEmpty()) << "nothing was pushed";
  }
}

INSTANTIATE_TEST_SUITE_P(Workflows, DiskFull,
                         ::testing::Values(DiskFullCase{"build", Work::kBuild},
                                           DiskFullCase{"pull", Work::kPull},
                                           DiskFullCase{"subset", Work::kSubset},
                                           DiskFullCase{"subset_temp", Work::kSubset, true},
                                           DiskFullCase{"push", Work::kPush}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pevrax::testing
