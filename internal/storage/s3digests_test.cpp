// What S3 checks of an upload's bytes and the test servers do not: moto and s3rver take any
// x-amz-content-sha256 and x-amz-checksum-crc32, while S3 refuses a body that does not match
// them and a completion whose part checksums are not the parts'. A peer here checks them as
// S3 does.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "internal/storage/storage.h"
#include "internal/storage/transfer.h"
#include "internal/util/checksum.h"
#include "internal/util/strings.h"
#include "tests/testenv/http_peer.h"
#include "tests/testenv/testenv.h"

namespace pevrax::storage {
namespace {

using testenv::PeerRequest;
using testenv::RawAnswer;

std::string Header(const PeerRequest& r, const std::string& name) {
  for (const std::string& line : util::Split(r.head, '\n')) {
    auto colon = line.find(':');
    if (colon != std::string::npos && util::ToLower(util::TrimSpace(line.substr(0, colon))) == name)
      return util::TrimSpace(line.substr(colon + 1));
  }
  return "";
}

std::string Sha256(const std::string& data) {
  util::SHA256Stream h;
  h.Update(data);
  return h.Hex();
}

// Base64 of the big-endian CRC32, as S3 writes it.
std::string Crc32(const std::string& data) {
  uLong c = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uInt>(data.size()));
  unsigned char raw[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                          static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  unsigned char out[9] = {0};
  int n = EVP_EncodeBlock(out, raw, 4);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The value of `name=` in a request target's query.
std::string Query(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  for (const std::string& kv : util::Split(target.substr(q + 1), '&')) {
    if (util::StartsWith(kv, name + "=")) return kv.substr(name.size() + 1);
  }
  return "";
}

// A bucket that checks every body against the digests it claims, fails the first attempt at
// part 2 with a 500 (so that the whole upload is sent again) and checks that the completion
// names, for each part, the CRC32 of the bytes that part brought.
class CheckingBucket {
 public:
  testenv::HttpPeer::Answer Answer() {
    return [this](const PeerRequest& r) { return Serve(r); };
  }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }
  int Uploads() {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
  }
  int Completed() {
    std::lock_guard<std::mutex> lock(mu_);
    return completed_;
  }

 private:
  std::string Serve(const PeerRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string part = Query(r.target, "partNumber");
    const std::string id = Query(r.target, "uploadId");
    if (r.method == "PUT") {
      std::string what = part.empty() ? "object" : "part " + part + " of " + id;
      if (Header(r, "x-amz-content-sha256") != Sha256(r.body)) {
        problems_.push_back(what + ": x-amz-content-sha256 is not the body's");
      }
      if (Header(r, "x-amz-checksum-crc32") != Crc32(r.body)) {
        problems_.push_back(what + ": x-amz-checksum-crc32 is not the body's");
      }
      if (part == "2" && !failed_once_) {
        failed_once_ = true;
        return RawAnswer(500, "");
      }
      if (!part.empty()) crcs_[id][part] = Crc32(r.body);
      return RawAnswer(200, "", {"ETag: \"etag-" + part + "\""});
    }
    if (r.method == "POST" && id.empty()) {
      if (Header(r, "x-amz-checksum-algorithm") != "CRC32") {
        problems_.push_back("the upload is not made with the CRC32 algorithm");
      }
      std::string made = "u" + std::to_string(++uploads_);
      return RawAnswer(200, "<InitiateMultipartUploadResult><UploadId>" + made +
                                "</UploadId></InitiateMultipartUploadResult>");
    }
    if (r.method == "POST") {
      // <Part><ETag>..</ETag><PartNumber>N</PartNumber><ChecksumCRC32>..</ChecksumCRC32></Part>
      std::map<std::string, std::string> named;
      size_t at = 0;
      while ((at = r.body.find("<PartNumber>", at)) != std::string::npos) {
        size_t n0 = at + 12, n1 = r.body.find('<', n0);
        size_t c0 = r.body.find("<ChecksumCRC32>", n1), c1 = r.body.find('<', c0 + 15);
        if (c0 == std::string::npos || c1 == std::string::npos) break;
        named[r.body.substr(n0, n1 - n0)] = r.body.substr(c0 + 15, c1 - c0 - 15);
        at = c1;
      }
      if (named != crcs_[id])
        problems_.push_back("the completion of " + id + " names other CRC32s");
      ++completed_;
      return RawAnswer(200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>");
    }
    if (r.method == "GET") return RawAnswer(200, "<ListMultipartUploadsResult/>");
    return RawAnswer(r.method == "DELETE" ? 204 : 200, "");
  }

  std::mutex mu_;
  std::vector<std::string> problems_;
  std::map<std::string, std::map<std::string, std::string>> crcs_;  // upload, part: CRC32
  bool failed_once_ = false;
  int uploads_ = 0;
  int completed_ = 0;
};

TEST(S3Digests, EveryBodyCarriesTheDigestsOfItsOwnBytesAlsoWhenSentAgain) {
  CheckingBucket bucket;
  testenv::HttpPeer peer(bucket.Answer());
  TransferTuning t;
  t.part_size = 5 << 20;
  t.concurrency = 3;
  StorageConfig c{"s3", "", "AK", "SK", "us-east-1", "", peer.URL(), "bucket", ""};
  auto store = New(util::Context::Background(), c, t);
  ASSERT_TRUE(store) << store.error().message();
  TransferManager tm(store->get(), nullptr, std::chrono::milliseconds(1));
  testenv::TempDir dir;
  std::mt19937_64 rng(11);
  for (int64_t size : {int64_t{1000}, int64_t{3 * (5 << 20) + 1234}}) {
    SCOPED_TRACE(size);
    std::string data(static_cast<size_t>(size), '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::string file = dir.Path("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << data;
    auto up = tm.Upload(util::Context::Background(), file, "app/1_app.zip", true);
    ASSERT_TRUE(up) << up.error().message();
  }
  EXPECT_EQ(bucket.Problems(), std::vector<std::string>{});
  EXPECT_EQ(bucket.Uploads(), 2) << "the failed multipart upload was not sent again";
  EXPECT_EQ(bucket.Completed(), 1);
}

}  // namespace
}  // namespace pevrax::storage
