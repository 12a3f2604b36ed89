// Storage profiles at a terminal: profiles added, listed and removed; build with its
// automatic push, push, snapshots showing "synced", pull on a second machine (another HOME
// with its own store) and load of the pulled archive, through a directory, moto and
// s3rver; objects cross-checked with aws; bad input and refused credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/util/checksum.h"
#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/s3env/s3env.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using testenv::TempDatabase;

// A machine: its own HOME, store and TMPDIR (which every run must leave empty).
class Machine {
 public:
  // The constructor uses EXPECT rather than ASSERT, because gtest's fatal assertions cannot be
  // used in a constructor. Every Machine starts with an initialized store.
  Machine() {
    fs::create_directories(tmp());
    EXPECT_EQ(Run({"config", "init"}).exit_code, 0);
  }
  // TMPDIR is always overwritten with this machine's directory, even if the caller's env sets it,
  // so the emptiness check covers every run.
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.end(), {"--width", "1000"});
    env["TMPDIR"] = tmp();
    RunResult r = home_.Run(args, env);
    EXPECT_TRUE(fs::is_empty(tmp())) << util::Join(args, " ") << " left temporary files";
    return r;
  }
  // For steps that must succeed. The failure message includes the command line and both output
  // streams.
  RunResult Ok(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto r = Run(args, env);
    EXPECT_EQ(r.exit_code, 0) << util::Join(args, " ") << "\n" << r.out << r.err;
    return r;
  }
  std::string tmp() const { return home_.home() + "/tmp"; }
  std::string TargetDir(const std::string& name) const { return home_.home() + "/.pevrax/" + name; }
  const CliHome& home() const { return home_; }

 private:
  CliHome home_;
};

// One storage backend under test. server is null for the filesystem backend; for S3 backends it
// returns the shared server whose credentials and endpoint go into the flags.
struct Backend {
  const char* name;
  // Flags of "storage-profile add" beyond --name; `base` is a scratch directory.
  std::function<std::vector<std::string>(const std::string& base, const std::string& bucket)> flags;
  const s3env::S3Server* (*server)();
};

// Every S3 profile uses the prefix team/backups, so objects land at team/backups/<target>/<archive
// name> inside the bucket.
std::vector<std::string> S3Flags(const s3env::S3Server& s, const std::string& bucket) {
  return {"--provider", "s3",           "--endpoint", s.url,         "--access-key",
          s.access_key, "--secret-key", s.secret_key, "--region",    "us-east-1",
          "--bucket",   bucket,         "--prefix",   "team/backups"};
}

// The backends in order: filesystem, moto, s3rver. StoredChecksum below picks entries 1 and 2, the
// two S3 servers, by index.
const Backend kBackends[] = {
    {"filesystem",
     [](const std::string& base, const std::string&) {
       // The listing checks the directory without making it.
       fs::create_directories(base + "/remote");
       return std::vector<std::string>{"--provider",     "filesystem", "--bucket",
                                       base + "/remote", "--prefix",   "team/backups"};
     },
     nullptr},
    {"moto", [](const std::string&, const std::string& b) { return S3Flags(s3env::Moto(), b); },
     [] { return &s3env::Moto(); }},
    {"s3rver", [](const std::string&, const std::string& b) { return S3Flags(s3env::S3rver(), b); },
     [] { return &s3env::S3rver(); }},
};

// Runs SQL on a machine's store file and returns the output as a string, so tests can read
// snapshot records directly.
std::string Query(const std::string& db, const std::string& sql) { return StoreQuery(db, sql); }

class StorageRoundTrip : public ::testing::TestWithParam<Backend> {};

