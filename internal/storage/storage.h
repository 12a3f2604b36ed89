// Storage backends: the one interface through which workflows reach a place where snapshot
// archives are kept (a local directory, an S3 bucket, an R2 bucket), and the factory New
// that picks the backend by the profile's provider word.
//
// Keys are slash-separated texts below the profile's key prefix. With a prefix, prefix and
// key are joined and cleaned as a slash path ("p" + "a/../b" is "p/b"); listings strip the
// prefix and "/" again. A listing prefix keeps its trailing "/" (a listing of "app/" never
// shows "app2/..."). Listings of the filesystem backend come in depth-first lexical order,
// the S3 ones in the service's key order.
//
// Failures are values; backends neither retry (see transfer.h) nor log. After a failed
// Download no local file is left; an upload never leaves a partial object behind (the
// filesystem backend writes a temporary file beside the object and renames it; multipart
// uploads are aborted).
//
// Backends hold no state that changes after construction: one may serve several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/timefmt.h"

namespace pevrax::storage {

// Copied field by field from a StorageProfile whose keys are plain.
struct StorageConfig {
  std::string Provider;
  std::string AWSCLIProfile;
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string AccountID;
  std::string Endpoint;
  // Bucket name; the base directory for "filesystem" and "local".
  std::string Bucket;
  std::string Prefix;
};

struct ObjectInfo {
  // In listings relative to the profile prefix; from HeadObject the key as passed.
  std::string Key;
  int64_t Size = 0;
  // Empty from the filesystem backend.
  std::string ETag;
  util::TimePoint LastModified{};
  // The archive's SHA-256 that the push stored with the object (HeadObject of the S3
  // backends); empty when it carries none.
  std::string SHA256;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual util::Status Delete(const util::Context& ctx, const std::string& key) = 0;
  // Writes the object to localPath (created with mode 0600, or truncated); returns the
  // bytes written. Every byte comes from one version of the object: one replaced meanwhile
  // fails with kind kFailedPrecondition.
  virtual util::Result<int64_t> Download(const util::Context& ctx, const std::string& key,
                                         const std::string& localPath) = 0;
  virtual util::Result<ObjectInfo> HeadObject(const util::Context& ctx, const std::string& key) = 0;
  virtual util::Result<std::vector<ObjectInfo>> ListObjects(const util::Context& ctx,
                                                            const std::string& prefix) = 0;
  // `sha256` (may be empty): the file's checksum, stored with the object where the backend
  // keeps metadata. Leftovers of earlier uploads of the same key that were killed (hidden
  // temporary files, multipart uploads) are removed first.
  virtual util::Status Upload(const util::Context& ctx, const std::string& localPath,
                              const std::string& key, const std::string& sha256) = 0;
  // Whether Upload stores `sha256` with the object, and so must be given it before it
  // starts; a backend that does not is uploaded to while the checksum is computed.
  virtual bool StoresChecksum() const { return true; }
};

// How the S3-compatible backends move large files. Tests shrink the sizes.
struct TransferTuning {
  // Files above one part go up as multipart uploads of parts this size (at least 5 MiB
  // for real S3; aws's size, which servers that hold a part in memory take in fastest).
  // Uploads use larger parts (whole MiB) where this size would need more than `max_parts`.
  int64_t part_size = 8 << 20;
  int max_parts = 10'000;
  // Objects above this size come down as ranged GETs of this size.
  int64_t range_size = 16 << 20;
  // CompleteMultipartUpload may think in silence for minutes on large objects: it has this
  // limit instead of the stall limit, and is repeated (never the parts) up to
  // `complete_attempts` times, waiting `retry_delay`, doubling, between attempts.
  std::chrono::milliseconds complete_timeout{15 * 60 * 1000};
  int complete_attempts = 5;
  std::chrono::milliseconds retry_delay{1000};
  // Any other request ends when it moves no byte for this long.
  std::chrono::seconds stall_limit{60};
  // Parts in flight at once, per transfer.
  int concurrency = 8;
  // Keys per listing page; 0: the service's default.
  int list_page_size = 0;
};

// Whether `provider` names the filesystem backend ("filesystem" or "local").
inline bool IsFilesystemProvider(std::string_view provider) {
  return provider == "filesystem" || provider == "local";
}

// "unsupported storage provider: %s" for any word but "s3", "r2", "filesystem", "local"
// (compared exactly, case included); otherwise the backend's construction error.
util::Result<std::unique_ptr<Storage>> New(const util::Context& ctx, const StorageConfig& config);
util::Result<std::unique_ptr<Storage>> New(const util::Context& ctx, const StorageConfig& config,
                                           const TransferTuning& tuning);

// What workflows receive instead of calling New themselves.
using StorageFactory = std::function<util::Result<std::unique_ptr<Storage>>(const util::Context&,
                                                                            const StorageConfig&)>;

// The backends, for New and for tests.
util::Result<std::unique_ptr<Storage>> NewFilesystemStorage(const StorageConfig& config);
util::Result<std::unique_ptr<Storage>> NewS3Storage(const util::Context& ctx,
                                                    const StorageConfig& config,
                                                    const TransferTuning& tuning);
util::Result<std::unique_ptr<Storage>> NewR2Storage(const util::Context& ctx,
                                                    const StorageConfig& config,
                                                    const TransferTuning& tuning);

// For an "s3" or "r2" profile whose endpoint is plain http to a host other than this
// machine: the warning to show (archive data would travel unencrypted). Otherwise "".
// Such profiles still work: private networks run S3-compatible servers over http.
std::string PlainHTTPWarning(const StorageConfig& config);

// The part size an upload of `size` bytes uses under `tuning`.
int64_t UploadPartSize(int64_t size, const TransferTuning& tuning);

// Key joining and prefix stripping shared by the backends.
std::string FullKey(const std::string& prefix, const std::string& key);
std::string ListPrefix(const std::string& prefix, const std::string& listing_prefix);
std::string StripPrefix(const std::string& prefix, const std::string& key);

}  // namespace pevrax::storage
