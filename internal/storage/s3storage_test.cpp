// The S3-compatible backend against real servers: moto (which checks every signature) and
// s3rver, with the aws client as an independent reader and writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/storage/storage.h"
#include "internal/storage/transfer.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "tests/s3env/s3env.h"
#include "tests/testenv/testenv.h"

namespace pevrax::storage {
namespace {

using s3env::S3Server;

constexpr int64_t kPart = 5 << 20;  // the smallest part real S3 accepts

std::string WriteRandom(const std::string& path, int64_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  return *util::SHA256File(path);
}

struct TestConfig : StorageConfig {
  TestConfig WithEndpoint(const std::string& url) const {
    TestConfig c = *this;
    c.Endpoint = url;
    return c;
  }
};

TestConfig S3Config(const S3Server& s, const std::string& bucket, const std::string& prefix) {
  TestConfig c;
  c.Provider = "s3";
  c.AccessKey = s.access_key;
  c.SecretKey = s.secret_key;
  c.Region = "us-east-1";
  c.Endpoint = s.url;
  c.Bucket = bucket;
  c.Prefix = prefix;
  return c;
}

TransferTuning SmallParts() {
  TransferTuning t;
  t.part_size = kPart;
  t.range_size = kPart;
  t.concurrency = 3;
  t.list_page_size = 2;
  return t;
}

class S3Backend : public ::testing::TestWithParam<const S3Server& (*)()> {
 protected:
  const S3Server& server() { return GetParam()(); }
};

// Small and more-than-three-part files go up and come back byte for byte; aws reads
// what we wrote and we read what aws wrote; listings page and strip the prefix.
TEST_P(S3Backend, RoundTripsAndCrossChecksWithAws) {
  const S3Server& s = server();
  s3env::TempBucket bucket(s);
  testenv::TempDir dir;
  auto ctx = util::Context::Background();
  auto st = New(ctx, S3Config(s, bucket.name(), "team/backups"), SmallParts());
  ASSERT_TRUE(st) << st.error().message();
  Storage& store = **st;

  // moto refuses the signature of keys holding "=" or "+" (aws fails there as well).
  struct FileCase {
    const char* key;
    int64_t size;
  } files[] = {{"app/1_app.zip", 1000},
               {"app/2_app.zip", 3 * kPart + 12345},
               {"app2/3_app2.zip", 0},
               {"app/sub dir/4 x.zip", 10}};
  std::map<std::string, std::string> sums;
  unsigned seed = 1;
  for (const auto& f : files) {
    std::string local = dir.Path("up-" + std::to_string(seed));
    sums[f.key] = WriteRandom(local, f.size, seed++);
    auto up = store.Upload(ctx, local, f.key, "");
    ASSERT_TRUE(up) << f.key << ": " << up.error().message();
    std::string down = dir.Path("down-" + std::to_string(seed));
    auto n = store.Download(ctx, f.key, down);
    ASSERT_TRUE(n) << f.key << ": " << n.error().message();
    EXPECT_EQ(*n, f.size);
    EXPECT_EQ(*util::SHA256File(down), sums[f.key]) << f.key;
    auto head = store.HeadObject(ctx, f.key);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->Key, f.key);
    EXPECT_EQ(head->Size, f.size);
  }

