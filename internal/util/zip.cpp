#include "internal/util/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

std::string LibzipText(int code, int sys_err) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_error_set(&ze, code, sys_err);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// The writer. Entries are compressed in chunks on a few threads and written in order by the
// calling thread; each chunk is an independent piece of one raw deflate stream (all but the
// last end on a byte boundary with a sync flush), as pigz does, so the result is an ordinary
// deflated entry. Files that are compressed already (pg_dump's *.dat.gz) get deflate's stored
// blocks: deflating them again costs seconds and saves nothing. Sizes and checksums are
// patched into each local header once the entry is written, so no data descriptors are
// needed; zip64 fields appear only where a size, offset or count needs them.

constexpr size_t kChunkSize = 1 << 20;
constexpr size_t kWindowSize = 32768;
// Plain text such as dump.sql: level 1 is twice as fast as level 6 for a few percent more.
constexpr int kPlainLevel = 1;
constexpr int kStoredLevel = 0;
constexpr size_t kMaxThreads = 8;
constexpr uint64_t kMax32 = 0xFFFFFFFFULL;
constexpr uint64_t kMax16 = 0xFFFFULL;
// 1980-01-01 00:00, the format's earliest time.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr uint16_t kDosTime = 0;
// The deflate option bits (1 and 2) stay 0, as most writers leave them: readers ignore them.
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodStore = 0;
constexpr uint32_t kDosDirectory = 0x10;

void Put16(std::string& b, uint64_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& b, uint64_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, (v >> 16) & 0xFFFF);
}
void Put64(std::string& b, uint64_t v) {
  Put32(b, v & kMax32);
  Put32(b, v >> 32);
}

// Already compressed: gzip, zstd, xz, bzip2, lz4 frames. Such data does not deflate.
bool LooksCompressed(const unsigned char* p, size_t n) {
  auto starts = [&](std::initializer_list<unsigned char> magic) {
    if (n < magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), p);
  };
  return starts({0x1f, 0x8b}) || starts({0x28, 0xb5, 0x2f, 0xfd}) ||
         starts({0xfd, '7', 'z', 'X', 'Z', 0x00}) || starts({'B', 'Z', 'h'}) ||
         starts({0x04, 0x22, 0x4d, 0x18});
}

bool NeedsUTF8Flag(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && ValidUTF8(name) == name;
}

Status ReadFully(int fd, unsigned char* p, size_t len, uint64_t offset, const std::string& path) {
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) return Failf("{}: file changed while being zipped", path);
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Ok();
}

