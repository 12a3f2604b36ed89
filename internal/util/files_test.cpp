// Checksums, file lookups, sizes for people and temporary directories, on real files.
#include "internal/util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "internal/util/checksum.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::util {
namespace {

using testenv::WriteFile;

// Negative sizes fall into the byte branch. INT64_MAX is 2^63 bytes, exactly 2^33 GB. 1048575 and
// 1073741823 show one-decimal rounding reaching 1024.0 of the smaller unit.
TEST(FormatBytes, UnitsOf1024) {
  struct Case {
    int64_t n;
    std::string out;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {-2000000, "-2000000 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {INT64_MAX, "8589934592.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.out) << c.n;
}

TEST(SHA256File, KnownDigestsAndTheSystemTool) {
  testenv::TempDir dir;
  struct Case {
    std::string data, digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // Each case writes the same file name and checks the fixed expected digest for that input.
  for (const auto& c : cases) {
    WriteFile(dir.Path("f"), c.data);
    auto sum = SHA256File(dir.Path("f"));
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(*sum, c.digest);
  }

  // Enough random bytes to go round the read-ahead buffers twice, against sha256sum.
  std::string big(9 * 1024 * 1024 + 17, '\0');
  // A fixed seed makes the large file identical on every run.
  std::mt19937 rng(7);
  for (auto& ch : big) ch = static_cast<char>(rng());
  WriteFile(dir.Path("big"), big);
  auto sum = SHA256File(dir.Path("big"));
  ASSERT_TRUE(sum);
  testenv::Command cmd;
  cmd.argv = {"sha256sum", dir.Path("big")};
  auto tool = testenv::RunProgram(cmd);
  ASSERT_TRUE(tool && tool->ok());
  // sha256sum prints the 64 hex digits first and the file name after, so only that prefix is
  // compared.
  EXPECT_EQ(tool->out.substr(0, 64), *sum);

  // An ended context stops the reading (and its read-ahead) with its error.
  auto ctx = Context::Background().WithCancel();
  // The context has already ended before SHA256File starts.
  ctx.Cancel();
  auto stopped = SHA256File(ctx, dir.Path("big"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
}

// Comparison is on the exact text. Upper-case hex of the right digest and an empty digest both
// give false rather than an error; errors come only from reading the file.
TEST(VerifyChecksum, ExactComparisonAndErrors) {
  testenv::TempDir dir;
  WriteFile(dir.Path("f"), "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(VerifyChecksum(dir.Path("f"), digest), true);
  EXPECT_EQ(VerifyChecksum(dir.Path("f"), upper), false);
  EXPECT_EQ(VerifyChecksum(dir.Path("f"), ""), false);

  auto missing = VerifyChecksum(dir.Path("missing"), digest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "opening file for checksum: open " + dir.Path("missing") +
                                           ": no such file or directory");
  // The expected text places the failure for a directory at the read step, not at the open.
  auto directory = SHA256File(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "computing checksum: read " + dir.path().string() + ": is a directory");
}

// The dangling link and "f/below", where f is a plain file, both fail stat, and FileExists turns
// any such failure into false.
TEST(FileExistsAndSize, FollowLinksAndReportLookupErrors) {
  testenv::TempDir dir;
  WriteFile(dir.Path("f"), "12345");
  ASSERT_EQ(::symlink("f", dir.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.Path("dangling").c_str()), 0);

  EXPECT_TRUE(FileExists(dir.Path("f")));
  EXPECT_TRUE(FileExists(dir.Path("link")));
  EXPECT_TRUE(FileExists(dir.path().string()));
  EXPECT_FALSE(FileExists(dir.Path("dangling")));
  EXPECT_FALSE(FileExists(dir.Path("missing")));
  EXPECT_FALSE(FileExists(dir.Path("f/below")));

  EXPECT_EQ(FileSize(dir.Path("f")), 5);
  EXPECT_EQ(FileSize(dir.Path("link")), 5);
  auto missing = FileSize(dir.Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "stat " + dir.Path("missing") + ": no such file or directory");
}

// Points TMPDIR at a fresh per-test directory, so TempDir and the sweep touch only that. base_ is
// built before SetUp runs, and TearDown restores or unsets the old value.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", base_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  testenv::TempDir base_;
  // Empty when TMPDIR was unset before the test.
  std::optional<std::string> old_tmpdir_;
};

TEST_F(TempDirTest, CreatesAPrivateDirectoryAndRemovesItsTree) {
  auto a = TempDir("pevrax-build-");
  auto b = TempDir("pevrax-build-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  namespace fs = std::filesystem;
  fs::path p(a->path);
  EXPECT_EQ(p.parent_path(), base_.path());
  EXPECT_TRUE(p.filename().string().starts_with("pevrax-build-"));
  EXPECT_GT(p.filename().string().size(), std::string("pevrax-build-").size());
  struct stat st;
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The type bits are masked off so only permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(p / "dump" / "deep");
  WriteFile((p / "dump" / "deep" / "f").string(), "x");
  a->cleanup();
  EXPECT_FALSE(fs::exists(p));
  a->cleanup();  // a second call is harmless
  // Cleaning one handle leaves another handle's directory in place.
  EXPECT_TRUE(fs::exists(b->path));
  b->cleanup();
}

TEST_F(TempDirTest, Failures) {
  auto slash = TempDir("a/b");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(), "creating temp dir: pattern contains path separator");

  // A TMPDIR that does not exist makes the first mkdir fail with ENOENT, which is not retried. The
  // random suffix is why only the start and end of the message are checked.
  std::string gone = base_.Path("gone");
  ::setenv("TMPDIR", gone.c_str(), 1);
  auto missing = TempDir("x-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("creating temp dir: mkdir " + gone + "/x-"))
      << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with(": no such file or directory"));
}

// Five entries are set up: the live directory, the ended child's directory, a prefixed directory
// without a lock file, an unprefixed one with a lock file, and a prefixed link to the live one.
// Only the child's directory goes. The live one is still locked through this process's own
// descriptor, and the link is never followed.
TEST_F(TempDirTest, SweepRemovesOnlyWhatEndedRunsLeft) {
  namespace fs = std::filesystem;
  auto live = TempDir("pevrax-build-");
  ASSERT_TRUE(live);
  // A run killed outright: its directory stays, and nobody holds its lock any more.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dead = TempDir("pevrax-load-");
    ::_exit(dead && ::mkdir((dead->path + "/dump").c_str(), 0700) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A failed TempDir or mkdir in the child shows here as exit status 1.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without the lock file nothing tells whose it is (being made right now, or not ours).
  fs::create_directories(base_.path() / "pevrax-test-fixture");
  fs::create_directories(base_.path() / "other-x");
  WriteFile((base_.path() / "other-x" / kTempDirLock).string(), "");
  fs::create_symlink(live->path, base_.path() / "pevrax-link");

  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(base_.path()))
    before.push_back(e.path().filename().string());
  ASSERT_EQ(before.size(), 5u);

  EXPECT_EQ(SweepStaleTempDirs(), 1);
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(base_.path()))
    after.push_back(e.path().filename().string());
  std::sort(after.begin(), after.end());
  std::vector<std::string> kept = {"other-x", "pevrax-link", "pevrax-test-fixture",
                                   fs::path(live->path).filename().string()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(after, kept);
  // A repeat sweep removes nothing, so none of the kept entries becomes removable on a later pass.
  EXPECT_EQ(SweepStaleTempDirs(), 0);
  live->cleanup();
}

// Rooted paths drop surplus ".." parts ("/a/../../b" gives "/b"), relative ones keep them
// ("a/../.." gives ".."), and repeated slashes collapse.
TEST(CleanPath, LexicalForms) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a/./b/../c/", "a/c"},
      {"/..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"//a//b", "/a/b"},
      {"a/..", "."},
      {"/a/../../b", "/b"},
      {"a/b/../../../c", "../c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pevrax::util
