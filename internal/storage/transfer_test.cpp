/*
 * Tests IsRetryable's classification, the TransferManager retry and back-off rules, checksum
 * handling and replace-only-when-verified downloads. Most tests use ScriptedStorage, a backend
 * that fails in a scripted order. FaultsAgainstMoto repeats the rules against a real S3-compatible
 * server, with a FaultProxy in between that answers with chosen statuses or cuts connections, and
 * counts the connections each call opens. Logged captures log output so tests can count retry
 * warnings.
 */
#include "internal/storage/transfer.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "tests/s3env/s3env.h"
#include "tests/testenv/testenv.h"

namespace pevrax::storage {
namespace {

using namespace std::chrono_literals;

// A backend whose transfers fail as scripted, then copy files like a directory would.
class ScriptedStorage : public Storage {
 public:
  // Each Upload or Download call takes the front error, and once the queue is empty every call
  // succeeds.
  std::deque<util::Error> failures;
  // When set, every HeadObject fails with this error.
  std::optional<util::Error> head_error;
  std::string content = "remote bytes";
  int uploads = 0;
  int downloads = 0;
  // Whether it keeps the checksum with the object; the checksums it was given.
  bool keeps_checksum = true;
  // Records the checksum argument of every Upload call, failed ones included.
  std::vector<std::string> given;

  util::Status Delete(const util::Context&, const std::string&) override { return util::Ok(); }
  util::Result<int64_t> Download(const util::Context&, const std::string&,
                                 const std::string& path) override {
    ++downloads;
    if (auto e = Next()) return std::unexpected(*e);
    // Writes content to whatever path it is given, which is the manager's temporary file.
    std::ofstream(path, std::ios::binary) << content;
    return static_cast<int64_t>(content.size());
  }
  util::Result<ObjectInfo> HeadObject(const util::Context&, const std::string& key) override {
    if (head_error) return std::unexpected(*head_error);
    // The object always reports size 12, whatever was uploaded.
    return ObjectInfo{key, 12, "", {}, ""};
  }
  util::Result<std::vector<ObjectInfo>> ListObjects(const util::Context&,
                                                    const std::string&) override {
    return std::vector<ObjectInfo>{};
  }
  util::Status Upload(const util::Context&, const std::string&, const std::string&,
                      const std::string& sha256) override {
    ++uploads;
    given.push_back(sha256);
    if (auto e = Next()) return std::unexpected(*e);
    return util::Ok();
  }
  bool StoresChecksum() const override { return keeps_checksum; }