// A snapshot is built and pushed on one machine, pulled on a second machine with its own empty
// store, and loaded there. Its SHA-256 is compared at every hop.
TEST_P(StorageRoundTrip, BuildPushPullLoadOnAnotherMachine) {
  const Backend& b = GetParam();
  const s3env::S3Server* server = b.server ? b.server() : nullptr;
  std::optional<s3env::TempBucket> bucket;
  // Only S3 backends need a bucket. The filesystem backend gets an empty bucket name and uses a
  // scratch directory instead.
  if (server) bucket.emplace(*server, "e2e");
  testenv::TempDir scratch;
  auto flags = b.flags(scratch.path().string(), bucket ? bucket->name() : "");
  auto src = TempDatabase::Postgres("sp_src");
  src.Exec(
      "CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t VALUES (1, 'one'), (2, 'two');");

  Machine a;
  std::vector<std::string> add = {"storage-profile", "add", "--name", "remote"};
  add.insert(add.end(), flags.begin(), flags.end());
  EXPECT_EQ(a.Ok(add).out, "✓ Storage profile \"remote\" created successfully.\n");
  auto listing = a.Ok({"sp"});
  EXPECT_THAT(listing.out, HasSubstr("remote"));
  EXPECT_THAT(listing.out, HasSubstr("✓ OK"));
  a.Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"});
  // The profile is attached after the target is added, so the following build pushes
  // automatically.
  a.Ok({"targets", "update", "app", "--storage-profile", "remote"});

  auto build = a.Ok({"build", "app"});
  EXPECT_THAT(build.out, HasSubstr("→ Auto-pushing snapshot to storage...\n"));
  EXPECT_THAT(build.out, HasSubstr("✓ Auto-push complete.\n"));
  auto archives = DirEntries(a.TargetDir("app"));
  ASSERT_EQ(archives.size(), 1u);
  std::string archive = a.TargetDir("app") + "/" + archives[0];
  // The hash of the built archive is the reference for the object, the pulled copy and the copy
  // that aws downloads.
  std::string sum = *util::SHA256File(archive);
  auto snaps = a.Ok({"snapshots", "app"});
  EXPECT_THAT(snaps.out, HasSubstr("✓ synced"));
  // Pushing an archive already in storage still succeeds. With --quiet it prints nothing.
  EXPECT_EQ(a.Ok({"push", "app", "0"}).out, "✓ Push complete.\n");
  EXPECT_EQ(a.Ok({"push", "app", "--quiet"}).out, "");

  // The object key is the profile prefix, then the target name, then the archive file name.
  std::string object = "team/backups/app/" + archives[0];
  if (server) {
    // An independent client reads what we wrote.
    std::string via = scratch.Path("via-aws.zip");
    // The AWS command-line client downloads the object, an upload path independent of the tool's
    // own.
    auto got = s3env::Aws(*server, {"s3", "cp", "s3://" + bucket->name() + "/" + object, via});
    ASSERT_TRUE(got && got->ok()) << (got ? got->err : got.error().message());
    EXPECT_EQ(*util::SHA256File(via), sum);
  } else {
    // With the filesystem backend, the object is a plain file under the bucket directory.
    EXPECT_EQ(*util::SHA256File(scratch.Path("remote/" + object)), sum);
  }

  // Another machine with its own store pulls it and loads it.
  auto dst = TempDatabase::Postgres("sp_dst");
  // The second machine starts with an empty store and only knows the profile and target flags.
  // Everything it has about the snapshot comes from the pull.
  Machine m;
  m.Ok(add);
  m.Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--dst-url", dst.Url(),
        "--storage-profile", "remote", "--no-verify"});
  EXPECT_EQ(m.Ok({"pull", "app"}).out, "✓ Pull complete.\n");
  // The pulled archive keeps the same file name.
  ASSERT_EQ(DirEntries(m.TargetDir("app")), archives);
  EXPECT_EQ(*util::SHA256File(m.TargetDir("app") + "/" + archives[0]), sum);
  EXPECT_THAT(m.Ok({"snapshots", "app"}).out, HasSubstr("✓ synced"));
  EXPECT_EQ(m.Ok({"load", "app"}).out, "✓ Load complete.\n");
  EXPECT_EQ(dst.Exec("SELECT v FROM t ORDER BY id"), "one\ntwo\n");

  if (server) {
    // We pull what aws put there (its name is the newest, so it is the default).
    auto put = s3env::Aws(
        *server,
        {"s3", "cp", archive, "s3://" + bucket->name() + "/team/backups/app/9999999999_app.zip"});
    ASSERT_TRUE(put && put->ok()) << (put ? put->err : put.error().message());
    m.Ok({"pull", "app"});
    // An object that aws uploaded, with no checksum metadata from a push, is pulled as the default
    // and loads.
    EXPECT_EQ(*util::SHA256File(m.TargetDir("app") + "/9999999999_app.zip"), sum);
    EXPECT_EQ(m.Ok({"load", "app", "0"}).out, "✓ Load complete.\n");
  }
}

