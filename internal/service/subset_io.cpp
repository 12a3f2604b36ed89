#include "internal/service/subset_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "internal/engine/pgengine/pgtools.h"
#include "internal/introspect/introspect.h"
#include "internal/util/dburl.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/json.h"
#include "internal/util/mysqlurl.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::service {
namespace {

using subset::Plan;
using subset::Row;
using subset::ScriptWriter;
using subset::SerializeOptions;
using subset::TablePlan;
using subset::TableRef;
using subset::Tuple;
using subset::Value;

// Key lists are cut into chunks of about this many rendered bytes per COPY or --where.
constexpr int kChunkBudget = 65536;
// Linux refuses a single argument of this many bytes or more (MAX_ARG_STRLEN).
constexpr size_t kMaxArgBytes = 131072;

// Linux refuses such an argument at exec; said before anything runs.
std::optional<util::Error> TooLongArgument(const util::Command& cmd) {
  for (const std::string& arg : cmd.args) {
    if (arg.size() >= kMaxArgBytes) {
      return util::Error(
          fmt::format("an argument of {} bytes is over the command-line limit", arg.size()));
    }
  }
  return std::nullopt;
}

// "<context>: <cause>\noutput: <stderr>".
util::Status ChildFailed(const util::ProcessResult& r, const std::string& context) {
  return std::unexpected(util::WithOutput(*r.error, util::TrimSpace(r.err)).Wrap(context));
}

// Releases what the query function holds, once; that cannot fail.
void CloseOnce(introspect::QueryConn& conn) {
  if (conn.close) std::exchange(conn.close, nullptr)();
}

util::Result<std::vector<Row>> FetchRows(const util::Context& ctx,
                                         const introspect::QueryFunc& query,
                                         const std::string& sql) {
  auto text = query(ctx, sql);
  if (!text) return std::unexpected(text.error());
  return subset::ParseRows(*text);
}

// A piece of the script: a text, then (when `cmd` names a program) that program's output.
struct ScriptPart {
  std::string text;
  util::Command cmd;
  std::string failure;  // the context of the program's failure
};

// Client programs running at once for one script; each start and query costs more than
// the copy of its output.
constexpr size_t kPartsAtOnce = 6;
// Outputs waiting for their turn, so temporary space stays bounded.
constexpr size_t kPartsAhead = 8;

// An unnamed file in the temporary directory: nothing stays behind however the run ends.
util::Result<util::Fd> AnonymousFile() {
  const std::string dir = util::TempBase();
  util::Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  std::string path = dir + "/pevrax-part-XXXXXX";
  fd.Reset(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return util::Wrap(util::PathError("create", path, errno), "creating temporary file");
  }
  ::unlink(path.c_str());
  return fd;
}

util::Status CopyInto(int fd, ScriptWriter& out) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return util::Wrap(util::PathError("seek", "temporary file", errno), "reading dump");
  }
  std::string buf(size_t{1} << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Wrap(util::PathError("read", "temporary file", errno), "reading dump");
    if (n == 0) return util::Ok();
    PEVRAX_TRY(out.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

// Writes the parts in order. Their programs run a few at a time, each into a file of its
// own, and their outputs are copied in order, so the script is the one that running them one
// after another would write. The first failing part in order ends the script; the programs
// still running are stopped.
util::Status WriteParts(const util::Context& ctx, ScriptWriter& out,
                        std::vector<ScriptPart> parts) {
  struct Slot {
    bool done = false;
    util::Fd file;
    util::ProcessResult result;
  };
  std::vector<Slot> slots(parts.size());
  const util::Context run = ctx.WithCancel();
  std::mutex mu;  // guards slots, next, copied and stop
  std::condition_variable cv;
  size_t next = 0, copied = 0;
  bool stop = false;
  auto work = [&] {
    while (true) {
      size_t i = 0;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || next >= parts.size() || next < copied + kPartsAhead; });
        if (stop || next >= parts.size()) return;
        i = next++;
      }
      Slot slot;
      if (!parts[i].cmd.program.empty()) {
        auto file = AnonymousFile();
        if (!file) {
          slot.result.error = file.error();
        } else if (auto too_long = TooLongArgument(parts[i].cmd)) {
          slot.result.error = std::move(too_long);
        } else {
          slot.file = std::move(*file);
          parts[i].cmd.stdout_fd = slot.file.get();
          slot.result = util::RunProcess(run, parts[i].cmd);
        }
      }
      slot.done = true;
      {
        std::lock_guard lock(mu);
        slots[i] = std::move(slot);
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> workers;
  struct Joiner {
    const util::Context& run;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    std::vector<std::thread>& workers;
    ~Joiner() {
      run.Cancel();
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      for (std::thread& t : workers) t.join();
    }
  } joiner{run, mu, cv, stop, workers};
  for (size_t i = 0; i < std::min(kPartsAtOnce, parts.size()); ++i) workers.emplace_back(work);

  for (size_t i = 0; i < parts.size(); ++i) {
    PEVRAX_TRY(out.Write(parts[i].text));
    Slot slot;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return slots[i].done; });
      slot = std::move(slots[i]);
    }
    if (!slot.result.ok()) return ChildFailed(slot.result, parts[i].failure);
    if (slot.file.valid()) PEVRAX_TRY(CopyInto(slot.file.get(), out));
    {
      std::lock_guard lock(mu);
      copied = i + 1;
    }
    cv.notify_all();
  }
  return util::Ok();
}

// ---- PostgreSQL ----