 private:
  std::optional<util::Error> Next() {
    if (failures.empty()) return std::nullopt;
    util::Error e = failures.front();
    failures.pop_front();
    return e;
  }
};

// A debug-level logger writing into out. Count counts non-overlapping occurrences of a text in
// everything logged.
struct Logged {
  std::ostringstream out;
  std::shared_ptr<const util::Logger> logger =
      std::make_shared<util::Logger>(util::LogLevel::kDebug, false, &out);
  int Count(const std::string& what) const {
    int n = 0;
    std::string s = out.str();
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
  }
};

// "wrote 1500 bytes" is retried only because it contains "500". The 504 and "Connection Refused"
// cases fail because the match is case-sensitive. The kNotFound kind is not a retryable kind.
TEST(IsRetryable, Classification) {
  struct {
    util::Error err;
    bool retry;
  } cases[] = {
      {util::Error("x", util::ErrorKind::kNetwork).Wrap("a").Wrap("b"), true},
      {util::Error("cut", util::ErrorKind::kUnexpectedEOF), true},
      {util::Error("ctx", util::ErrorKind::kCanceled), true},
      {util::Error("PutObject: HTTP 500 Internal Server Error"), true},
      {util::Error("HTTP 502"), true},
      {util::Error("HTTP 503: SlowDown"), true},
      {util::Error("wrote 1500 bytes"), true},
      {util::Error("read: connection reset by peer"), true},
      {util::Error("dial: connection refused"), true},
      {util::Error("i/o timeout"), true},
      {util::Error("HTTP 504 Gateway Timeout"), false},
      {util::Error("HTTP 403: AccessDenied"), false},
      {util::Error("HTTP 404 Not Found", util::ErrorKind::kNotFound), false},
      {util::Error("Connection Refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryable(c.err), c.retry) << c.err.message();
}

// Jitter lies in [0, 1 s), so attempt i falls in [2^i s, 2^i s + 1 s). For i = 3 that is [8 s, 9
// s).
TEST(TransferManager, BackoffDelaysDoubleWithJitterBelowBase) {
  ScriptedStorage s;
  TransferManager tm(&s, nullptr);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 20; ++k) {
      auto d = tm.BackoffDelay(i);
      EXPECT_GE(d, (1 << i) * 1s);
      EXPECT_LT(d, (1 << i) * 1s + 1s);
    }
  }
}

TEST(TransferManager, UploadRetriesOnlyRetryableFailures) {
  testenv::TempDir dir;
  std::string file = dir.Path("f");
  std::ofstream(file) << "local bytes";
  auto ctx = util::Context::Background();
  {
    ScriptedStorage s;
    // The message contains no retry marker, so there is one attempt, no warning and a single wrap
    // by Upload.
    s.failures = {util::Error("object key must not contain '..': \"../x\"")};
    Logged log;
    TransferManager tm(&s, log.logger, 1ms);
    auto r = tm.Upload(ctx, file, "../x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "upload failed after retries: object key must not contain '..': \"../x\"");
    EXPECT_EQ(s.uploads, 1);
    EXPECT_EQ(log.Count("retrying operation"), 0);
  }
  {
    ScriptedStorage s;
    // Exactly kMaxAttempts failures: five uploads and four retry warnings.
    for (int i = 0; i < 5; ++i) s.failures.push_back(util::Error("HTTP 503"));
    Logged log;
    TransferManager tm(&s, log.logger, 1ms);
    auto r = tm.Upload(ctx, file, "k", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "upload failed after retries: upload failed after 5 attempts: HTTP 503");
    EXPECT_EQ(s.uploads, 5);
    EXPECT_EQ(log.Count("retrying operation"), 4);
    // The structured log writes this field as max_retries=5.
    EXPECT_EQ(log.Count("max_retries=5"), 4);
  }
  {
    ScriptedStorage s;
    // Two retryable failures are followed by a success on the third attempt.
    s.failures = {util::Error("HTTP 500"), util::Error("x", util::ErrorKind::kNetwork)};
    Logged log;
    TransferManager tm(&s, log.logger, 1ms);
    auto r = tm.Upload(ctx, file, "k", true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *util::SHA256File(file));
    EXPECT_EQ(s.uploads, 3);
    EXPECT_EQ(log.Count("upload complete"), 1);
    // Without compute_checksum the result is the empty string.
    auto plain = tm.Upload(ctx, file, "k", false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "");
  }
  {
    // The checksum survives a failed existence check.
    ScriptedStorage s;
    // The upload succeeds, but the existence check fails after the checksum is already set.
    s.head_error = util::Error("head object k: HTTP 404 Not Found");
    TransferManager tm(&s, nullptr, 1ms);
    std::string sum;
    auto r = tm.Upload(ctx, file, "k", true, &sum);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "verifying upload: head object k: HTTP 404 Not Found");
    EXPECT_EQ(sum, *util::SHA256File(file));
  }
}

// The checksum goes to a backend that keeps it before the upload starts; one that keeps none
// is uploaded to while it is computed. Either way the checksum returned is the file's, also
// after retries, and a refused upload fails as itself.
TEST(TransferManager, ChecksumBeforeOrAlongsideTheUpload) {
  testenv::TempDir dir;
  std::string file = dir.Path("f");
  // 3 << 20 is 3,145,728 bytes of 'q'.
  std::ofstream(file) << std::string(3 << 20, 'q');
  const std::string sum = *util::SHA256File(file);
  struct Case {
    const char* failure;
    const char* error;  // empty: the upload succeeds at the second attempt
  } cases[] = {{"HTTP 503", ""},
               {"HTTP 403 Forbidden", "upload failed after retries: HTTP 403 Forbidden"}};
  for (bool keeps : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(keeps ? "keeps the checksum, " : "keeps none, ") + c.failure);
      ScriptedStorage s;
      s.keeps_checksum = keeps;
      s.failures = {util::Error(c.failure)};
      TransferManager tm(&s, nullptr, 1ms);
      std::string out;
      auto r = tm.Upload(util::Context::Background(), file, "k", true, &out);
      if (*c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // checksum_out is written only after a successful upload, so out stays empty.
        EXPECT_EQ(out, "");
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, sum);
      EXPECT_EQ(out, sum);
      // A backend that keeps no checksum got "" on both attempts because the hash was computed
      // alongside the upload.
      const std::string given = keeps ? sum : "";
      EXPECT_EQ(s.given, (std::vector<std::string>{given, given}));
    }
  }
}

