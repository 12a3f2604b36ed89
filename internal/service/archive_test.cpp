// Snapshot references and archive writing through a real store and real files: the
// reference table of both rules, names that never collide, and failures that leave no file.
#include "internal/service/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/service/archive_test_util.h"
#include "internal/service/load.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

namespace fs = std::filesystem;
using archive_test::Entries;
using archive_test::kNow;
using archive_test::ReadFileText;
using archive_test::WorkflowTest;
using archive_test::WriteFileText;
using archive_test::ZipNames;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test starts from the same store: app with three snapshots, other with one, and empty with
// none. This gives the reference rules a target that has nothing to pick.
class ArchiveTest : public WorkflowTest {
 protected:
  // Three records of `app` (oldest first in `app_snaps_`) and one of `other`.
  void SetUp() override {
    WorkflowTest::SetUp();
    app_ = AddTarget({.Name = "app", .SrcURL = "postgres://u@h/app"});
    other_ = AddTarget({.Name = "other", .SrcURL = "postgres://u@h/other"});
    empty_ = AddTarget({.Name = "empty", .SrcURL = "postgres://u@h/empty"});
    // Created as s0, s1, s2 in that order, which makes s2 the newest.
    for (int i = 0; i < 3; ++i) {
      model::Snapshot s{.TargetID = app_.ID, .Name = "s" + std::to_string(i)};
      ASSERT_TRUE(snapshots_->Create(s));
      // Pushed after Create, so the kept value carries the ID the store gave it; the table reads
      // that ID back as own_id.
      app_snaps_.push_back(s);
    }
    model::Snapshot o{.TargetID = other_.ID, .Name = "o"};
    ASSERT_TRUE(snapshots_->Create(o));
    other_snap_ = o;
  }

  model::Target app_, other_, empty_;
  std::vector<model::Snapshot> app_snaps_;
  model::Snapshot other_snap_;
};

// Each row feeds one reference to two rules: the sanitize rule (the free resolveSnapshot over the
// store) and the load rule (LoadService::resolveSnapshot). Both agree on indices. Only sanitize
// accepts a snapshot ID, and only one of the target's own snapshots.
TEST_F(ArchiveTest, ReferencesPickOneSnapshotOrSayWhyNot) {
  LoadService load;
  load.snapRepo = snapshots_;
  // fmt::runtime is needed because these templates are ordinary strings, not compile-time format
  // literals; the quoted reference fills the {}.
  const std::string not_index = "invalid snapshot reference {}: not an index or known snapshot ID";
  const std::string load_invalid =
      "invalid snapshot reference {}: expected index number or .sql file path";
  auto q = [](const std::string& s) { return util::Quote(s); };
  struct Case {
    const model::Target* target;
    std::string ref;
    std::string sanitize;  // the picked name, or the error
    std::string load;
  };
  const std::string own_id = app_snaps_[0].ID;
  const std::string other_id = other_snap_.ID;
  // Worked indices for app's s0, s1 and s2: an empty reference and 0 pick the newest, s2; 2 picks
  // the oldest, s0; +1 parses as 1 and picks s1. 3 and -1 fall outside 0-2. For empty, the range
  // prints as 0 to count minus one, that is 0--1, and an empty reference reports that nothing
  // exists.
  const Case cases[] = {
      {&app_, "", "s2", "s2"},
      {&app_, "0", "s2", "s2"},
      {&app_, "2", "s0", "s0"},
      {&app_, "+1", "s1", "s1"},
      {&app_, "3", "snapshot index 3 out of range (0-2)", "snapshot index 3 out of range (0-2)"},
      {&app_, "-1", "snapshot index -1 out of range (0-2)", "snapshot index -1 out of range (0-2)"},
      {&app_, own_id, "s0", fmt::format(fmt::runtime(load_invalid), q(own_id))},
      {&app_, other_id, fmt::format("snapshot {} does not belong to target \"app\"", q(other_id)),
       fmt::format(fmt::runtime(load_invalid), q(other_id))},
      {&app_, "nope", fmt::format(fmt::runtime(not_index), q("nope")),
       fmt::format(fmt::runtime(load_invalid), q("nope"))},
      // Beyond 64 bits, or with a space, it is no index.
      {&app_, "99999999999999999999",
       fmt::format(fmt::runtime(not_index), q("99999999999999999999")),
       fmt::format(fmt::runtime(load_invalid), q("99999999999999999999"))},
      {&app_, " 1", fmt::format(fmt::runtime(not_index), q(" 1")),
       fmt::format(fmt::runtime(load_invalid), q(" 1"))},
      {&empty_, "", "no snapshots found for target \"empty\"",
       "no snapshots found for target \"empty\""},
      {&empty_, "0", "snapshot index 0 out of range (0--1)",
       "snapshot index 0 out of range (0--1)"},
  };
  // SCOPED_TRACE labels a failure with the target and the quoted reference, since the rows have no
  // names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target->Name + " " + q(c.ref));
    auto by_sanitize = resolveSnapshot(*snapshots_, *c.target, c.ref);
    // One comparison covers both outcomes, the picked name or the message, so a row that expects
    // an error also fails if something gets picked.
    EXPECT_EQ(by_sanitize ? by_sanitize->Name : by_sanitize.error().message(), c.sanitize);
    auto by_load = load.resolveSnapshot(*c.target, c.ref);
    EXPECT_EQ(by_load ? by_load->Name : by_load.error().message(), c.load);
  }
}

