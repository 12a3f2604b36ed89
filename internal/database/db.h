// The metadata store: one SQLite file behind a small pool of connections.
//
// Every new connection gets busy_timeout 5000 ms, foreign_keys ON and journal_mode WAL, so a
// writer blocked by another process's write waits up to five seconds before the statement
// fails with SQLite's busy error, and readers never block the writer. Writers of one DB queue
// for the write lock in the order they asked (SQLite's own wait polls, and a thread that asks
// again at once can keep the lock from one that sleeps); a writer that waits in that queue more
// than five seconds fails with "database is locked" too. A write is an Exec, a Transaction, or
// a Query/QueryRow whose statement changes the file; reads never queue.
//
// Thread-safety: a DB is shared by the whole process. Every DB method may be called from any
// thread at once; each call takes a connection from the pool (opening one when none is idle,
// with no upper limit) and returns it afterwards. The Querier passed to Transaction's function
// belongs to that call alone: use it only on the calling thread and only inside the function.
// Statements run without a deadline and are never cancelled.
//
// Values: parameters and columns are a Value (NULL, integer, real or text; BLOBs read as text).
// Booleans are written as 1 or 0, times as the store's text (internal/util/timefmt.h), optional
// references through NullIfEmpty. Failures carry SQLite's own message, for example
// "UNIQUE constraint failed: targets.name" or "FOREIGN KEY constraint failed".
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/util/error.h"
#include "internal/util/timefmt.h"

struct sqlite3;

namespace pevrax::database {

class WriteGate;

class Value {
 public:
  using Data = std::variant<std::monostate, int64_t, double, std::string>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : data_(int64_t{b ? 1 : 0}) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : data_(static_cast<int64_t>(v)) {}
  Value(double v) : data_(v) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  // Written as the store's time text.
  Value(util::TimePoint tp) : data_(util::FormatStoreTime(tp)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(data_); }
  const Data& data() const { return data_; }
  bool operator==(const Value&) const = default;

 private:
  Data data_;
};

// NULL for an empty text (an unset optional reference), the text otherwise.
Value NullIfEmpty(std::string_view s);

// "<what> not found: <id>" with kind kNotFound: the repositories' answer when an id names no
// row.
util::Status NotFoundWithID(std::string_view what, std::string_view id);

using Params = std::vector<Value>;

// One result row. Cheap to copy: column names are shared by the rows of a query.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::string& Name(size_t i) const { return (*names_)[i]; }
  std::optional<size_t> Index(std::string_view name) const;
  const Value& operator[](size_t i) const { return values_[i]; }

  // Copies the columns, in order, into `out...`, which must match the column count.
  // Destinations: std::string (NULL reads as ""; numbers as their decimal text),
  // std::optional<std::string> (NULL is nullopt), int64_t, int, bool (integers, or "1"/"0"/
  // "true"/"false"), double, util::TimePoint (any text ParseStoreTime reads) and Value.
  // NULL into a number, bool or time fails, as does text that does not convert.
  template <class... Out>
  util::Status Scan(Out&... out) const {
    if (sizeof...(Out) != values_.size()) return CountMismatch(sizeof...(Out));
    size_t i = 0;
    util::Status st;
    ((st = st ? ScanOne(i++, out) : st), ...);
    return st;
  }

 private:
  util::Status CountMismatch(size_t want) const;
  util::Status ScanOne(size_t i, std::string& out) const;
  util::Status ScanOne(size_t i, std::optional<std::string>& out) const;
  util::Status ScanOne(size_t i, int64_t& out) const;
  util::Status ScanOne(size_t i, int& out) const;
  util::Status ScanOne(size_t i, bool& out) const;
  util::Status ScanOne(size_t i, double& out) const;
  util::Status ScanOne(size_t i, util::TimePoint& out) const;
  util::Status ScanOne(size_t i, Value& out) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;
// Called once per row; an error stops the query and is returned unchanged.
using RowFunc = std::function<util::Status(const Row&)>;

// Runs statements; "?" placeholders take `params` in order and their count must match.
class Querier {
 public:
  virtual ~Querier() = default;

  // Runs every statement of `sql` (each taking its share of `params` in order); returns the
  // rows changed by the last one.
  virtual util::Result<int64_t> Exec(std::string_view sql, const Params& params = {}) = 0;
  // One statement; all its rows.
  virtual util::Result<Rows> Query(std::string_view sql, const Params& params = {}) = 0;
  virtual util::Status Query(std::string_view sql, const Params& params, const RowFunc& fn) = 0;
  // The first row, or nullopt when there is none.
  virtual util::Result<std::optional<Row>> QueryRow(std::string_view sql,
                                                    const Params& params = {}) = 0;
};

class DB : public Querier {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  util::Result<int64_t> Exec(std::string_view sql, const Params& params = {}) override;
  util::Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  util::Status Query(std::string_view sql, const Params& params, const RowFunc& fn) override;
  util::Result<std::optional<Row>> QueryRow(std::string_view sql,
                                            const Params& params = {}) override;

  // Runs `fn` on one connection between BEGIN IMMEDIATE and COMMIT. An error from `fn` rolls
  // back and is returned unchanged; failures of BEGIN or COMMIT (after which the transaction
  // is rolled back) are "beginning transaction: %w" / "committing transaction: %w".
  // Inside `fn` use only the given Querier: the write lock is held, so a write through the DB
  // itself fails with "database is locked", at once on the calling thread, or after five
  // seconds' wait on another thread that the function waits for.
  util::Status Transaction(const std::function<util::Status(Querier&)>& fn);

  // Checks that a connection can be had and answers.
  util::Status Ping();

  // A number that changes whenever a write has been committed to the file since the last
  // call, by this process or another (SQLite's data_version, read on a connection of its own
  // that never writes). Lets a reader keep an answer while the store is unchanged.
  util::Result<int64_t> DataVersion();

  // Closes every idle connection; connections in use close when they are handed back. Later
  // calls fail with "database is closed". Closing twice is harmless.
  util::Status Close();

  const std::string& path() const { return path_; }

 private:
  friend util::Result<std::shared_ptr<DB>> Open(const std::string& path);
  class Conn;
  class Lease;

  explicit DB(std::string path);
  util::Result<Lease> Acquire();
  void Release(sqlite3* handle);

  const std::string path_;
  std::mutex mu_;  // guards idle_ and closed_
  std::vector<sqlite3*> idle_;
  bool closed_ = false;
  std::mutex watch_mu_;  // guards watch_
  sqlite3* watch_ = nullptr;
  const std::unique_ptr<WriteGate> write_gate_;
};

// Opens (creating, but not its directory) the store file at `path` and pings it.
// Errors: "opening database: %w" with SQLite's cause.
util::Result<std::shared_ptr<DB>> Open(const std::string& path);

}  // namespace pevrax::database
