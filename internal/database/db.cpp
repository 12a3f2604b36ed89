#include "internal/database/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "internal/util/strings.h"

namespace pevrax::database {
namespace {

// Idle connections kept for reuse; more may be open while busy, the rest close on release.
constexpr size_t kMaxIdle = 4;

// How long a writer waits for the write lock, both in this process's queue and in SQLite's
// busy handler for other processes.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// SQLite's own text for a write lock that could not be had.
constexpr const char* kLockedMessage = "database is locked";

util::Error SqliteError(sqlite3* h) { return util::Error(sqlite3_errmsg(h)); }

// sqlite's own text, plus the operating system's reason when it has one ("unable to open
// database file: no such file or directory").
util::Error OpenError(sqlite3* h, int rc) {
  std::string msg = h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  int sys = h != nullptr ? sqlite3_system_errno(h) : 0;
  if (sys != 0) {
    std::string reason = std::strerror(sys);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    msg += ": " + reason;
  }
  return util::Error(msg);
}

// The store holds every target's URLs: only its owner may read it. SQLite gives the -wal
// and -shm files the mode of the database file. An existing file is never opened here:
// closing a descriptor of it would drop the locks of this process's open connections, and
// another process could then take the WAL for abandoned and delete it under them.
void RestrictToOwner(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  if (::chmod(path.c_str(), 0600) != 0 && errno == ENOENT) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);  // else sqlite3_open_v2 reports why
  }
  for (const char* suffix : {"-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
}

util::Result<sqlite3*> OpenConnection(const std::string& path) {
  RestrictToOwner(path);
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    util::Error err = OpenError(h, rc);
    sqlite3_close(h);
    return std::unexpected(err);
  }
  const std::string pragmas = fmt::format(
      "PRAGMA busy_timeout = {};"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA journal_mode = WAL;",
      kBusyTimeout.count());
  if (sqlite3_exec(h, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    util::Error err = SqliteError(h);
    sqlite3_close(h);
    return std::unexpected(err);
  }
  return h;
}

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

// Hands the write lock to one DB's writers one at a time, in the order they asked. SQLite's busy
// handler polls with growing sleeps, so without this queue a thread that asks again the moment
// it lets go can keep the lock from sleeping threads until their busy timeout runs out.
class WriteGate {
 public:
  // Waits for the writers that asked before, up to kBusyTimeout. Fails at once when the
  // calling thread holds the gate already: it would wait for itself.
  util::Status Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    const std::thread::id self = std::this_thread::get_id();
    if (owner_ == self) return util::Fail(kLockedMessage);
    const uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    bool turn = cv_.wait_for(lock, kBusyTimeout, [&] {
      return owner_ == std::thread::id() && waiting_.front() == ticket;
    });
    if (!turn) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      lock.unlock();
      cv_.notify_all();  // the writer behind may be first now
      return util::Fail(kLockedMessage);
    }
    waiting_.pop_front();
    owner_ = self;
    return util::Ok();
  }

  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      owner_ = std::thread::id();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards owner_, waiting_ and next_ticket_
  std::condition_variable cv_;
  std::thread::id owner_;         // the holder; the default id while the gate is free
  std::deque<uint64_t> waiting_;  // tickets of the waiting writers, oldest first
  uint64_t next_ticket_ = 0;
};

namespace {

// Holds a WriteGate from a successful Take until it goes out of scope.
class WriteHold {
 public:
  WriteHold() = default;
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  ~WriteHold() {
    if (gate_ != nullptr) gate_->Leave();
  }
  util::Status Take(WriteGate& gate) {
    PEVRAX_TRY(gate.Enter());
    gate_ = &gate;
    return util::Ok();
  }

 private:
  WriteGate* gate_ = nullptr;
};

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// Prepares the next statement of `rest` and advances it; an empty Stmt when only blanks or
// comments remain.
util::Result<Stmt> PrepareNext(sqlite3* h, std::string_view& rest) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(h, rest.data(), static_cast<int>(rest.size()), &raw, &tail) != SQLITE_OK) {
    return std::unexpected(SqliteError(h));
  }
  rest.remove_prefix(static_cast<size_t>(tail - rest.data()));
  return Stmt(raw);
}

util::Status BindOne(sqlite3* h, sqlite3_stmt* s, int index, const Value& v) {
  int rc = std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(s, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(s, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(s, index, x);
        } else {
          return sqlite3_bind_text64(s, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      v.data());
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(h));
  return util::Ok();
}

// Binds the statement's share of `params` from `*next` on.
util::Status Bind(sqlite3* h, sqlite3_stmt* s, const Params& params, size_t* next) {
  size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(s));
  if (*next + want > params.size()) {
    return util::Failf("sql: expected {} arguments, got {}", *next + want, params.size());
  }
  for (size_t i = 0; i < want; ++i) {
    PEVRAX_TRY(BindOne(h, s, static_cast<int>(i + 1), params[*next + i]));
  }
  *next += want;
  return util::Ok();
}