// A pull without an index takes the archive made last, gives it mode 0600 in a directory of
// mode 0700 from every backend, and never puts other bytes where an archive already is,
// with or without verification and with or without a recorded checksum.
TEST_P(StorageRoundTrip, PullTakesTheNewestAndNeverReplacesAnArchive) {
  const Backend& b = GetParam();
  const s3env::S3Server* server = b.server ? b.server() : nullptr;
  std::optional<s3env::TempBucket> bucket;
  if (server) bucket.emplace(*server, "pull");
  testenv::TempDir scratch;
  auto flags = b.flags(scratch.path().string(), bucket ? bucket->name() : "");
  // Creates a remote object with the given bytes: a direct file write for the filesystem backend,
  // an aws upload otherwise. An ASSERT inside this lambda returns only from the lambda, not from
  // the test.
  auto put = [&](const std::string& name, const std::string& bytes) {
    if (!server) {
      fs::create_directories(scratch.Path("remote/team/backups/app"));
      WriteFile(scratch.Path("remote/team/backups/app/" + name), bytes);
      return;
    }
    std::string file = scratch.Path("object");
    WriteFile(file, bytes);
    auto r = s3env::Aws(*server,
                        {"s3", "cp", file, "s3://" + bucket->name() + "/team/backups/app/" + name});
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  };
  // What the backends' own file creation would give: group and others may read.
  struct Umask {
    // Held for the whole test and restored when it goes out of scope. With 022, the 0600 and 0700
    // modes checked later must have been set by the tool itself.
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;

  // Listed in this order; the two of one second were made plain first, then "-2".
  const std::string older = "1764999999_app-3.zip", plain = "1765000000_app.zip",
                    second = "1765000000_app-2.zip";
  // 30 and 20 bytes, so each snapshot's recorded size shows which object it came from.
  const std::string a(30, 'a'), bytes(20, 'b'), changed = "CHANGED!";
  put(older, std::string(10, 'c'));
  put(plain, a);
  put(second, bytes);

  Machine m;
  std::vector<std::string> add = {"storage-profile", "add", "--name", "remote"};
  add.insert(add.end(), flags.begin(), flags.end());
  m.Ok(add);
  // The source URL is never contacted; this test only lists and pulls.
  m.Ok({"targets", "add", "--name", "app", "--src-url", "postgres://u@127.0.0.1:1/app",
        "--storage-profile", "remote", "--no-verify"});
  const std::string dir = m.TargetDir("app");
  EXPECT_EQ(m.Ok({"pull", "app"}).out, "✓ Pull complete.\n");
  // The default pull takes the "-2" object, the archive made last, and nothing else.
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{second});
  EXPECT_EQ(ReadFile(dir + "/" + second), bytes);
  EXPECT_EQ(Mode(dir + "/" + second), 0600);
  EXPECT_EQ(Mode(dir), 0700);
  // One "name size checksum;" entry per snapshot record, ordered by name, so the whole store state
  // compares as a single string.
  auto records = [&] {
    return Query(
        m.home().db_file(),
        "SELECT name || ' ' || size || ' ' || checksum || ';' FROM snapshots ORDER BY name");
  };
  const std::string pulled = records();
  // The record drops ".zip", stores the 20-byte size, and stores the hash of the downloaded file.
  EXPECT_EQ(pulled, "1765000000_app-2 20 " + *util::SHA256File(dir + "/" + second) + ";");

  // "1765000000_app.zip" is listed last (index 2); pulled unverified, its record has no
  // checksum.
  m.Ok({"pull", "app", "2", "--no-verify"});
  EXPECT_EQ(Mode(dir + "/" + plain), 0600);
  const std::string both = records();
  // Ordered by name, the new record "1765000000_app 30 ;", with no checksum, comes before the one
  // already recorded.
  EXPECT_EQ(both, "1765000000_app 30 ;" + pulled);

  // Both remote objects now differ from the local archives of the same names.
  put(second, changed);
  put(plain, changed);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"pull", "app", "--no-verify"},
       "a different snapshot named \"1765000000_app-2\" already exists locally"},
      {{"pull", "app"}, "pull failed: checksum mismatch for app/1765000000_app-2.zip"},
      {{"pull", "app", "2"},
       "a different snapshot named \"1765000000_app\" already exists locally"},
      {{"pull", "app", "2", "--no-verify"},
       "a different snapshot named \"1765000000_app\" already exists locally"},
  };
  // Every attempt exits 1 and leaves both local archives, their bytes and the records unchanged. A
  // verified default pull reports the checksum mismatch first; the others report that a different
  // snapshot already exists locally.
  for (const auto& c : cases) {
    auto r = m.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << util::Join(c.args, " ");
    EXPECT_THAT(r.err, HasSubstr(c.error)) << util::Join(c.args, " ");
    EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{second, plain}));
    EXPECT_EQ(ReadFile(dir + "/" + second), bytes);
    EXPECT_EQ(ReadFile(dir + "/" + plain), a);
    EXPECT_EQ(records(), both);
  }

  // Its archive gone, a download that differs from the recorded checksum says so.
  fs::rename(dir + "/" + second, scratch.Path("kept"));
  auto mismatch = m.Run({"pull", "app", "--no-verify"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_THAT(mismatch.err,
              HasSubstr("the downloaded archive does not match the checksum recorded for snapshot "
                        "\"1765000000_app-2\""));
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{plain});
  EXPECT_EQ(records(), both);
  // Put back so the next steps see both archives again.
  fs::rename(scratch.Path("kept"), dir + "/" + second);

  // The same bytes again: nothing to do, the archive stays as it was.
  put(second, bytes);
  struct stat before {};
  ASSERT_EQ(::stat((dir + "/" + second).c_str(), &before), 0);
  for (const auto& args : {std::vector<std::string>{"pull", "app"},
                           std::vector<std::string>{"pull", "app", "--no-verify"}}) {
    EXPECT_EQ(m.Ok(args).out, "✓ Pull complete.\n");
    struct stat after {};
    ASSERT_EQ(::stat((dir + "/" + second).c_str(), &after), 0);
    // The same inode shows the file was not replaced when the downloaded bytes matched, whether or
    // not verification was requested.
    EXPECT_EQ(after.st_ino, before.st_ino) << util::Join(args, " ");
    EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{second, plain}));
    EXPECT_EQ(records(), both);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageRoundTrip, ::testing::ValuesIn(kBackends),
                         [](const auto& p) { return std::string(p.param.name); });