// A name is the second, the target, an optional -n counter and .san for sanitized snapshots, in
// that order: counter 3 on a sanitized snapshot gives 1700000000_app-3.san. TargetDir gives /w/app
// from /w/, and the bare name from an empty directory.
TEST_F(ArchiveTest, NamesFollowTimeTargetAndType) {
  EXPECT_EQ(SnapshotName(kNow, "app", model::kSnapshotTypeOriginal), "1700000000_app");
  EXPECT_EQ(SnapshotName(kNow, "app", model::kSnapshotTypeSanitized), "1700000000_app.san");
  EXPECT_EQ(SnapshotName(kNow, "app", model::kSnapshotTypeOriginal, 2), "1700000000_app-2");
  EXPECT_EQ(SnapshotName(kNow, "app", model::kSnapshotTypeSanitized, 3), "1700000000_app-3.san");
  EXPECT_EQ(TargetDir("/w/", "app"), "/w/app");
  EXPECT_EQ(TargetDir("", "app"), "app");
}

TEST_F(ArchiveTest, TargetDirectoryIsMadeWithItsParents) {
  // Under umask 022, a directory asked for as 0755 would stay 0755. Finding 0700 on every level
  // therefore shows that MakeTargetDir sets that mode itself, parents included.
  mode_t old = ::umask(022);
  std::string dir = work_dir_ + "/a/b/app";
  ASSERT_TRUE(MakeTargetDir(dir));
  ASSERT_TRUE(MakeTargetDir(dir));  // exists already: fine
  ::umask(old);
  for (const std::string& d : {work_dir_ + "/a", work_dir_ + "/a/b", dir}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  WriteFileText(work_dir_ + "/file", "x");
  // A regular file in the way is an error named after mkdir, not a success.
  auto st = MakeTargetDir(work_dir_ + "/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + work_dir_ + "/file: not a directory");
}

TEST_F(ArchiveTest, ArchivesOfOneSecondNeverShareAFile) {
  std::string dump = root_->Path("dump");
  fs::create_directories(dump);
  WriteFileText(dump + "/toc.dat", "toc");
  std::string dir = TargetDir(work_dir_, "app");
  ASSERT_TRUE(MakeTargetDir(dir));
  // A file that is already there under the first name (say, pulled by hand) is kept.
  WriteFileText(dir + "/1700000000_app.zip", "not ours");

  std::vector<model::Snapshot> made;
  // The originals meet the foreign 1700000000_app.zip and get -2 and -3. The sanitized ones don't
  // collide with it, so the first keeps the plain .san name and the second gets -2.san. The
  // counter starts at 2 once the plain name is taken.
  for (const char* type : {"original", "original", "sanitized", "sanitized"}) {
    auto s = WriteSnapshotArchive(*snapshots_, app_, type, dir, dump, kNow, *logger_);
    ASSERT_TRUE(s) << s.error().message();
    made.push_back(*s);
  }
  std::vector<std::string> names;
  for (const auto& s : made) {
    names.push_back(s.Name);
    EXPECT_EQ(s.Filename, dir + "/" + s.Name + ".zip");
    EXPECT_EQ(s.Size, static_cast<int64_t>(fs::file_size(s.Filename)));
    // Only toc.dat is listed, so the dump's contents sit at the archive root. These calls leave
    // the dump's files in place, because all four archives list toc.dat.
    EXPECT_THAT(ZipNames(s.Filename), ElementsAre("toc.dat"));
    auto stored = snapshots_->GetByID(s.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, s);
  }
  EXPECT_THAT(names, ElementsAre("1700000000_app-2", "1700000000_app-3", "1700000000_app.san",
                                 "1700000000_app-2.san"));
  EXPECT_EQ(made[2].SnapshotType, "sanitized");
  EXPECT_EQ(made[0].SnapshotType, "original");
  EXPECT_EQ(ReadFileText(dir + "/1700000000_app.zip"), "not ours");
  EXPECT_THAT(Logged(), HasSubstr("compressing sanitized snapshot"));
}

TEST_F(ArchiveTest, PartialArchivesOfDeadWritersGoAndCancelRecordsNothing) {
  std::string dump = root_->Path("dump");
  fs::create_directories(dump);
  WriteFileText(dump + "/toc.dat", "toc");
  std::string dir = TargetDir(work_dir_, "app");
  ASSERT_TRUE(MakeTargetDir(dir));
  // One left by a killed writer (nobody holds its lock), one being written right now.
  WriteFileText(dir + "/.pevrax-partial-1.zip", "half");
  WriteFileText(dir + "/.pevrax-partial-2.zip", "in progress");
  // A read-only descriptor is enough to take the lock that marks this partial as still being
  // written.
  int held = ::open((dir + "/.pevrax-partial-2.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(util::TryLockFile(held));

  util::Context canceled = util::Context::Background().WithCancel();
  // Canceled before the call, so it fails in the zipping step. The unlocked partial is still
  // removed, the locked one stays, and no record joins the three from SetUp.
  canceled.Cancel();
  auto s = WriteSnapshotArchive(canceled, *snapshots_, app_, "original", dir, dump, kNow, *logger_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "zipping snapshot: context canceled");
  EXPECT_THAT(Entries(dir), ElementsAre(".pevrax-partial-2.zip"));
  EXPECT_TRUE(SnapshotsOf(app_).size() == 3);

  auto made = WriteSnapshotArchive(util::Context::Background(), *snapshots_, app_, "original", dir,
                                   dump, kNow, *logger_);
  ASSERT_TRUE(made) << made.error().message();
  // With no collision, the plain name is used; the locked partial is left alone again.
  EXPECT_THAT(Entries(dir), ElementsAre(".pevrax-partial-2.zip", "1700000000_app.zip"));
  ::close(held);
}

TEST_F(ArchiveTest, FailuresLeaveNoArchive) {
  std::string dump = root_->Path("dump");
  fs::create_directories(dump);
  WriteFileText(dump + "/toc.dat", "toc");
  std::string dir = TargetDir(work_dir_, "app");
  ASSERT_TRUE(MakeTargetDir(dir));

  // The store refuses the record.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON snapshots "
                "BEGIN SELECT RAISE(ABORT, 'store refuses'); END"));
  // The trigger aborts every insert, so recording fails after the zip is written. The archive is
  // then removed for either type, and the message prefix names the type.
  for (const char* type : {"original", "sanitized"}) {
    SCOPED_TRACE(type);
    auto s = WriteSnapshotArchive(*snapshots_, app_, type, dir, dump, kNow, *logger_);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(std::string(type) == "original"
                                                               ? "recording snapshot: "
                                                               : "recording sanitized snapshot: "));
    EXPECT_THAT(s.error().message(), HasSubstr("store refuses"));
    EXPECT_THAT(Entries(dir), ::testing::IsEmpty());
  }
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));

  // The dump directory holds what a zip cannot carry.
  ASSERT_EQ(::mkfifo((dump + "/pipe").c_str(), 0644), 0);
  auto bad = WriteSnapshotArchive(*snapshots_, app_, "original", dir, dump, kNow, *logger_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("zipping snapshot: zipping directory: "));
  EXPECT_THAT(Entries(dir), ::testing::IsEmpty());

  // No directory to create the archive in.
  auto nodir =
      WriteSnapshotArchive(*snapshots_, app_, "sanitized", dir + "/missing", dump, kNow, *logger_);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().message(), "zipping sanitized snapshot: creating zip file: open " + dir +
                                         "/missing/1700000000_app.san.zip: no such file or "
                                         "directory");
  // Still the three from SetUp: none of the four failed calls left a record.
  EXPECT_TRUE(SnapshotsOf(app_).size() == 3);
}

}  // namespace
}  // namespace pevrax::service