// One raw deflate stream per thread and level, reset for each chunk.
class Deflaters {
 public:
  ~Deflaters() {
    for (auto& s : streams_) {
      if (s) deflateEnd(s.get());
    }
  }
  z_stream* Get(int level) {
    auto& s = streams_[static_cast<size_t>(level)];
    if (s) {
      deflateReset(s.get());
      return s.get();
    }
    auto fresh = std::make_unique<z_stream>();
    if (deflateInit2(fresh.get(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    s = std::move(fresh);
    return s.get();
  }

 private:
  std::array<std::unique_ptr<z_stream>, 10> streams_;
};

// Chunk buffers go back to the pool once used, so an archive of any size reuses a few of
// them instead of allocating (and zero-filling) two fresh ones per chunk.
class BufferPool {
 public:
  struct Buffer {
    std::unique_ptr<unsigned char[]> data;
    size_t capacity = 0;
  };
  // An input chunk with its window fits, and so does any chunk's deflated form.
  static constexpr size_t kSize = kWindowSize + kChunkSize;

  Buffer Get(size_t min_capacity = kSize) {
    if (min_capacity <= kSize) {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    size_t cap = std::max(min_capacity, kSize);
    return {std::make_unique_for_overwrite<unsigned char[]>(cap), cap};
  }
  void Put(Buffer b) {
    if (!b.data || b.capacity != kSize) return;
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<Buffer> free_;
};

// A file of the tree while its entry is being written.
struct FileEntry {
  std::string path;
  Fd fd;
  uint64_t size = 0;
  int level = kPlainLevel;
  size_t chunks = 1;
};

// One chunk to deflate: read from `file` by the worker, or handed over already read (a
// stream), its `dict` window bytes first.
struct ChunkJob {
  std::shared_ptr<const FileEntry> file;
  BufferPool::Buffer input;
  std::string shown;  // names the entry's source in errors
  uint64_t offset = 0;
  size_t dict = 0;
  size_t len = 0;
  int level = kPlainLevel;
  bool last = true;
};

struct Chunk {
  BufferPool::Buffer data;
  size_t size = 0;  // deflated bytes in `data`
  uint32_t crc = 0;
  size_t in_len = 0;
  std::optional<Error> error;
};

// A chunk's result, filled by a worker and awaited by the writer.
class ChunkSlot {
 public:
  void Set(Chunk c) {
    {
      std::lock_guard lock(mu_);
      chunk_ = std::move(c);
      done_ = true;
    }
    cv_.notify_one();
  }
  bool Ready() {
    std::lock_guard lock(mu_);
    return done_;
  }
  Chunk Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return std::move(chunk_);
  }

 private:
  std::mutex mu_;  // guards done_ and chunk_
  std::condition_variable cv_;
  bool done_ = false;
  Chunk chunk_;
};

Chunk Compress(ChunkJob& job, Deflaters& deflaters, BufferPool& pool) {
  Chunk out;
  if (job.file) {
    job.input = pool.Get(job.dict + job.len);
    if (auto st = ReadFully(job.file->fd.get(), job.input.data.get(), job.dict + job.len,
                            job.offset - job.dict, job.file->path);
        !st) {
      out.error = st.error();
      return out;
    }
  }
  unsigned char* in = job.input.data.get();
  out.in_len = job.len;
  out.crc = static_cast<uint32_t>(crc32(0L, in + job.dict, static_cast<uInt>(job.len)));

  z_stream* z = deflaters.Get(job.level);
  if (z == nullptr) {
    out.error = Error("deflate: out of memory");
    return out;
  }
  // The end of the previous chunk primes the window, so chunking costs almost no ratio.
  if (job.dict > 0) deflateSetDictionary(z, in, static_cast<uInt>(job.dict));
  out.data = pool.Get(deflateBound(z, job.len) + 16);
  z->next_in = in + job.dict;
  z->avail_in = static_cast<uInt>(job.len);
  z->next_out = out.data.data.get();
  z->avail_out = static_cast<uInt>(out.data.capacity);
  int rc = deflate(z, job.last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((job.last && rc != Z_STREAM_END) || (!job.last && rc != Z_OK) || z->avail_in != 0) {
    out.error = Error(fmt::format("deflate {}: {}", job.shown, z->msg ? z->msg : "failed"));
    return out;
  }
  out.size = out.data.capacity - z->avail_out;
  pool.Put(std::move(job.input));
  return out;
}

// Runs chunk jobs on a few threads; the destructor waits for the running ones.
class Workers {
 public:
  Workers(size_t n, BufferPool& pool) : pool_(pool) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(ChunkJob job, std::shared_ptr<ChunkSlot> slot) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back({std::move(job), std::move(slot)});
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    ChunkJob chunk;
    std::shared_ptr<ChunkSlot> slot;
  };
  void Loop() {
    Deflaters deflaters;
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // Stopping: the writer has taken every result it wants.
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.slot->Set(Compress(job.chunk, deflaters, pool_));
    }
  }

  BufferPool& pool_;
  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Removes files on a thread of its own, so that giving their space back costs the writer
// nothing; the destructor returns once every file handed over is gone.
class Remover {
 public:
  Remover() : thread_([this] { Loop(); }) {}
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;
  ~Remover() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Add(std::string path) {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(std::move(path));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !paths_.empty(); });
      if (paths_.empty()) return;  // stopping, and nothing left
      std::string path = std::move(paths_.front());
      paths_.pop_front();
      lock.unlock();
      ::unlink(path.c_str());  // the caller removes what is left of the tree anyway
      lock.lock();
    }
  }

  std::mutex mu_;  // guards paths_ and stop_
  std::condition_variable cv_;
  std::deque<std::string> paths_;
  bool stop_ = false;
  std::thread thread_;
};

struct Entry {
  std::string name;  // relative, "/" at the end for directories
  std::string path;
  bool dir = false;
  int stream_fd = -1;  // >= 0: the data is read from this descriptor until its end
};

// Collects the tree depth first, each directory's names in byte order.
Status Walk(const std::string& dir, const std::string& rel, std::vector<Entry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return std::unexpected(PathError("readdirent", dir, read_err));
  std::sort(names.begin(), names.end());

  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      out.push_back({name + "/", path, true});
      PEVRAX_TRY(Walk(path, name, out));
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({name, path, false});
    } else {
      return Failf("{}: not a regular file or directory", path);
    }
  }
  return Ok();
}

