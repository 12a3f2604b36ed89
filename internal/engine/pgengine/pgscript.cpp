#include "internal/engine/pgengine/pgscript.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "internal/engine/script_cursor.h"
#include "internal/util/strings.h"

namespace pevrax::engine::pgengine {
namespace {

bool IdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IdentCont(unsigned char c) { return IdentStart(c) || std::isdigit(c) || c == '$'; }
bool DollarTagCont(unsigned char c) { return IdentStart(c) || std::isdigit(c); }

constexpr std::string_view kPast = "it reaches past the destination database";
constexpr std::string_view kHost = "it reaches programs or files of the server";
constexpr std::string_view kFixed =
    "the script is read with client_encoding UTF8 and standard_conforming_strings on, which it "
    "may not change";

// Objects of the whole server, not of one database.
constexpr std::array<std::string_view, 8> kClusterObjects = {
    "database", "role", "user", "group", "tablespace", "subscription", "server", "language"};

// Functions that read or write the server's files, signal its processes, change its
// settings, connect elsewhere or run query text no scan can see.
constexpr std::array<std::string_view, 33> kRefusedFunctions = {"pg_read_file",
                                                                "pg_read_binary_file",
                                                                "pg_ls_dir",
                                                                "pg_stat_file",
                                                                "pg_ls_logdir",
                                                                "pg_ls_waldir",
                                                                "pg_ls_tmpdir",
                                                                "pg_ls_archive_statusdir",
                                                                "lo_import",
                                                                "lo_export",
                                                                "pg_file_write",
                                                                "pg_file_rename",
                                                                "pg_file_unlink",
                                                                "pg_file_sync",
                                                                "pg_logdir_ls",
                                                                "pg_reload_conf",
                                                                "pg_rotate_logfile",
                                                                "pg_terminate_backend",
                                                                "pg_cancel_backend",
                                                                "pg_promote",
                                                                "pg_switch_wal",
                                                                "pg_settings",
                                                                "query_to_xml",
                                                                "query_to_xmlschema",
                                                                "query_to_xml_and_xmlschema",
                                                                "cursor_to_xml",
                                                                "cursor_to_xmlschema",
                                                                "pg_backup_start",
                                                                "pg_backup_stop",
                                                                "pg_create_restore_point",
                                                                "connectby",
                                                                "xpath_table",
                                                                "ts_stat"};
constexpr std::array<std::string_view, 5> kRefusedPrefixes = {
    "dblink", "pg_logical_", "pg_replication_", "pg_drop_", "crosstab"};
constexpr std::array<std::string_view, 3> kRefusedCreatePrefixes = {
    "pg_create_physical_", "pg_create_logical_", "pg_import_"};

// Extensions that connect to other servers or databases, or read the server's files.
constexpr std::array<std::string_view, 4> kRefusedExtensions = {"dblink", "postgres_fdw",
                                                                "file_fdw", "adminpack"};

bool OneOf(std::string_view word, auto const& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool Utf8Name(std::string_view v) {
  std::string s = util::ToLower(v);
  return s == "utf8" || s == "utf-8" || s == "unicode";
}

struct Token {
  enum Kind { kWord, kString, kSymbol };
  Kind kind;
  std::string text;  // words lower-cased (quoted names as written), string contents
  int line;
  int depth;             // parentheses around it
  bool escapes = false;  // an E'' string holding a backslash escape
};

util::Status Refuse(int line, std::string_view what, std::string_view why) {
  return util::Failf(util::ErrorKind::kInvalidArgument,
                     "line {}: {} is not allowed in a SQL script: {}", line, util::Quote(what),
                     why);
}

class Scanner : ScriptCursor {
 public:
  Scanner(std::string_view text, int first_line, bool body) : ScriptCursor(text), body_(body) {
    line_ = first_line;
    piece_line_ = first_line;
  }

  util::Result<std::vector<ScriptPiece>> Run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        if (copy_pending_) CopyData();
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (c == '-' && Next() == '-') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && Next() == '*') {
        SkipBlockComment();
      } else if (c == '\'') {
        String(/*escapes=*/false);
      } else if (c == '"') {
        const int line = line_;
        size_t start = ++i_;
        SkipQuoted('"', /*escapes=*/false);
        Push(Token::kWord, std::string(s_.substr(start, i_ - start - 1)), line);
      } else if (c == '$') {
        Dollar();
      } else if (IdentStart(static_cast<unsigned char>(c))) {
        PEVRAX_TRY(Identifier());
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        while (i_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.'))
          ++i_;
        Push(Token::kSymbol, "0", line_);
      } else if (c == '\\') {
        PEVRAX_TRY(Backslash());
      } else if (c == ';' && paren_ == 0 && atomic_ == 0) {
        ++i_;
        PEVRAX_TRY(EndStatement());
      } else {
        if (c == '(') ++paren_;
        Push(Token::kSymbol, std::string(1, c), line_);
        if (c == ')' && paren_ > 0) --paren_;
        ++i_;
      }
    }
    if (!tokens_.empty()) PEVRAX_TRY(EndStatement());
    ClosePiece(s_.size(), false);
    return std::move(pieces_);
  }