Value ColumnValue(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(s, i));
    case SQLITE_NULL:
      return Value();
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(s, i);
      int n = sqlite3_column_bytes(s, i);
      return Value(std::string(static_cast<const char*>(p), static_cast<size_t>(n)));
    }
    default: {
      const unsigned char* p = sqlite3_column_text(s, i);
      int n = sqlite3_column_bytes(s, i);
      return Value(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
    }
  }
}

util::Status ExecOn(sqlite3* h, std::string_view sql, const Params& params, int64_t* changes) {
  std::string_view rest = sql;
  size_t next = 0;
  while (!rest.empty()) {
    auto stmt = PrepareNext(h, rest);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!*stmt) break;
    PEVRAX_TRY(Bind(h, stmt->get(), params, &next));
    // Catch surplus parameters before the last statement changes anything.
    if (OnlySpace(rest) && next != params.size()) {
      return util::Failf("sql: expected {} arguments, got {}", next, params.size());
    }
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(h));
    *changes = sqlite3_changes64(h);
  }
  if (next != params.size()) {
    return util::Failf("sql: expected {} arguments, got {}", next, params.size());
  }
  return util::Ok();
}

// Whether a query must queue for the write lock. SQLite counts every PRAGMA that could change
// something as a write, the plain reading of "journal_mode" too; those are the connection's own
// settings and go through SQLite's busy handler as before.
bool QueryWrites(sqlite3_stmt* s) {
  if (sqlite3_stmt_readonly(s) != 0) return false;
  std::string_view sql = sqlite3_sql(s);
  size_t start = sql.find_first_not_of(" \t\r\n");
  return start == std::string_view::npos || util::ToLower(sql.substr(start, 6)) != "pragma";
}

// Calls `fn` for each row, stopping after `limit` rows when it is above zero. A statement that
// writes holds `gate` (when given) until it is finalized, which commits it.
util::Status QueryOn(sqlite3* h, WriteGate* gate, std::string_view sql, const Params& params,
                     const RowFunc& fn, size_t limit = 0) {
  WriteHold hold;
  std::string_view rest = sql;
  auto stmt = PrepareNext(h, rest);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (!*stmt) return util::Fail("sql: no statement to run");
  if (!OnlySpace(rest)) return util::Fail("sql: a query runs exactly one statement");
  size_t next = 0;
  PEVRAX_TRY(Bind(h, stmt->get(), params, &next));
  if (next != params.size()) {
    return util::Failf("sql: expected {} arguments, got {}", next, params.size());
  }

  sqlite3_stmt* s = stmt->get();
  if (gate != nullptr && QueryWrites(s)) PEVRAX_TRY(hold.Take(*gate));
  int n = sqlite3_column_count(s);
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) names->push_back(sqlite3_column_name(s, i));
  std::shared_ptr<const std::vector<std::string>> shared_names = names;

  int rc;
  size_t seen = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(ColumnValue(s, i));
    PEVRAX_TRY(fn(Row(shared_names, std::move(values))));
    if (limit > 0 && ++seen == limit) return util::Ok();
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(h));
  return util::Ok();
}

}  // namespace

Value NullIfEmpty(std::string_view s) { return s.empty() ? Value() : Value(s); }

util::Status NotFoundWithID(std::string_view what, std::string_view id) {
  return util::Failf(util::ErrorKind::kNotFound, "{} not found: {}", what, id);
}

// --- Row ---

std::optional<size_t> Row::Index(std::string_view name) const {
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return i;
  }
  return std::nullopt;
}

util::Status Row::CountMismatch(size_t want) const {
  return util::Failf("expected {} destination arguments in Scan, not {}", values_.size(), want);
}