// A push stores the archive's SHA-256 with the object, and a pull checks it even on a
// machine that has no record of the snapshot: a replaced or damaged object is refused.
class StoredChecksum : public ::testing::TestWithParam<Backend> {};

// The checksum is read back from the object's metadata. A fresh machine that pulls it compares
// against that value even though its store has no record of the snapshot.
TEST_P(StoredChecksum, FirstPullChecksTheChecksumStoredWithTheObject) {
  const s3env::S3Server& server = *GetParam().server();
  s3env::TempBucket bucket(server, "sum");
  testenv::TempDir scratch;
  auto flags = GetParam().flags(scratch.path().string(), bucket.name());
  std::vector<std::string> add = {"storage-profile", "add", "--name", "remote"};
  add.insert(add.end(), flags.begin(), flags.end());
  auto src = TempDatabase::Postgres("sp_sum");
  src.Exec("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1);");

  Machine a;
  a.Ok(add);
  a.Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--storage-profile", "remote",
        "--no-verify"});
  a.Ok({"build", "app"});
  auto archives = DirEntries(a.TargetDir("app"));
  ASSERT_EQ(archives.size(), 1u);
  const std::string archive = a.TargetDir("app") + "/" + archives[0];
  const std::string sum = *util::SHA256File(archive);
  const std::string object = "team/backups/app/" + archives[0];
  // head-object returns the sha256 metadata key alone, as text, for comparison with the local
  // hash.
  auto meta = s3env::Aws(server, {"s3api", "head-object", "--bucket", bucket.name(), "--key",
                                  object, "--query", "Metadata.sha256", "--output", "text"});
  ASSERT_TRUE(meta && meta->ok()) << (meta ? meta->err : meta.error().message());
  EXPECT_EQ(meta->out, sum + "\n");

  // Each call gives a new Machine with an empty store, so the pull cannot use any locally recorded
  // checksum.
  auto fresh = [&] {
    auto m = std::make_unique<Machine>();
    m->Ok(add);
    m->Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--storage-profile", "remote",
           "--no-verify"});
    return m;
  };
  auto good = fresh();
  EXPECT_EQ(good->Ok({"pull", "app"}).out, "✓ Pull complete.\n");

  // The object replaced by other bytes that still carry the pushed checksum (one flipped).
  std::string damaged = ReadFile(archive);
  // Flips the lowest bit of the middle byte, so the size stays the same while the content differs.
  damaged[damaged.size() / 2] ^= 1;
  WriteFile(scratch.Path("damaged"), damaged);
  // Uploaded with the original archive's hash as metadata, so only a hash of the downloaded bytes
  // can tell them apart.
  auto put =
      s3env::Aws(server, {"s3", "cp", scratch.Path("damaged"),
                          "s3://" + bucket.name() + "/" + object, "--metadata", "sha256=" + sum});
  ASSERT_TRUE(put && put->ok()) << (put ? put->err : put.error().message());
  auto other = fresh();
  auto r = other->Run({"pull", "app"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("pull failed: checksum mismatch for app/" + archives[0]));
  // The failed pull leaves no file in the target directory and no snapshot record.
  EXPECT_THAT(DirEntries(other->TargetDir("app")), ::testing::IsEmpty());
  EXPECT_EQ(Query(other->home().db_file(), "SELECT count(*) FROM snapshots"), "0");
}