  size_t statements() const { return statements_; }

 private:
  void Push(Token::Kind kind, std::string text, int line, bool escapes = false) {
    if (tokens_.empty()) statement_line_ = line;
    tokens_.push_back({kind, std::move(text), line, paren_, escapes});
  }

  void SkipBlockComment() {
    i_ += 2;
    int depth = 1;
    while (i_ < s_.size() && depth > 0) {
      if (s_[i_] == '/' && Next() == '*') {
        ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && Next() == '/') {
        --depth;
        i_ += 2;
      } else {
        Advance();
      }
    }
  }

  // At the opening quote. A plain string's doubled quotes are read as the server reads
  // them, so a function body in one is checked as the code it is.
  void String(bool escapes) {
    const int line = line_;
    size_t start = ++i_;
    SkipQuoted('\'', escapes);
    size_t end = i_ > start ? i_ - 1 : start;
    std::string text(s_.substr(start, end - start));
    for (size_t at = 0; (at = text.find("''", at)) != std::string::npos; ++at) text.erase(at, 1);
    const bool backslash = escapes && text.find('\\') != std::string::npos;
    Push(Token::kString, std::move(text), line, backslash);
  }

  void Dollar() {
    size_t j = i_ + 1;
    if (j < s_.size() && IdentStart(static_cast<unsigned char>(s_[j]))) {
      while (j < s_.size() && DollarTagCont(static_cast<unsigned char>(s_[j]))) ++j;
    }
    if (j >= s_.size() || s_[j] != '$') {
      ++i_;  // a parameter such as $1
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      Push(Token::kSymbol, "$", line_);
      return;
    }
    const int line = line_;
    std::string_view tag = s_.substr(i_, j + 1 - i_);
    i_ = j + 1;
    size_t start = i_;
    size_t end = s_.size();
    while (i_ < s_.size()) {
      if (s_.substr(i_, tag.size()) == tag) {
        end = i_;
        i_ += tag.size();
        break;
      }
      Advance();
    }
    Push(Token::kString, std::string(s_.substr(start, end - start)), line);
  }

