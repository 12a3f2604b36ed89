/*
 * Moves files between local paths and a Storage backend or a presigned URL, retrying the failures
 * IsRetryable accepts. TransferManager runs each backend call through WithRetry, which waits
 * BackoffDelay between attempts, logs each retry and stops once the Context ends. Downloads land
 * in a DownloadTempPath file beside the target, are optionally checked against a SHA-256, and are
 * renamed over the target only at the end. PresignedTransfer sends HTTP requests through
 * util::HttpDo and has its own Retry loop, which has no jitter, no logging and no Context check
 * before an attempt.
 */
#include "internal/storage/transfer.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "internal/storage/fileio.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "internal/util/http.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace pevrax::storage {
namespace {

// Walks the error and then each cause in turn, so a kind set deep inside wrapped errors still
// counts.
bool InChain(const util::Error& err, util::ErrorKind kind) {
  for (const util::Error* e = &err; e; e = e->cause()) {
    if (e->Is(kind)) return true;
  }
  return false;
}

}  // namespace

// The precondition test comes first, so a chain that also carries kNetwork or kCanceled is still
// not retried.
bool IsRetryable(const util::Error& err) {
  // The object's or the upload's state refuses it (replaced mid-download, a Complete that
  // failed after its own retries): asking again would bring the same, or send it all again.
  if (InChain(err, util::ErrorKind::kFailedPrecondition)) return false;
  if (InChain(err, util::ErrorKind::kNetwork) || InChain(err, util::ErrorKind::kCanceled) ||
      InChain(err, util::ErrorKind::kDeadlineExceeded)) {
    return true;
  }
  if (InChain(err, util::ErrorKind::kUnexpectedEOF)) return true;
  // Plain substring matches on the message, so "wrote 1500 bytes" matches "500". The tests show
  // the match is case-sensitive: "HTTP 504 Gateway Timeout" and "Connection Refused" match
  // nothing.
  for (const char* s : {"500", "502", "503", "connection reset", "connection refused", "timeout"}) {
    if (err.Contains(s)) return true;
  }
  return false;
}

// For "dir/a.zip" the result is "dir/.a.zip.download-" plus eight hex digits. A path without a
// slash yields ".a.zip.download-…" in the current directory. Staying in the same directory keeps
// the later rename within one file system.
std::string DownloadTempPath(const std::string& path) {
  unsigned char b[4] = {0};
  (void)RAND_bytes(b, sizeof b);  // a weak suffix still works: O_EXCL is not relied on
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.download-{:02x}{:02x}{:02x}{:02x}", dir, base, b[0], b[1], b[2], b[3]);
}

TransferManager::TransferManager(Storage* storage, std::shared_ptr<const util::Logger> logger,
                                 Duration base_delay)
    : storage_(storage), logger_(std::move(logger)), base_delay_(base_delay) {
  // The deleter does nothing because DiscardLogger's instance is not owned by this manager.
  if (!logger_) logger_ = std::shared_ptr<const util::Logger>(&util::DiscardLogger(), [](auto*) {});
}

TransferManager::Duration TransferManager::BackoffDelay(int attempt) const {
  // Each thread gets its own generator, so concurrent managers share no generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t base = base_delay_.count();
  // With base 0 the range [0, -1] would be invalid, so jitter is forced to 0 and every delay
  // becomes 0.
  int64_t jitter = base > 0 ? std::uniform_int_distribution<int64_t>(0, base - 1)(rng) : 0;
  // With a base of 1 s and attempt 2, the delay is 4 s plus jitter, which falls in [4 s, 5 s).
  // WithRetry passes attempts 0 to kMaxAttempts-2 only, so the shift never exceeds 3.
  return Duration((int64_t{1} << attempt) * base + jitter);
}

util::Status TransferManager::WithRetry(const util::Context& ctx, const std::string& op,
                                        const std::function<util::Status()>& fn) const {
  // Makes at most kMaxAttempts calls with kMaxAttempts-1 waits between them. A non-retryable error
  // comes back unchanged, and only the last retryable one is wrapped.
  for (int attempt = 0;; ++attempt) {
    // Nothing new starts once the caller has given up.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto st = fn();
    if (st) return st;
    if (!IsRetryable(st.error())) return st;
    // For example, five "HTTP 503" results give "upload failed after 5 attempts: HTTP 503" after
    // four warnings.
    if (attempt + 1 >= kMaxAttempts) {
      return util::Wrapf(st.error(), "{} failed after {} attempts", op, kMaxAttempts);
    }
    Duration delay = BackoffDelay(attempt);
    logger_->Warn("retrying operation", {{"operation", op},
                                         {"attempt", attempt + 1},
                                         {"max_retries", kMaxAttempts},
                                         {"delay", util::DurationText(delay)},
                                         {"error", st.error().message()}});
    // SleepFor returns false when the Context ends during the wait. The Context's error then
    // replaces the transfer error.
    if (!ctx.SleepFor(delay)) return std::unexpected(*ctx.Err());
  }
}

