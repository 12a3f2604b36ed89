// RunScript: a SQL script over libpq, one statement at a time in one transaction.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "internal/engine/pgengine/pgconn.h"
#include "internal/engine/pgengine/pgscript.h"
#include "internal/engine/pgengine/pgtools.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace pevrax::engine::pgengine {
namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

constexpr size_t kCopyChunk = size_t{1} << 16;
constexpr size_t kMaxOutput = 64 * 1024;
constexpr std::string_view kInsufficientPrivilege = "42501";

void IgnoreNotice(void*, const char*) {}

std::string Trimmed(const char* text) { return util::TrimSpace(text == nullptr ? "" : text); }

// The next result of the running command, cancelling it on the server once `ctx` ends;
// null when the command is done.
util::Result<ResultPtr> NextResult(const util::Context& ctx, PGconn* c, bool& cancelled) {
  while (PQisBusy(c)) {
    if (!cancelled && ctx.Done()) {
      if (PGcancel* cancel = PQgetCancel(c)) {
        char buf[256];
        (void)PQcancel(cancel, buf, sizeof buf);  // the result says how it ended
        PQfreeCancel(cancel);
      }
      cancelled = true;
    }
    pollfd p{PQsocket(c), POLLIN, 0};
    (void)::poll(&p, 1, 100);  // a timeout or EINTR loops
    if (PQconsumeInput(c) == 0) return util::Fail(Trimmed(PQerrorMessage(c)));
  }
  return ResultPtr(PQgetResult(c), PQclear);
}

// The script line of a 1-based character position in `piece`.
int LineOf(const ScriptPiece& piece, long position) {
  int line = piece.line;
  long chars = 0;
  for (char ch : piece.text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80 && ++chars >= position) break;
    if (ch == '\n') ++line;
  }
  return line;
}

// The line the piece's statement begins on, past the blank lines before it.
int StatementLine(const ScriptPiece& piece) {
  size_t start = piece.text.find_first_not_of(" \t\r\n");
  std::string_view before = piece.text.substr(0, std::min(start, piece.text.size()));
  return piece.line + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
}

// The server's primary message and where: no DETAIL or CONTEXT, which quote rows.
util::Error ServerError(const PGresult* r, const ScriptPiece& piece) {
  std::string message = Trimmed(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
  if (message.empty()) message = Trimmed(PQresultErrorMessage(r));
  std::string severity = Trimmed(PQresultErrorField(r, PG_DIAG_SEVERITY));
  if (severity.empty()) severity = "ERROR";
  const char* pos = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION);
  std::string_view text = piece.text;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  int end_line = piece.line + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  std::string where;
  if (pos != nullptr && std::atol(pos) > 0) {
    where = fmt::format("line {}", LineOf(piece, std::atol(pos)));
  } else if (piece.kind == ScriptPiece::Kind::kCopyData) {
    where = fmt::format("COPY data of lines {}-{}", piece.line, end_line);
  } else {
    where = end_line == piece.line
                ? fmt::format("line {}", piece.line)
                : fmt::format("the statements of lines {}-{}", piece.line, end_line);
  }
  return util::Error(fmt::format("{}: {}: {}", where, severity, message));
}

class Runner {
 public:
  Runner(const util::Context& ctx, PGconn* c) : ctx_(ctx), c_(c) {}

  util::Status Simple(const char* sql) {
    ScriptPiece piece{ScriptPiece::Kind::kSQL, sql, 0, false};
    return Send(piece, nullptr, /*record=*/false);
  }

  // Sends `piece` and reads every result; `data` is the COPY data that follows it. The
  // command tags go to the output when `record`. The extended protocol takes one statement
  // a message: text that the server reads as more than one fails instead of running.
  util::Status Send(const ScriptPiece& piece, const ScriptPiece* data, bool record = true) {
    std::string text(piece.text);
    state.clear();
    if (PQsendQueryParams(c_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      return util::Fail(Trimmed(PQerrorMessage(c_)));
    }
    std::optional<util::Error> first;
    bool copied = false;
    while (true) {
      auto r = NextResult(ctx_, c_, cancelled_);
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      PGresult* res = r->get();
      switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          if (record) Output(Trimmed(PQcmdStatus(res)));
          break;
        case PGRES_COPY_IN:
          if (piece.copy_in && data != nullptr && !copied) {
            copied = true;
            PEVRAX_TRY(CopyIn(data->text));
          } else {
            (void)PQputCopyEnd(c_, "COPY FROM stdin here has no data in the script");
            if (!first) {
              first =
                  util::Error(fmt::format("line {}: the server asked for COPY data that the "
                                          "script does not hold here",
                                          piece.line));
            }
          }
          break;
        case PGRES_COPY_OUT: {
          char* buf = nullptr;
          while (PQgetCopyData(c_, &buf, 0) > 0) PQfreemem(buf);
          break;
        }
        case PGRES_EMPTY_QUERY:
          break;
        default:
          if (!first) {
            first = ServerError(res, data != nullptr && copied ? *data : piece);
            const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            state = code == nullptr ? "" : code;
          }
          break;
      }
    }
    if (cancelled_) {
      if (auto e = ctx_.Err()) return std::unexpected(*e);
    }
    if (first) return std::unexpected(*first);
    if (piece.copy_in && !copied) {
      return util::Failf("line {}: the script holds COPY data the server did not ask for",
                         piece.line);
    }
    return KeptReading(piece);
  }