  util::Status Identifier() {
    size_t start = i_;
    while (i_ < s_.size() && IdentCont(static_cast<unsigned char>(s_[i_]))) ++i_;
    std::string word = util::ToLower(s_.substr(start, i_ - start));
    // E'', U&'' and B''/X'' prefixes belong to the string that follows.
    if (i_ < s_.size() && s_[i_] == '\'' &&
        (word == "e" || word == "b" || word == "x" || word == "n")) {
      String(/*escapes=*/word == "e");
      return util::Ok();
    }
    // The server decodes U&'' and U&"" escapes, so any name may hide in one.
    if (word == "u" && i_ + 1 < s_.size() && s_[i_] == '&' &&
        (s_[i_ + 1] == '\'' || s_[i_ + 1] == '"')) {
      return Refuse(line_, "U&", "names and strings with unicode escapes cannot be checked");
    }
    // CREATE FUNCTION ... BEGIN ATOMIC ... END keeps its semicolons.
    if (word == "atomic" && !tokens_.empty() && tokens_.back().text == "begin" && paren_ == 0) {
      ++atomic_;
    } else if (atomic_ > 0 && word == "case") {
      ++atomic_;
    } else if (atomic_ > 0 && word == "end" && paren_ == 0) {
      --atomic_;
    }
    Push(Token::kWord, std::move(word), line_);
    return util::Ok();
  }

  // psql's own lines: only pg_dump's \restrict and \unrestrict, each alone on its line at
  // the start of a statement, are passed over; the server never sees them.
  util::Status Backslash() {
    const int line = line_;
    size_t j = i_ + 1;
    while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
    if (j == i_ + 1 && j < s_.size()) ++j;
    std::string name(s_.substr(i_ + 1, j - i_ - 1));
    size_t end = s_.find('\n', j);
    if (end == std::string_view::npos) end = s_.size();
    std::string arg = util::TrimSpace(s_.substr(j, end - j));
    size_t line_start = s_.rfind('\n', i_ == 0 ? 0 : i_ - 1);
    line_start = line_start == std::string_view::npos || i_ == 0 ? 0 : line_start + 1;
    bool alone = util::TrimSpace(s_.substr(line_start, i_ - line_start)).empty();
    bool key = !arg.empty() && std::all_of(arg.begin(), arg.end(),
                                           [](unsigned char ch) { return std::isalnum(ch) != 0; });
    if (!body_ && tokens_.empty() && alone && key && (name == "restrict" || name == "unrestrict")) {
      ClosePiece(line_start, false);
      i_ = end;
      piece_start_ = end;
      piece_line_ = line;
      return util::Ok();
    }
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "line {}: psql command {} is not run: SQL text goes to the server "
                       "without psql (only pg_dump's \\restrict and \\unrestrict lines are "
                       "passed over)",
                       line, util::Quote("\\" + name));
  }

  // Ends the piece at `end` when it holds a statement.
  void ClosePiece(size_t end, bool copy_in) {
    if (piece_statements_ > 0 && !body_) {
      pieces_.push_back({ScriptPiece::Kind::kSQL, s_.substr(piece_start_, end - piece_start_),
                         piece_line_, copy_in});
    }
    piece_statements_ = 0;
    piece_start_ = end;
    piece_line_ = line_;
  }

  util::Status EndStatement() {
    std::vector<Token> tokens = std::move(tokens_);
    tokens_.clear();
    atomic_ = 0;
    paren_ = 0;
    if (tokens.empty()) return util::Ok();
    ++statements_;
    ++piece_statements_;
    bool copy_in = false;
    PEVRAX_TRY(Check(tokens, copy_in));
    if (copy_in && !body_) {
      size_t end = s_.find('\n', i_);
      if (end == std::string_view::npos) end = s_.size();
      if (!util::TrimSpace(s_.substr(i_, end - i_)).empty()) {
        return util::Failf(util::ErrorKind::kInvalidArgument,
                           "line {}: COPY ... FROM stdin must end its line (its data follows "
                           "on the next lines)",
                           line_);
      }
      ClosePiece(i_, true);
      copy_pending_ = true;
    } else {
      ClosePiece(i_, false);
    }
    if (!body_ && !pieces_.empty()) Tag(tokens, pieces_.back());
    return util::Ok();
  }