util::Result<std::string> TransferManager::Upload(const util::Context& ctx,
                                                  const std::string& local_path,
                                                  const std::string& key, bool compute_checksum,
                                                  std::string* checksum_out) const {
  // Stays empty when no checksum is asked for, or when it is computed alongside. In those cases
  // the backend's Upload receives "".
  std::string checksum;
  // A backend that keeps no checksum with the object need not wait for it: the file is read
  // for it while it is copied, which takes about as long.
  const bool alongside = compute_checksum && !storage_->StoresChecksum();
  if (compute_checksum && !alongside) {
    auto sum = util::SHA256File(ctx, local_path);
    if (!sum) return util::Wrap(sum.error(), "computing checksum");
    checksum = *sum;
    logger_->Debug("computed local checksum", {{"checksum", checksum}});
  }
  // A child Context lets a failed upload stop the hasher without cancelling the caller's Context.
  util::Context hash_ctx = ctx.WithCancel();
  std::optional<util::Result<std::string>> sum;
  std::thread hasher;
  if (alongside) {
    try {
      // The thread holds references to sum, hash_ctx and local_path. It is joined before any
      // return below, so none of them goes away while it runs.
      hasher = std::thread([&] { sum = util::SHA256File(hash_ctx, local_path); });
    } catch (const std::system_error&) {
      // Uses the caller's Context, since no hasher thread exists that would need cancelling.
      sum = util::SHA256File(ctx, local_path);  // no thread to spare: before the upload
    }
  }
  auto st =
      WithRetry(ctx, "upload", [&] { return storage_->Upload(ctx, local_path, key, checksum); });
  if (hasher.joinable()) {
    // After a failed upload the hash result is not needed. After a success the join waits for it.
    if (!st) hash_ctx.Cancel();
    hasher.join();
  }
  // An upload failure is reported ahead of any hashing failure.
  if (!st) return util::Wrap(st.error(), "upload failed after retries");
  if (alongside) {
    // A hashing failure fails the call even though the object was uploaded.
    if (!*sum) return util::Wrap(sum->error(), "computing checksum");
    checksum = **sum;
    logger_->Debug("computed local checksum", {{"checksum", checksum}});
  }
  // Set before HeadObject, so a failed existence check still returns the checksum through
  // checksum_out.
  if (checksum_out) *checksum_out = checksum;
  // This existence check runs once, outside WithRetry.
  auto info = storage_->HeadObject(ctx, key);
  if (!info) return util::Wrap(info.error(), "verifying upload");
  logger_->Info("upload complete", {{"key", key}, {"size", util::FormatBytes(info->Size)}});
  return checksum;
}

util::Status TransferManager::Download(const util::Context& ctx, const std::string& key,
                                       const std::string& local_path, bool verify,
                                       const std::string& expected) const {
  std::string tmp = DownloadTempPath(local_path);
  // Deletes the temporary file on every return until keep is set, including a Context that ended
  // before any attempt, when there is no file to delete.
  struct Remover {
    std::string path;
    bool keep = false;
    ~Remover() {
      if (!keep) ::unlink(path.c_str());
    }
  } remover{tmp};
  auto st = WithRetry(ctx, "download", [&]() -> util::Status {
    auto n = storage_->Download(ctx, key, tmp);
    if (!n) return std::unexpected(n.error());
    return util::Ok();
  });
  if (!st) return util::Wrap(st.error(), "download failed after retries");
  // An empty expected value skips the check. The comparison is exact, so hex case matters.
  if (verify && !expected.empty()) {
    auto sum = util::SHA256File(ctx, tmp);
    if (!sum) return util::Wrap(sum.error(), "verifying checksum");
    if (*sum != expected) return util::Failf("checksum mismatch for {}", key);
    logger_->Debug("checksum verified", {{"key", key}});
  }
  // rename replaces any file already at local_path in one step, and only after verification.
  if (::rename(tmp.c_str(), local_path.c_str()) != 0) {
    return util::Wrap(util::PathError("rename", local_path, errno), "saving download");
  }
  // After the rename the temporary name no longer exists, so there is nothing to delete.
  remover.keep = true;
  logger_->Info("download complete", {{"key", key}, {"path", local_path}});
  return util::Ok();
}

namespace {

// This limit applies to each request, not to a whole Retry loop.
constexpr auto kPresignedTimeout = std::chrono::minutes(30);

util::Status CheckPresigned(const std::string& url) {
  if (!util::SecureOrLoopback(url)) {
    return util::Fail("presigned URL must be https (or http to a loopback host)",
                      util::ErrorKind::kInvalidArgument);
  }
  return util::Ok();
}

// Keeps error messages bounded to the first 1024 bytes of a response body.
std::string Snippet(const std::string& body) { return util::ValidUTF8(body.substr(0, 1024)); }

// Retries fn while IsRetryable accepts its error, waiting base·2^i after failure i. With base 1 s
// and 3 attempts, the waits are 1 s and then 2 s. With attempts of 1 or less there is a single
// try, and a retryable failure comes back wrapped.
template <class Fn>
util::Status Retry(const util::Context& ctx, int attempts, std::chrono::nanoseconds base,
                   const char* what, Fn fn) {
  for (int i = 0;; ++i) {
    auto st = fn();
    if (st) return st;
    if (!IsRetryable(st.error())) return st;
    if (i + 1 >= attempts)
      return util::Wrapf(st.error(), "{} failed after {} attempts", what, attempts);
    if (!ctx.SleepFor(base * (int64_t{1} << i))) return std::unexpected(*ctx.Err());
  }
}

}  // namespace