// What the central directory needs to know of an entry.
struct Central {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = kMethodDeflate;
  uint32_t crc = 0;
  uint64_t csize = 0;
  uint64_t usize = 0;
  uint64_t offset = 0;
  uint32_t external = 0;
  bool zip64 = false;  // sizes kept in the zip64 extra field
  // The size was unknown when the local header was written: it holds room for the zip64
  // field, as padding when the entry turned out small.
  bool reserve64 = false;
};

uint16_t VersionNeeded(const Central& c, bool offset64) {
  if (c.zip64 || offset64) return 45;
  return 20;
}

class ArchiveOut {
 public:
  ArchiveOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  uint64_t pos() const { return pos_; }

  Status Write(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::write(fd_, p, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("write", path_, errno));
      }
      p += n;
      len -= static_cast<size_t>(n);
      pos_ += static_cast<uint64_t>(n);
    }
    return Ok();
  }
  Status Write(const std::string& b) { return Write(b.data(), b.size()); }

  Status WriteAt(const std::string& b, uint64_t offset) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n =
          ::pwrite(fd_, b.data() + done, b.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
  uint64_t pos_ = 0;
};

// The fields that the local and the central header of an entry share, in their order.
void PutEntryFields(std::string& b, const Central& c) {
  Put16(b, c.flags);
  Put16(b, c.method);
  Put16(b, kDosTime);
  Put16(b, kDosDate);
  Put32(b, c.crc);
  Put32(b, c.zip64 ? kMax32 : c.csize);
  Put32(b, c.zip64 ? kMax32 : c.usize);
  Put16(b, c.name.size());
}

std::string LocalHeader(const Central& c) {
  std::string b;
  Put32(b, 0x04034b50);
  Put16(b, VersionNeeded(c, false));
  PutEntryFields(b, c);
  Put16(b, c.zip64 || c.reserve64 ? 20 : 0);
  b += c.name;
  if (c.zip64) {
    Put16(b, 0x0001);
    Put16(b, 16);
    Put64(b, c.usize);
    Put64(b, c.csize);
  } else if (c.reserve64) {
    // The growth-hint field that exists for this: its signature, a zero pad value, zeros.
    Put16(b, 0xa220);
    Put16(b, 16);
    Put16(b, 0xa028);
    Put16(b, 0);
    Put64(b, 0);
    Put32(b, 0);
  }
  return b;
}

std::string CentralHeader(const Central& c, const zip_internal::Zip64Limits& limits) {
  bool offset64 = c.offset >= limits.offset;
  std::string extra;
  if (c.zip64 || offset64) {
    std::string fields;
    if (c.zip64) {
      Put64(fields, c.usize);
      Put64(fields, c.csize);
    }
    if (offset64) Put64(fields, c.offset);
    Put16(extra, 0x0001);
    Put16(extra, fields.size());
    extra += fields;
  }
  std::string b;
  Put32(b, 0x02014b50);
  // Made by MS-DOS: no Unix permission bits are recorded.
  Put16(b, VersionNeeded(c, offset64));
  Put16(b, VersionNeeded(c, offset64));
  PutEntryFields(b, c);
  Put16(b, extra.size());
  Put16(b, 0);  // comment
  Put16(b, 0);  // disk
  Put16(b, 0);  // internal attributes
  Put32(b, c.external);
  Put32(b, offset64 ? kMax32 : c.offset);
  b += c.name;
  b += extra;
  return b;
}