// Only the S3 servers carry object metadata, so the filesystem backend is left out.
INSTANTIATE_TEST_SUITE_P(S3, StoredChecksum, ::testing::Values(kBackends[1], kBackends[2]),
                         [](const auto& p) { return std::string(p.param.name); });

// What a killed push or pull left of itself is removed by the next one of that archive:
// a hidden upload file beside the object (new ones are 0600, and so is the object) and the
// hidden partial downloads beside the archive. Files of other names stay.
TEST(StorageCmd, LeftoversOfKilledTransfersAreRemovedByTheNext) {
  // Set to 022 so the object's 0600 mode has to come from the tool.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  testenv::TempDir scratch;
  auto src = TempDatabase::Postgres("sp_left");
  src.Exec("CREATE TABLE t (id int)");
  Machine m;
  m.Ok({"sp", "add", "--name", "dir", "--provider", "filesystem", "--bucket",
        scratch.Path("remote")});
  m.Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"});
  m.Ok({"build", "app"});
  // The profile is attached after the build, so the build does not push automatically and the push
  // below is the first upload.
  m.Ok({"targets", "update", "app", "--storage-profile", "dir"});
  auto archives = DirEntries(m.TargetDir("app"));
  ASSERT_EQ(archives.size(), 1u);
  const std::string name = archives[0];
  const std::string remote = scratch.Path("remote/app");
  fs::create_directories(remote);
  // An upload leftover of another archive and an unrelated file; both must survive the push.
  const std::vector<std::string> foreign = {".pevrax-upload-other.zip-1234", "notes.txt"};
  for (const auto& f : foreign) WriteFile(remote + "/" + f, "x");
  // A leftover of this archive's own upload, named ".pevrax-upload-" plus the archive name plus a
  // suffix. The push removes it.
  WriteFile(remote + "/.pevrax-upload-" + name + "-0badf00d0bad", "half an upload");
  m.Ok({"push", "app"});
  auto left = DirEntries(remote);
  EXPECT_EQ(left, (std::vector<std::string>{".pevrax-upload-other.zip-1234", name, "notes.txt"}));
  EXPECT_EQ(Mode(remote + "/" + name), 0600);

  const std::string dir = m.TargetDir("app");
  // The local archive is deleted so the pull actually downloads.
  fs::remove(dir + "/" + name);
  // Two partial downloads of this archive (one with a nested name) and one of another archive.
  // Only the other archive's file survives the pull.
  WriteFile(dir + "/." + name + ".download-0badf00d", "half a download");
  WriteFile(dir + "/.." + name + ".download-0badf00d.download-12345678", "half a download");
  WriteFile(dir + "/.other.zip.download-0badf00d", "another archive's");
  m.Ok({"pull", "app"});
  EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{".other.zip.download-0badf00d", name}));
}

