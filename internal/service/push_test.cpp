// Push, pull and status over real filesystem profiles (the S3 roads are proven at command
// level against real servers); a counting factory shows how many backends a call makes.
#include "internal/service/push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/database/migrate.h"
#include "internal/service/status.h"
#include "internal/service/storage_rules.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "tests/testenv/testenv.h"

namespace pevrax::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The parent directories are made first, so a test can write any nested path. The stream is a
// temporary, so the bytes are flushed and the file closed before the next statement.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The same key goes to TargetRepo and to StorageProfileRepo, so both repos of one test share it.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Every test gets a new temporary directory with a migrated database and two filesystem profiles,
// "remote" and "clean". No directory is made for either profile. ProfileChecks depends on "clean"
// having none, and the other tests make "remote" through Write.
class StorageWorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(dir_.Path("pevrax.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(*db_));
    targets_ = std::make_shared<const database::TargetRepo>(db_, kKey);
    snaps_ = std::make_shared<const database::SnapshotRepo>(db_);
    profiles_ = std::make_shared<const database::StorageProfileRepo>(db_, kKey);
    // Create fills in each profile's ID, which targets then name in StorageProfileID and
    // SanitizedStorageProfileID.
    remote_ = Profile("remote", dir_.Path("remote"));
    clean_ = Profile("clean", dir_.Path("clean"));
  }
  void TearDown() override { (void)db_->Close(); }

  // For the filesystem provider, Bucket holds the base directory. Passing another provider, such
  // as "ftp", gives a profile whose backend cannot be created.
  model::StorageProfile Profile(const std::string& name, const std::string& base,
                                const std::string& provider = "filesystem") {
    model::StorageProfile p;
    p.Name = name;
    p.Provider = provider;
    p.Bucket = base;
    EXPECT_TRUE(profiles_->Create(p));
    return p;
  }
  // An empty `profile` makes a target with no storage profile configured. An empty `sanitized`
  // sends sanitized snapshots to the storage profile.
  model::Target Target(const std::string& name, std::string profile, std::string sanitized = "") {
    model::Target t;
    t.Name = name;
    t.DBType = "postgres";
    t.SrcURL = "postgres://u@h/" + name;
    t.StorageProfileID = std::move(profile);
    t.SanitizedStorageProfileID = std::move(sanitized);
    auto st = targets_->Create(t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  // The archive holds `data` plus the name, so no two archives have the same bytes. It is written
  // under work/, while Puller downloads into work2/, so a pull never meets these files.
  model::Snapshot Snap(const model::Target& t, const std::string& name, const std::string& type,
                       const std::string& data = "archive") {
    model::Snapshot s;
    s.TargetID = t.ID;
    s.Name = name;
    s.SnapshotType = type;
    s.Filename = dir_.Path("work/" + t.Name + "/" + name + ".zip");
    Write(s.Filename, data + name);
    EXPECT_TRUE(snaps_->Create(s));
    return s;
  }
  // Each backend the service creates adds one to backends_. Tests reset the counter before the
  // call they measure.
  storage::StorageFactory Counting() {
    return [this](const util::Context& ctx, const storage::StorageConfig& c) {
      ++backends_;
      return storage::New(ctx, c);
    };
  }
  // A new service is built for each call because services keep no state between calls. The 1 ms
  // base delay keeps retried transfers fast.
  PushService Pusher() {
    PushService p;
    p.targetRepo = targets_;
    p.snapRepo = snaps_;
    p.spRepo = profiles_;
    p.storageFactory = Counting();
    p.retryBaseDelay = std::chrono::milliseconds(1);
    return p;
  }
  PullService Puller() {
    PullService p;
    p.targetRepo = targets_;
    p.snapRepo = snaps_;
    p.spRepo = profiles_;
    // This working directory is separate from work/, where Snap writes, so records of pulled
    // archives name files in work2/<target>/.
    p.workingDir = dir_.Path("work2");
    p.storageFactory = Counting();
    p.retryBaseDelay = std::chrono::milliseconds(1);
    return p;
  }
  StatusService Status() {
    StatusService s;
    s.targetRepo = targets_;
    s.snapRepo = snaps_;
    s.spRepo = profiles_;
    s.storageFactory = Counting();
    return s;
  }
  // The result is dereferenced without a check, so a failed lookup here fails the test abruptly
  // rather than with a message.
  std::vector<model::Snapshot> Records(const model::Target& t) {
    return *snaps_->GetByTargetID(t.ID);
  }

  testenv::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<const database::TargetRepo> targets_;
  std::shared_ptr<const database::SnapshotRepo> snaps_;
  std::shared_ptr<const database::StorageProfileRepo> profiles_;
  model::StorageProfile remote_, clean_;
  int backends_ = 0;
  util::Context ctx_ = util::Context::Background();
};

// Every case is refused before any upload. "empty" with "0" shows the upper bound as count minus
// one, which gives "(0--1)" for no snapshots. " 1" is refused here, although Pull's ScanInteger
// skips leading spaces.
TEST_F(StorageWorkflowTest, PushRefusals) {
  auto app = Target("app", remote_.ID);
  auto empty = Target("empty", remote_.ID);
  auto bare = Target("bare", "");
  Snap(bare, "1_bare", "original");
  for (int i = 1; i <= 3; ++i) Snap(app, std::to_string(i) + "_app", "original");
  // The record stays, but its file is deleted, so the push gets as far as the file check.
  auto gone = Snap(Target("gone", remote_.ID), "1_gone", "original");
  fs::remove(gone.Filename);
  struct {
    std::string target, ref, error;
  } cases[] = {
      {"nope", "", "target \"nope\" not found: target not found"},
      {"empty", "", "no snapshots found for target \"empty\""},
      {"empty", "0", "snapshot index 0 out of range (0--1)"},
      {"app", "abc", "invalid snapshot reference \"abc\": expected index number"},
      {"app", " 1", "invalid snapshot reference \" 1\": expected index number"},
      {"app", "5", "snapshot index 5 out of range (0-2)"},
      {"bare", "", "target \"bare\" has no storage profile configured"},
      {"gone", "", "snapshot file not found: " + gone.Filename},
  };
  for (const auto& c : cases) {
    auto st = Pusher().Push(ctx_, c.target, c.ref, true);
    ASSERT_FALSE(st) << c.target << " " << c.ref;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The three snapshots of "app" are never uploaded, because each of its cases ("abc", " 1", "5")
  // is refused.
  EXPECT_FALSE(fs::exists(dir_.Path("remote/app")));
}

// With ref "", Push takes the newest record, 2_app.san. For "both", index 0 is 3_both.san, which
// goes to that target's sanitized profile "clean".
TEST_F(StorageWorkflowTest, PushPicksProfileByTypeAndStoresChecksum) {
  auto app = Target("app", remote_.ID);
  auto both = Target("both", remote_.ID, clean_.ID);
  Snap(app, "1_app", "original");
  auto san = Snap(app, "2_app.san", "sanitized");
  auto bsan = Snap(both, "3_both.san", "sanitized");

  // A sanitized snapshot without a sanitized profile goes to the storage profile.
  ASSERT_TRUE(Pusher().Push(ctx_, "app", "", true));
  // The object lands at <profile base>/<target>/<archive file name>.
  EXPECT_TRUE(fs::exists(dir_.Path("remote/app/2_app.san.zip")));
  EXPECT_EQ(snaps_->GetByID(san.ID)->Checksum, *util::SHA256File(san.Filename));
  ASSERT_TRUE(Pusher().Push(ctx_, "both", "0", false));
  EXPECT_TRUE(fs::exists(dir_.Path("clean/both/3_both.san.zip")));
  // Without `checksum` nothing is computed, so the new record keeps an empty checksum.
  EXPECT_EQ(snaps_->GetByID(bsan.ID)->Checksum, "");
  // Without the flag the recorded checksum stays what it was.
  ASSERT_TRUE(snaps_->UpdateChecksum(san.ID, "earlier"));
  ASSERT_TRUE(Pusher().Push(ctx_, "app", "0", false));
  EXPECT_EQ(snaps_->GetByID(san.ID)->Checksum, "earlier");
}

// The table shows the rules: a leading 0 reads as octal, the 0x, 0b and 0o prefixes change the
// base, underscores between digits are skipped, leading spaces and a sign are accepted, and
// reading stops at the first character that does not fit. Empty, "-" and "x" give nothing.
TEST(ScanInteger, ReadsLikeFormattedInput) {
  struct {
    const char* in;
    std::optional<int64_t> out;
  } cases[] = {{"1", 1},           {"1x", 1},          {"010", 8}, {"0x1f", 31},
               {"0b101", 5},       {"0o17", 15},       {"  2", 2}, {"+1", 1},
               {"-1", -1},         {"1_0", 10},        {"0", 0},   {"x", std::nullopt},
               {"", std::nullopt}, {"-", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ScanInteger(c.in), c.out) << c.in;
}

// The objects of "app" list lexically as 101, 102, 104, 105, so index 0 to 3 names them in that
// order. "app2/103" is left out because the listing takes the prefix "app/".
TEST_F(StorageWorkflowTest, PullChoosesObjectsAndRecordsThem) {
  auto app = Target("app", remote_.ID);
  Write(dir_.Path("remote/app/101_app.zip"), "one");
  Write(dir_.Path("remote/app/102_app.san.zip"), "two");
  Write(dir_.Path("remote/app2/103_app2.zip"), "other target");
  Write(dir_.Path("remote/app/104_app-2.san.zip"), "three");
  Write(dir_.Path("remote/app/105_app.sanity.zip"), "four");

  struct {
    std::string ref, error;
  } refusals[] = {{"x", "invalid snapshot reference \"x\""},
                  {"-1", "snapshot index -1 out of range (0-3)"},
                  {"010", "snapshot index 8 out of range (0-3)"}};
  for (const auto& c : refusals) {
    auto st = Puller().Pull(ctx_, "app", c.ref, true, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The listing is lexical and never includes app2. Without an index: the archive made
  // last, 104 (105's name is none the program gives, so it tells no time).
  ASSERT_TRUE(Puller().Pull(ctx_, "app", "", false, ""));
  ASSERT_THAT(Records(app), ElementsAre(::testing::Field(&model::Snapshot::Name, "104_app-2.san")));
  // Index 3 is 105_app.sanity. Its type is "original", because only the exact ".san" ending marks
  // sanitized, and with `verify` false no checksum is recorded.
  ASSERT_TRUE(Puller().Pull(ctx_, "app", "3", false, ""));
  // "1x" reads as 1, so this pulls 102_app.san with verification, which records its checksum and
  // its size of 3 bytes ("two").
  ASSERT_TRUE(Puller().Pull(ctx_, "app", "1x", true, ""));
  // Index 2 is 104, which the first pull already recorded, so neither this pull nor the next adds
  // a record. That leaves three records: 104, 105 and 102.
  ASSERT_TRUE(Puller().Pull(ctx_, "app", "2", true, ""));
  ASSERT_TRUE(Puller().Pull(ctx_, "app", "2", true, ""));  // already recorded: no second record
  auto recs = Records(app);
  std::map<std::string, model::Snapshot> by_name;
  for (const auto& r : recs) by_name[r.Name] = r;
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(by_name["105_app.sanity"].SnapshotType, "original");
  EXPECT_EQ(by_name["105_app.sanity"].Checksum, "");
  EXPECT_EQ(by_name["102_app.san"].SnapshotType, "sanitized");
  EXPECT_EQ(by_name["104_app-2.san"].SnapshotType, "sanitized");
  EXPECT_EQ(by_name["102_app.san"].Filename, dir_.Path("work2/app/102_app.san.zip"));
  EXPECT_EQ(by_name["102_app.san"].Checksum,
            *util::SHA256File(dir_.Path("remote/app/102_app.san.zip")));
  EXPECT_EQ(by_name["102_app.san"].Size, 3);

  // Of one second, "-10" was made after "-2" and the plain name, though listed before
  // them; the second counts first. The target's own name may end in "-2".
  auto web = Target("web-2", remote_.ID);
  for (const char* name : {"6_web-2-11.zip", "7_web-2-10.zip", "7_web-2-2.zip", "7_web-2.zip"}) {
    Write(dir_.Path(std::string("remote/web-2/") + name), name);
  }
  ASSERT_TRUE(Puller().Pull(ctx_, "web-2", "", true, ""));
  EXPECT_THAT(Records(web), ElementsAre(::testing::Field(&model::Snapshot::Name, "7_web-2-10")));
}

// Both objects are pulled, one through each profile, so the target ends with two records.
TEST_F(StorageWorkflowTest, PullUsesTheSanitizedProfileAndVerifies) {
  auto both = Target("both", remote_.ID, clean_.ID);
  Write(dir_.Path("remote/both/1_both.zip"), "original");
  Write(dir_.Path("clean/both/2_both.san.zip"), "sanitized");
  // Empty type: the sanitized profile; "original": the storage profile.
  ASSERT_TRUE(Puller().Pull(ctx_, "both", "", true, ""));
  ASSERT_TRUE(Puller().Pull(ctx_, "both", "", true, "original"));
  EXPECT_EQ(Records(both).size(), 2u);

  // A recorded checksum that the object does not match fails the pull; nothing is left.
  auto rec = Snap(both, "3_both", "original");
  ASSERT_TRUE(snaps_->UpdateChecksum(rec.ID, std::string(64, '0')));
  // remote/both now lists 1_both.zip, 3_both.zip, so index 1 names the object with these other
  // bytes.
  Write(dir_.Path("remote/both/3_both.zip"), "tampered");
  // The directory is emptied and made again, so is_empty below also proves that no temporary
  // download file was left.
  fs::remove_all(dir_.Path("work2/both"));
  fs::create_directories(dir_.Path("work2/both"));
  // The pull lands in work2 while the record names work: the base name is what counts.
  auto st = Puller().Pull(ctx_, "both", "1", true, "original");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pull failed: checksum mismatch for both/3_both.zip");
  EXPECT_TRUE(fs::is_empty(dir_.Path("work2/both")));
  // The three records are 1_both, 2_both.san and 3_both, so a failed pull added none.
  EXPECT_EQ(Records(both).size(), 3u);
  // Without verification too: the record of that name holds other bytes, and the message
  // says so (no archive of that name is there).
  st = Puller().Pull(ctx_, "both", "1", false, "original");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the downloaded archive does not match the checksum recorded for snapshot "
            "\"3_both\"");
  EXPECT_TRUE(fs::is_empty(dir_.Path("work2/both")));
  EXPECT_EQ(Records(both).size(), 3u);
}

// The target uses one profile for both types, so the status check makes exactly one backend.
// Statuses come back newest first: s2, then s1.
TEST_F(StorageWorkflowTest, SnapshotStatusesListEachProfileOnce) {
  auto same = Target("same", remote_.ID, remote_.ID);
  auto s1 = Snap(same, "1_same", "original");
  auto s2 = Snap(same, "2_same.san", "sanitized");
  // Ref "1" is the second-newest record, 1_same, so only s1 is uploaded.
  ASSERT_TRUE(Pusher().Push(ctx_, "same", "1", false));
  // A copy one directory too deep does not count, so s2 still reads "not_synced".
  Write(dir_.Path("remote/same/deeper/2_same.san.zip"), "one level too deep");
  // Deleting the local file changes LocalExists but not the remote state, so s1 stays "synced".
  fs::remove(s1.Filename);
  backends_ = 0;
  auto st = Status().CheckSnapshotStatuses(ctx_, same.ID);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(backends_, 1);
  ASSERT_EQ(st->size(), 2u);
  EXPECT_EQ((*st)[0].SnapshotID, s2.ID);
  EXPECT_EQ((*st)[0].RemoteSync, "not_synced");
  EXPECT_TRUE((*st)[0].LocalExists);
  EXPECT_EQ((*st)[1].RemoteSync, "synced");
  EXPECT_FALSE((*st)[1].LocalExists);

  // One failing profile makes its snapshots "error"; the other profile's are unaffected.
  auto broken = Profile("broken", "", "ftp");
  auto mixed = Target("mixed", broken.ID, remote_.ID);
  Snap(mixed, "1_mixed", "original");
  auto m2 = Snap(mixed, "2_mixed.san", "sanitized");
  // A target with no profile gets "n/a", which needs no backend.
  auto nop = Target("nop", "");
  Snap(nop, "1_nop", "original");
  backends_ = 0;
  auto ms = Status().CheckSnapshotStatuses(ctx_, mixed.ID);
  ASSERT_TRUE(ms);
  EXPECT_EQ(backends_, 2);
  EXPECT_EQ((*ms)[0].RemoteSync, "not_synced");
  EXPECT_EQ((*ms)[1].RemoteSync, "error");
  EXPECT_EQ((*ms)[1].RemoteError, "creating client: unsupported storage provider: ftp");
  EXPECT_EQ(Status().CheckSnapshotStatuses(ctx_, nop.ID)->at(0).RemoteSync, "n/a");
  auto missing = Status().CheckSnapshotStatuses(ctx_, "no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "target not found: target not found");

  // The single check: pushed is synced, absent is not_synced, a broken profile is error.
  EXPECT_EQ(Status().CheckSnapshotStatus(ctx_, s1.ID)->RemoteSync, "synced");
  EXPECT_EQ(Status().CheckSnapshotStatus(ctx_, s2.ID)->RemoteSync, "not_synced");
  // (*ms)[1] is 1_mixed, the snapshot whose profile cannot be created.
  auto e = Status().CheckSnapshotStatus(ctx_, (*ms)[1].SnapshotID);
  EXPECT_EQ(e->RemoteSync, "error");
  EXPECT_EQ(Status().CheckSnapshotStatus(ctx_, m2.ID)->RemoteSync, "not_synced");
  // remote_error appears in the JSON because this status has an error. The keys follow the order
  // shown.
  EXPECT_EQ(
      ToJSON(*e).dump(),
      fmt::format(
          R"({{"snapshot_id":"{}","local_exists":true,"remote_sync":"error","remote_error":"creating client: unsupported storage provider: ftp"}})",
          e->SnapshotID));
}

// Profiles are reported in name order: clean, ftp, remote.
TEST_F(StorageWorkflowTest, ProfileChecks) {
  auto ftp = Profile("ftp", "/x", "ftp");
  // Writing an object makes the "remote" base directory, so only that profile checks as ok.
  Write(dir_.Path("remote/a/1.zip"), "x");
  auto all = Status().CheckAllStorageProfiles(ctx_);
  ASSERT_TRUE(all);
  std::vector<std::string> summary;
  for (const auto& s : *all) summary.push_back(s.ProfileName + ":" + (s.OK ? "ok" : s.Error));
  // A check changes nothing: the missing directory of "clean" is reported, not made.
  const std::string missing =
      "creating client: base directory \"" + dir_.Path("clean") + "\" does not exist";
  EXPECT_THAT(summary,
              ElementsAre("clean:" + missing,
                          "ftp:creating client: unsupported storage provider: ftp", "remote:ok"));
  EXPECT_FALSE(fs::exists(dir_.Path("clean")));
  // A profile that checks ok has no "error" key in its JSON.
  EXPECT_EQ(ToJSON((*all)[2]).dump(),
            fmt::format(R"({{"profile_id":"{}","profile_name":"remote","ok":true}})", remote_.ID));
  EXPECT_EQ(
      ToJSON((*all)[0]).dump(),
      nlohmann::ordered_json(
          {{"profile_id", clean_.ID}, {"profile_name", "clean"}, {"ok", false}, {"error", missing}})
          .dump());
  auto gone = Status().CheckStorageProfile(ctx_, "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "storage profile not found: storage profile not found");
}

// 10 << 20 bytes in 2 s gives 5.0, so MB here means 1 << 20 bytes. Zero bytes gives "0 B/s", and
// zero elapsed time gives "N/A". ObjectKey joins the target name and the base name of the local
// path.
TEST(TransferSpeed, Texts) {
  using namespace std::chrono_literals;
  EXPECT_EQ(transferSpeed(10 << 20, 2s), "5.0 MB/s");
  EXPECT_EQ(transferSpeed(0, 1s), "0 B/s");
  EXPECT_EQ(transferSpeed(5, 0s), "N/A");
  EXPECT_EQ(ObjectKey("app", "/w/app/101_app.zip"), "app/101_app.zip");
}

}  // namespace
}  // namespace pevrax::service