std::string EndRecords(uint64_t count, uint64_t cd_offset, uint64_t cd_size,
                       const zip_internal::Zip64Limits& limits) {
  std::string b;
  bool zip64 = count >= limits.count || cd_offset >= limits.offset || cd_size >= limits.offset;
  if (zip64) {
    uint64_t record_offset = cd_offset + cd_size;
    Put32(b, 0x06064b50);
    Put64(b, 44);
    Put16(b, 45);
    Put16(b, 45);
    Put32(b, 0);
    Put32(b, 0);
    Put64(b, count);
    Put64(b, count);
    Put64(b, cd_size);
    Put64(b, cd_offset);
    Put32(b, 0x07064b50);
    Put32(b, 0);
    Put64(b, record_offset);
    Put32(b, 1);
  }
  Put32(b, 0x06054b50);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, zip64 ? kMax16 : count);
  Put16(b, zip64 ? kMax16 : count);
  Put32(b, zip64 ? kMax32 : cd_size);
  Put32(b, zip64 ? kMax32 : cd_offset);
  Put16(b, 0);
  return b;
}

Result<std::shared_ptr<FileEntry>> OpenEntry(const Entry& e) {
  auto file = std::make_shared<FileEntry>();
  file->path = e.path;
  file->fd = Fd(::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file->fd.valid()) return std::unexpected(PathError("open", e.path, errno));
  struct stat st;
  if (::fstat(file->fd.get(), &st) != 0) return std::unexpected(PathError("stat", e.path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("{}: not a regular file", e.path);
  file->size = static_cast<uint64_t>(st.st_size);
  file->chunks =
      file->size == 0 ? 1 : static_cast<size_t>((file->size + kChunkSize - 1) / kChunkSize);
  unsigned char magic[6] = {};
  ssize_t n = ::pread(file->fd.get(), magic, sizeof magic, 0);
  if (n > 0 && LooksCompressed(magic, static_cast<size_t>(n))) file->level = kStoredLevel;
  return file;
}

// Reads until `len` bytes have come or the input ends; returns how many came. While the
// input has nothing to give, `idle` runs every few milliseconds (to write finished chunks).
Result<size_t> ReadUpTo(int fd, unsigned char* p, size_t len, const std::string& shown,
                        const std::function<Status()>& idle) {
  size_t got = 0;
  while (got < len) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) == 0) {
      PEVRAX_TRY(idle());
      if (::poll(&pfd, 1, 20) == 0) continue;
    }
    ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", shown, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Writes the entries into `fd`. Source-side failures come back as "zipping directory: ..."
// (a stream's read failure as "read NAME: ..."), failures writing the archive as
// "finalizing zip: ...".
Status WriteEntries(const std::vector<Entry>& entries, int fd, const std::string& archive_path,
                    const zip_internal::Zip64Limits& limits, bool remove_sources,
                    const Context* ctx = nullptr) {
  ArchiveOut out(fd, archive_path);
  auto written = [&](Status st) -> Status {
    if (!st) return Wrap(st.error(), "finalizing zip");
    return Ok();
  };
  std::vector<Central> central;
  central.reserve(entries.size());

  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  const size_t max_in_flight = 2 * threads + 2;
  struct Pending {
    std::shared_ptr<ChunkSlot> slot;  // null: the local header of entry `index`
    size_t index;
    std::shared_ptr<FileEntry> file;  // a file of the tree, closed after its last chunk
    bool last = false;
  };
  // The entry whose chunks are being submitted.
  struct Scheduling {
    bool active = false;
    size_t index = 0;
    std::shared_ptr<FileEntry> file;
    size_t next_chunk = 0;
    // A stream: its chunk read but not yet submitted, since only the next read tells
    // whether it is the last.
    int stream_fd = -1;
    std::string shown;
    int level = kPlainLevel;
    BufferPool::Buffer held;
    size_t held_dict = 0;
    size_t held_len = 0;
    bool eof = false;
  };
  // Declared in this order so that the workers are joined first and the removals finish
  // before the call returns.
  std::optional<Remover> remover;
  if (remove_sources) remover.emplace();
  BufferPool pool;
  std::deque<Pending> pending;
  Workers workers(threads, pool);
  Scheduling sched;
  size_t next_entry = 0;
  size_t in_flight = 0;

  auto submit = [&](ChunkJob job) {
    auto slot = std::make_shared<ChunkSlot>();
    bool last = job.last;
    workers.Submit(std::move(job), slot);
    pending.push_back({slot, sched.index, sched.file, last});
    ++in_flight;
  };

  auto flush = [&](Pending item) -> Status {
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) return std::unexpected(*err);
    }
    Central& c = central[item.index];
    if (!item.slot) {
      c.offset = out.pos();
      return written(out.Write(LocalHeader(c)));
    }
    Chunk chunk = item.slot->Take();
    --in_flight;
    if (chunk.error) return Wrap(*chunk.error, "zipping directory");
    PEVRAX_TRY(written(out.Write(chunk.data.data.get(), chunk.size)));
    c.crc =
        static_cast<uint32_t>(crc32_combine(c.crc, chunk.crc, static_cast<z_off_t>(chunk.in_len)));
    c.csize += chunk.size;
    c.usize += chunk.in_len;
    pool.Put(std::move(chunk.data));
    if (!item.last) return Ok();
    if (c.reserve64 && (c.csize >= limits.entry_size || c.usize >= limits.entry_size)) {
      c.zip64 = true;
    }
    if (!c.zip64 && (c.csize >= kMax32 || c.usize >= kMax32)) {
      return Failf("zipping directory: {}: entry too large for its header",
                   item.file ? item.file->path : c.name);
    }
    PEVRAX_TRY(written(out.WriteAt(LocalHeader(c), c.offset)));
    if (item.file) {
      item.file->fd.Close();
      if (remover) remover->Add(item.file->path);
    }
    return Ok();
  };

  // What is done is written at once, also while a stream's read waits for its input.
  auto drain_ready = [&]() -> Status {
    while (!pending.empty() && (!pending.front().slot || pending.front().slot->Ready())) {
      Pending item = std::move(pending.front());
      pending.pop_front();
      PEVRAX_TRY(flush(std::move(item)));
    }
    return Ok();
  };

  auto stream_step = [&]() -> Status {
    if (!sched.held.data) {
      sched.held = pool.Get();
      PEVRAX_TRY_ASSIGN(size_t n, ReadUpTo(sched.stream_fd, sched.held.data.get(), kChunkSize,
                                           sched.shown, drain_ready));
      sched.held_len = n;
      sched.eof = n < kChunkSize;
      if (LooksCompressed(sched.held.data.get(), n)) sched.level = kStoredLevel;
    }
    BufferPool::Buffer next;
    size_t dict = 0;
    size_t n = 0;
    if (!sched.eof) {
      next = pool.Get();
      dict = sched.level > 0 ? kWindowSize : 0;
      std::memcpy(next.data.get(), sched.held.data.get() + sched.held_dict + sched.held_len - dict,
                  dict);
      PEVRAX_TRY_ASSIGN(n, ReadUpTo(sched.stream_fd, next.data.get() + dict, kChunkSize,
                                    sched.shown, drain_ready));
    }
    ChunkJob job;
    job.input = std::move(sched.held);
    job.shown = sched.shown;
    job.level = sched.level;
    job.dict = sched.held_dict;
    job.len = sched.held_len;
    job.last = sched.eof || n == 0;
    const bool last = job.last;
    submit(std::move(job));
    if (last) {
      sched.active = false;
      pool.Put(std::move(next));
    } else {
      sched.held = std::move(next);
      sched.held_dict = dict;
      sched.held_len = n;
      sched.eof = n < kChunkSize;
    }
    return Ok();
  };

  // Submits the next chunk or begins the next entry; false once everything is submitted.
  auto schedule_one = [&]() -> Result<bool> {
    if (sched.active && sched.file) {
      const FileEntry& f = *sched.file;
      ChunkJob job;
      job.file = sched.file;
      job.shown = f.path;
      job.level = f.level;
      job.offset = static_cast<uint64_t>(sched.next_chunk) * kChunkSize;
      job.len = static_cast<size_t>(std::min<uint64_t>(kChunkSize, f.size - job.offset));
      job.dict = f.level > 0 && sched.next_chunk > 0 ? kWindowSize : 0;
      job.last = sched.next_chunk + 1 == f.chunks;
      submit(std::move(job));
      if (++sched.next_chunk == f.chunks) sched.active = false;
      return true;
    }
    if (sched.active) {
      PEVRAX_TRY(stream_step());
      return true;
    }
    if (next_entry == entries.size()) return false;
    const Entry& e = entries[next_entry++];
    Central c;
    c.name = e.name;
    if (NeedsUTF8Flag(e.name)) c.flags |= kFlagUTF8;
    sched = Scheduling{};
    sched.index = central.size();
    if (e.dir) {
      c.method = kMethodStore;
      c.external = kDosDirectory;
    } else if (e.stream_fd >= 0) {
      c.reserve64 = true;
      sched.active = true;
      sched.stream_fd = e.stream_fd;
      sched.shown = e.name;
    } else {
      auto file = OpenEntry(e);
      if (!file) return Wrap(file.error(), "zipping directory");
      c.zip64 = (*file)->size >= limits.entry_size;
      sched.file = *file;
      sched.active = true;
    }
    central.push_back(std::move(c));
    pending.push_back({nullptr, sched.index, nullptr});
    return true;
  };

  bool more = true;
  while (true) {
    PEVRAX_TRY(drain_ready());
    if (more && in_flight < max_in_flight) {
      PEVRAX_TRY_ASSIGN(more, schedule_one());
      continue;
    }
    if (pending.empty()) break;
    Pending item = std::move(pending.front());
    pending.pop_front();
    PEVRAX_TRY(flush(std::move(item)));
  }

  const uint64_t cd_offset = out.pos();
  std::string cd;
  for (const auto& c : central) {
    cd += CentralHeader(c, limits);
    if (cd.size() >= kChunkSize) {
      PEVRAX_TRY(written(out.Write(cd)));
      cd.clear();
    }
  }
  PEVRAX_TRY(written(out.Write(cd)));
  const uint64_t cd_size = out.pos() - cd_offset;
  PEVRAX_TRY(written(out.Write(EndRecords(central.size(), cd_offset, cd_size, limits))));
  return Ok();
}