// Plain http to another machine works (private networks run S3 servers so) but is named.
TEST(StorageCmd, PlainHttpToAnotherMachineIsWarnedAbout) {
  // Each profile is added successfully. Only the warning on standard error differs between cases.
  Machine m;
  const std::string warning =
      "is plain http to another machine: snapshot archives and requests "
      "travel unencrypted";
  struct Case {
    std::vector<std::string> flags;
    bool warned;
  } cases[] = {
      {{"--endpoint", "http://storage.pevrax-test.invalid:9000"}, true},
      {{"--provider", "r2", "--endpoint", "http://r2.pevrax-test.invalid:9000"}, true},
      {{"--endpoint", "https://storage.pevrax-test.invalid"}, false},
      {{"--endpoint", "http://127.0.0.1:9"}, false},
      {{"--endpoint", "http://localhost:9"}, false},
      {{"--endpoint", "http://[::1]:9"}, false},
      {{"--endpoint", "http://10.0.0.7:9000"}, true},  // removed before the listing
  };
  int i = 0;
  for (const auto& c : cases) {
    // Profiles are named p0, p1 and so on in case order, so names can be matched back to cases.
    std::vector<std::string> add = {
        "sp",           "add", "--name",       "p" + std::to_string(i++),
        "--bucket",     "b",   "--access-key", "AKIDEXAMPLE",
        "--secret-key", "s"};
    add.insert(add.end(), c.flags.begin(), c.flags.end());
    auto r = m.Ok(add);
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << util::Join(add, " ") << r.err;
  }
  m.Ok({"sp", "remove", "p6"});
  auto listing = m.Run({"sp"});
  // The listing repeats the warning for each remaining plain-http profile. The https profile and
  // the loopback profile are not mentioned.
  EXPECT_THAT(listing.err, HasSubstr("Storage profile \"p0\": endpoint "
                                     "http://storage.pevrax-test.invalid:9000 " +
                                     warning));
  EXPECT_THAT(listing.err,
              HasSubstr("Storage profile \"p1\": endpoint http://r2.pevrax-test.invalid:9000"));
  EXPECT_THAT(listing.err, Not(HasSubstr("\"p2\"")));
  EXPECT_THAT(listing.err, Not(HasSubstr("\"p3\"")));
}