  static void Tag(const std::vector<Token>& t, ScriptPiece& piece) {
    using Does = ScriptPiece::Does;
    // A quoted name's token keeps its quotes doubled; an unquoted one holds none.
    auto name = [&](size_t k) { return util::Undoubled(t[k].text, '"'); };
    const std::string_view head = Word(t, 0), object = Word(t, 1);
    auto named = [&](size_t k) {
      if (Word(t, k) == "if") k += 3;  // IF [NOT] EXISTS
      return k;
    };
    if (head == "alter" && object == "default" && Word(t, 2) == "privileges") {
      piece.does = Does::kDefaultPrivileges;
    } else if (head == "alter") {
      for (size_t i = 2; i + 1 < t.size(); ++i) {
        if (t[i].depth == 0 && Word(t, i) == "owner" && Word(t, i + 1) == "to") {
          piece.does = Does::kSetOwner;
        }
      }
    } else if (head == "create" && object == "extension") {
      size_t k = named(2);
      if (Word(t, k).empty()) return;
      piece.does = Does::kCreateExtension;
      piece.name = name(k);
      for (size_t i = k + 1; i + 1 < t.size(); ++i) {
        if (Word(t, i) == "schema" && !Word(t, i + 1).empty()) piece.schema = name(i + 1);
      }
    } else if (head == "comment" && object == "on" && Word(t, 2) == "extension" &&
               !Word(t, 3).empty()) {
      piece.does = Does::kCommentOnExtension;
      piece.name = name(3);
    } else if (head == "create" && object == "schema") {
      size_t k = named(2);
      if (Word(t, k).empty() || Word(t, k) == "authorization") return;
      piece.does = Does::kCreateSchema;
      piece.name = name(k);
    }
  }