Status WriteTree(const std::string& source_dir, int fd, const std::string& archive_path,
                 const zip_internal::Zip64Limits& limits, const ZipOptions& options) {
  std::vector<Entry> entries;
  Status walked = [&]() -> Status {
    struct stat st;
    if (::stat(source_dir.c_str(), &st) != 0) {
      return std::unexpected(PathError("lstat", source_dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Failf("{}: not a directory", source_dir);
    return Walk(source_dir, "", entries);
  }();
  if (!walked) return Wrap(walked.error(), "zipping directory");
  return WriteEntries(entries, fd, archive_path, limits, options.remove_sources, options.ctx);
}

// Creates the archive and has `write` fill it; no file stays at the path after a failure.
Status WriteArchiveFile(const std::string& archive_path, const std::function<Status(int)>& write) {
  Status st = [&]() -> Status {
    Fd fd(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return Wrap(PathError("open", archive_path, errno), "creating zip file");
    PEVRAX_TRY(write(fd.get()));
    if (fd.Close() != 0) return Wrap(PathError("close", archive_path, errno), "finalizing zip");
    return Ok();
  }();
  if (!st) ::unlink(archive_path.c_str());
  return st;
}

// Directory components of a cleaned relative name, opened one by one without following
// links, creating the missing ones.
Result<Fd> OpenParent(int root, const std::string& dest, const std::vector<std::string>& parts,
                      size_t count) {
  Fd current(::dup(root));
  if (!current.valid()) return std::unexpected(PathError("dup", dest, errno));
  std::string shown = dest;
  for (size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    shown += "/" + part;
    if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", shown, errno));
    }
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      struct stat st;
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Failf("{}: refusing to follow a symbolic link", shown);
      }
      return std::unexpected(PathError("open", shown, err));
    }
    current = std::move(next);
  }
  return current;
}

enum class EntryKind { kFile, kDirectory, kLink, kSpecial };

struct EntryMode {
  EntryKind kind = EntryKind::kFile;
  mode_t perm = 0666;
};

EntryMode ModeOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attr) != 0) attr = 0;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    auto mode = static_cast<mode_t>(attr >> 16);
    switch (mode & S_IFMT) {
      case 0:
      case S_IFREG:
        break;
      case S_IFDIR:
        m.kind = EntryKind::kDirectory;
        break;
      case S_IFLNK:
        m.kind = EntryKind::kLink;
        break;
      default:
        m.kind = EntryKind::kSpecial;
    }
    // Set-user-id, set-group-id and sticky are never carried over.
    if ((mode & 0777) != 0) m.perm = mode & 0777;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if ((attr & 0x10) != 0) m.kind = EntryKind::kDirectory;
    if ((attr & 0x01) != 0) m.perm = 0444;
  }
  if (EndsWith(name, "/") && m.kind == EntryKind::kFile) m.kind = EntryKind::kDirectory;
  return m;
}