// Profiles that cannot work fail clearly when used, and nothing is written or recorded.
TEST(StorageCmd, BadProfilesFailClearly) {
  Machine a;
  EXPECT_EQ(a.Ok({"sp"}).out, "→ No storage profiles configured.\n");
  auto src = TempDatabase::Postgres("sp_bad");
  src.Exec("CREATE TABLE t (id int)");
  a.Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"});
  a.Ok({"build", "app"});
  const auto& moto = s3env::Moto();
  s3env::TempBucket bucket(moto, "bad");
  // Built partly from the real secret, so it can be searched for in all output to confirm it is
  // never printed.
  const std::string wrong_secret = "wrong-" + moto.secret_key.substr(0, 8) + "-secret";
  testenv::TempDir scratch;
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--provider", "ftp", "--bucket", "b"}, "unsupported storage provider: ftp"},
      {{"--provider", "S3", "--bucket", "b"}, "unsupported storage provider: S3"},
      {{"--provider", "r2", "--access-key", "a", "--secret-key", "s", "--bucket", "b"},
       "R2 requires either endpoint or account_id"},
      {{"--awscli-profile", "nope", "--bucket", "b"},
       "loading AWS config: failed to get shared config profile, nope"},
      {{"--provider", "s3", "--endpoint", moto.url, "--access-key", moto.access_key, "--secret-key",
        wrong_secret, "--bucket", bucket.name()},
       "SignatureDoesNotMatch"},
      {{"--provider", "filesystem", "--bucket", scratch.Path("fs"), "--prefix", ".."},
       "object key must not contain '..': \"app/"},
  };
  // Both AWS config file variables point at a file that does not exist. The named profile cannot
  // be found, and no files from the user's own home are read.
  std::map<std::string, std::string> env = {{"AWS_CONFIG_FILE", scratch.Path("none")},
                                            {"AWS_SHARED_CREDENTIALS_FILE", scratch.Path("none")}};
  // Each profile in turn becomes the target's storage profile. Both push and build are then run
  // against it.
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "p" + std::to_string(i++);
    std::vector<std::string> add = {"sp", "add", "--name", name};
    add.insert(add.end(), c.flags.begin(), c.flags.end());
    a.Ok(add);
    a.Ok({"targets", "update", "app", "--storage-profile", name});
    auto push = a.Run({"push", "app", "--debug"}, env);
    EXPECT_EQ(push.exit_code, 1) << name;
    EXPECT_THAT(push.err, HasSubstr(c.error));
    EXPECT_THAT(push.err, Not(HasSubstr(wrong_secret)));
    EXPECT_THAT(push.out, Not(HasSubstr(wrong_secret)));
    // A failed auto-push does not fail the build. The build exits 0, reports the failure and
    // prints the retry command.
    auto build = a.Run({"build", "app"}, env);
    EXPECT_EQ(build.exit_code, 0);
    EXPECT_THAT(build.err, HasSubstr("Auto-push failed: "));
    EXPECT_THAT(build.err, HasSubstr(". You can retry with: pevrax push app\n"));
    EXPECT_THAT(a.Ok({"snapshots", "app"}).out, Not(HasSubstr("✓ synced")));
  }
  // No failed push wrote an object or recorded a checksum; the secret is never shown.
  EXPECT_TRUE(fs::is_empty(scratch.Path("fs")));
  // No failed push recorded a checksum in the store.
  EXPECT_EQ(Query(a.home().db_file(), "SELECT count(*) FROM snapshots WHERE checksum != ''"), "0");
  auto list = a.Ok({"sp"});
  EXPECT_THAT(list.out, Not(HasSubstr(wrong_secret)));
  EXPECT_THAT(list.out, HasSubstr("✗ FAILED"));

  EXPECT_EQ(a.Run({"sp", "remove", "ghost"}).err,
            "Error: storage profile \"ghost\" not found: storage profile not found\n");
  // In use: the message says by whom and how to release it.
  auto in_use = a.Run({"sp", "remove", "p5"});
  EXPECT_EQ(in_use.exit_code, 1);
  EXPECT_EQ(in_use.err,
            "Error: storage profile \"p5\" is used by target(s) \"app\"; release it first with "
            "'pevrax targets update NAME --storage-profile \"\"' (or --sanitized-storage-profile "
            "\"\")\n");
  // p0 is no longer attached to any target, so it can be removed.
  EXPECT_EQ(a.Ok({"sp", "remove", "p0"}).out, "✓ Storage profile \"p0\" removed.\n");
  a.Ok({"targets", "update", "app", "--storage-profile", ""});
  EXPECT_EQ(a.Ok({"sp", "remove", "p5"}).out, "✓ Storage profile \"p5\" removed.\n");

  // --cloud needs cloud.url and cloud.api_key, which this machine has not set.
  for (const auto& cmd : {std::vector<std::string>{"push", "app", "--cloud"},
                          std::vector<std::string>{"pull", "app", "--cloud"}}) {
    auto r = a.Run(cmd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: cloud not configured; set cloud.url and cloud.api_key in config\n");
  }
}

