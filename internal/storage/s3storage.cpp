// The S3-compatible backend (providers "s3" and "r2") over our own S3 client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/model/storage_profile.h"
#include "internal/storage/awsconfig.h"
#include "internal/storage/fileio.h"
#include "internal/storage/s3client.h"
#include "internal/storage/storage.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"

namespace pevrax::storage {
namespace {

// The SHA-256 and CRC32 of `len` bytes of `fd` from `off`, both from one read in pieces: a
// part's signature and checksum header need them before the part is sent, and the part is
// then read again, from the page cache, as it goes out.
struct Digest {
  std::string sha256;
  uint32_t crc32 = 0;
};

util::Result<Digest> DigestRange(const util::Context& ctx, int fd, int64_t off, int64_t len) {
  util::SHA256Stream h;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(len, 1 << 20)));
  int64_t done = 0;
  while (done < len) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    size_t want = static_cast<size_t>(std::min<int64_t>(len - done, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(fmt::format("read: {}", util::ErrnoText(errno)));
    if (n == 0)
      return util::Fail("read: file shrank while uploading", util::ErrorKind::kUnexpectedEOF);
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    done += n;
  }
  return Digest{h.Hex(), static_cast<uint32_t>(crc)};
}

// Runs work(i) for i in [0, n) on up to `threads` threads; the first failure stops the
// rest from starting and is returned.
util::Status RunParallel(int64_t n, int threads, const std::function<util::Status(int64_t)>& work) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<util::Error> first;
  auto worker = [&] {
    while (!failed) {
      int64_t i = next++;
      if (i >= n) return;
      auto st = work(i);
      if (!st) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = st.error();
        failed = true;
      }
    }
  };
  int count = static_cast<int>(std::min<int64_t>(std::max(threads, 1), n));
  std::vector<std::thread> pool;
  for (int i = 1; i < count; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (first) return std::unexpected(*first);
  return util::Ok();
}

class S3CompatibleStorage : public Storage {
 public:
  S3CompatibleStorage(S3Client client, std::string bucket, std::string prefix, TransferTuning t)
      : client_(std::move(client)),
        bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        tuning_(t) {}

  util::Status Delete(const util::Context& ctx, const std::string& key) override {
    std::string full = FullKey(prefix_, key);
    PEVRAX_TRY_WRAP(client_.DeleteObject(ctx, bucket_, full), fmt::format("deleting {}", full));
    return util::Ok();
  }

  util::Result<int64_t> Download(const util::Context& ctx, const std::string& key,
                                 const std::string& localPath) override {
    // Downloads are archives: private from the first byte.
    int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      return util::Wrap(util::PathError("open", localPath, errno), "creating download file");
    std::string full = FullKey(prefix_, key);
    auto n = Fetch(ctx, full, fd);
    int close_rc = ::close(fd);
    int close_errno = errno;
    if (!n) {
      ::unlink(localPath.c_str());
      return util::Wrapf(n.error(), "downloading {}", full);
    }
    if (close_rc != 0) {
      ::unlink(localPath.c_str());
      return util::Wrap(util::PathError("close", localPath, close_errno), "closing download file");
    }
    return *n;
  }

  util::Result<ObjectInfo> HeadObject(const util::Context& ctx, const std::string& key) override {
    std::string full = FullKey(prefix_, key);
    auto o = client_.HeadObject(ctx, bucket_, full);
    if (!o) return util::Wrapf(o.error(), "head object {}", full);
    return ObjectInfo{key, o->size, o->etag, o->last_modified, o->sha256};
  }

  util::Result<std::vector<ObjectInfo>> ListObjects(const util::Context& ctx,
                                                    const std::string& prefix) override {
    std::string lp = ListPrefix(prefix_, prefix);
    std::vector<ObjectInfo> out;
    std::string token;
    do {
      auto page = client_.ListObjectsV2(ctx, bucket_, lp, token, tuning_.list_page_size);
      if (!page) return util::Wrap(page.error(), "listing objects");
      for (auto& o : page->objects) {
        out.push_back(ObjectInfo{StripPrefix(prefix_, o.key), o.size, o.etag, o.last_modified, ""});
      }
      token = page->truncated ? page->next_token : "";
    } while (!token.empty());
    return out;
  }