// With a 10 s base, the first wait is at least 10 s. The cancel at 50 ms lands inside it, and the
// call must end well under 5 s.
TEST(TransferManager, CancelDuringBackoffEndsAtOnce) {
  testenv::TempDir dir;
  std::string file = dir.Path("f");
  std::ofstream(file) << "x";
  ScriptedStorage s;
  s.failures = {util::Error("HTTP 503")};
  TransferManager tm(&s, nullptr, 10s);
  auto ctx = util::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = tm.Upload(ctx, file, "k", false);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upload failed after retries: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The Context is already cancelled, so no attempt runs and no file appears at out.
  auto d = tm.Download(ctx, "k", dir.Path("out"), false, "");
  ASSERT_FALSE(d);
  EXPECT_FALSE(util::FileExists(dir.Path("out")));
}

// Downloads land beside the final path and replace it only once verified.
TEST(TransferManager, DownloadVerifiesBeforeReplacing) {
  testenv::TempDir dir;
  std::string final_path = dir.Path("app/1_app.zip");
  std::filesystem::create_directories(dir.Path("app"));
  std::ofstream(final_path) << "old archive";
  auto ctx = util::Context::Background();
  ScriptedStorage s;
  TransferManager tm(&s, nullptr, 1ms);
  // This is the sum of "old archive", which cannot match the downloaded "remote bytes".
  std::string good = util::ToLower(*util::SHA256File(final_path));  // any other file's sum
  struct {
    std::string expected;
    bool verify;
    bool ok;
  } cases[] = {
      {good, true, false},                                 // mismatch
      {util::ToUpper(std::string(64, 'a')), true, false},  // case matters
      {good, false, true},                                 // no verification asked
  };
  for (const auto& c : cases) {
    std::ofstream(final_path, std::ios::trunc) << "old archive";
    auto st = tm.Download(ctx, "app/1_app.zip", final_path, c.verify, c.expected);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "checksum mismatch for app/1_app.zip");
      EXPECT_EQ(testenv::ReadFile(final_path), "old archive");
    } else {
      EXPECT_EQ(testenv::ReadFile(final_path), "remote bytes");
    }
    // Only the final file remains in the directory, so the temporary file was removed in every
    // case.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("app")), {}), 1)
        << "a temporary file stayed behind";
  }
  s.content = "remote bytes";
  std::ofstream(dir.Path("want"), std::ios::trunc) << "remote bytes";
  // The expected sum is that of "remote bytes", the same text the backend serves.
  EXPECT_TRUE(tm.Download(ctx, "k", final_path, true, *util::SHA256File(dir.Path("want"))));
  // An empty expected checksum skips the comparison.
  EXPECT_TRUE(tm.Download(ctx, "k", final_path, true, ""));
}

// The same rules against a real server behind a proxy that injects faults.
class FaultsAgainstMoto : public ::testing::Test {
 protected:
  // The endpoint and secret vary per test. The key prefix "t" is why objects put at "t/app/..."
  // are listed as "app/...".
  StorageConfig Config(const std::string& endpoint, const std::string& secret) {
    const auto& m = s3env::Moto();
    return StorageConfig{"s3", "",       m.access_key,   secret, "us-east-1",
                         "",   endpoint, bucket_.name(), "t"};
  }
  s3env::TempBucket bucket_{s3env::Moto(), "faults"};
  testenv::TempDir dir_;
};