  // The listing of "app/" pages (two keys a page) and never shows "app2/".
  auto list = store.ListObjects(ctx, "app/");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> keys;
  for (const auto& o : *list) keys.push_back(o.Key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app/1_app.zip", "app/2_app.zip", "app/sub dir/4 x.zip"}));

  // aws reads the multipart object we wrote.
  std::string via_aws = dir.Path("via-aws");
  auto got =
      s3env::Aws(s, {"s3", "cp", "s3://" + bucket.name() + "/team/backups/app/2_app.zip", via_aws});
  ASSERT_TRUE(got && got->ok()) << (got ? got->err : got.error().message());
  EXPECT_EQ(*util::SHA256File(via_aws), sums["app/2_app.zip"]);

  // We read what aws wrote (aws makes it multipart too: above its 8 MiB threshold).
  std::string from_aws = dir.Path("from-aws");
  std::string sum = WriteRandom(from_aws, 9 << 20, 99);
  auto put = s3env::Aws(
      s, {"s3", "cp", from_aws, "s3://" + bucket.name() + "/team/backups/app/9_app.zip"});
  ASSERT_TRUE(put && put->ok()) << (put ? put->err : put.error().message());
  std::string back = dir.Path("back");
  ASSERT_TRUE(store.Download(ctx, "app/9_app.zip", back));
  EXPECT_EQ(*util::SHA256File(back), sum);

  // A missing object: an error of kind not found, and no local file.
  std::string missing = dir.Path("missing");
  auto miss = store.Download(ctx, "app/none.zip", missing);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(util::ErrorKind::kNotFound)) << miss.error().message();
  EXPECT_FALSE(util::FileExists(missing));
  auto head = store.HeadObject(ctx, "app/none.zip");
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().Is(util::ErrorKind::kNotFound));
}

INSTANTIATE_TEST_SUITE_P(Servers, S3Backend, ::testing::Values(&s3env::Moto, &s3env::S3rver),
                         [](const auto& p) { return p.index == 0 ? "moto" : "s3rver"; });

// The same backend behind the fault-injecting proxy, one request per connection.
class S3Faults : public S3Backend {
 protected:
  using Step = s3env::FaultProxy::Step;
  using A = s3env::FaultProxy::Action;

  std::unique_ptr<Storage> Through(const s3env::FaultProxy& proxy, const TransferTuning& t) {
    auto st = New(util::Context::Background(),
                  S3Config(server(), bucket_.name(), "p").WithEndpoint(proxy.url()), t);
    EXPECT_TRUE(st) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }
  std::string Uri(const std::string& key) { return "s3://" + bucket_.name() + "/p/" + key; }
  util::Result<testenv::Output> Aws(const std::vector<std::string>& args) {
    return s3env::Aws(server(), args);
  }

  s3env::TempBucket bucket_{server(), "faults"};
  testenv::TempDir dir_;
};

// Every range of a download comes from the object the first answer described: one replaced
// between two ranges fails, and no file is left to be taken for the archive.
TEST_P(S3Faults, AnObjectReplacedMidDownloadFailsAndLeavesNothing) {
  std::string first = dir_.Path("first");
  WriteRandom(first, 3 * kPart, 1);
  auto put = Aws({"s3", "cp", first, Uri("app/1_app.zip")});
  ASSERT_TRUE(put && put->ok()) << (put ? put->err : put.error().message());

  s3env::FaultProxy proxy(s3env::PortOf(server().url));
  TransferTuning t = SmallParts();
  t.concurrency = 1;  // HEAD, then the ranges in order
  auto store = Through(proxy, t);
  ASSERT_TRUE(store);
  proxy.SetPlan({Step{}, Step{}, Step{A::kHold}});
  TransferManager tm(store.get(), nullptr, std::chrono::milliseconds(1));
  std::string out = dir_.Path("down/1_app.zip");
  std::filesystem::create_directories(dir_.Path("down"));
  util::Status got;
  std::thread pull(
      [&] { got = tm.Download(util::Context::Background(), "app/1_app.zip", out, false, ""); });
  while (proxy.connections() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string second = dir_.Path("second");
  WriteRandom(second, 3 * kPart, 2);
  auto replace = Aws({"s3", "cp", second, Uri("app/1_app.zip")});
  proxy.Release();
  pull.join();
  ASSERT_TRUE(replace && replace->ok()) << (replace ? replace->err : replace.error().message());
  ASSERT_FALSE(got) << "a download stitched from two objects was accepted";
  EXPECT_TRUE(got.error().Contains("the object was replaced while it was being read"))
      << got.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("down")));
}