  util::Status Upload(const util::Context& ctx, const std::string& localPath,
                      const std::string& key, const std::string& sha256) override {
    auto file = OpenForRead(localPath, "opening file for upload", "getting file info");
    if (!file) return std::unexpected(file.error());
    std::string full = FullKey(prefix_, key);
    auto sent = Send(ctx, file->fd.get(), file->size, full, sha256);
    if (!sent) return util::Wrapf(sent.error(), "uploading to {}", full);
    return util::Ok();
  }

 private:
  static HeaderList ObjectHeaders(const std::string& sha256) {
    HeaderList h = {{"x-amz-acl", "private"}, {"Content-Disposition", "attachment"}};
    if (!sha256.empty()) h.emplace_back(kSHA256MetaHeader, sha256);
    return h;
  }

  static util::Context Cleanup() {
    return util::Context::Background().WithTimeout(std::chrono::seconds(30));
  }

  // Uploads of this key that a killed push left open would stay (and be billed) for ever.
  // Once the object is up, so that a key without the right to list them can still push;
  // a server without the listing keeps its leftovers.
  void AbortLeftovers(const util::Context& ctx, const std::string& full) {
    auto open = client_.ListMultipartUploads(ctx, bucket_, full);
    if (!open) return;
    for (const auto& u : *open) {
      if (u.key != full) continue;
      (void)client_.AbortMultipartUpload(ctx, bucket_, full, u.upload_id);  // best effort
    }
  }

  // Repeats the Complete call alone: the parts are up. A Complete whose answer was lost may
  // have done its work, so a later failure is settled by looking at the object (its size
  // and the checksum stored with it).
  util::Status Complete(const util::Context& ctx, const std::string& full,
                        const std::string& upload_id, const std::vector<S3Part>& parts,
                        int64_t size, const std::string& sha256) {
    S3Limits limits{tuning_.complete_timeout, std::chrono::seconds(0)};
    auto delay = tuning_.retry_delay;
    const int attempts = std::max(tuning_.complete_attempts, 1);
    for (int i = 0;; ++i) {
      auto st = client_.CompleteMultipartUpload(ctx, bucket_, full, upload_id, parts, limits);
      if (st) return st;
      if (i > 0) {
        // Servers answer a repeated Complete with "no such upload", or worse.
        auto head = client_.HeadObject(ctx, bucket_, full);
        if (head && head->size == size && head->sha256 == sha256) return util::Ok();
      }
      if (auto err = ctx.Err()) return std::unexpected(*err);
      bool retry = st.error().Is(util::ErrorKind::kNetwork) ||
                   st.error().Is(util::ErrorKind::kUnexpectedEOF) || st.error().Contains("HTTP 5");
      if (!retry) return st;
      if (i + 1 >= attempts) {
        // Final: the transfer's own retries would send every part again.
        return util::Fail(fmt::format("{} (after {} attempts)", st.error().message(), attempts),
                          util::ErrorKind::kFailedPrecondition);
      }
      if (!ctx.SleepFor(delay)) return std::unexpected(*ctx.Err());
      delay *= 2;
    }
  }

  util::Status Send(const util::Context& ctx, int fd, int64_t size, const std::string& full,
                    const std::string& sha256) {
    const int64_t part = UploadPartSize(size, tuning_);
    if (size <= part) {
      PEVRAX_TRY_ASSIGN(auto d, DigestRange(ctx, fd, 0, size));
      PEVRAX_TRY(client_.PutObject(ctx, bucket_, full, FileRange{fd, 0, size, d.sha256, d.crc32},
                                   ObjectHeaders(sha256)));
      AbortLeftovers(ctx, full);
      return util::Ok();
    }
    auto id = client_.CreateMultipartUpload(ctx, bucket_, full, ObjectHeaders(sha256));
    if (!id) return std::unexpected(id.error());
    int64_t count = (size + part - 1) / part;
    std::vector<S3Part> parts(static_cast<size_t>(count));
    auto st = RunParallel(count, tuning_.concurrency, [&](int64_t i) -> util::Status {
      int64_t off = i * part;
      int64_t len = std::min(part, size - off);
      PEVRAX_TRY_ASSIGN(auto d, DigestRange(ctx, fd, off, len));
      auto etag = client_.UploadPart(ctx, bucket_, full, *id, static_cast<int>(i + 1),
                                     FileRange{fd, off, len, d.sha256, d.crc32});
      if (!etag) return std::unexpected(etag.error());
      parts[static_cast<size_t>(i)] = S3Part{static_cast<int>(i + 1), *etag, d.crc32};
      return util::Ok();
    });
    if (st) st = Complete(ctx, full, *id, parts, size, sha256);
    if (!st) {
      // No orphaned upload stays behind, even after a cancel.
      (void)client_.AbortMultipartUpload(Cleanup(), bucket_, full, *id);
      return std::unexpected(st.error());
    }
    AbortLeftovers(ctx, full);
    return util::Ok();
  }