namespace {

util::Status ColumnError(const Row& row, size_t i, std::string_view why) {
  return util::Failf("column {} {}: {}", i, util::Quote(row.Name(i)), why);
}

bool ParseInt(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

util::Status Row::ScanOne(size_t i, std::string& out) const {
  const auto& d = values_[i].data();
  if (const auto* s = std::get_if<std::string>(&d)) {
    out = *s;
  } else if (const auto* n = std::get_if<int64_t>(&d)) {
    out = std::to_string(*n);
  } else if (const auto* f = std::get_if<double>(&d)) {
    out = fmt::format("{}", *f);
  } else {
    out.clear();
  }
  return util::Ok();
}

util::Status Row::ScanOne(size_t i, std::optional<std::string>& out) const {
  if (values_[i].IsNull()) {
    out.reset();
    return util::Ok();
  }
  std::string s;
  PEVRAX_TRY(ScanOne(i, s));
  out = std::move(s);
  return util::Ok();
}

util::Status Row::ScanOne(size_t i, int64_t& out) const {
  const auto& d = values_[i].data();
  if (const auto* n = std::get_if<int64_t>(&d)) {
    out = *n;
  } else if (const auto* f = std::get_if<double>(&d)) {
    if (*f != static_cast<double>(static_cast<int64_t>(*f))) {
      return ColumnError(*this, i, fmt::format("converting {} to an integer: not whole", *f));
    }
    out = static_cast<int64_t>(*f);
  } else if (const auto* s = std::get_if<std::string>(&d)) {
    if (!ParseInt(*s, &out)) {
      return ColumnError(
          *this, i, fmt::format("converting {} to an integer: invalid syntax", util::Quote(*s)));
    }
  } else {
    return ColumnError(*this, i, "converting NULL to an integer is unsupported");
  }
  return util::Ok();
}

util::Status Row::ScanOne(size_t i, int& out) const {
  int64_t v = 0;
  PEVRAX_TRY(ScanOne(i, v));
  if (v < INT32_MIN || v > INT32_MAX) {
    return ColumnError(*this, i, fmt::format("converting {} to int: value out of range", v));
  }
  out = static_cast<int>(v);
  return util::Ok();
}

util::Status Row::ScanOne(size_t i, bool& out) const {
  const auto& d = values_[i].data();
  if (const auto* n = std::get_if<int64_t>(&d)) {
    out = *n != 0;
    return util::Ok();
  }
  if (const auto* s = std::get_if<std::string>(&d)) {
    std::string lower = util::ToLower(*s);
    if (lower == "1" || lower == "t" || lower == "true") {
      out = true;
      return util::Ok();
    }
    if (lower == "0" || lower == "f" || lower == "false") {
      out = false;
      return util::Ok();
    }
    return ColumnError(*this, i,
                       fmt::format("converting {} to a bool: invalid syntax", util::Quote(*s)));
  }
  if (values_[i].IsNull()) return ColumnError(*this, i, "converting NULL to a bool is unsupported");
  return ColumnError(*this, i, "converting a real number to a bool is unsupported");
}

util::Status Row::ScanOne(size_t i, double& out) const {
  const auto& d = values_[i].data();
  if (const auto* f = std::get_if<double>(&d)) {
    out = *f;
  } else if (const auto* n = std::get_if<int64_t>(&d)) {
    out = static_cast<double>(*n);
  } else if (const auto* s = std::get_if<std::string>(&d)) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec != std::errc() || p != s->data() + s->size() || s->empty()) {
      return ColumnError(*this, i,
                         fmt::format("converting {} to a number: invalid syntax", util::Quote(*s)));
    }
  } else {
    return ColumnError(*this, i, "converting NULL to a number is unsupported");
  }
  return util::Ok();
}

util::Status Row::ScanOne(size_t i, util::TimePoint& out) const {
  const auto* s = std::get_if<std::string>(&values_[i].data());
  if (s == nullptr) {
    return ColumnError(*this, i,
                       values_[i].IsNull() ? "converting NULL to a time is unsupported"
                                           : "converting a number to a time is unsupported");
  }
  auto tp = util::ParseStoreTime(*s);
  if (!tp) return ColumnError(*this, i, tp.error().message());
  out = *tp;
  return util::Ok();
}

util::Status Row::ScanOne(size_t i, Value& out) const {
  out = values_[i];
  return util::Ok();
}

// --- Connections ---

// Runs statements on one connection that the caller holds. Queries that write take `gate`
// when one is given; Exec never does: its caller holds the gate already, or the transaction
// the statements run in does.
class DB::Conn : public Querier {
 public:
  explicit Conn(sqlite3* h, WriteGate* gate = nullptr) : h_(h), gate_(gate) {}

  util::Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    int64_t changes = 0;
    PEVRAX_TRY(ExecOn(h_, sql, params, &changes));
    return changes;
  }
  util::Result<Rows> Query(std::string_view sql, const Params& params) override {
    Rows rows;
    PEVRAX_TRY(QueryOn(h_, gate_, sql, params, [&](const Row& r) {
      rows.push_back(r);
      return util::Ok();
    }));
    return rows;
  }
  util::Status Query(std::string_view sql, const Params& params, const RowFunc& fn) override {
    return QueryOn(h_, gate_, sql, params, fn);
  }
  util::Result<std::optional<Row>> QueryRow(std::string_view sql, const Params& params) override {
    std::optional<Row> first;
    PEVRAX_TRY(QueryOn(
        h_, gate_, sql, params,
        [&](const Row& r) {
          first = r;
          return util::Ok();
        },
        1));
    return first;
  }

 private:
  sqlite3* h_;
  WriteGate* gate_;
};