std::string PGQuoteIdent(std::string_view name) { return util::QuoteDoubled(name, '"'); }
std::string PGQuoteString(std::string_view text) { return util::QuoteDoubled(text, '\''); }
std::string PGFormatValue(const Value& v) { return subset::FormatValue(v, PGQuoteString); }

std::string PGTableRef(const TableRef& t) {
  if (t.Schema.empty()) return PGQuoteIdent(t.Name);
  return PGQuoteIdent(t.Schema) + "." + PGQuoteIdent(t.Name);
}

std::string PGColumnList(const std::vector<std::string>& columns) {
  std::vector<std::string> quoted;
  for (const auto& c : columns) quoted.push_back(PGQuoteIdent(c));
  return util::Join(quoted, ", ");
}

// One argument of a psql meta-command, single-quoted: psql then expands no variable and
// runs no command in it, and the escapes give back every byte.
std::string PsqlQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\{:03o}", b);
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An array literal holding one column of the tuples, every element double-quoted, as an
// E'' string so that it reads the same whatever standard_conforming_strings says.
std::string PGArrayLiteral(const std::vector<Tuple>& tuples, size_t column) {
  std::string array = "{";
  for (size_t i = 0; i < tuples.size(); ++i) {
    if (i > 0) array += ',';
    const Value& v = tuples[i].at(column);
    if (v.Null) {
      array += "NULL";
      continue;
    }
    array += '"';
    for (char c : v.Text) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  array += '}';
  std::string out = "E'";
  for (char c : array) {
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  return out + "'";
}

// Whole numbers that fit a bigint: such keys travel as a bigint array, so that a narrower
// column (an integer child of a bigint parent) compares them as the list form did instead
// of failing on a value out of its range.
bool AllBigint(const std::vector<Tuple>& tuples, size_t column) {
  for (const Tuple& t : tuples) {
    const Value& v = t.at(column);
    if (v.Null || !v.Numeric) return false;
    std::string_view digits = v.Text;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A condition true exactly for the rows whose key columns equal one of the tuples, in a form
// the server matches in one pass: the keys as arrays instead of a list of row values, which
// PostgreSQL expands into one comparison per tuple. One column: "c" = ANY(array), the array
// typed by the column (an index scan, or a hashed filter). Several: (a, b) IN (SELECT *
// FROM unnest(arrays)), a semi-join; each array takes its column's type from an empty
// value of the table's row type, without its length or precision, as the list's literals
// did.
std::string PGKeyPredicate(const TableRef& table, const std::vector<std::string>& columns,
                           const std::vector<Tuple>& tuples) {
  if (tuples.empty() || columns.empty()) return "1 = 0";
  auto array = [&](size_t i) {
    std::string literal = PGArrayLiteral(tuples, i);
    if (AllBigint(tuples, i)) return literal + "::bigint[]";
    if (columns.size() == 1) return literal;
    return "COALESCE(" + literal + ", ARRAY[(NULL::" + PGTableRef(table) + ")." +
           PGQuoteIdent(columns[i]) + "])";
  };
  if (columns.size() == 1) return PGQuoteIdent(columns[0]) + " = ANY(" + array(0) + ")";
  std::vector<std::string> quoted, arrays;
  for (size_t i = 0; i < columns.size(); ++i) {
    quoted.push_back(PGQuoteIdent(columns[i]));
    arrays.push_back(array(i));
  }
  return "(" + util::Join(quoted, ", ") + ") IN (SELECT * FROM unnest(" + util::Join(arrays, ", ") +
         "))";
}

std::string PGSelect(const TableRef& table, const std::vector<std::string>& columns,
                     const std::string& where) {
  std::string sql = "SELECT " + (columns.empty() ? std::string("1") : PGColumnList(columns)) +
                    " FROM " + PGTableRef(table);
  if (!where.empty()) sql += " WHERE " + where;
  return sql;
}

// Columns whose JSON form is no text the server reads back: arrays become JSON lists and
// composite values JSON objects. They are read as their text instead.
constexpr const char* kTextColumnsQuery =
    R"(SELECT COALESCE(json_agg(json_build_object('table_schema', n.nspname, 'table_name',
    c.relname, 'column_name', a.attname, 'array', t.typcategory = 'A')), '[]'::json)::text
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'p')
    AND (t.typcategory = 'A' OR t.typtype = 'c')
    AND n.nspname NOT IN ('pg_catalog', 'information_schema'))";

constexpr const char* kSequenceColumnsQuery =
    R"(SELECT COALESCE(json_agg(row_to_json(c)), '[]'::json)::text FROM (
    SELECT table_schema, table_name, column_name
    FROM information_schema.columns
    WHERE (is_identity = 'YES' OR column_default LIKE 'nextval(%')
      AND table_schema NOT IN ('pg_catalog', 'information_schema')
) c)";

class PGSubsetIO final : public subset::IO {
 public:
  PGSubsetIO(engine::pgengine::ClientURL client, introspect::QueryConn conn)
      : client_(std::move(client)), conn_(std::move(conn)) {}
  // Close cannot fail; it only releases the pool.
  ~PGSubsetIO() override { (void)Close(); }

  util::Status Close() override {
    CloseOnce(conn_);
    return util::Ok();
  }

  util::Result<subset::RowSet> FetchByKeys(const util::Context& ctx, const TableRef& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<std::string>& key_columns,
                                           const std::vector<Tuple>& tuples,
                                           const std::string& extra_where) override {
    PEVRAX_TRY(ReadTextColumns(ctx));
    std::string where = subset::CombineWhere(KeyPredicate(table, key_columns, tuples), extra_where);
    return FetchRoot(ctx, table, columns, where, 0);
  }