util::Status PresignedTransfer::UploadToPresignedURL(const util::Context& ctx,
                                                     const std::string& local_path,
                                                     const std::string& url) const {
  // The URL is checked before the file is opened, so a rejected URL touches no file.
  PEVRAX_TRY(CheckPresigned(url));
  auto file = OpenForRead(local_path, "opening file", "stat file");
  if (!file) return std::unexpected(file.error());
  util::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.headers = {{"Content-Type", "application/octet-stream"}};
  // The body is streamed from the open descriptor, and file keeps it open until the function
  // returns.
  req.body_fd = file->fd.get();
  req.body_length = file->size;
  req.timeout = kPresignedTimeout;
  auto resp = util::HttpDo(ctx, req);
  if (!resp) return util::Wrap(resp.error(), "uploading to presigned URL");
  if (!resp->ok())
    return util::Failf("upload failed: HTTP {}: {}", resp->status, Snippet(resp->body));
  return util::Ok();
}

util::Result<int64_t> PresignedTransfer::DownloadTo(const util::Context& ctx,
                                                    const std::string& url,
                                                    const std::string& path) const {
  PEVRAX_TRY(CheckPresigned(url));
  // Archives hold unsanitized data: private from the first byte.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return util::Wrap(util::PathError("open", path, errno), "creating local file");
  util::HttpRequest req;
  req.url = url;
  req.out_fd = fd;
  req.timeout = kPresignedTimeout;
  auto resp = util::HttpDo(ctx, req);
  // The descriptor is closed before the response is examined. errno is saved immediately because
  // the unlink in fail can change it.
  int rc = ::close(fd);
  int close_errno = errno;
  auto fail = [&](util::Error e) -> util::Result<int64_t> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  if (!resp) {
    // A failure to write locally is told apart from a network failure only by this text in the
    // error.
    bool local = resp.error().Contains("writing response body");
    return fail(
        resp.error().Wrap(local ? "writing to local file" : "downloading from presigned URL"));
  }
  if (!resp->ok()) {
    return fail(util::Error(
        fmt::format("download failed: HTTP {}: {}", resp->status, Snippet(resp->body))));
  }
  // A close error is reported only when the HTTP exchange itself succeeded.
  if (rc != 0)
    return fail(util::PathError("close", path, close_errno).Wrap("closing downloaded file"));
  // Returns the number of body bytes written to the file.
  return resp->written;
}

util::Result<int64_t> PresignedTransfer::DownloadFromPresignedURL(
    const util::Context& ctx, const std::string& url, const std::string& local_path) const {
  std::string tmp = DownloadTempPath(local_path);
  // DownloadTo already removes tmp on each of its own failures.
  auto n = DownloadTo(ctx, url, tmp);
  if (!n) return n;
  if (::rename(tmp.c_str(), local_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::Wrap(util::PathError("rename", local_path, err), "saving download");
  }
  return n;
}

util::Status PresignedTransfer::UploadWithRetry(const util::Context& ctx,
                                                const std::string& local_path,
                                                const std::string& url, int attempts) const {
  // base_wait_ is 1 s unless the constructor was given another value.
  return Retry(ctx, attempts, base_wait_, "upload",
               [&] { return UploadToPresignedURL(ctx, local_path, url); });
}

util::Status PresignedTransfer::DownloadWithRetry(const util::Context& ctx, const std::string& url,
                                                  const std::string& local_path, int attempts,
                                                  const std::string& expected) const {
  // All attempts reuse one temporary name. DownloadTo truncates it each time and removes it after
  // a failed attempt, so no temporary file remains when Retry fails.
  std::string tmp = DownloadTempPath(local_path);
  auto st = Retry(ctx, attempts, base_wait_, "download", [&]() -> util::Status {
    auto n = DownloadTo(ctx, url, tmp);
    if (!n) return std::unexpected(n.error());
    return util::Ok();
  });
  if (!st) return st;
  if (!expected.empty()) {
    auto sum = util::SHA256File(ctx, tmp);
    if (!sum) {
      ::unlink(tmp.c_str());
      return util::Wrap(sum.error(), "verifying checksum");
    }
    if (*sum != expected) {
      ::unlink(tmp.c_str());
      return util::Fail("checksum mismatch after download");
    }
  }
  if (::rename(tmp.c_str(), local_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::Wrap(util::PathError("rename", local_path, err), "saving download");
  }
  return util::Ok();
}

}  // namespace pevrax::storage
