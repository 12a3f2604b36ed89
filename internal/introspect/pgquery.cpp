// The PostgreSQL query function over libpq: a small pool of connections, statements sent
// with the extended protocol (one statement per call) and cancelled on the server when the
// caller's context ends.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "internal/introspect/introspect.h"
#include "internal/util/strings.h"

namespace pevrax::introspect {
namespace {

// libpq's messages end with a line break.
std::string pqMessage(const char* text) { return util::TrimSpace(text == nullptr ? "" : text); }

void ignoreNotice(void*, const char*) {}

// The password of "scheme://user:password@host/..." as written, escapes and all.
std::string rawPassword(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view user = rest.substr(0, at);
  size_t colon = user.find(':');
  return colon == std::string_view::npos ? "" : std::string(user.substr(colon + 1));
}

class Pool {
 public:
  explicit Pool(std::string url) : url_(std::move(url)) {}
  ~Pool() { Close(); }

  // A connection of the pool, or a new one.
  util::Result<PGconn*> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return util::Fail("database connection pool is closed");
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return Open();
  }

  // Gives a connection back; broken ones, and all after Close, are closed.
  void Release(PGconn* c) {
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
      std::lock_guard lock(mu_);
      if (!closed_) {
        idle_.push_back(c);
        return;
      }
    }
    PQfinish(c);
  }

  void Close() {
    std::vector<PGconn*> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (PGconn* c : idle) PQfinish(c);
  }

  util::Result<PGconn*> Open() const {
    PGconn* c = PQconnectdb(url_.c_str());
    if (c == nullptr) return util::Fail("out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = pqMessage(PQerrorMessage(c));
      PQfinish(c);
      return util::Fail(msg);
    }
    // Notices would otherwise go straight to our standard error.
    PQsetNoticeProcessor(c, ignoreNotice, nullptr);
    return c;
  }

 private:
  std::string url_;
  std::mutex mu_;
  std::vector<PGconn*> idle_;
  bool closed_ = false;
};

// Asks the server to cancel the running statement; the results still have to be read.
void cancelStatement(PGconn* c) {
  PGcancel* cancel = PQgetCancel(c);
  if (cancel == nullptr) return;
  char buf[256];
  (void)PQcancel(cancel, buf, sizeof buf);  // the statement's own result reports the outcome
  PQfreeCancel(cancel);
}

// Waits for the whole reply, cancelling the statement once when `ctx` ends. Returns the
// last result, which the caller frees, or the connection's error.
util::Result<PGresult*> awaitResult(const util::Context& ctx, PGconn* c) {
  bool cancelled = false;
  while (true) {
    if (PQconsumeInput(c) == 0) return util::Fail(pqMessage(PQerrorMessage(c)));
    if (!PQisBusy(c)) break;
    if (!cancelled && ctx.Done()) {
      cancelStatement(c);
      cancelled = true;
    }
    pollfd p{PQsocket(c), POLLIN, 0};
    int wait_ms = cancelled ? 1000 : 50;
    if (auto deadline = ctx.Deadline(); deadline && !cancelled) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - util::Context::Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, wait_ms));
    }
    (void)::poll(&p, 1, wait_ms);  // a timeout or EINTR simply loops
  }
  PGresult* last = nullptr;
  while (PGresult* r = PQgetResult(c)) {
    if (last != nullptr) PQclear(last);
    last = r;
  }
  if (cancelled) {
    if (last != nullptr) PQclear(last);
    return std::unexpected(*ctx.Err());
  }
  if (last == nullptr) return util::Fail(pqMessage(PQerrorMessage(c)));
  return last;
}

util::Result<std::string> runQuery(const util::Context& ctx, Pool& pool, const std::string& sql) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto conn = pool.Acquire();
  if (!conn) return std::unexpected(conn.error());
  PGconn* c = *conn;
  struct Releaser {
    Pool& pool;
    PGconn* c;
    ~Releaser() { pool.Release(c); }
  } releaser{pool, c};

  if (PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
    return util::Fail(pqMessage(PQerrorMessage(c)));
  }
  auto res = awaitResult(ctx, c);
  if (!res) return std::unexpected(res.error());
  std::unique_ptr<PGresult, decltype(&PQclear)> r(*res, PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    std::string msg = pqMessage(PQresultErrorMessage(r.get()));
    return util::Fail(msg.empty() ? "statement returned no rows" : msg);
  }
  if (PQnfields(r.get()) != 1) {
    return util::Failf("expected 1 column, got {}", PQnfields(r.get()));
  }
  if (PQntuples(r.get()) < 1) return util::Fail("no rows in result set");
  if (PQgetisnull(r.get(), 0, 0)) return std::string("null");
  return std::string(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0));
}

}  // namespace

util::Result<QueryConn> NewPGQueryFunc(const std::string& url) {
  // libpq reads the URL only when connecting; check its syntax first so that a malformed
  // URL is told apart from an unreachable server.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? pqMessage(err) : "invalid connection string";
    if (err != nullptr) PQfreemem(err);
    // The message may quote the part of the URL it stumbled on, which can be the password.
    if (std::string pw = rawPassword(url); !pw.empty()) {
      for (size_t at; (at = msg.find(pw)) != std::string::npos;) msg.replace(at, pw.size(), "****");
    }
    return util::Wrap(util::Error(msg), "opening database connection");
  }
  PQconninfoFree(opts);

  auto pool = std::make_shared<Pool>(url);
  auto first = pool->Open();
  if (!first) {
    pool->Close();
    return util::Wrap(first.error(), "connecting to database");
  }
  pool->Release(*first);

  QueryConn out;
  out.query = [pool](const util::Context& ctx, const std::string& sql) {
    auto r = runQuery(ctx, *pool, sql);
    if (!r) return util::Result<std::string>(util::Wrap(r.error(), "executing query"));
    return r;
  };
  out.close = [pool] { pool->Close(); };
  return out;
}

}  // namespace pevrax::introspect