  util::Result<subset::RowSet> FetchRoot(const util::Context& ctx, const TableRef& table,
                                         const std::vector<std::string>& columns,
                                         const std::string& where, int64_t limit) override {
    PEVRAX_TRY(ReadTextColumns(ctx));
    std::vector<std::string> select;
    for (const std::string& c : columns) {
      const std::string quoted = PGQuoteIdent(c);
      select.push_back(TextColumn(table, c) ? quoted + "::text AS " + quoted : quoted);
    }
    std::string inner = "SELECT " + (select.empty() ? std::string("1") : util::Join(select, ", ")) +
                        " FROM " + PGTableRef(table);
    if (!where.empty()) inner += " WHERE " + where;
    if (limit > 0) inner += fmt::format(" LIMIT {}", limit);
    auto rows = FetchRows(ctx, conn_.query,
                          "SELECT COALESCE(json_agg(t), '[]'::json)::text FROM (" + inner + ") t");
    if (!rows && rows.error().Contains("row-level security")) {
      return util::Wrap(rows.error(),
                        "a row-level security policy hides rows of the source from this login; "
                        "a subset needs a role that reads every row (the tables' owner, or one "
                        "with BYPASSRLS)");
    }
    if (!rows) return std::unexpected(rows.error());
    return subset::RowSet::Of(columns, *rows);
  }

  util::Status Serialize(const util::Context& ctx, ScriptWriter& out, const Plan& plan,
                         const SerializeOptions& opts) override {
    PEVRAX_TRY(ReadTextColumns(ctx));
    std::vector<ScriptPart> parts;
    parts.push_back({"-- pevrax subset (postgres)\n", {}, {}});
    if (opts.IncludeSchema) parts.push_back(SchemaSection("pre-data", opts));
    if (opts.IncludeData) {
      parts.push_back({"\n-- ===== data =====\n", {}, {}});
      for (const TablePlan& t : plan.Tables) CopyTable(t, parts);
    }
    if (opts.IncludeSchema) parts.push_back(SchemaSection("post-data", opts));
    PEVRAX_TRY(WriteParts(ctx, out, std::move(parts)));
    if (opts.IncludeData) PEVRAX_TRY(WriteSequenceResets(ctx, out, plan));
    return util::Ok();
  }

 private:
  util::Command Client(std::string program, std::vector<std::string> args) const {
    util::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    for (auto& kv : engine::pgengine::ClientEnv(client_)) cmd.env.push_back(std::move(kv));
    return cmd;
  }

  ScriptPart SchemaSection(const std::string& section, const SerializeOptions& opts) const {
    std::vector<std::string> args = {
        "-w", "-d", client_.url, "--no-owner", "--no-privileges", "--section=" + section};
    for (const auto& s : opts.SchemaInclude) {
      args.push_back("--schema");
      args.push_back(engine::pgengine::SchemaPattern(s));
    }
    for (const auto& s : opts.SchemaExclude) {
      args.push_back("--exclude-schema");
      args.push_back(engine::pgengine::SchemaPattern(s));
    }
    return {fmt::format("\n-- ===== schema: {} =====\n", section),
            Client("pg_dump", std::move(args)), fmt::format("pg_dump {} section failed", section)};
  }

  // A keyed table's blocks come from a few psql runs, each reading the COPY statements of
  // consecutive blocks from its standard input and echoing each block's COPY line and
  // end-of-data line around its rows (a start of the client costs more than a small block's
  // query; the runs go at once). A table written by its condition, text from outside, has
  // one block and goes through -c, which psql hands to the server without reading it.
  void CopyTable(const TablePlan& t, std::vector<ScriptPart>& parts) const {
    const std::string header = fmt::format("\nCOPY {} ({}) FROM stdin;\n", PGTableRef(t.Table),
                                           PGColumnList(t.AllColumns));
    auto copy = [&](const std::string& where) {
      return "COPY (" + PGSelect(t.Table, t.AllColumns, where) + ") TO STDOUT";
    };
    const std::vector<std::string> args = {"-w",         "-d", client_.url, "-v", "ON_ERROR_STOP=1",
                                           "--no-psqlrc"};
    const std::string failure = fmt::format("copying {} failed", t.Table.String());
    if (t.Keys.empty()) {
      std::vector<std::string> with_c = args;
      with_c.push_back("-c");
      with_c.push_back(copy(t.RawWhere));
      parts.push_back({header, Client("psql", std::move(with_c)), failure});
      parts.push_back({"\\.\n", {}, {}});
      return;
    }
    const auto chunks = subset::ChunkKeys(t.Keys.Unpack(), kChunkBudget, PGFormatValue);
    const size_t runs = std::min(kPartsAtOnce, chunks.size());
    for (size_t run = 0, first = 0; run < runs; ++run) {
      const size_t last = first + (chunks.size() - first) / (runs - run);
      std::string script;
      for (; first < last; ++first) {
        script += "\\qecho -n " + PsqlQuote(header) + "\n";
        script += copy(KeyPredicate(t.Table, t.KeyColumns, chunks[first])) + ";\n";
        script += "\\qecho -n " + PsqlQuote("\\.\n") + "\n";
      }
      std::vector<std::string> with_f = args;
      with_f.push_back("-f");
      with_f.push_back("-");
      ScriptPart part{"", Client("psql", std::move(with_f)), failure};
      part.cmd.stdin_data = std::move(script);
      parts.push_back(std::move(part));
    }
  }

  struct SeqColumn {
    std::string Schema, Table, Column;
  };