// A connection borrowed from the pool; going out of scope rolls back any transaction left
// open and hands the connection back.
class DB::Lease {
 public:
  Lease(DB* db, sqlite3* h) : db_(db), h_(h) {}
  Lease(Lease&& o) noexcept : db_(o.db_), h_(std::exchange(o.h_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (h_ == nullptr) return;
    if (sqlite3_get_autocommit(h_) == 0) sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
    db_->Release(h_);
  }
  sqlite3* handle() const { return h_; }

 private:
  DB* db_;
  sqlite3* h_;
};

DB::DB(std::string path) : path_(std::move(path)), write_gate_(std::make_unique<WriteGate>()) {}

DB::~DB() { (void)Close(); }

util::Result<DB::Lease> DB::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return util::Fail("database is closed");
    if (!idle_.empty()) {
      sqlite3* h = idle_.back();
      idle_.pop_back();
      return Lease(this, h);
    }
  }
  // Opening runs the pragmas and may wait on the file's locks: done outside the mutex.
  auto h = OpenConnection(path_);
  if (!h) return std::unexpected(std::move(h.error()));
  return Lease(this, *h);
}

void DB::Release(sqlite3* h) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
  }
  sqlite3_close(h);
}

// Writes take the gate before the connection, so that a transaction a statement left open is
// rolled back before the next writer may go.
util::Result<int64_t> DB::Exec(std::string_view sql, const Params& params) {
  WriteHold hold;
  PEVRAX_TRY(hold.Take(*write_gate_));
  PEVRAX_TRY_ASSIGN(auto lease, Acquire());
  return Conn(lease.handle()).Exec(sql, params);
}

util::Result<Rows> DB::Query(std::string_view sql, const Params& params) {
  PEVRAX_TRY_ASSIGN(auto lease, Acquire());
  return Conn(lease.handle(), write_gate_.get()).Query(sql, params);
}

util::Status DB::Query(std::string_view sql, const Params& params, const RowFunc& fn) {
  PEVRAX_TRY_ASSIGN(auto lease, Acquire());
  return Conn(lease.handle(), write_gate_.get()).Query(sql, params, fn);
}

util::Result<std::optional<Row>> DB::QueryRow(std::string_view sql, const Params& params) {
  PEVRAX_TRY_ASSIGN(auto lease, Acquire());
  return Conn(lease.handle(), write_gate_.get()).QueryRow(sql, params);
}

util::Status DB::Transaction(const std::function<util::Status(Querier&)>& fn) {
  WriteHold hold;
  if (auto st = hold.Take(*write_gate_); !st)
    return util::Wrap(st.error(), "beginning transaction");
  PEVRAX_TRY_ASSIGN(auto lease, Acquire());
  sqlite3* h = lease.handle();
  // IMMEDIATE takes the write lock up front, where busy_timeout applies; a deferred
  // transaction that later upgrades to writing can fail at once with "database is locked".
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return util::Wrap(SqliteError(h), "beginning transaction");
  }
  Conn conn(h);  // no gate: the transaction holds it
  auto st = fn(conn);
  if (!st) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  }
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    util::Error err = SqliteError(h);
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return util::Wrap(err, "committing transaction");
  }
  return util::Ok();
}

util::Status DB::Ping() {
  PEVRAX_TRY(QueryRow("SELECT 1"));
  return util::Ok();
}

util::Result<int64_t> DB::DataVersion() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return util::Fail("database is closed");
  }
  std::lock_guard<std::mutex> lock(watch_mu_);
  if (watch_ == nullptr) {
    PEVRAX_TRY_ASSIGN(watch_, OpenConnection(path_));
  }
  PEVRAX_TRY_ASSIGN(auto row, Conn(watch_).QueryRow("PRAGMA data_version", {}));
  int64_t version = 0;
  if (row) PEVRAX_TRY(row->Scan(version));
  return version;
}

util::Status DB::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    if (watch_ != nullptr) idle.push_back(std::exchange(watch_, nullptr));
  }
  util::Status result;
  for (sqlite3* h : idle) {
    if (sqlite3_close(h) != SQLITE_OK && result) result = std::unexpected(SqliteError(h));
  }
  return result;
}

util::Result<std::shared_ptr<DB>> Open(const std::string& path) {
  std::shared_ptr<DB> db(new DB(path));
  if (auto st = db->Ping(); !st) {
    (void)db->Close();
    return util::Wrap(st.error(), "opening database");
  }
  return db;
}

}  // namespace pevrax::database