  // At the start of the line after a COPY ... FROM stdin: its data up to a line "\.".
  void CopyData() {
    copy_pending_ = false;
    const size_t start = i_;
    const int line = line_;
    size_t data_end = s_.size();
    while (i_ < s_.size()) {
      size_t end = s_.find('\n', i_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view data = s_.substr(i_, end - i_);
      if (data == "\\." || data == "\\.\r") {
        data_end = i_;
        i_ = end;
        break;
      }
      i_ = end < s_.size() ? end + 1 : end;
      ++line_;
    }
    pieces_.push_back({ScriptPiece::Kind::kCopyData, s_.substr(start, data_end - start), line});
    piece_start_ = i_;
    piece_line_ = line_;
  }

  static std::string_view Word(const std::vector<Token>& t, size_t i) {
    return i < t.size() && t[i].kind == Token::kWord ? std::string_view(t[i].text) : "";
  }

  util::Status Check(const std::vector<Token>& t, bool& copy_in) {
    const std::string_view head = Word(t, 0);
    for (size_t i = 0; i < t.size(); ++i) {
      const Token& tok = t[i];
      if (tok.kind != Token::kWord) continue;
      const std::string& w = tok.text;
      if (w == "create" || w == "alter" || w == "drop" || w == "reassign") {
        size_t j = i + 1;
        while (OneOf(Word(t, j),
                     std::array<std::string_view, 7>{"or", "replace", "trusted", "procedural",
                                                     "temp", "temporary", "unlogged"}))
          ++j;
        std::string_view obj = Word(t, j);
        std::string what = util::ToUpper(w) + " " + util::ToUpper(obj);
        if (OneOf(obj, kClusterObjects) || obj == "system" || obj == "owned" ||
            (obj == "foreign" && Word(t, j + 1) == "data")) {
          return Refuse(tok.line, what, kPast);
        }
        if (w == "create" && obj == "extension") {
          size_t k = j + 1;
          if (Word(t, k) == "if") k += 3;
          if (k < t.size() && OneOf(t[k].text, kRefusedExtensions)) {
            return Refuse(tok.line, "CREATE EXTENSION " + t[k].text, kPast);
          }
        }
      }
      if (w == "on" && (Word(t, i + 1) == "database" || Word(t, i + 1) == "role")) {
        return Refuse(tok.line, "ON " + util::ToUpper(Word(t, i + 1)), kPast);
      }
      if (w == "tablespace") return Refuse(tok.line, "TABLESPACE", kPast);
      // pg_dump sets search_path this way; the session's reading stays fixed. The name
      // must be one plain literal: anything computed could spell a fixed one.
      if (w == "set_config") {
        std::string name = i + 2 < t.size() ? util::ToLower(t[i + 2].text) : "";
        bool plain = i + 3 < t.size() && t[i + 1].text == "(" && t[i + 2].kind == Token::kString &&
                     t[i + 3].text == "," && !name.empty() &&
                     std::all_of(name.begin(), name.end(), [](unsigned char ch) {
                       return std::isalnum(ch) || ch == '_' || ch == '.';
                     });
        if (plain && !FixedSetting(name)) continue;
        return Refuse(tok.line, w, kFixed);
      }
      if (OneOf(w, kRefusedFunctions) ||
          std::any_of(kRefusedPrefixes.begin(), kRefusedPrefixes.end(),
                      [&](std::string_view p) { return w.starts_with(p); }) ||
          std::any_of(kRefusedCreatePrefixes.begin(), kRefusedCreatePrefixes.end(),
                      [&](std::string_view p) { return w.starts_with(p); })) {
        return Refuse(tok.line, w, kHost);
      }
      if (body_ && w == "execute" && Word(t, i + 1) != "function" &&
          Word(t, i + 1) != "procedure") {
        return Refuse(tok.line, "EXECUTE",
                      "dynamic SQL in a function or DO body cannot be checked before it runs");
      }
      // These checks hold wherever the word stands: inside a DO or function body a
      // statement begins after BEGIN, THEN, a label or a declaration, not only at the head.
      if (w == "load" && i + 1 < t.size() && t[i + 1].kind == Token::kString) {
        return Refuse(tok.line, "LOAD", kHost);
      }
      if ((w == "grant" && Word(t, i - 1) != "with") || w == "revoke") {
        PEVRAX_TRY(CheckGrant(t, i));
      }
      if (w == "set") PEVRAX_TRY(CheckSet(t, i, /*names=*/i == 0 || body_));
      if (w == "copy") {
        bool in = false;
        PEVRAX_TRY(CheckCopy(t, i, in));
        if (i == 0) copy_in = in;
      }
    }
    if (head == "do" || head == "create") PEVRAX_TRY(CheckRoutine(t));
    return util::Ok();
  }

  static bool FixedSetting(std::string_view name) {
    return name == "standard_conforming_strings" || name == "client_encoding";
  }

  // GRANT or REVOKE at `at`: of privileges on objects of this database, not of roles.
  static util::Status CheckGrant(const std::vector<Token>& t, size_t at) {
    const std::string head = util::ToUpper(t[at].text);
    for (size_t i = at + 1; i < t.size(); ++i) {
      if (t[i].depth != t[at].depth || Word(t, i) != "on") continue;
      std::string_view obj = Word(t, i + 1);
      if (obj == "foreign" || obj == "parameter" || obj == "language") {
        return Refuse(t[i].line, head + " ON " + util::ToUpper(obj), kPast);
      }
      return util::Ok();
    }
    return Refuse(t[at].line, head + " of a role", kPast);
  }

  // SET at `at`: the session's reading of later statements is fixed. SET NAMES only
  // where a statement can begin with it (a column may be called "names").
  static util::Status CheckSet(const std::vector<Token>& t, size_t at, bool names) {
    size_t i = at + 1;
    if (Word(t, i) == "session" || Word(t, i) == "local") ++i;
    std::string name = util::ToLower(Word(t, i));
    if (!FixedSetting(name) && !(names && name == "names")) return util::Ok();
    size_t v = i + 1;
    if (v < t.size() && (t[v].text == "=" || Word(t, v) == "to")) ++v;
    std::string value = v < t.size() && t[v].kind != Token::kSymbol ? t[v].text : "";
    bool kept = name == "standard_conforming_strings"
                    ? (util::ToLower(value) == "on" || util::ToLower(value) == "true")
                    : (Utf8Name(value) || util::ToLower(value) == "default");
    if (kept && v + 1 == t.size()) return util::Ok();
    return Refuse(t[at].line, "SET " + util::ToUpper(name), kFixed);
  }

  // COPY at `at`: no program, no server file.
  static util::Status CheckCopy(const std::vector<Token>& t, size_t at, bool& copy_in) {
    const int depth = t[at].depth;
    for (size_t i = at + 1; i < t.size(); ++i) {
      if (t[i].depth == depth && t[i].kind == Token::kWord && t[i].text == "program") {
        return Refuse(t[i].line, "COPY ... PROGRAM", kHost);
      }
    }
    for (size_t i = at + 1; i < t.size(); ++i) {
      if (t[i].depth != depth || t[i].kind != Token::kWord) continue;
      if (t[i].text != "from" && t[i].text != "to") continue;
      if (i + 1 < t.size() && t[i + 1].kind == Token::kString) {
        return Refuse(t[i].line, "COPY ... " + util::ToUpper(t[i].text) + " a file", kHost);
      }
      copy_in = t[i].text == "from" && Word(t, i + 1) == "stdin";
      return util::Ok();
    }
    return util::Ok();
  }

  // DO blocks and functions: only SQL and PL/pgSQL, their bodies checked as statements.
  util::Status CheckRoutine(const std::vector<Token>& t) {
    bool routine = Word(t, 0) == "do";
    for (size_t i = 1; i < t.size() && i < 5 && !routine; ++i) {
      std::string_view w = Word(t, i);
      routine = w == "function" || w == "procedure";
    }
    if (!routine) return util::Ok();
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (Word(t, i) != "language" || t[i + 1].kind == Token::kSymbol) continue;
      std::string lang = util::ToLower(t[i + 1].text);
      if (lang != "sql" && lang != "plpgsql") {
        return Refuse(t[i].line, "LANGUAGE " + lang,
                      "only SQL and PL/pgSQL code can be checked before it runs");
      }
    }
    for (const Token& tok : t) {
      if (tok.kind != Token::kString) continue;
      // Its text is only known once the server has decoded the escapes.
      if (tok.escapes) {
        return Refuse(tok.line, "E'' body with backslash escapes",
                      "a body is checked as written; use a $$ quote");
      }
      Scanner body(tok.text, tok.line, /*body=*/true);
      auto st = body.Run();
      if (!st) return std::unexpected(st.error());
    }
    return util::Ok();
  }