  util::Status WriteSequenceResets(const util::Context& ctx, ScriptWriter& out, const Plan& plan) {
    auto text = conn_.query(ctx, kSequenceColumnsQuery);
    if (!text) return util::Wrap(text.error(), "querying sequence columns");
    auto parsed = util::ParseJSON(util::TrimSpace(*text));
    std::map<std::string, std::vector<std::string>> by_table;
    try {
      if (!parsed) throw util::JSONTypeError(parsed.error().message());
      if (!parsed->is_array()) throw util::JSONTypeError("not a list");
      for (const auto& row : *parsed) {
        SeqColumn c;
        util::ReadMember(row, "table_schema", c.Schema);
        util::ReadMember(row, "table_name", c.Table);
        util::ReadMember(row, "column_name", c.Column);
        by_table[TableRef{c.Schema, c.Table}.String()].push_back(c.Column);
      }
    } catch (const std::exception& e) {
      return util::Failf("parsing sequence columns: {}", e.what());
    }
    bool banner = false;
    for (const TablePlan& t : plan.Tables) {
      auto it = by_table.find(t.Table.String());
      if (it == by_table.end()) continue;
      for (const std::string& column : it->second) {
        if (!banner) {
          PEVRAX_TRY(out.Write("\n-- ===== sequence resets =====\n"));
          banner = true;
        }
        std::string table = PGTableRef(t.Table);
        PEVRAX_TRY(out.Write(fmt::format(
            "SELECT pg_catalog.setval(seq, (SELECT COALESCE(MAX({}), 1) FROM {}), true) FROM "
            "pg_get_serial_sequence({}, {}) AS seq WHERE seq IS NOT NULL;\n",
            PGQuoteIdent(column), table, PGQuoteString(table), PGQuoteString(column))));
      }
    }
    return util::Ok();
  }

  // Array keys match as a list of row values: an array of arrays is no type of its own.
  std::string KeyPredicate(const TableRef& table, const std::vector<std::string>& columns,
                           const std::vector<Tuple>& tuples) const {
    auto it = text_columns_->find(table.String());
    for (const std::string& c : columns) {
      if (it == text_columns_->end()) break;
      if (auto col = it->second.find(c); col != it->second.end() && col->second) {
        return subset::BuildKeyPredicate(columns, tuples, PGQuoteIdent, PGFormatValue);
      }
    }
    return PGKeyPredicate(table, columns, tuples);
  }

  bool TextColumn(const TableRef& table, const std::string& column) const {
    auto it = text_columns_->find(table.String());
    return it != text_columns_->end() && it->second.count(column) != 0;
  }

  // Read with the first fetch; the writer's conditions come after planning.
  util::Status ReadTextColumns(const util::Context& ctx) {
    if (text_columns_) return util::Ok();
    auto rows = FetchRows(ctx, conn_.query, kTextColumnsQuery);
    if (!rows) return util::Wrap(rows.error(), "reading column types");
    TextColumns found;
    for (const Row& row : *rows) {
      auto schema = row.find("table_schema"), table = row.find("table_name"),
           column = row.find("column_name"), array = row.find("array");
      if (schema == row.end() || table == row.end() || column == row.end() || array == row.end()) {
        continue;
      }
      found[TableRef{schema->second.Text, table->second.Text}.String()][column->second.Text] =
          array->second.Text == "true";
    }
    text_columns_ = std::move(found);
    return util::Ok();
  }

  // Table text form -> column -> whether it is an array.
  using TextColumns = std::map<std::string, std::map<std::string, bool>>;

  engine::pgengine::ClientURL client_;
  introspect::QueryConn conn_;
  std::optional<TextColumns> text_columns_;
};

// The settings pg_dump gives its sessions, whatever the database or the role sets: rows
// are read and copied in the forms every server reads back (ISO dates, postgres intervals,
// floats to the last digit, hex bytea), and a row-level security policy that would hide rows
// fails the read instead of leaving the rows out. Given after the URL's own options, so they
// win over those too.
constexpr const char* kReadSettings =
    "-c DateStyle=ISO -c IntervalStyle=postgres -c extra_float_digits=3 -c bytea_output=hex "
    "-c row_security=off -c synchronize_seqscans=off -c statement_timeout=0 -c lock_timeout=0 "
    "-c idle_in_transaction_session_timeout=0";

util::Result<SubsetIOPtr> NewPGSubsetIO(const std::string& url) {
  std::string conn_url = WithStandardConformingStrings(url);
  if (auto with = util::AppendPGOption(conn_url, kReadSettings)) conn_url = *with;
  auto client = engine::pgengine::ForClient(conn_url);
  if (!client) return std::unexpected(client.error());
  auto conn = introspect::NewPGQueryFunc(conn_url);
  if (!conn) return std::unexpected(conn.error());
  return std::make_unique<PGSubsetIO>(std::move(*client), std::move(*conn));
}

// ---- MySQL and MariaDB ----

std::string MySQLQuoteIdent(std::string_view name) { return util::QuoteDoubled(name, '`'); }

// For sessions that read backslash escapes (the fetches and mysqldump set sql_mode ''). A NUL
// is written as its escape: no command-line argument can hold one.
std::string MySQLQuoteString(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\0') {
      escaped += "\\0";
      continue;
    }
    escaped += c;
    if (c == '\\') escaped += '\\';
  }
  return util::QuoteDoubled(escaped, '\'');
}

std::string MySQLFormatValue(const Value& v) { return subset::FormatValue(v, MySQLQuoteString); }

// Rendered key bytes per fetch statement: well below the smallest default
// max_allowed_packet (4 MiB), and small enough that a long key list is read by several
// clients at once, the server working on its pieces in parallel.
constexpr int kFetchBudget = 1 << 15;
// Clients reading the pieces of one fetch.
constexpr size_t kFetchesAtOnce = 4;
// Keys below this many per client are read by one.
constexpr size_t kFetchPart = 512;

