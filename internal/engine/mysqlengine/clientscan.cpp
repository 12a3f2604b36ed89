#include "internal/engine/mysqlengine/clientscan.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::engine::mysqlengine {
namespace {

bool WordChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c == '@' || c >= 0x80;
}

constexpr std::string_view kPast = "it reaches past the destination database";
constexpr std::string_view kHost = "it reaches files, programs or the administration of the server";
constexpr std::string_view kReading =
    "the script is read in utf8mb4 with backslash escapes, which it may not change";

// Refused wherever they stand in code (DIRECTORY: DATA and INDEX DIRECTORY put a table's
// files anywhere mysqld can write, without the FILE privilege).
constexpr std::array<std::string_view, 22> kAnywhere = {
    "grant",   "revoke",       "install",  "uninstall", "shutdown",  "purge",
    "soname",  "outfile",      "dumpfile", "infile",    "load_file", "global",
    "persist", "persist_only", "@@global", "prepare",   "execute",   "binlog",
    "kill",    "flush",        "reset",    "directory"};
// Refused where a statement (or one inside a routine body) begins.
constexpr std::array<std::string_view, 2> kAtStart = {"change", "load"};
// The session settings that decide how the server reads the rest of the script.
constexpr std::array<std::string_view, 5> kReadingSettings = {
    "sql_mode", "character_set_client", "character_set_connection", "character_set_results",
    "collation_connection"};
// The user variables mysqldump keeps their copies in. Stored code can change a variable
// without naming it where it runs, so these may appear nowhere but in the copy and its
// restore, in any script.
constexpr std::array<std::string_view, 8> kCopyVariables = {
    "@old_character_set_client", "@old_character_set_results",
    "@old_collation_connection", "@old_sql_mode",
    "@saved_cs_client",          "@saved_cs_results",
    "@saved_col_connection",     "@saved_sql_mode"};
// Tokens of one statement kept for the check of a SET of those settings.
constexpr size_t kFragmentTokens = 64;
constexpr std::array<std::string_view, 7> kClusterObjects = {
    "database", "schema", "user", "role", "server", "tablespace", "logfile"};
constexpr std::array<std::string_view, 7> kBodyStarts = {"begin", "then",   "else", "do",
                                                         "loop",  "repeat", ";"};
constexpr std::array<std::string_view, 3> kSystemSchemas = {"mysql", "performance_schema", "sys"};
constexpr std::array<std::string_view, 8> kQuoteModes = {
    "ansi", "ansi_quotes", "no_backslash_escapes", "oracle", "postgresql", "mssql", "db2", "maxdb"};
constexpr std::array<std::string_view, 4> kDelimiters = {";", ";;", "//", "$$"};

bool OneOf(std::string_view w, const auto& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool Utf8Charset(std::string_view v) {
  std::string s = util::ToLower(v);
  return s == "utf8" || s == "utf8mb3" || s == "utf8mb4" || s == "default";
}

bool NameChars(std::string_view v, std::string_view extra = "") {
  return std::all_of(v.begin(), v.end(), [&](unsigned char c) {
    return std::isalnum(c) || c == '_' || extra.find(static_cast<char>(c)) != std::string::npos;
  });
}

// "@name" for a user variable, "" for anything else.
std::string UserVariable(std::string_view word) {
  if (word.size() < 2 || word[0] != '@' || word[1] == '@') return "";
  return util::ToLower(word);
}

constexpr size_t kKeep = 1024;

}  // namespace

// One token of the reader (outside the anonymous namespace: State holds some).
struct ScriptToken {
  enum Kind { kNone, kWord, kName, kString, kSymbol };
  Kind kind = kNone;
  std::string text;  // words lower-cased; names as written; strings up to kKeep bytes
};
using Token = ScriptToken;

struct MySQLScriptReader::State {
  std::set<std::string> others;
  int line = 0;
  std::optional<util::Error> failed;
  size_t statements = 0;

  // Where the reading is.
  char quote = 0;                // inside a string or name with this quote
  std::string literal;           // its text so far (up to kKeep)
  bool in_comment = false;       // inside /* */
  bool in_code_comment = false;  // inside /*! */, whose text is code
  std::string delimiter = ";";
  std::string word;