TEST_F(FaultsAgainstMoto, RetriesServerErrorsAndGivesUpCleanly) {
  using Step = s3env::FaultProxy::Step;
  using A = s3env::FaultProxy::Action;
  // The proxy forwards to Moto's port, applying its plan step by step and then its default step.
  s3env::FaultProxy proxy(s3env::PortOf(s3env::Moto().url));
  auto ctx = util::Context::Background();
  TransferTuning small;
  // With 5 MiB parts, the 6 MiB file below is split into two parts.
  small.part_size = 5 << 20;
  small.range_size = 5 << 20;
  auto st = New(ctx, Config(proxy.url(), s3env::Moto().secret_key), small);
  ASSERT_TRUE(st) << st.error().message();
  Logged log;
  TransferManager tm(st->get(), log.logger, 1ms);
  std::string file = dir_.Path("f");
  std::ofstream(file) << std::string(6 << 20, 'z');  // two parts
  auto sum = *util::SHA256File(file);

  // 503 then 500: retried, then the whole upload succeeds.
  proxy.SetPlan({Step{A::kStatus, 503, 0}, Step{A::kStatus, 500, 0}});
  auto up = tm.Upload(ctx, file, "app/1.zip", true);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(log.Count("retrying operation"), 2);

  // 403 is final.
  int before = proxy.connections();
  proxy.SetPlan({Step{A::kStatus, 403, 0}});
  auto denied = tm.Upload(ctx, file, "app/2.zip", false);
  ASSERT_FALSE(denied);
  // A 403 is not retried, so the denied upload opens exactly one connection.
  EXPECT_EQ(proxy.connections() - before, 1);

  // A server that dies mid-transfer: every attempt is cut, nothing stays behind.
  std::string out = dir_.Path("down/1.zip");
  std::filesystem::create_directories(dir_.Path("down"));
  proxy.SetPlan({});
  // Every connection is cut as this default step says, so all five download attempts fail.
  proxy.SetDefault(Step{A::kCut, 0, 1 << 20});
  auto cut = tm.Download(ctx, "app/1.zip", out, true, sum);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(util::StartsWith(cut.error().message(),
                               "download failed after retries: download failed after 5 attempts: "))
      << cut.error().message();
  // Each failed attempt left no temporary file, and the target was never created.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("down")));

  // Back to health: the download verifies.
  proxy.SetDefault(Step{});
  auto ok = tm.Download(ctx, "app/1.zip", out, true, sum);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*util::SHA256File(out), sum);
}

TEST_F(FaultsAgainstMoto, WrongSecretFailsOnceWithoutLeakingIt) {
  // Adding the pid makes the secret a distinctive string to search for in the error text.
  const std::string secret = "not-the-secret-" + std::to_string(::getpid());
  auto ctx = util::Context::Background();
  auto st = New(ctx, Config(s3env::Moto().url, secret));
  ASSERT_TRUE(st);
  Logged log;
  TransferManager tm(st->get(), log.logger, 1ms);
  std::string file = dir_.Path("f");
  std::ofstream(file) << "x";
  auto up = tm.Upload(ctx, file, "app/1.zip", false);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Contains("HTTP 403: SignatureDoesNotMatch")) << up.error().message();
  EXPECT_FALSE(up.error().Contains(secret));
  // A 403 is not retryable, so no retry is logged.
  EXPECT_EQ(log.Count("retrying operation"), 0);
  auto list = (*st)->ListObjects(ctx, "app/");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Contains("SignatureDoesNotMatch"));
}

// Every request is signed once, as aws signs it: a listing whose query holds "/" (the
// profile prefix and "app/") is answered at the first request, and a refused key costs one
// request, never a second one signed another way.
TEST_F(FaultsAgainstMoto, EachRequestIsSentOnce) {
  s3env::FaultProxy proxy(s3env::PortOf(s3env::Moto().url));
  auto ctx = util::Context::Background();
  std::string file = dir_.Path("f");
  std::ofstream(file) << "x";
  auto put =
      s3env::Aws(s3env::Moto(), {"s3", "cp", file, "s3://" + bucket_.name() + "/t/app/1.zip"});
  ASSERT_TRUE(put && put->ok()) << (put ? put->err : put.error().message());
  auto listed =
      s3env::Aws(s3env::Moto(), {"s3api", "list-objects-v2", "--bucket", bucket_.name(), "--prefix",
                                 "t/app/", "--query", "Contents[].Key", "--output", "text"});
  ASSERT_TRUE(listed && listed->ok()) << (listed ? listed->err : listed.error().message());
  EXPECT_EQ(listed->out, "t/app/1.zip\n");

  struct Case {
    const char* name;
    std::string secret;
    bool ok;
  } cases[] = {{"right key", s3env::Moto().secret_key, true},
               {"wrong key", "not-the-secret", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = New(ctx, Config(proxy.url(), c.secret));
    ASSERT_TRUE(st);
    int before = proxy.connections();
    auto list = (*st)->ListObjects(ctx, "app/");
    // Exactly one connection per listing, whether the key is accepted or refused.
    EXPECT_EQ(proxy.connections() - before, 1);
    ASSERT_EQ(static_cast<bool>(list), c.ok) << (list ? "" : list.error().message());
    if (list) {
      ASSERT_EQ(list->size(), 1u);
      // The listed key comes back without the "t/" prefix.
      EXPECT_EQ((*list)[0].Key, "app/1.zip");
    } else {
      EXPECT_TRUE(list.error().Contains("SignatureDoesNotMatch")) << list.error().message();
    }
  }
}

}  // namespace
}  // namespace pevrax::storage