// Every row is a result row of its own, a JSON list of the values in column order: one
// aggregated value (JSON_ARRAYAGG) would be cut at max_allowed_packet, so the rows of a fetch
// would be bounded by it, and names in every row would double what the client sends.
util::Result<subset::RowSet> FetchRowLists(const util::Context& ctx,
                                           const introspect::QueryFunc& query,
                                           const std::string& sql,
                                           const std::vector<std::string>& columns) {
  auto text = query(ctx, sql);
  if (!text) return std::unexpected(text.error());
  if (*text == "null") return subset::RowSet(columns);
  return subset::ParseRowLists(*text, columns);
}

// The client's character set follows the locale (latin1 under C), which would turn non-ASCII
// key literals into other text; the script and the fetches both say utf8mb4.
constexpr const char* kSetNames = "SET NAMES utf8mb4;\n";
// mysqldump reads its --where in a session of its own: sql_mode '' and UTC. The fetches read
// conditions, key literals and time values in the same session state, whatever the server's
// defaults (NO_BACKSLASH_ESCAPES, another time zone), so both select the same rows.
constexpr const char* kFetchSession =
    "SET NAMES utf8mb4;\nSET SESSION sql_mode = '';\nSET SESSION time_zone = '+00:00';\n";

// --compact leaves out mysqldump's prologue, so the script sets what its rows need as that
// prologue does: an AUTO_INCREMENT value of 0 stays 0, timestamps are read in UTC (as they
// were dumped), and the mode is not strict, so that the values MariaDB's mysqldump writes
// for generated columns are recomputed instead of failing the load. The footer restores them.
constexpr const char* kModes =
    "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO';\n"
    "SET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n";
constexpr const char* kRestoreModes =
    "SET TIME_ZONE=@OLD_TIME_ZONE;\nSET SQL_MODE=@OLD_SQL_MODE;\n";

// Binary values, and text in another character set than utf8mb4, would make the server send
// the whole JSON result in another encoding. Binary values travel as hexadecimal digits and
// go back as hexadecimal literals, bit values as numbers, other text is converted. YEAR
// values travel as numbers too: JSON_ARRAY writes the year 0 as 0000, which is no JSON.
// Integer columns travel as they are; their keys compare exactly, so runs of them are said
// as ranges.
constexpr const char* kSpecialColumnsQuery =
    R"(SELECT COALESCE(JSON_ARRAYAGG(JSON_OBJECT('table_name', table_name, 'column_name',
    column_name, 'kind', CASE
        WHEN data_type IN ('bit', 'year') THEN 'number'
        WHEN data_type IN ('binary', 'varbinary', 'tinyblob', 'blob', 'mediumblob', 'longblob')
            THEN 'binary'
        WHEN data_type IN ('tinyint', 'smallint', 'mediumint', 'int', 'bigint') THEN 'integer'
        ELSE 'text'
    END)), JSON_ARRAY())
FROM information_schema.columns
WHERE table_schema = DATABASE()
    AND (data_type IN ('binary', 'varbinary', 'tinyblob', 'blob', 'mediumblob', 'longblob',
            'bit', 'year', 'tinyint', 'smallint', 'mediumint', 'int', 'bigint')
        OR (character_set_name IS NOT NULL AND character_set_name <> 'utf8mb4')))";

