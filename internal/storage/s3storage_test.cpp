// The S3-compatible backend against real servers: moto (which checks every signature) and
// s3rver, with the aws client as an independent reader and writer.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "internal/storage/storage.h"
#include "internal/storage/transfer.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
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

StorageConfig S3Config(const S3Server& s, const std::string& bucket, const std::string& prefix) {
  StorageConfig c;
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
    auto up = store.Upload(ctx, local, f.key);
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

}  // namespace
}  // namespace pevrax::storage
