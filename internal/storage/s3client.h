// A small S3 client over util::HttpDo: the object calls the backends need, each request
// signed with SigV4. Addressing is virtual-hosted ("bucket.host") except where the
// endpoint's host is an IP address or "localhost", or the bucket is no valid DNS label,
// which get path style ("host/bucket").
//
// Uploads carry S3's CRC32 checksum, as aws does: each PutObject and UploadPart names the
// CRC32 of its body, a multipart upload is created with that algorithm and completed with
// every part's. The server then checks what it stores, and has no checksum of its own to
// make over the whole object when it completes.
//
// Errors read "<Operation>: HTTP <status>: <Code>: <Message>" from the service's XML error
// (kind kNotFound for 404), or the transport's error (kind kNetwork). They carry no key
// material. Thread-safe: calls share nothing but the immutable settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/sigv4.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/http.h"
#include "internal/util/timefmt.h"

namespace pevrax::storage {

struct S3Settings {
  // "https://s3.us-east-1.amazonaws.com", "http://127.0.0.1:9000", "https://acct.r2..."
  std::string endpoint;
  std::string region;
  Credentials credentials;
  // Every request but CompleteMultipartUpload ends when it moves no byte for this long.
  std::chrono::seconds stall_limit{60};
};

struct S3Object {
  std::string key;
  int64_t size = 0;
  std::string etag;
  util::TimePoint last_modified{};
  // The "x-amz-meta-sha256" metadata a push stores (HeadObject only).
  std::string sha256;
};

// The metadata header that carries an archive's SHA-256.
inline constexpr const char* kSHA256MetaHeader = "x-amz-meta-sha256";

struct S3ListPage {
  std::vector<S3Object> objects;
  bool truncated = false;
  std::string next_token;
};

struct S3Part {
  int number = 0;
  std::string etag;
  // The CRC32 its UploadPart sent.
  uint32_t crc32 = 0;
};

// A body read from a file as it is sent: `length` bytes of `fd` (not owned) from `offset`,
// whose SHA-256 (lower-case hex) and CRC32 the caller has computed from the same bytes.
struct FileRange {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  std::string sha256;
  uint32_t crc32 = 0;
};

// One multipart upload in progress, as ListMultipartUploads reports it.
struct S3Upload {
  std::string key;
  std::string upload_id;
};

// The time limits of one request (see util::HttpRequest).
struct S3Limits {
  std::chrono::milliseconds timeout{0};
  std::chrono::seconds stall_limit{60};
};

class S3Client {
 public:
  // Fails when the endpoint is no http or https URL.
  static util::Result<S3Client> Make(S3Settings settings);

  util::Status PutObject(const util::Context& ctx, const std::string& bucket,
                         const std::string& key, const FileRange& body,
                         const HeaderList& headers) const;
  util::Result<std::string> CreateMultipartUpload(const util::Context& ctx,
                                                  const std::string& bucket, const std::string& key,
                                                  const HeaderList& headers) const;
  // Returns the part's ETag.
  util::Result<std::string> UploadPart(const util::Context& ctx, const std::string& bucket,
                                       const std::string& key, const std::string& upload_id,
                                       int number, const FileRange& body) const;
  // A 404 (NoSuchUpload) has kind kNotFound: the upload is gone, completed or aborted.
  util::Status CompleteMultipartUpload(const util::Context& ctx, const std::string& bucket,
                                       const std::string& key, const std::string& upload_id,
                                       const std::vector<S3Part>& parts,
                                       const S3Limits& limits) const;
  // The uploads in progress whose key starts with `prefix` (one page, as the service
  // gives it).
  util::Result<std::vector<S3Upload>> ListMultipartUploads(const util::Context& ctx,
                                                           const std::string& bucket,
                                                           const std::string& prefix) const;
  util::Status AbortMultipartUpload(const util::Context& ctx, const std::string& bucket,
                                    const std::string& key, const std::string& upload_id) const;
  util::Result<S3Object> HeadObject(const util::Context& ctx, const std::string& bucket,
                                    const std::string& key) const;
  // Writes the object (or `length` bytes from `offset` when length >= 0) to `fd` at the
  // same offset; returns the bytes written, which must be all that were asked for. With an
  // `if_match` ETag, an object that is no longer that one fails with kind
  // kFailedPrecondition (HTTP 412).
  util::Result<int64_t> GetObject(const util::Context& ctx, const std::string& bucket,
                                  const std::string& key, int fd, int64_t offset, int64_t length,
                                  const std::string& if_match = "") const;
  util::Result<S3ListPage> ListObjectsV2(const util::Context& ctx, const std::string& bucket,
                                         const std::string& prefix, const std::string& token,
                                         int max_keys) const;
  util::Status DeleteObject(const util::Context& ctx, const std::string& bucket,
                            const std::string& key) const;
  // Bucket fixtures of the tests; the program itself never makes or removes buckets.
  util::Status CreateBucket(const util::Context& ctx, const std::string& bucket) const;
  util::Status DeleteBucket(const util::Context& ctx, const std::string& bucket) const;

  const S3Settings& settings() const { return settings_; }

 private:
  struct Call {
    std::string op;
    std::string method;
    std::string bucket;
    std::string key;
    std::vector<std::pair<std::string, std::string>> query;
    HeaderList headers;
    const std::string* body = nullptr;
    int out_fd = -1;
    int64_t out_offset = 0;
    const FileRange* file_body = nullptr;
    // Unset: no overall limit and the settings' stall limit.
    std::optional<S3Limits> limits{};
  };

  S3Client(S3Settings settings, std::string scheme, std::string host, std::string base_path,
           bool ip_host)
      : settings_(std::move(settings)),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        base_path_(std::move(base_path)),
        ip_host_(ip_host) {}

  util::Result<util::HttpResponse> Do(const util::Context& ctx, const Call& call) const;
  util::Error ResponseError(const std::string& op, const util::HttpResponse& resp) const;

  S3Settings settings_;
  std::string scheme_;
  std::string host_;
  std::string base_path_;
  bool ip_host_;
};

// "2013-05-24T00:00:00.000Z" and "Fri, 24 May 2013 00:00:00 GMT".
util::TimePoint ParseISOTime(const std::string& text);
util::TimePoint ParseHTTPTime(const std::string& text);

}  // namespace pevrax::storage