// Creates the file afresh: an existing file or link at the name is removed first, so
// the data never goes through a link (symbolic or hard) to somewhere else.
Result<Fd> CreateFile(int parent, const std::string& base, const std::string& shown, mode_t perm) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(
        ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.valid()) return fd;
    if (errno != EEXIST) return std::unexpected(PathError("open", shown, errno));
    struct stat st;
    if (::fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(PathError("lstat", shown, errno));
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("open", shown, EISDIR));
    if (::unlinkat(parent, base.c_str(), 0) != 0) {
      return std::unexpected(PathError("remove", shown, errno));
    }
  }
  return std::unexpected(PathError("open", shown, EEXIST));
}

// The entry's data as its header declares it; a bomb that holds more stops at the excess.
Status CopyEntry(zip_t* archive, zip_uint64_t index, const std::string& name, int out,
                 const std::string& shown, uint64_t declared) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(archive, index, 0),
                                                       zip_fclose);
  if (!in) return Failf("{}: {}", Quote(name), zip_strerror(archive));
  std::vector<char> buf(kCopyBuffer);
  uint64_t copied = 0;
  while (true) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return Failf("{}: {}", Quote(name), zip_file_strerror(in.get()));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > declared) {
      return Failf("{}: entry holds more data than its header declares ({} bytes)", name, declared);
    }
    const char* p = buf.data();
    auto left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("write", shown, errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  return Ok();
}