// A push stores the archive's SHA-256 with the object, single or multipart, where aws sees
// it; a multipart upload that a killed push of the same key left open is aborted.
TEST_P(S3Faults, UploadStoresTheChecksumAndAbortsLeftoverUploadsOfTheKey) {
  auto store =
      New(util::Context::Background(), S3Config(server(), bucket_.name(), "p"), SmallParts());
  ASSERT_TRUE(store) << store.error().message();
  auto left = Aws({"s3api", "create-multipart-upload", "--bucket", bucket_.name(), "--key",
                   "p/app/2_app.zip", "--query", "UploadId", "--output", "text"});
  ASSERT_TRUE(left && left->ok()) << (left ? left->err : left.error().message());
  auto other = Aws({"s3api", "create-multipart-upload", "--bucket", bucket_.name(), "--key",
                    "p/app/2_app.zip.keep", "--query", "UploadId", "--output", "text"});
  ASSERT_TRUE(other && other->ok());

  TransferManager tm(store->get(), nullptr, std::chrono::milliseconds(1));
  for (int64_t size : {int64_t{1000}, 2 * kPart + 7}) {
    SCOPED_TRACE(size);
    std::string file = dir_.Path("f" + std::to_string(size));
    std::string sum = WriteRandom(file, size, static_cast<unsigned>(size));
    auto up = tm.Upload(util::Context::Background(), file, "app/2_app.zip", true);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(*up, sum);
    auto head = (*store)->HeadObject(util::Context::Background(), "app/2_app.zip");
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->SHA256, sum);
    auto meta = Aws({"s3api", "head-object", "--bucket", bucket_.name(), "--key", "p/app/2_app.zip",
                     "--query", "Metadata.sha256", "--output", "text"});
    ASSERT_TRUE(meta && meta->ok()) << (meta ? meta->err : meta.error().message());
    EXPECT_EQ(meta->out, sum + "\n");
  }
  if (server().name != "moto") return;  // s3rver does not list uploads in progress
  auto open = Aws({"s3api", "list-multipart-uploads", "--bucket", bucket_.name(), "--query",
                   "Uploads[].Key", "--output", "text"});
  ASSERT_TRUE(open && open->ok()) << (open ? open->err : open.error().message());
  EXPECT_EQ(open->out, "p/app/2_app.zip.keep\n");
}

// Uploads carry the CRC32 checksum aws computes for the same bytes: the server keeps a single
// object's as sent, and a multipart upload is made with that algorithm, so the object gets
// the composite of its parts' checksums (instead of one the server makes over it all).
TEST_P(S3Faults, UploadsCarryTheCRC32AwsComputes) {
  if (server().name != "moto") GTEST_SKIP() << "s3rver keeps no checksums";
  auto ctx = util::Context::Background();
  auto store = New(ctx, S3Config(server(), bucket_.name(), "p"), SmallParts());
  ASSERT_TRUE(store) << store.error().message();
  auto crc = [&](const std::string& key) {
    auto out = Aws({"s3api", "head-object", "--bucket", bucket_.name(), "--key", key,
                    "--checksum-mode", "ENABLED", "--query", "ChecksumCRC32", "--output", "text"});
    return out && out->ok() ? util::TrimSpace(out->out) : "error";
  };
  std::string small = dir_.Path("small");
  WriteRandom(small, 1000, 3);
  ASSERT_TRUE((*store)->Upload(ctx, small, "app/1_app.zip", ""));
  auto put = Aws({"s3api", "put-object", "--bucket", bucket_.name(), "--key", "p/aws/1.zip",
                  "--body", small, "--checksum-algorithm", "CRC32"});
  ASSERT_TRUE(put && put->ok()) << (put ? put->err : put.error().message());
  EXPECT_EQ(crc("p/app/1_app.zip"), crc("p/aws/1.zip"));
  EXPECT_NE(crc("p/aws/1.zip"), "None");

  std::string large = dir_.Path("large");
  WriteRandom(large, 3 * kPart + 7, 4);
  ASSERT_TRUE((*store)->Upload(ctx, large, "app/2_app.zip", ""));
  auto attrs = Aws({"s3api", "get-object-attributes", "--bucket", bucket_.name(), "--key",
                    "p/app/2_app.zip", "--object-attributes", "Checksum", "--query",
                    "Checksum.[ChecksumType,ChecksumCRC32]", "--output", "text"});
  ASSERT_TRUE(attrs && attrs->ok()) << (attrs ? attrs->err : attrs.error().message());
  EXPECT_TRUE(util::StartsWith(attrs->out, "COMPOSITE\t")) << attrs->out;
  EXPECT_EQ(attrs->out.find("None"), std::string::npos) << attrs->out;
}