  // Every range names the version the first answer described (If-Match on its ETag), so
  // an object replaced mid-download fails instead of being stitched from two objects.
  util::Result<int64_t> Fetch(const util::Context& ctx, const std::string& full, int fd) {
    const int64_t part = tuning_.range_size;
    auto head = client_.HeadObject(ctx, bucket_, full);
    if (!head) return std::unexpected(head.error());
    int64_t size = head->size;
    const std::string& etag = head->etag;
    if (size <= part) {
      auto n = client_.GetObject(ctx, bucket_, full, fd, 0, -1, etag);
      if (!n) return std::unexpected(n.error());
      if (*n != size) {
        return util::Failf(util::ErrorKind::kUnexpectedEOF,
                           "unexpected EOF: {} of {} bytes received", *n, size);
      }
      return *n;
    }
    int64_t count = (size + part - 1) / part;
    auto st = RunParallel(count, tuning_.concurrency, [&](int64_t i) -> util::Status {
      int64_t off = i * part;
      auto n = client_.GetObject(ctx, bucket_, full, fd, off, std::min(part, size - off), etag);
      if (!n) return std::unexpected(n.error());
      return util::Ok();
    });
    if (!st) return std::unexpected(st.error());
    return size;
  }

  S3Client client_;
  std::string bucket_;
  std::string prefix_;
  TransferTuning tuning_;
};

util::Result<AWSConfig> Resolve(const util::Context& ctx, const StorageConfig& c, bool r2) {
  EnvLookup env = ProcessEnv();
  if (!c.AccessKey.empty() && !c.SecretKey.empty()) {
    AWSConfig a = LoadAWSDefaults(env);
    a.credentials = Credentials{c.AccessKey, c.SecretKey, ""};
    if (!r2 && !c.Region.empty()) a.region = c.Region;
    return a;
  }
  return LoadAWSConfig(ctx, c.AWSCLIProfile, env);
}

}  // namespace

util::Result<std::unique_ptr<Storage>> NewS3Storage(const util::Context& ctx,
                                                    const StorageConfig& config,
                                                    const TransferTuning& tuning) {
  auto aws = Resolve(ctx, config, false);
  if (!aws) return util::Wrap(aws.error(), "loading AWS config");
  std::string region = aws->region.empty() ? "us-east-1" : aws->region;
  // An endpoint the profile names wins, so S3-compatible servers work with "s3" too.
  std::string endpoint = !config.Endpoint.empty() ? config.Endpoint : aws->endpoint;
  if (endpoint.empty()) endpoint = "https://s3." + region + ".amazonaws.com";
  auto client = S3Client::Make(S3Settings{endpoint, region, aws->credentials, tuning.stall_limit});
  if (!client) return util::Wrap(client.error(), "failed to create S3 client");
  return std::make_unique<S3CompatibleStorage>(std::move(*client), config.Bucket, config.Prefix,
                                               tuning);
}

util::Result<std::unique_ptr<Storage>> NewR2Storage(const util::Context& ctx,
                                                    const StorageConfig& config,
                                                    const TransferTuning& tuning) {
  auto aws = Resolve(ctx, config, true);
  if (!aws) return util::Wrap(aws.error(), "loading AWS config for R2");
  std::string endpoint = config.Endpoint;
  if (endpoint.empty() && !config.AccountID.empty()) {
    endpoint = "https://" + config.AccountID + ".r2.cloudflarestorage.com";
  }
  if (endpoint.empty()) {
    return util::Fail("R2 requires either endpoint or account_id",
                      util::ErrorKind::kInvalidArgument);
  }
  auto client = S3Client::Make(S3Settings{endpoint, "auto", aws->credentials, tuning.stall_limit});
  if (!client) return util::Wrap(client.error(), "failed to create R2 client");
  return std::make_unique<S3CompatibleStorage>(std::move(*client), config.Bucket, config.Prefix,
                                               tuning);
}

}  // namespace pevrax::storage