bool IsHexDigits(std::string_view text) {
  return text.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

std::string MySQLRenderValue(const Value& v) {
  if (v.Binary && !v.Null && IsHexDigits(v.Text)) return "X'" + v.Text + "'";
  return MySQLFormatValue(v);
}

// The values of a one-column key list as whole numbers, sorted and each once; nothing when
// one is no integer literal that fits 64 bits.
template <class Tuples>
std::optional<std::vector<int64_t>> WholeNumbers(const Tuples& tuples) {
  std::vector<int64_t> out;
  out.reserve(tuples.size());
  for (const Tuple& t : tuples) {
    const Value& v = t.at(0);
    if (v.Null || !v.Numeric || v.Binary) return std::nullopt;
    int64_t n = 0;
    const char* end = v.Text.data() + v.Text.size();
    auto [ptr, ec] = std::from_chars(v.Text.data(), end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Consecutive numbers at least this many go as one range.
constexpr size_t kRangeRun = 4;

// Conditions on an integer column that together hold for exactly the given numbers (sorted,
// each once): runs as BETWEEN ranges, the rest as an IN list, each condition within about
// `budget` bytes, counted as ChunkKeys counts them.
std::vector<std::string> RangeConditions(const std::string& column,
                                         const std::vector<int64_t>& numbers, size_t budget) {
  std::vector<std::string> out, ranges, singles;
  size_t cost = 0;
  auto flush = [&] {
    if (!singles.empty()) ranges.push_back(column + " IN (" + util::Join(singles, ", ") + ")");
    if (!ranges.empty()) out.push_back(util::Join(ranges, " OR "));
    ranges.clear();
    singles.clear();
    cost = 0;
  };
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j] < INT64_MAX && numbers[j + 1] == numbers[j] + 1) {
      ++j;
    }
    if (j - i + 1 >= kRangeRun) {
      std::string range = fmt::format("{} BETWEEN {} AND {}", column, numbers[i], numbers[j]);
      if (cost > 0 && cost + range.size() + 4 > budget) flush();
      cost += range.size() + 4;
      ranges.push_back(std::move(range));
    } else {
      for (size_t k = i; k <= j; ++k) {
        std::string n = fmt::to_string(numbers[k]);
        if (cost > 0 && cost + n.size() + 2 > budget) flush();
        cost += n.size() + 2;
        singles.push_back(std::move(n));
      }
    }
    i = j + 1;
  }
  flush();
  return out;
}

// Conditions that together select the rows whose `columns` equal one of the tuples, each
// within about `budget` rendered bytes: lists of row values, or ranges and lists of numbers
// for one integer column.
const std::vector<Tuple>& Unpacked(const std::vector<Tuple>& tuples) { return tuples; }
std::vector<Tuple> Unpacked(const subset::PackedTuples& tuples) { return tuples.Unpack(); }

template <class Tuples>
std::vector<std::string> KeyConditions(const std::vector<std::string>& columns,
                                       const Tuples& tuples, bool integer, size_t budget) {
  if (integer && columns.size() == 1) {
    if (auto numbers = WholeNumbers(tuples)) {
      return RangeConditions(MySQLQuoteIdent(columns[0]), *numbers, budget);
    }
  }
  std::vector<std::string> out;
  for (const auto& chunk :
       subset::ChunkKeys(Unpacked(tuples), static_cast<int>(budget), MySQLRenderValue)) {
    out.push_back(subset::BuildKeyPredicate(columns, chunk, MySQLQuoteIdent, MySQLRenderValue));
  }
  return out;
}

// Whether every one of a table's columns is an integer column.
using IntegerColumns = std::function<bool(const TableRef&, const std::vector<std::string>&)>;

// A table's rows by the fetches that found them, when that says the same in fewer pieces
// than its keys do: a table of dependents is many rows per parent key. In a text column two
// values ('a', 'A ') may name one row, so only integer columns split into several pieces;
// several column lists go in one.
std::optional<std::vector<std::string>> SelectionConditions(const TablePlan& t,
                                                            const IntegerColumns& integer) {
  if (t.SelectedBy.size() == 1) {
    const subset::Selection& s = t.SelectedBy[0];
    const bool exact = integer(t.Table, s.Columns);
    auto conditions = KeyConditions(s.Columns, s.Tuples, exact, kChunkBudget);
    if (conditions.size() == 1 || exact) return conditions;
    return std::nullopt;
  }
  std::vector<std::string> any;
  size_t size = 0;
  for (const subset::Selection& s : t.SelectedBy) {
    auto conditions = KeyConditions(s.Columns, s.Tuples, integer(t.Table, s.Columns), kChunkBudget);
    if (conditions.size() != 1) return std::nullopt;
    size += conditions[0].size() + 6;
    if (size > kChunkBudget) return std::nullopt;
    any.push_back("(" + std::move(conditions[0]) + ")");
  }
  if (any.empty()) return std::nullopt;
  return std::vector<std::string>{util::Join(any, " OR ")};
}

// A keyed table's rows by pieces of its keys or of the fetches that found them, whichever
// takes fewer mysqldump runs; or its condition.
std::vector<std::string> MySQLTableWheres(const TablePlan& t, const IntegerColumns& integer) {
  if (t.Keys.empty()) return {t.RawWhere};
  const bool ranges = t.KeyColumns.size() == 1 && integer(t.Table, t.KeyColumns);
  auto by_fetches = SelectionConditions(t, integer);
  // Keys that cannot go as ranges and fill more pieces than the fetches: not worth writing
  // out only to be dropped (a subset's dependents are most of its rows).
  if (by_fetches && !ranges) {
    size_t cost = 0;
    const size_t enough = by_fetches->size() * kChunkBudget;
    for (auto it = t.Keys.begin(); it != t.Keys.end() && cost <= enough; ++it) {
      for (const Value& v : Tuple(*it)) cost += MySQLRenderValue(v).size() + 2;
    }
    if (cost > enough) return std::move(*by_fetches);
  }
  auto by_keys = KeyConditions(t.KeyColumns, t.Keys, ranges, kChunkBudget);
  auto bytes = [](const std::vector<std::string>& conditions) {
    size_t n = 0;
    for (const auto& c : conditions) n += c.size();
    return n;
  };
  if (by_fetches &&
      (by_fetches->size() < by_keys.size() ||
       (by_fetches->size() == by_keys.size() && bytes(*by_fetches) < bytes(by_keys)))) {
    return std::move(*by_fetches);
  }
  return by_keys;
}

// A line no statement holds by chance.
std::string RandomMarker() {
  std::random_device rd;
  return fmt::format("pevrax-subset-{:08x}{:08x}", rd(), rd());
}

class MySQLSubsetIO final : public subset::IO {
 public:
  MySQLSubsetIO(std::string url, util::MySQLConn conn, introspect::QueryConn query)
      : url_(std::move(url)), conn_(std::move(conn)), marker_(RandomMarker()) {
    queries_.push_back(std::move(query));
  }
  // Close cannot fail; it only ends the clients.
  ~MySQLSubsetIO() override { (void)Close(); }

  util::Status Close() override {
    for (introspect::QueryConn& q : queries_) CloseOnce(q);
    return util::Ok();
  }

  util::Result<subset::RowSet> FetchByKeys(const util::Context& ctx, const TableRef& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<std::string>& key_columns,
                                           const std::vector<Tuple>& tuples,
                                           const std::string& extra_where) override {
    // The pieces are read by several clients at once and joined in their order, so the
    // rows come in the order one statement per piece, one after another, gives them.
    PEVRAX_TRY(Kinds(ctx));
    const auto chunks = FetchConditions(table, key_columns, tuples);
    const size_t clients = std::min(kFetchesAtOnce, chunks.size());
    while (queries_.size() < clients) {
      auto more = introspect::NewMySQLQueryFunc(url_);
      if (!more) return std::unexpected(more.error());
      queries_.push_back(std::move(*more));
    }
    std::vector<util::Result<subset::RowSet>> parts(chunks.size(), subset::RowSet(columns));
    std::atomic<size_t> next{0};
    auto read = [&](const introspect::QueryFunc& query) {
      for (size_t i; (i = next++) < chunks.size();) {
        std::string where = subset::CombineWhere(chunks[i], extra_where);
        parts[i] = Fetch(ctx, query, table, columns, where, 0);
        if (!parts[i]) next = chunks.size();  // the first failure in order is the answer
      }
    };
    {
      std::vector<std::jthread> readers;
      for (size_t c = 1; c < clients; ++c) readers.emplace_back(read, std::cref(queries_[c].query));
      read(queries_[0].query);
    }
    subset::RowSet rows(columns);
    for (auto& part : parts) {
      if (!part) return Ended(ctx, std::move(part));
      rows.Append(std::move(*part));
    }
    return rows;
  }

  util::Result<subset::RowSet> FetchRoot(const util::Context& ctx, const TableRef& table,
                                         const std::vector<std::string>& columns,
                                         const std::string& where, int64_t limit) override {
    PEVRAX_TRY(Kinds(ctx));
    return Ended(ctx, Fetch(ctx, queries_[0].query, table, columns, where, limit));
  }

  util::Status Serialize(const util::Context& ctx, ScriptWriter& out, const Plan& plan,
                         const SerializeOptions& opts) override;

 private:
  // Bare table name -> column -> "binary", "number", "integer" or "text".
  using ColumnKinds = std::map<std::string, std::map<std::string, std::string>>;

  bool Integer(const TableRef& table, const std::vector<std::string>& columns) const {
    const auto special = kinds_->find(table.Name);
    if (special == kinds_->end() || columns.empty()) return false;
    for (const std::string& c : columns) {
      auto it = special->second.find(c);
      if (it == special->second.end() || it->second != "integer") return false;
    }
    return true;
  }

  // A fetch's pieces. A long list of whole numbers is cut into as many parts as clients read
  // at once, each said as ranges where it runs.
  std::vector<std::string> FetchConditions(const TableRef& table,
                                           const std::vector<std::string>& key_columns,
                                           const std::vector<Tuple>& tuples) const {
    if (key_columns.size() != 1 || !Integer(table, key_columns)) {
      return KeyConditions(key_columns, tuples, false, kFetchBudget);
    }
    auto numbers = WholeNumbers(tuples);
    if (!numbers) return KeyConditions(key_columns, tuples, false, kFetchBudget);
    const std::string column = MySQLQuoteIdent(key_columns[0]);
    const size_t parts = numbers->size() >= kFetchesAtOnce * kFetchPart ? kFetchesAtOnce : 1;
    std::vector<std::string> out;
    for (size_t p = 0; p < parts; ++p) {
      const auto from = numbers->begin() + static_cast<ptrdiff_t>(numbers->size() * p / parts);
      const auto to = numbers->begin() + static_cast<ptrdiff_t>(numbers->size() * (p + 1) / parts);
      for (std::string& c : RangeConditions(column, std::vector<int64_t>(from, to), kFetchBudget)) {
        out.push_back(std::move(c));
      }
    }
    return out;
  }

  // Reads through one client; the column kinds are known (Kinds) before.
  util::Result<subset::RowSet> Fetch(const util::Context& ctx, const introspect::QueryFunc& query,
                                     const TableRef& table, const std::vector<std::string>& columns,
                                     const std::string& where, int64_t limit) const {
    const ColumnKinds& kinds = *kinds_;
    const auto special = kinds.find(table.Name);
    auto kind = [&](const std::string& column) -> std::string {
      if (special == kinds.end()) return "";
      auto it = special->second.find(column);
      return it == special->second.end() ? "" : it->second;
    };
    std::string select = "1 AS one";
    std::string list = "JSON_ARRAY()";
    if (!columns.empty()) {
      std::vector<std::string> quoted, values;
      for (const auto& c : columns) {
        const std::string type = kind(c);
        std::string value = MySQLQuoteIdent(c);
        if (type == "number") {
          value = "CAST(" + value + " AS UNSIGNED)";
        } else if (type == "binary") {
          value = "HEX(" + value + ")";
        } else if (type == "text") {
          value = "CONVERT(" + value + " USING utf8mb4)";
        }
        quoted.push_back(MySQLQuoteIdent(c));
        values.push_back(std::move(value));
      }
      select = util::Join(quoted, ", ");
      list = "JSON_ARRAY(" + util::Join(values, ", ") + ")";
    }
    std::string inner = "SELECT " + select + " FROM " + MySQLQuoteIdent(table.Name);
    if (!where.empty()) inner += " WHERE " + where;
    if (limit > 0) inner += fmt::format(" LIMIT {}", limit);
    auto rows = FetchRowLists(ctx, query,
                              std::string(kFetchSession) + "SELECT /*" + marker_ + "*/ " + list +
                                  " FROM (" + inner + ") t",
                              columns);
    if (!rows || special == kinds.end()) return rows;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (kind(columns[c]) != "binary") continue;
      for (size_t r = 0; r < rows->Size(); ++r) rows->At(r, c).Binary = true;
    }
    return rows;
  }

  // A failure after Ctrl-C: the clients are gone, but what they asked the server runs on
  // until it would send its answer. Every statement of this IO carries its marker, so those
  // still running are found and ended, whichever client sent them.
  template <class T>
  T Ended(const util::Context& ctx, T result) const {
    if (!result && ctx.Done()) EndStatements();
    return result;
  }

  void EndStatements() const {
    const util::Context ctx = util::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto conn = introspect::NewMySQLQueryFunc(url_);
    if (!conn) return;
    auto ids = conn->query(ctx,
                           "SELECT GROUP_CONCAT(id) FROM information_schema.processlist "
                           "WHERE id <> CONNECTION_ID() AND info LIKE '%" +
                               marker_ + "%'");
    for (const std::string& id : ids ? util::Split(*ids, ',') : std::vector<std::string>{}) {
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
      (void)conn->query(ctx, "KILL QUERY " + id);  // one that ended meanwhile is no failure
    }
    conn->close();
  }

  // The database's columns that JSON cannot carry as they are, and its integer columns,
  // read with the first fetch.
  util::Status Kinds(const util::Context& ctx) {
    if (kinds_) return util::Ok();
    auto rows = FetchRows(ctx, queries_[0].query, kSpecialColumnsQuery);
    if (!rows) return util::Wrap(rows.error(), "reading column types");
    ColumnKinds found;
    for (const Row& row : *rows) {
      auto table = row.find("table_name"), column = row.find("column_name"),
           type = row.find("kind");
      if (table == row.end() || column == row.end() || type == row.end()) continue;
      found[table->second.Text][column->second.Text] = type->second.Text;
    }
    kinds_ = std::move(found);
    return util::Ok();
  }

  ScriptPart Dump(std::string text, std::vector<std::string> args, const std::string& table,
                  const std::string& label) const {
    // A consistent read without table locks, as build reads: LOCK TABLES needs a privilege
    // beyond SELECT and waits behind every open transaction on the tables.
    for (const char* a : {"--compact", "--skip-triggers", "--no-tablespaces",
                          "--single-transaction", "--skip-lock-tables"}) {
      args.push_back(a);
    }
    for (auto& a : conn_.args(/*with_db=*/false)) args.push_back(std::move(a));
    args.push_back("--");
    args.push_back(conn_.dbName);
    if (!table.empty()) args.push_back(table);
    ScriptPart part;
    part.text = std::move(text);
    part.cmd.program = "mysqldump";
    part.cmd.args = std::move(args);
    part.cmd.env = conn_.env();
    part.failure = fmt::format("mysqldump {} failed", label);
    return part;
  }

  std::string url_;
  util::MySQLConn conn_;
  std::string marker_;  // in the text of every statement this IO sends
  // The first reads everything; the others join in on long key lists.
  std::vector<introspect::QueryConn> queries_;
  std::optional<ColumnKinds> kinds_;
};