  // The statement.
  size_t tokens = 0;
  bool sub_start = true;  // a statement, or one inside a routine body, begins here
  Token last, before_last;

  // What the next token must be.
  enum class Expect { kNone, kAfterUse, kObject };
  Expect expect = Expect::kNone;
  std::string expect_for;
  std::string ddl;
  bool delimiter_pending_ = false;

  // The statement (or one in a routine body) so far, for a SET of a reading setting: only
  // the forms mysqldump writes are taken.
  std::vector<Token> fragment;
  bool fragment_long = false;
  std::string fragment_reading;  // the first reading setting it names
  int fragment_line = 0;
  std::set<std::string> fragment_vars;  // the kCopyVariables it names
  int fragment_var_line = 0;
  // User variables holding a copy of a reading setting, made by "SET @v = @@setting".
  std::map<std::string, std::string> copies;

  util::Status Refuse(std::string_view what, std::string_view why) {
    return RefuseAt(line, what, why);
  }
  static util::Status RefuseAt(int at, std::string_view what, std::string_view why) {
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "line {}: {} is not allowed in a SQL script: {}", at, util::Quote(what),
                       why);
  }
  util::Status Switches(std::string_view what) {
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "line {}: a SQL script may not switch database ({})", line,
                       util::Quote(what));
  }

  util::Status Line(std::string_view s) {
    ++line;
    PEVRAX_TRY(RawChecks(s));
    for (size_t i = 0; i < s.size();) {
      char c = s[i];
      char next = i + 1 < s.size() ? s[i + 1] : '\0';
      if (quote != 0) {
        if (c == '\\' && quote != '`') {
          Keep(s.substr(i, 2));
          i += 2;
        } else if (c == quote && next == quote) {
          Keep(s.substr(i, 1));
          i += 2;
        } else if (c == quote) {
          Token t{quote == '`' ? Token::kName : Token::kString, literal};
          quote = 0;
          ++i;
          PEVRAX_TRY(Push(std::move(t)));
        } else {
          Keep(s.substr(i, 1));
          ++i;
        }
        continue;
      }
      if (in_comment) {
        size_t end = s.find("*/", i);
        if (end == std::string_view::npos) break;
        in_comment = false;
        i = end + 2;
        continue;
      }
      if (WordChar(static_cast<unsigned char>(c))) {
        word += c;
        ++i;
        continue;
      }
      PEVRAX_TRY(EndWord());
      if (delimiter_pending_) return SetDelimiter(s.substr(i));
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (!in_code_comment && s.substr(i).starts_with(delimiter)) {
        i += delimiter.size();
        PEVRAX_TRY(EndStatement());
      } else if (c == '#' ||
                 (c == '-' && next == '-' &&
                  (i + 2 >= s.size() || std::isspace(static_cast<unsigned char>(s[i + 2]))))) {
        break;
      } else if (c == '/' && next == '*') {
        size_t j = i + 2;
        if (j < s.size() && s[j] == 'M') ++j;
        if (j < s.size() && s[j] == '!') {
          if (in_code_comment) return Refuse("/*!", "executable comments do not nest");
          ++j;
          size_t digits = j;
          while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
          // No server reaches version 99.99.99: mariadb-dump's sandbox line is a comment to
          // every server, not code.
          if (s.substr(digits, j - digits) == "999999") {
            in_comment = true;
          } else {
            in_code_comment = true;
          }
        } else {
          in_comment = true;
          j = i + 2;
        }
        i = j;
      } else if (c == '*' && next == '/' && in_code_comment) {
        in_code_comment = false;
        i += 2;
      } else if (c == '\'' || c == '"' || c == '`') {
        quote = c;
        literal.clear();
        ++i;
      } else if (c == '\\' && next == '-') {
        i += 2;  // mariadb-dump's first line: the client's own sandbox, which only forbids more
      } else if (c == '\\') {
        if (next == 'u' || next == 'r') return Switches(std::string("\\") + next);
        return Refuse(std::string("\\") + next, "client commands are not run");
      } else {
        PEVRAX_TRY(Push({Token::kSymbol, std::string(1, c)}));
        ++i;
      }
    }
    PEVRAX_TRY(EndWord());
    if (delimiter_pending_) return SetDelimiter("");
    return util::Ok();
  }

  // DELIMITER takes the rest of its line, as the client reads it.
  util::Status SetDelimiter(std::string_view rest) {
    delimiter_pending_ = false;
    std::string value = util::TrimSpace(rest);
    if (!OneOf(std::string_view(value), kDelimiters)) {
      return Refuse("DELIMITER " + value, "only ;, ;;, // and $$ are taken");
    }
    delimiter = value;
    tokens = 0;
    sub_start = true;
    last = before_last = Token{};
    return util::Ok();
  }

  // Context-free: what would change the client's reading, wherever it stands.
  util::Status RawChecks(std::string_view s) {
    size_t run = 0;
    for (char c : s) {
      if (c == 'C' && run % 2 == 1) {
        return Refuse("\\C", "it changes the client's character set, " + std::string(kReading));
      }
      run = c == '\\' ? run + 1 : 0;
    }
    std::string lower = util::ToLower(s);
    for (std::string_view mode : {"no_backslash_escapes", "ansi_quotes"}) {
      if (lower.find(mode) != std::string::npos) return Refuse(util::ToUpper(mode), kReading);
    }
    std::string_view trimmed = s.substr(std::min(s.size(), s.find_first_not_of(" \t")));
    if (util::ToLower(trimmed.substr(0, 9)) == "delimiter" &&
        (trimmed.size() == 9 || std::isspace(static_cast<unsigned char>(trimmed[9]))) &&
        (quote != 0 || in_comment || in_code_comment)) {
      return Refuse("DELIMITER", "a line inside a string or comment begins with it");
    }
    return util::Ok();
  }

  void Keep(std::string_view text) {
    if (literal.size() < kKeep) literal += text;
  }

  util::Status EndWord() {
    if (word.empty()) return util::Ok();
    std::string w = util::ToLower(word);
    word.clear();
    return Push({Token::kWord, std::move(w)});
  }

  util::Status Push(Token t) {
    PEVRAX_TRY(Expected(t));
    bool start = tokens == 0;
    bool sub = sub_start;
    if (start || sub) PEVRAX_TRY(EndFragment());
    AddToFragment(t);
    ++tokens;
    sub_start = t.kind == Token::kSymbol ? t.text == ";"
                                         : (t.kind == Token::kWord && OneOf(t.text, kBodyStarts));
    if (t.kind == Token::kSymbol) {
      if (t.text == "." && (last.kind == Token::kWord || last.kind == Token::kName)) {
        std::string name = util::ToLower(last.text);
        if (others.contains(name) || OneOf(name, kSystemSchemas)) {
          return Refuse(last.text + ".", "it names another database of the server");
        }
      }
      if (t.text != ":") Shift(std::move(t));
      return util::Ok();
    }
    // A name in backticks calls the same function.
    if (t.kind == Token::kName) {
      std::string n = util::ToLower(t.text);
      if (n == "load_file") return Refuse("LOAD_FILE", kHost);
      if (last.kind == Token::kWord && last.text == "@@" &&
          (n == "global" || n == "persist" || n == "persist_only")) {
        return Refuse("@@" + util::ToUpper(n), kHost);
      }
    }
    if (t.kind == Token::kWord) {
      const std::string& w = t.text;
      if (w == "delimiter" && start && !in_code_comment) {
        delimiter_pending_ = true;
      } else if (w == "delimiter") {
        return Refuse("DELIMITER", "it may only begin a statement");
      }
      if (w == "use") expect = Expect::kAfterUse;
      if (w == "connect" && start) return Switches("connect");
      if (OneOf(w, kAnywhere)) {
        return Refuse(util::ToUpper(w), w == "prepare" || w == "execute"
                                            ? "dynamic SQL cannot be checked before it runs"
                                            : kHost);
      }
      if ((start || sub) && OneOf(w, kAtStart)) return Refuse(util::ToUpper(w), kHost);
      if (last.kind == Token::kWord && last.text == "change" &&
          (w == "master" || w == "replication")) {
        return Refuse("CHANGE " + util::ToUpper(w), kHost);
      }
      if (last.kind == Token::kWord && last.text == "default" && w == "role") {
        return Refuse("SET DEFAULT ROLE", kPast);
      }
      if ((start || sub) && (w == "start" || w == "stop")) ddl = w;
      if (!ddl.empty() && (ddl == "start" || ddl == "stop") && w != ddl) {
        std::string d = std::exchange(ddl, "");
        if (w == "slave" || w == "replica" || w == "all") {
          return Refuse(util::ToUpper(d) + " " + util::ToUpper(w), kHost);
        }
      }
      if (w == "create" || w == "alter" || w == "drop" || w == "rename") {
        expect = Expect::kObject;
        expect_for = w;
      }
      if (last.text == "set" && w == "password") return Refuse("SET PASSWORD", kPast);
    }
    Shift(std::move(t));
    return util::Ok();
  }

  void Shift(Token t) {
    before_last = std::move(last);
    last = std::move(t);
  }

  // The token after one that decides what it may be.
  util::Status Expected(const Token& t) {
    Expect e = std::exchange(expect, Expect::kNone);
    switch (e) {
      case Expect::kNone:
        return util::Ok();
      case Expect::kAfterUse:
        if (t.kind == Token::kWord && (t.text == "index" || t.text == "key")) return util::Ok();
        return Switches("use");
      case Expect::kObject: {
        if (t.kind == Token::kWord &&
            (t.text == "or" || t.text == "replace" || t.text == "temporary" || t.text == "if")) {
          expect = Expect::kObject;  // look one further
          return util::Ok();
        }
        if (t.kind == Token::kWord && OneOf(t.text, kClusterObjects)) {
          return Refuse(util::ToUpper(expect_for) + " " + util::ToUpper(t.text), kPast);
        }
        return util::Ok();
      }
    }
    return util::Ok();
  }

  // The reading setting `t` names in the fragment so far, or "".
  std::string ReadingName(const Token& t) const {
    if (t.kind != Token::kWord && t.kind != Token::kName) return "";
    std::string n = util::ToLower(t.text);
    if (t.kind == Token::kWord && n.starts_with("@@")) n.erase(0, 2);
    if (OneOf(std::string_view(n), kReadingSettings)) return n;
    bool set = !fragment.empty() && fragment[0].kind == Token::kWord && fragment[0].text == "set";
    if (!set || t.kind != Token::kWord) return "";
    if (n == "names" || n == "charset") return n;
    if (n == "set" && fragment.back().kind == Token::kWord && fragment.back().text == "character") {
      return "character set";
    }
    return "";
  }

  void AddToFragment(const Token& t) {
    std::string reading = ReadingName(t);
    if (!reading.empty() && fragment_reading.empty()) {
      fragment_reading = reading;
      fragment_line = line;
    }
    std::string var = t.kind == Token::kWord ? UserVariable(t.text) : "";
    if (t.kind != Token::kWord && t.kind != Token::kSymbol && !fragment.empty() &&
        fragment.back().kind == Token::kWord && fragment.back().text == "@") {
      var = "@" + util::ToLower(t.text);  // @`name` and @'name'
    }
    if (OneOf(std::string_view(var), kCopyVariables)) {
      if (fragment_vars.empty()) fragment_var_line = line;
      fragment_vars.insert(var);
    }
    if (fragment.size() < kFragmentTokens) {
      fragment.push_back(t);
    } else {
      fragment_long = true;
    }
  }

  // A statement that names a reading setting must be a SET of the forms mysqldump writes;
  // a copy variable named anywhere else no longer counts as a copy.
  util::Status EndFragment() {
    std::vector<Token> f = std::exchange(fragment, {});
    std::set<std::string> vars = std::exchange(fragment_vars, {});
    std::string reading = std::exchange(fragment_reading, "");
    bool long_one = std::exchange(fragment_long, false);
    auto copy_elsewhere = [&](const std::set<std::string>& used) -> util::Status {
      for (const std::string& v : vars) {
        if (!used.contains(v)) {
          return RefuseAt(fragment_var_line, v,
                          "it holds mysqldump's saved copy of a setting that decides how the "
                          "script is read");
        }
      }
      return util::Ok();
    };
    if (reading.empty()) return copy_elsewhere({});
    if (long_one || f.empty() || f[0].kind != Token::kWord || f[0].text != "set") {
      return RefuseAt(fragment_line, reading, kReading);
    }
    std::set<std::string> reads;
    std::vector<std::pair<std::string, std::string>> made;
    size_t begin = 1;
    int depth = 0;
    for (size_t i = 1; i <= f.size(); ++i) {
      bool end = i == f.size() || (depth == 0 && f[i].kind == Token::kSymbol &&
                                   (f[i].text == "," || f[i].text == ";"));
      if (i < f.size() && f[i].kind == Token::kSymbol) {
        if (f[i].text == "(") ++depth;
        if (f[i].text == ")") --depth;
      }
      if (!end) continue;
      if (i > begin) {
        PEVRAX_TRY(
            Assignment(std::span<const Token>(f).subspan(begin, i - begin), reading, reads, made));
      }
      begin = i + 1;
    }
    for (auto& [var, setting] : made) reads.insert(var);
    PEVRAX_TRY(copy_elsewhere(reads));
    for (auto& [var, setting] : made) copies[var] = setting;
    return util::Ok();
  }

  // One element of a SET list that names a reading setting.
  util::Status Assignment(std::span<const Token> e, const std::string& reading,
                          std::set<std::string>& reads,
                          std::vector<std::pair<std::string, std::string>>& made) const {
    auto word_at = [&](size_t i) -> std::string_view {
      return i < e.size() && e[i].kind == Token::kWord ? std::string_view(e[i].text) : "";
    };
    const bool named = std::any_of(e.begin(), e.end(), [&](const Token& t) {
      return !ReadingName(t).empty() ||
             (t.kind == Token::kWord &&
              (t.text == "names" || t.text == "charset" || t.text == "character"));
    });
    size_t k = 0;
    if (word_at(0) == "session" || word_at(0) == "local") {
      k = 1;
    } else if ((word_at(0) == "@@session" || word_at(0) == "@@local") && e.size() > 1 &&
               e[1].text == ".") {
      k = 2;
    }
    const std::string_view head = word_at(k);
    if (head == "names" || head == "charset" || (head == "character" && word_at(k + 1) == "set")) {
      size_t v = k + (head == "character" ? 2 : 1);
      std::string value = v < e.size() ? e[v].text : "";
      bool collate = head == "names" && v + 3 == e.size() && word_at(v + 1) == "collate" &&
                     e[v + 2].kind != Token::kSymbol &&
                     util::ToLower(e[v + 2].text).starts_with("utf8");
      if (v < e.size() && e[v].kind != Token::kSymbol && Utf8Charset(value) &&
          (v + 1 == e.size() || collate)) {
        return util::Ok();
      }
      return RefuseAt(fragment_line, "SET NAMES " + value, kReading);
    }
    size_t eq = k;
    while (eq < e.size() && !(e[eq].kind == Token::kSymbol && e[eq].text == "=")) ++eq;
    size_t target_end = eq > k && e[eq - 1].text == ":" ? eq - 1 : eq;
    if (eq == e.size() || target_end != k + 1 || e[k].kind != Token::kWord) {
      return named ? RefuseAt(fragment_line, reading, kReading) : util::Ok();
    }
    std::string target = util::ToLower(e[k].text);
    if (target.starts_with("@@")) target.erase(0, 2);
    std::span<const Token> value = e.subspan(eq + 1);
    if (OneOf(std::string_view(target), kReadingSettings)) {
      if (value.size() != 1) return RefuseAt(fragment_line, target, kReading);
      const Token& v = value[0];
      std::string text = util::ToLower(v.text);
      if (v.kind == Token::kWord && copies.contains(text) && copies.at(text) == target) {
        reads.insert(text);
        return util::Ok();
      }
      bool kept = false;
      if (target == "sql_mode") {
        kept = (v.kind == Token::kWord && text == "default") ||
               (v.kind == Token::kString && NameChars(text, ","));
        for (const std::string& mode : util::Split(text, ',')) {
          if (v.kind == Token::kString && OneOf(std::string_view(mode), kQuoteModes)) {
            return RefuseAt(fragment_line, "sql_mode " + mode, kReading);
          }
        }
      } else if (target == "collation_connection") {
        kept = v.kind != Token::kSymbol && text.starts_with("utf8") && NameChars(text);
      } else {
        kept = v.kind != Token::kSymbol && Utf8Charset(text);
      }
      if (kept) return util::Ok();
      return RefuseAt(fragment_line, target + " = " + v.text, kReading);
    }
    // "@v = @@setting" reads the session's own value; mysqldump's copies are put back later.
    std::string var = UserVariable(e[k].text);
    if (!var.empty() && value.size() == 1 && value[0].kind == Token::kWord &&
        value[0].text.starts_with("@@") &&
        OneOf(std::string_view(value[0].text).substr(2), kReadingSettings)) {
      if (OneOf(std::string_view(var), kCopyVariables)) {
        made.emplace_back(var, value[0].text.substr(2));
      }
      return util::Ok();
    }
    return named ? RefuseAt(fragment_line, reading, kReading) : util::Ok();
  }

  util::Status EndStatement() {
    PEVRAX_TRY(Expected(Token{}));
    PEVRAX_TRY(EndFragment());
    if (tokens > 0) ++statements;
    tokens = 0;
    sub_start = true;
    ddl.clear();
    last = before_last = Token{};
    return util::Ok();
  }
};