// The uncompressed size the archive's directory declares for the entry (0 when none).
uint64_t DeclaredSize(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) return st.size;
  return 0;
}

// A file entry whose file has been created and whose data is still to be copied.
struct PendingFile {
  zip_uint64_t index;
  std::string name;
  std::string shown;
  Fd out;
  uint64_t declared;
};

constexpr size_t kBatchFiles = 64;
constexpr uint64_t kBatchBytes = 1ULL << 30;
// Below this a batch is copied on the calling thread: threads would cost more than they save.
constexpr uint64_t kParallelBytes = 8ULL << 20;

Status CopyOne(zip_t* archive, PendingFile& file) {
  PEVRAX_TRY(CopyEntry(archive, file.index, file.name, file.out.get(), file.shown, file.declared));
  if (file.out.Close() != 0) return std::unexpected(PathError("close", file.shown, errno));
  return Ok();
}

// Copies the batch's data, each worker reading through its own handle of the archive (a
// libzip handle serves one thread), and empties the batch. The first failure in archive
// order is returned.
Status CopyBatch(zip_t* archive, const std::string& archive_path, std::vector<PendingFile>& batch,
                 uint64_t bytes) {
  std::vector<std::optional<Error>> errors(batch.size());
  size_t threads = std::min({static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())),
                             kMaxThreads, batch.size()});
  if (threads <= 1 || bytes < kParallelBytes) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (auto st = CopyOne(archive, batch[i]); !st) {
        batch.clear();
        return st;
      }
    }
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        int zerr = 0;
        std::unique_ptr<zip_t, void (*)(zip_t*)> own(
            zip_open(archive_path.c_str(), ZIP_RDONLY, &zerr), zip_discard);
        for (size_t i = next++; i < batch.size(); i = next++) {
          if (!own) {
            errors[i] = Error(fmt::format("opening zip file: {}: {}", archive_path,
                                          ToLower(LibzipText(zerr, errno))));
            continue;
          }
          if (auto st = CopyOne(own.get(), batch[i]); !st) errors[i] = st.error();
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  batch.clear();
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return Ok();
}

}  // namespace

Status ZipDirectory(const std::string& source_dir, const std::string& archive_path,
                    const ZipOptions& options) {
  return zip_internal::ZipDirectoryWithLimits(source_dir, archive_path, {}, options);
}

Status ZipStream(int in_fd, const std::string& entry_name, const std::string& archive_path) {
  return zip_internal::ZipStreamWithLimits(in_fd, entry_name, archive_path, {});
}