util::Status MySQLSubsetIO::Serialize(const util::Context& ctx, ScriptWriter& out, const Plan& plan,
                                      const SerializeOptions& opts) {
  PEVRAX_TRY(out.Write(std::string("-- pevrax subset (mysql)\n") + kSetNames + kModes +
                       "SET FOREIGN_KEY_CHECKS=0;\nSET UNIQUE_CHECKS=0;\n"));
  std::vector<ScriptPart> parts;
  if (opts.IncludeSchema) {
    parts.push_back(Dump("\n-- ===== schema =====\n", {"--no-data"}, {}, "schema"));
  }
  if (opts.IncludeData) {
    PEVRAX_TRY(Kinds(ctx));
    parts.push_back({"\n-- ===== data =====\n", {}, {}});
    const IntegerColumns integer = [this](const TableRef& table,
                                          const std::vector<std::string>& columns) {
      return Integer(table, columns);
    };
    for (const TablePlan& t : plan.Tables) {
      for (const std::string& where : MySQLTableWheres(t, integer)) {
        std::vector<std::string> args = {"--no-create-info", "--hex-blob"};
        // mysqldump drops comments: the marker is a condition that always holds.
        std::string marked = "'" + marker_ + "' <> ''";
        if (!where.empty()) marked += " AND (" + where + ")";
        args.push_back("--where=" + marked);
        parts.push_back(Dump("", std::move(args), t.Table.Name, t.Table.String()));
      }
    }
  }
  PEVRAX_TRY(Ended(ctx, WriteParts(ctx, out, std::move(parts))));
  return out.Write(std::string("\nSET UNIQUE_CHECKS=1;\nSET FOREIGN_KEY_CHECKS=1;\n") +
                   kRestoreModes);
}