  bool InTransaction() const { return PQtransactionStatus(c_) == PQTRANS_INTRANS; }

  std::string output;
  std::string state;  // the SQLSTATE of the last statement's failure

 private:
  // The server reports both settings whenever they change: the script was read with these
  // values, and nothing after a change may run.
  util::Status KeptReading(const ScriptPiece& piece) {
    for (auto [name, value] : {std::pair<const char*, std::string_view>{"client_encoding", "UTF8"},
                               {"standard_conforming_strings", "on"}}) {
      const char* now = PQparameterStatus(c_, name);
      if (now == nullptr || now != value) {
        return util::Failf(
            "line {}: the statement changed {} to {}; the script is read with "
            "client_encoding UTF8 and standard_conforming_strings on, so "
            "nothing after it runs",
            StatementLine(piece), name, util::Quote(now == nullptr ? "" : now));
      }
    }
    return util::Ok();
  }

  util::Status CopyIn(std::string_view data) {
    for (size_t at = 0; at < data.size(); at += kCopyChunk) {
      std::string_view chunk = data.substr(at, kCopyChunk);
      if (PQputCopyData(c_, chunk.data(), static_cast<int>(chunk.size())) != 1) {
        return util::Fail(Trimmed(PQerrorMessage(c_)));
      }
      if (ctx_.Done()) {
        (void)PQputCopyEnd(c_, "cancelled");
        cancelled_ = true;
        return util::Ok();
      }
    }
    if (PQputCopyEnd(c_, nullptr) != 1) return util::Fail(Trimmed(PQerrorMessage(c_)));
    return util::Ok();
  }

  void Output(const std::string& tag) {
    if (tag.empty() || output.size() > kMaxOutput) return;
    output += tag + "\n";
  }

  const util::Context& ctx_;
  PGconn* c_;
  bool cancelled_ = false;
};

}  // namespace

// Later keywords override what the URL says.
util::Result<ConnPtr> Connect(const util::Context& ctx, const std::string& url,
                              std::optional<std::string> database, const LoginAs* as) {
  auto conn = ForClient(url, std::move(database));
  if (!conn) return std::unexpected(conn.error());
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conn->url.c_str(), &err);
  if (parsed == nullptr) {
    if (err != nullptr) PQfreemem(err);
    return util::Fail("invalid connection URL");
  }
  std::vector<std::pair<std::string, std::string>> params;
  std::string options;
  bool hostaddr = false;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "service" && conn->secrets) continue;  // its values are passed below
    if (key == "options") {
      options = o->val;
      continue;
    }
    hostaddr = hostaddr || key == "hostaddr";
    params.emplace_back(key, o->val);
  }
  PQconninfoFree(parsed);
  for (const auto& kv : conn->secret_values) params.push_back(kv);
  if (conn->password) params.emplace_back("password", *conn->password);
  if (as != nullptr) {
    params.emplace_back("user", as->user);
    params.emplace_back("password", as->password);
    if (as->like != nullptr) {
      params.emplace_back("host", PQhost(as->like));
      params.emplace_back("port", PQport(as->like));
      if (hostaddr) params.emplace_back("hostaddr", PQhostaddr(as->like));
    }
  }
  params.emplace_back("client_encoding", "UTF8");
  params.emplace_back("options", util::TrimSpace(options + " -c standard_conforming_strings=on"));
  if (std::none_of(params.begin(), params.end(),
                   [](const auto& kv) { return kv.first == "connect_timeout"; })) {
    params.emplace_back("connect_timeout", "30");
  }
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  if (auto e = ctx.Err()) return std::unexpected(*e);
  ConnPtr c(PQconnectdbParams(keys.data(), values.data(), 0), PQfinish);
  if (!c) return util::Fail("out of memory");
  if (PQstatus(c.get()) != CONNECTION_OK) return util::Fail(Trimmed(PQerrorMessage(c.get())));
  PQsetNoticeProcessor(c.get(), IgnoreNotice, nullptr);
  return c;
}