namespace zip_internal {

Status ZipDirectoryWithLimits(const std::string& source_dir, const std::string& archive_path,
                              const Zip64Limits& limits, const ZipOptions& options) {
  return WriteArchiveFile(archive_path, [&](int fd) {
    return WriteTree(source_dir, fd, archive_path, limits, options);
  });
}

Status ZipStreamWithLimits(int in_fd, const std::string& entry_name,
                           const std::string& archive_path, const Zip64Limits& limits) {
  return WriteArchiveFile(archive_path, [&](int fd) {
    return WriteEntries({Entry{entry_name, "", false, in_fd}}, fd, archive_path, limits, false);
  });
}

}  // namespace zip_internal

Status UnzipToDirectory(const std::string& archive_path, const std::string& dest_dir) {
  int zerr = 0;
  zip_t* raw = zip_open(archive_path.c_str(), ZIP_RDONLY, &zerr);
  if (raw == nullptr) {
    int sys_err = errno;
    if (zerr == ZIP_ER_NOENT) {
      return Wrap(PathError("open", archive_path, ENOENT), "opening zip file");
    }
    if (zerr == ZIP_ER_OPEN || zerr == ZIP_ER_READ) {
      return Wrap(PathError("open", archive_path, sys_err), "opening zip file");
    }
    return Failf("opening zip file: {}: {}", archive_path, ToLower(LibzipText(zerr, 0)));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(raw, zip_discard);

  std::error_code ec;
  std::filesystem::create_directories(dest_dir, ec);
  if (ec) return Failf("mkdir {}: {}", dest_dir, ec.message());
  Fd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(PathError("open", dest_dir, errno));
  std::string dest = CleanPath(dest_dir);

  // Refused before anything is written: what the headers declare must fit.
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    uint64_t size = DeclaredSize(archive.get(), static_cast<zip_uint64_t>(i));
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  struct statvfs fs;
  if (::fstatvfs(root.get(), &fs) == 0) {
    uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (total > free_bytes) {
      return Failf("unpacking needs {} bytes but {} has {} bytes free", total, dest, free_bytes);
    }
  }

  std::vector<PendingFile> batch;
  uint64_t batch_bytes = 0;
  // Entries are checked and their files created one by one in archive order; the data of
  // up to a batch of files is then copied side by side. A failure ends the call once the
  // files before it are complete.
  for (zip_int64_t i = 0; i < count; ++i) {
    Status checked = [&]() -> Status {
      auto index = static_cast<zip_uint64_t>(i);
      const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
      if (raw_name == nullptr) return Failf("zip entry {}: {}", i, zip_strerror(archive.get()));
      std::string name = raw_name;

      // Checked on the name alone, so that a destination of "." works as well as any other.
      std::string rel = CleanPath(name);
      if (StartsWith(name, "/") || rel == "." || rel == ".." || StartsWith(rel, "../")) {
        return Failf("illegal file path in zip: {}", Quote(name));
      }
      EntryMode mode = ModeOf(archive.get(), index, name);
      if (mode.kind == EntryKind::kLink) {
        return Failf("symbolic link in zip refused: {}", Quote(name));
      }
      if (mode.kind == EntryKind::kSpecial) {
        return Failf("special file in zip refused: {}", Quote(name));
      }

      std::vector<std::string> parts = Split(rel, '/');
      std::string shown = dest + "/" + rel;
      if (mode.kind == EntryKind::kDirectory) {
        PEVRAX_TRY(OpenParent(root.get(), dest, parts, parts.size()));
        return Ok();
      }
      PEVRAX_TRY_ASSIGN(auto parent, OpenParent(root.get(), dest, parts, parts.size() - 1));
      PEVRAX_TRY_ASSIGN(auto out, CreateFile(parent.get(), parts.back(), shown, mode.perm));
      uint64_t declared = DeclaredSize(archive.get(), index);
      batch_bytes += declared;
      batch.push_back({index, name, shown, std::move(out), declared});
      return Ok();
    }();
    if (!checked) {
      PEVRAX_TRY(CopyBatch(archive.get(), archive_path, batch, batch_bytes));
      return checked;
    }
    if (batch.size() >= kBatchFiles || batch_bytes >= kBatchBytes) {
      PEVRAX_TRY(CopyBatch(archive.get(), archive_path, batch, batch_bytes));
      batch_bytes = 0;
    }
  }
  PEVRAX_TRY(CopyBatch(archive.get(), archive_path, batch, batch_bytes));
  return Ok();
}

}  // namespace pevrax::util