MySQLScriptReader::MySQLScriptReader(const std::vector<std::string>& other_databases)
    : state_(std::make_unique<State>()) {
  for (const std::string& name : other_databases) state_->others.insert(util::ToLower(name));
}

MySQLScriptReader::~MySQLScriptReader() = default;

util::Status MySQLScriptReader::Line(std::string_view line) {
  State& s = *state_;
  if (s.failed) return std::unexpected(*s.failed);
  util::Status st = s.Line(line);
  if (!st) s.failed = st.error();
  return st;
}

util::Status MySQLScriptReader::Finish() {
  State& s = *state_;
  if (s.failed) return std::unexpected(*s.failed);
  util::Status st = s.EndStatement();
  if (!st) s.failed = st.error();
  return st;
}

size_t MySQLScriptReader::statements() const { return state_->statements; }

namespace {

util::Status NeedStatement(const MySQLScriptReader& reader, bool need) {
  if (need && reader.statements() == 0) {
    return util::Failf(util::ErrorKind::kInvalidArgument, "the script holds no SQL statement");
  }
  return util::Ok();
}

}  // namespace

util::Status CheckMySQLScript(std::string_view script,
                              const std::vector<std::string>& other_databases,
                              bool need_statement) {
  MySQLScriptReader reader(other_databases);
  for (size_t at = 0; at < script.size();) {
    size_t end = script.find('\n', at);
    end = end == std::string_view::npos ? script.size() : end + 1;
    PEVRAX_TRY(reader.Line(script.substr(at, end - at)));
    at = end;
  }
  PEVRAX_TRY(reader.Finish());
  return NeedStatement(reader, need_statement);
}

util::Status CheckMySQLFile(int fd, const std::vector<std::string>& other_databases,
                            bool need_statement) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return util::Failf("reading the script: {}", util::ErrnoText(errno));
  }
  MySQLScriptReader reader(other_databases);
  std::string buffer, line;
  char chunk[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Failf("reading the script: {}", util::ErrnoText(errno));
    if (n == 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        line.append(data);
        break;
      }
      line.append(data.substr(0, nl + 1));
      data.remove_prefix(nl + 1);
      PEVRAX_TRY(reader.Line(line));
      line.clear();
    }
  }
  if (!line.empty()) PEVRAX_TRY(reader.Line(line));
  PEVRAX_TRY(reader.Finish());
  return NeedStatement(reader, need_statement);
}

}  // namespace pevrax::engine::mysqlengine