util::Result<std::vector<std::vector<std::string>>> Rows(const util::Context& ctx, PGconn* c,
                                                         const std::string& sql,
                                                         const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  if (PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0) {
    return util::Fail(Trimmed(PQerrorMessage(c)));
  }
  bool cancelled = false;
  std::optional<util::Error> first;
  std::vector<std::vector<std::string>> rows;
  while (true) {
    auto r = NextResult(ctx, c, cancelled);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    PGresult* res = r->get();
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(res); ++i) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int j = 0; j < PQnfields(res); ++j) row.emplace_back(PQgetvalue(res, i, j));
      }
    } else if (status != PGRES_COMMAND_OK && !first) {
      std::string message = Trimmed(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
      first = util::Error(message.empty() ? Trimmed(PQresultErrorMessage(res)) : message);
    }
  }
  if (cancelled) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
  }
  if (first) return std::unexpected(*first);
  return rows;
}

util::Status Exec(const util::Context& ctx, PGconn* c, const std::string& sql) {
  auto rows = Rows(ctx, c, sql);
  if (!rows) return std::unexpected(rows.error());
  return util::Ok();
}

std::string QuoteName(std::string_view name) { return util::QuoteDoubled(name, '"'); }

std::string QuoteLiteral(std::string_view text) { return util::QuoteDoubled(text, '\''); }

QueryOutput RunScript(const util::Context& ctx, const std::string& url, std::string_view script) {
  // Read before anything connects: a refused script runs no part of itself.
  auto pieces = SplitPGScript(script);
  if (!pieces) return {"", std::unexpected(pieces.error())};
  auto conn = Connect(ctx, url);
  if (!conn) return {"", util::Wrap(conn.error(), "connecting to the database")};
  return RunPieces(ctx, conn->get(), *pieces);
}

namespace {

bool Skipped(const ScriptPiece& piece, const RestoreSkips& skip) {
  using Does = ScriptPiece::Does;
  const auto& names = piece.does == Does::kCreateSchema ? skip.schemas : skip.extensions;
  return (piece.does == Does::kCreateExtension || piece.does == Does::kCommentOnExtension ||
          piece.does == Does::kCreateSchema) &&
         std::find(names.begin(), names.end(), piece.name) != names.end();
}

// A statement for another role (an ownership change, default privileges of the dumped
// database's owner), passed over when the server refuses it for want of rights. After the
// script's own COMMIT no transaction is open, and a refusal there undoes nothing else.
util::Status ForAnotherRole(Runner& run, const ScriptPiece& piece, WithoutRights& without) {
  const bool open = run.InTransaction();
  if (open) PEVRAX_TRY(run.Simple("SAVEPOINT pevrax_owner"));
  util::Status st = run.Send(piece, nullptr);
  if (st) return open ? run.Simple("RELEASE SAVEPOINT pevrax_owner") : st;
  if (run.state != kInsufficientPrivilege) return st;
  ++without.refused;
  return open ? run.Simple("ROLLBACK TO SAVEPOINT pevrax_owner") : util::Ok();
}

}  // namespace

QueryOutput RunPieces(const util::Context& ctx, PGconn* c, const std::vector<ScriptPiece>& pieces,
                      WithoutRights* without) {
  Runner run(ctx, c);
  util::Status st = run.Simple("BEGIN");
  for (size_t i = 0; st && i < pieces.size(); ++i) {
    const ScriptPiece& piece = pieces[i];
    if (piece.kind != ScriptPiece::Kind::kSQL) continue;
    if (without != nullptr && Skipped(piece, without->skip)) continue;
    if (without != nullptr && (piece.does == ScriptPiece::Does::kSetOwner ||
                               piece.does == ScriptPiece::Does::kDefaultPrivileges)) {
      st = ForAnotherRole(run, piece, *without);
      continue;
    }
    const ScriptPiece* data = nullptr;
    if (piece.copy_in && i + 1 < pieces.size() &&
        pieces[i + 1].kind == ScriptPiece::Kind::kCopyData) {
      data = &pieces[i + 1];
    }
    static const ScriptPiece kNoData{ScriptPiece::Kind::kCopyData, "", 0, false};
    if (piece.copy_in && data == nullptr) data = &kNoData;
    st = run.Send(piece, data);
  }
  // A failure leaves the transaction open: the server rolls it back when the connection
  // closes, or at the caller's ROLLBACK.
  if (st) st = run.Simple("COMMIT");
  if (!st) return {util::BoundText(run.output), std::unexpected(st.error())};
  return {run.output, util::Ok()};
}

}  // namespace pevrax::engine::pgengine
