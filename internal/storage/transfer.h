// Transfers that survive flaky networks: TransferManager wraps a Storage backend with
// retries (5 attempts, exponential back-off from 1 second plus jitter), an optional SHA-256
// of the uploaded file, a check that the uploaded object exists, and an optional checksum
// check after a download. PresignedTransfer moves a file to or from a presigned URL with
// its own simpler retry loop. IsRetryable decides for both which failures deserve another
// attempt.
//
// Downloads never write over the final path directly: the bytes go to a temporary file
// beside it, are verified, then renamed over it; after any failure or a cancel the
// temporary file is gone and an existing file at the final path is untouched.
//
// Each workflow call makes its own manager; neither holds a lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/storage/storage.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::storage {

// A transport failure (kind kNetwork, or the Context's kinds: a request cut off by its
// Context), an unexpected end of a stream (kUnexpectedEOF), or a text holding "500",
// "502", "503", "connection reset", "connection refused" or "timeout"; never an error of
// kind kFailedPrecondition anywhere in its chain (an object replaced mid-download, an
// upload whose parts are up but whose completion failed after its own retries).
bool IsRetryable(const util::Error& err);

class TransferManager {
 public:
  using Duration = std::chrono::nanoseconds;

  // `storage` must outlive the manager; a null logger logs nothing. Tests shorten the delay.
  TransferManager(Storage* storage, std::shared_ptr<const util::Logger> logger,
                  Duration base_delay = std::chrono::seconds(1));

  // With `compute_checksum` the file's SHA-256 is computed first, stored with the object
  // (where the backend keeps metadata) and returned (also with a failed existence check).
  // A backend that keeps no checksum is uploaded to while it is computed; a checksum that
  // then cannot be computed fails the upload, whose object stays. Failures: "computing
  // checksum: %w", "upload failed after retries: %w", "verifying upload: %w".
  util::Result<std::string> Upload(const util::Context& ctx, const std::string& local_path,
                                   const std::string& key, bool compute_checksum,
                                   std::string* checksum_out = nullptr) const;

  // Failures: "download failed after retries: %w", "verifying checksum: %w", "checksum
  // mismatch for %s" (only when `verify` and `expected` is non-empty), "saving download: %w".
  util::Status Download(const util::Context& ctx, const std::string& key,
                        const std::string& local_path, bool verify,
                        const std::string& expected) const;

  // The wait after failed attempt `i` (from 0): 2^i base delays plus jitter in [0, base).
  Duration BackoffDelay(int attempt) const;

  static constexpr int kMaxAttempts = 5;

 private:
  util::Status WithRetry(const util::Context& ctx, const std::string& op,
                         const std::function<util::Status()>& fn) const;

  Storage* storage_;
  std::shared_ptr<const util::Logger> logger_;
  Duration base_delay_;
};

// A temporary name beside `path` for a download in progress.
std::string DownloadTempPath(const std::string& path);

// Transfers to and from presigned URLs. URLs must be https, or http to a loopback host:
// the URL itself is the credential. Each request may take 30 minutes at most.
class PresignedTransfer {
 public:
  PresignedTransfer() = default;
  // Tests shorten the wait between attempts (normally 1 s, doubling).
  explicit PresignedTransfer(std::chrono::nanoseconds base_wait) : base_wait_(base_wait) {}

  // Failures: "opening file: %w", "stat file: %w", "uploading to presigned URL: %w",
  // "upload failed: HTTP %d: %s" (at most 1024 bytes of the answer).
  util::Status UploadToPresignedURL(const util::Context& ctx, const std::string& local_path,
                                    const std::string& url) const;
  // Failures: "downloading from presigned URL: %w", "download failed: HTTP %d: %s",
  // "creating local file: %w", "writing to local file: %w", "closing downloaded file: %w".
  util::Result<int64_t> DownloadFromPresignedURL(const util::Context& ctx, const std::string& url,
                                                 const std::string& local_path) const;
  // `attempts` >= 1. Failures: the first non-retryable one unchanged, "upload failed after
  // %d attempts: %w", the Context's error during a wait.
  util::Status UploadWithRetry(const util::Context& ctx, const std::string& local_path,
                               const std::string& url, int attempts) const;
  // As UploadWithRetry ("download failed after %d attempts: %w"); with `expected` set, a
  // different SHA-256 fails with "checksum mismatch after download" and leaves no file.
  util::Status DownloadWithRetry(const util::Context& ctx, const std::string& url,
                                 const std::string& local_path, int attempts,
                                 const std::string& expected) const;

 private:
  util::Result<int64_t> DownloadTo(const util::Context& ctx, const std::string& url,
                                   const std::string& path) const;
  std::chrono::nanoseconds base_wait_ = std::chrono::seconds(1);
};

}  // namespace pevrax::storage