// CompleteMultipartUpload may think in silence for longer than any part may stall, and a
// failed one is repeated alone: the parts go up once.
TEST_P(S3Faults, CompleteIsWaitedForAndRepeatedAloneNeverThePartsAgain) {
  TransferTuning t = SmallParts();
  t.concurrency = 1;
  t.stall_limit = std::chrono::seconds(1);
  t.retry_delay = std::chrono::milliseconds(10);
  const int64_t size = 2 * kPart;
  std::string file = dir_.Path("f");
  std::string sum = WriteRandom(file, size, 5);
  // Requests in order: create, part 1, part 2, complete, ...
  struct Case {
    const char* name;
    Step complete;
  } cases[] = {
      {"silent for 9 s", Step{A::kDelay, 0, 0, 0, 9000}},
      {"503 once", Step{A::kStatus, 503}},
      {"answer lost after its work", Step{A::kCut, 0, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s3env::FaultProxy proxy(s3env::PortOf(server().url));
    auto store = Through(proxy, t);
    ASSERT_TRUE(store);
    proxy.SetPlan({Step{}, Step{}, Step{}, c.complete});
    TransferManager tm(store.get(), nullptr, std::chrono::milliseconds(1));
    std::string key = "app/" + std::to_string(++n) + "_app.zip";
    auto up = tm.Upload(util::Context::Background(), file, key, true);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_LT(proxy.uploaded(), 2 * size) << "the parts were sent again";
    std::string back = dir_.Path("back" + std::to_string(n));
    auto got = Aws({"s3", "cp", Uri(key), back});
    ASSERT_TRUE(got && got->ok()) << (got ? got->err : got.error().message());
    EXPECT_EQ(*util::SHA256File(back), sum);
  }
}

// Parts grow (in whole MiB) so that any file fits in the part limit.
TEST_P(S3Faults, PartsGrowToFitThePartLimit) {
  struct Case {
    int64_t size;
    int max_parts;
    const char* etag_suffix;
  } cases[] = {{3 * kPart, 10'000, "-3\""}, {3 * kPart + 1, 2, "-2\""}, {5 * kPart, 3, "-3\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TransferTuning t = SmallParts();
    t.max_parts = c.max_parts;
    auto store = New(util::Context::Background(), S3Config(server(), bucket_.name(), "p"), t);
    ASSERT_TRUE(store) << store.error().message();
    std::string file = dir_.Path("g");
    std::string sum = WriteRandom(file, c.size, 7);
    ASSERT_TRUE((*store)->Upload(util::Context::Background(), file, "app/big.zip", ""));
    auto etag = Aws({"s3api", "head-object", "--bucket", bucket_.name(), "--key", "p/app/big.zip",
                     "--query", "ETag", "--output", "text"});
    ASSERT_TRUE(etag && etag->ok()) << (etag ? etag->err : etag.error().message());
    // moto gives multipart objects the ETag S3 gives them, which ends in the part count.
    if (server().name == "moto") {
      EXPECT_TRUE(util::EndsWith(util::TrimSpace(etag->out), c.etag_suffix)) << etag->out;
    }
    std::string back = dir_.Path("gb");
    auto got = Aws({"s3", "cp", Uri("app/big.zip"), back});
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(*util::SHA256File(back), sum);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, S3Faults, ::testing::Values(&s3env::Moto, &s3env::S3rver),
                         [](const auto& p) { return p.index == 0 ? "moto" : "s3rver"; });

}  // namespace
}  // namespace pevrax::storage