  const bool body_;
  int paren_ = 0;
  int atomic_ = 0;
  int statement_line_ = 1;
  std::vector<Token> tokens_;
  bool copy_pending_ = false;
  size_t statements_ = 0;
  std::vector<ScriptPiece> pieces_;
  size_t piece_start_ = 0;
  int piece_line_ = 1;
  size_t piece_statements_ = 0;
};

// The line of the first byte that is not UTF-8, or 0.
int InvalidUtf8Line(std::string_view s) {
  int line = 1;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') ++line;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || c == 0 || i + n > s.size()) return line;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return line;
    }
    i += n;
  }
  return 0;
}

}  // namespace

util::Result<std::vector<ScriptPiece>> SplitPGScript(std::string_view script) {
  if (int line = InvalidUtf8Line(script); line != 0) {
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "line {}: the script is not valid UTF-8 (or holds a NUL byte)", line);
  }
  return Scanner(script, 1, /*body=*/false).Run();
}

bool ExtensionReachesElsewhere(std::string_view name) { return OneOf(name, kRefusedExtensions); }

util::Status CheckPGScript(std::string_view script, bool need_statement) {
  auto pieces = SplitPGScript(script);
  if (!pieces) return std::unexpected(pieces.error());
  if (need_statement && std::none_of(pieces->begin(), pieces->end(), [](const ScriptPiece& p) {
        return p.kind == ScriptPiece::Kind::kSQL;
      })) {
    return util::Failf(util::ErrorKind::kInvalidArgument, "the script holds no SQL statement");
  }
  return util::Ok();
}

}  // namespace pevrax::engine::pgengine