// The status checks of sp and snapshots change nothing and say why a check failed.
TEST(StorageCmd, StatusChecksChangeNothingAndSayWhy) {
  Machine a;
  const std::string home = a.home().home();
  testenv::TempDir scratch;
  fs::create_directories(scratch.Path("ok"));
  // Both an empty name and a blank name are refused.
  for (const char* name : {"", "   "}) {
    auto r = a.Run({"sp", "add", "--name", name, "--bucket", "b"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: --name cannot be empty\n");
  }
  // Runs in HOME: the relative directory is stored as HOME/rel/dir.
  a.Ok({"sp", "add", "--name", "missing", "--provider", "filesystem", "--bucket", "./rel/dir"});
  // A profile with provider "local" is accepted at add time. When it is used, it gets the same
  // base-directory check as filesystem.
  a.Ok({"sp", "add", "--name", "typo", "--provider", "local", "--bucket", scratch.Path("okk")});
  a.Ok({"sp", "add", "--name", "ok", "--provider", "filesystem", "--bucket", scratch.Path("ok")});
  auto list = a.Ok({"sp"});
  // A profile whose directory is missing shows ✗ FAILED. The stderr line explains why.
  EXPECT_THAT(list.out, ::testing::ContainsRegex("│ missing +│ filesystem +│ " + home +
                                                 "/rel/dir +│ +│ +│ ✗ FAILED"));
  EXPECT_THAT(list.out, ::testing::ContainsRegex("│ ok +│ filesystem +│ [^│]+│ +│ +│ ✓ OK"));
  EXPECT_THAT(list.err, HasSubstr("! missing: creating client: base directory \"" + home +
                                  "/rel/dir\" does not exist\n"));
  EXPECT_THAT(list.err, HasSubstr("! typo: creating client: base directory \"" +
                                  scratch.Path("okk") + "\" does not exist\n"));
  EXPECT_THAT(list.err, Not(HasSubstr("! ok:")));

  auto src = TempDatabase::Postgres("sp_status");
  src.Exec("CREATE TABLE t (id int)");
  a.Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify",
        "--storage-profile", "typo"});
  a.Ok({"build", "app", "--no-push"});
  auto snaps = a.Ok({"snapshots", "app"});
  EXPECT_THAT(snaps.out, HasSubstr("✗ FAILED"));
  EXPECT_THAT(snaps.err, HasSubstr("! Storage status unknown: creating client: base directory \"" +
                                   scratch.Path("okk") + "\" does not exist\n"));
  // The status checks did not create either missing directory.
  EXPECT_FALSE(fs::exists(home + "/rel"));
  EXPECT_FALSE(fs::exists(scratch.Path("okk")));

  // With a sanitized profile set, pull lists that one and says how to reach the other.
  fs::create_directories(scratch.Path("san"));
  a.Ok({"sp", "add", "--name", "ok-san", "--provider", "filesystem", "--bucket",
        scratch.Path("san")});
  a.Ok({"targets", "update", "app", "--storage-profile", "ok", "--sanitized-storage-profile",
        "ok-san"});
  a.Ok({"push", "app"});
  // Once a sanitized profile is set, a pull without --type looks only in that profile. Nothing has
  // been pushed there, so the error points to --type original.
  auto pull = a.Run({"pull", "app"});
  EXPECT_EQ(pull.exit_code, 1);
  EXPECT_EQ(pull.err,
            "Error: no remote snapshots found for target \"app\" in storage profile \"ok-san\" "
            "(sanitized snapshots); to pull original snapshots, add --type original\n");
  EXPECT_EQ(a.Ok({"pull", "app", "--type", "original"}).out, "✓ Pull complete.\n");
  auto bad = a.Run({"pull", "app", "--type", "orig"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Error: invalid --type \"orig\": expected original or sanitized\n");
}

// A store that accepts connections and never answers: Ctrl-C ends sp and snapshots at once,
// and without it each check ends on its own.
TEST(StorageCmd, SilentStorageNeitherHoldsUpCtrlCNorHangs) {
  // The listener accepts connections and never answers, so every request to this endpoint stalls
  // until it times out or is cancelled.
  testenv::SilentListener silent;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(silent.port());

  Machine a;
  a.Ok({"sp", "add", "--name", "silent", "--endpoint", endpoint, "--access-key", "AKIASILENT",
        "--secret-key", "silent-secret", "--region", "us-east-1", "--bucket", "quiet"});
  auto src = TempDatabase::Postgres("sp_silent");
  src.Exec("CREATE TABLE t (id int)");
  a.Ok({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify",
        "--storage-profile", "silent"});
  a.Ok({"build", "app", "--no-push"});

  struct Case {
    std::vector<std::string> args;
    int signal;
  };
  // Each case ends a stalled status check with a signal. The exit status is 128 plus the signal
  // number: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
  for (const Case& c : {Case{{"sp"}, SIGINT}, Case{{"snapshots", "app"}, SIGTERM}}) {
    SCOPED_TRACE(c.args[0]);
    auto p = a.home().Start(c.args);
    // The one-second pause lets the command reach its stalled request before the signal arrives.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto signalled = std::chrono::steady_clock::now();
    // The whole process group is signalled, which reaches any process the command has started.
    p->SignalGroup(c.signal);
    auto r = p->Wait();
    EXPECT_EQ(r.exit_code, 128 + c.signal) << r.out << r.err;
    // Exiting within five seconds shows the signal cancels the pending request instead of waiting
    // for it.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  }

  auto started = std::chrono::steady_clock::now();
  auto list = a.Ok({"sp"});
  // Without a signal, the check gives up on its own and the listing still completes, with the
  // 15-second limit named in the error.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
  EXPECT_THAT(list.out, HasSubstr("✗ FAILED"));
  EXPECT_THAT(list.err, ::testing::ContainsRegex("! silent: [^\n]*no answer within 15 seconds"));
}

}  // namespace
}  // namespace pevrax::testing