util::Result<SubsetIOPtr> NewMySQLSubsetIO(const std::string& url) {
  auto conn = util::ParseMySQLURL(url);
  if (!conn) return std::unexpected(conn.error());
  if (conn->dbName.empty()) return util::Fail("no database name in URL");
  auto query = introspect::NewMySQLQueryFunc(url);
  if (!query) return std::unexpected(query.error());
  return std::make_unique<MySQLSubsetIO>(url, std::move(*conn), std::move(*query));
}

}  // namespace

std::string WithStandardConformingStrings(const std::string& url) {
  auto u = util::ParseURL(url);
  if (!u) return url;
  auto q = u->Query();
  if (auto it = q.find("options");
      it != q.end() && !it->second.empty() &&
      it->second.front().find("standard_conforming_strings") != std::string::npos) {
    return url;
  }
  auto out = util::AppendPGOption(url, "-c standard_conforming_strings=on");
  return out ? *out : url;
}

util::Result<SubsetIOPtr> NewSubsetIO(const std::string& db_type, const std::string& url) {
  if (db_type == "postgres" || db_type == "postgresql") return NewPGSubsetIO(url);
  if (db_type == "mysql" || db_type == "mariadb") return NewMySQLSubsetIO(url);
  return util::Failf("unsupported database type: {}", db_type);
}

}  // namespace pevrax::service
