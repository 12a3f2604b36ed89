/*
 * Checks the text of a generated SQL query and returns the problems it finds as messages, empty
 * when there are none. Tokenize turns the text into words, quoted names, punctuation and other
 * tokens, following PostgreSQL or MySQL rules chosen by `mysql`. CheckGeneratedQuery splits the
 * tokens into statements at ";" and asks each one to start with a known statement word or "(". It
 * stops at the first CREATE, DELIMITER or DO. For the rest, WrittenTables pulls the tables that
 * UPDATE, DELETE, INSERT, REPLACE, TRUNCATE or ALTER TABLE write, and SchemaHasTable looks them up
 * in the schema.
 */
#include "internal/service/query_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "internal/util/strings.h"

namespace pevrax::service {
namespace {

// kQuoted covers only quoted identifiers: PostgreSQL double quotes and MySQL backticks. String
// literals and MySQL double-quoted strings become kOther, so they are never read as names.
enum class Kind { kWord, kQuoted, kPunct, kOther };

struct Token {
  Kind kind;
  std::string text;  // a quoted name without its quotes
  size_t begin;      // offset of the token in the text
};

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one word. Digits and '$' may follow
// the first character but cannot start a word.
bool IdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IdentPart(unsigned char c) { return IdentStart(c) || std::isdigit(c) || c == '$'; }

// Reads past a quoted run that starts at `i` (the opening quote); doubled quotes stay
// inside, and so does an escaped one when `backslash`. Returns the offset after it.
size_t SkipQuoted(std::string_view s, size_t i, char quote, bool backslash, std::string* body) {
  // Worked example: for 'it''s' starting at 0, the doubled quote adds one quote to the body
  // ("it's") and the function returns 7. A quote that is never closed runs to the end of the text.
  for (size_t j = i + 1; j < s.size(); ++j) {
    // A backslash that is the last character is taken as a plain character.
    if (backslash && s[j] == '\\' && j + 1 < s.size()) {
      if (body) *body += s[j + 1];
      ++j;
    } else if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        if (body) *body += quote;
        ++j;
      } else {
        return j + 1;
      }
    } else if (body) {
      *body += s[j];
    }
  }
  return s.size();
}

// The tokens of the text, comments and literals left out. Good enough to find statement
// starts and table names; unknown constructs just become kOther tokens.
std::vector<Token> Tokenize(std::string_view s, bool mysql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (std::isspace(c)) {
      ++i;
    } else if ((c == '-' && next == '-' &&
                (!mysql || i + 2 >= s.size() ||
                 std::isspace(static_cast<unsigned char>(s[i + 2])))) ||
               (mysql && c == '#')) {
      // The comment runs to the end of the line. Without a newline it runs to the end of the text.
      // MySQL treats "--" as a comment only when whitespace or the end of the text follows it, and
      // "#" also starts one there.
      size_t eol = s.find('\n', i);
      i = eol == std::string_view::npos ? s.size() : eol + 1;
    } else if (c == '/' && next == '*') {
      // PostgreSQL nests block comments; MySQL's /*! ... */ hold code this check skips.
      int depth = 0;
      size_t j = i;
      while (j < s.size()) {
        if (s.compare(j, 2, "/*") == 0 && (depth == 0 || !mysql)) {
          ++depth;
          j += 2;
        } else if (s.compare(j, 2, "*/") == 0) {
          j += 2;
          if (--depth == 0) break;
        } else {
          ++j;
        }
      }
      i = j;
    } else if (c == '\'') {
      // In PostgreSQL a backslash escapes only in E'...' strings, where the E is not the end of a
      // longer word. MySQL honours backslashes in every string. The E itself has already become a
      // word token.
      const bool escapes = mysql || (i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                                     (i < 2 || !IdentPart(static_cast<unsigned char>(s[i - 2]))));
      size_t end = SkipQuoted(s, i, '\'', escapes, nullptr);
      // A literal is kept as an empty kOther token, so it separates the tokens around it but never
      // names anything.
      out.push_back({Kind::kOther, "", i});
      i = end;
    } else if (c == '"' || (mysql && c == '`')) {
      std::string body;
      // A PostgreSQL double quote and a MySQL backtick enclose names. A MySQL double quote
      // encloses a string with backslash escapes.
      const bool identifier = !mysql || c == '`';
      size_t end = SkipQuoted(s, i, static_cast<char>(c), mysql && c == '"', &body);
      out.push_back({identifier ? Kind::kQuoted : Kind::kOther, body, i});
      i = end;
    } else if (!mysql && c == '$' && (i == 0 || !IdentPart(static_cast<unsigned char>(s[i - 1])))) {
      // A dollar-quoted body: $$...$$ or $tag$...$tag$.
      size_t j = i + 1;
      while (j < s.size() && IdentPart(static_cast<unsigned char>(s[j])) && s[j] != '$') ++j;
      // The tag must be empty or start like an identifier. So "$1" is not read as a tag, even when
      // written "$1$", and a positional parameter is left alone.
      if (j < s.size() && s[j] == '$' &&
          (j == i + 1 || IdentStart(static_cast<unsigned char>(s[i + 1])))) {
        std::string_view tag = s.substr(i, j - i + 1);
        // The body ends at the next copy of the same tag, such as "$fn$". An unclosed body runs to
        // the end of the text.
        size_t close = s.find(tag, j + 1);
        out.push_back({Kind::kOther, "", i});
        i = close == std::string_view::npos ? s.size() : close + tag.size();
      } else {
        // A "$" that opens no body becomes its own token, and the digits after it become a
        // separate number token.
        out.push_back({Kind::kOther, "$", i});
        ++i;
      }
    } else if (IdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IdentPart(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Kind::kWord, std::string(s.substr(i, j - i)), i});
      i = j;
    } else if (c == '.' || c == ';' || c == '(' || c == ')' || c == ',') {
      out.push_back({Kind::kPunct, std::string(1, static_cast<char>(c)), i});
      ++i;
    } else {
      size_t j = i + 1;
      // A number takes the letters and dots after it, so "1.5e3" and "0x1F" are single tokens. Any
      // other character forms a token of its own.
      if (std::isdigit(c)) {
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) {
          ++j;
        }
      }
      out.push_back({Kind::kOther, std::string(s.substr(i, j - i)), i});
      i = j;
    }
  }
  return out;
}

// Words that begin a statement of either engine.
constexpr std::array kStatementWords = {
    "ALTER",     "ANALYZE",   "ANALYSE", "BEGIN",   "CALL",     "CHECKPOINT", "CLOSE",
    "CLUSTER",   "COMMENT",   "COMMIT",  "COPY",    "CREATE",   "DEALLOCATE", "DECLARE",
    "DELETE",    "DELIMITER", "DISCARD", "DO",      "DROP",     "END",        "EXECUTE",
    "EXPLAIN",   "FETCH",     "FLUSH",   "GRANT",   "HANDLER",  "INSERT",     "LOAD",
    "LOCK",      "MERGE",     "MOVE",    "NOTIFY",  "OPTIMIZE", "PREPARE",    "REFRESH",
    "REINDEX",   "RELEASE",   "RENAME",  "REPLACE", "RESET",    "REVOKE",     "ROLLBACK",
    "SAVEPOINT", "SELECT",    "SET",     "SHOW",    "START",    "TABLE",      "TRUNCATE",
    "UNLOCK",    "UPDATE",    "USE",     "VACUUM",  "VALUES",   "WITH",       "XA"};

// After these the statements' structure is beyond a token scan (routine bodies hold ";").
constexpr std::array kStopWords = {"CREATE", "DELIMITER", "DO"};

// The comparison is exact and case-sensitive, so callers pass words upper-cased by WordAt.
template <size_t N>
bool OneOf(const std::string& word, const std::array<const char*, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return word == w; });
}

// One statement's tokens and the engine's name rules.
struct Statement {
  Statement(std::vector<Token> tokens, bool mysql) : t_(std::move(tokens)), mysql_(mysql) {}

  // The upper-cased word at `i`, "" for anything else.
  std::string WordAt(size_t i) const {
    return i < t_.size() && t_[i].kind == Kind::kWord ? util::ToUpper(t_[i].text) : "";
  }
  bool PunctAt(size_t i, char p) const {
    return i < t_.size() && t_[i].kind == Kind::kPunct && t_[i].text[0] == p;
  }
  // Moves past any of `words` in any order.
  template <size_t N>
  void Skip(size_t& i, const std::array<const char*, N>& words) const {
    while (OneOf(WordAt(i), words)) ++i;
  }
  // Moves past a parenthesised group starting at `i`.
  void SkipGroup(size_t& i) const {
    // This must start on "(". If the group never closes, `i` ends at the token count, and later
    // lookups then return "" or false.
    int depth = 0;
    for (; i < t_.size(); ++i) {
      if (PunctAt(i, '(')) ++depth;
      if (PunctAt(i, ')') && --depth == 0) {
        ++i;
        return;
      }
    }
  }
  // A possibly qualified name at `i`, its parts as the server folds them; empty when there
  // is none.
  std::vector<std::string> NameAt(size_t& i) const {
    // PostgreSQL folds unquoted words to lower case, while MySQL keeps them as written and
    // compares them case-insensitively later. Quoted parts stay as written, so Public."Users"
    // gives {"public", "Users"}.
    std::vector<std::string> parts;
    while (i < t_.size() && (t_[i].kind == Kind::kWord || t_[i].kind == Kind::kQuoted)) {
      parts.push_back(t_[i].kind == Kind::kWord && !mysql_ ? util::ToLower(t_[i].text)
                                                           : t_[i].text);
      ++i;
      if (!PunctAt(i, '.')) break;
      ++i;
    }
    return parts;
  }

  std::vector<Token> t_;
  bool mysql_;
};

// The tables a statement writes, as the server folds their names.
std::vector<std::vector<std::string>> WrittenTables(const Statement& st) {
  std::vector<std::vector<std::string>> names;
  size_t i = 0;
  // WordAt returns "" for a statement that starts with "(", so no verb below matches it and no
  // tables are returned.
  std::string verb = st.WordAt(i++);
  // The CTE definitions are skipped to reach the main verb. A shape the loop does not expect
  // returns no tables, rather than guessing.
  if (verb == "WITH") {
    if (st.WordAt(i) == "RECURSIVE") ++i;
    // name [(columns)] AS [NOT] [MATERIALIZED] (query) [, ...]
    while (i < st.t_.size()) {
      (void)st.NameAt(i);
      if (st.PunctAt(i, '(')) st.SkipGroup(i);
      if (st.WordAt(i) != "AS") return names;
      ++i;
      st.Skip(i, std::array{"NOT", "MATERIALIZED"});
      if (!st.PunctAt(i, '(')) return names;
      st.SkipGroup(i);
      // Without a comma the list of CTEs is over, and the next word is the verb of the main
      // statement.
      if (!st.PunctAt(i, ',')) break;
      ++i;
    }
    verb = st.WordAt(i++);
  }
  // A missing name adds nothing, so `names` holds only non-empty parts.
  auto take = [&] {
    if (auto n = st.NameAt(i); !n.empty()) names.push_back(std::move(n));
  };
  if (verb == "UPDATE") {
    st.Skip(i, std::array{"ONLY", "LOW_PRIORITY", "IGNORE"});
    take();
  } else if (verb == "DELETE") {
    st.Skip(i, std::array{"LOW_PRIORITY", "QUICK", "IGNORE"});
    // MySQL's "DELETE alias FROM ..." names aliases first: not followed.
    if (st.WordAt(i) != "FROM") return names;
    ++i;
    st.Skip(i, std::array{"ONLY"});
    take();
  } else if (verb == "INSERT" || verb == "REPLACE") {
    st.Skip(i, std::array{"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE", "INTO"});
    take();
  } else if (verb == "TRUNCATE") {
    st.Skip(i, std::array{"TABLE", "ONLY"});
    take();
    while (st.PunctAt(i, ',')) {
      ++i;
      st.Skip(i, std::array{"ONLY"});
      take();
    }
  } else if (verb == "ALTER" && st.WordAt(i) == "TABLE") {
    ++i;
    st.Skip(i, std::array{"IF", "EXISTS", "ONLY"});
    take();
  }
  return names;
}

// The start of a statement's text for a message: its first line, at most 60 bytes.
std::string Excerpt(std::string_view sql, size_t begin) {
  // When there is no newline, find returns npos, so min caps the excerpt at 60 bytes. Trimming
  // happens before quoting.
  std::string_view rest = sql.substr(begin);
  rest = rest.substr(0, std::min(rest.find('\n'), size_t{60}));
  return util::Quote(util::TrimSpace(rest));
}

// First-seen order is kept, and each name appears once even when several statements write it.
void AddOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

// MySQL matches by name alone, ignoring case and schema. PostgreSQL needs the exact name, and
// matches the schema only when one is given, so an unqualified "users" matches a users table in
// any schema.
bool SchemaHasTable(const shared::schema::SchemaInfo& schema, const std::string& schemaName,
                    const std::string& table, bool mysql) {
  return std::any_of(schema.Tables.begin(), schema.Tables.end(), [&](const auto& t) {
    if (mysql) return util::ToLower(t.Name) == util::ToLower(table);
    return t.Name == table && (schemaName.empty() || t.Schema == schemaName);
  });
}

std::vector<std::string> CheckGeneratedQuery(const std::string& sql,
                                             const shared::schema::SchemaInfo& schema, bool mysql) {
  std::vector<Token> tokens = Tokenize(sql, mysql);
  std::vector<std::string> problems;
  std::vector<std::string> unknown;
  std::vector<std::string> elsewhere;
  size_t statements = 0;
  size_t start = 0;
  // Each run of tokens between ";" tokens is one statement. Empty runs, such as those from ";;" or
  // a trailing ";", are skipped and not counted.
  while (start < tokens.size()) {
    size_t end = start;
    while (end < tokens.size() && !(tokens[end].kind == Kind::kPunct && tokens[end].text == ";")) {
      ++end;
    }
    std::vector<Token> part(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                            tokens.begin() + static_cast<std::ptrdiff_t>(end));
    const size_t begin = start < tokens.size() ? tokens[start].begin : 0;
    start = end + 1;
    if (part.empty()) continue;
    ++statements;
    Statement st(std::move(part), mysql);
    const std::string verb = st.WordAt(0);
    // The statement number counts only non-empty statements, starting at 1. A statement that opens
    // with "(" (for example a parenthesised query) is accepted.
    if (!OneOf(verb, kStatementWords) && !st.PunctAt(0, '(')) {
      problems.push_back(
          fmt::format("statement {} does not read as SQL ({})", statements, Excerpt(sql, begin)));
      continue;
    }
    // Checking stops at the first CREATE, DELIMITER or DO, so nothing after it is checked,
    // including later statements.
    if (OneOf(verb, kStopWords)) break;
    for (const auto& name : WrittenTables(st)) {
      const std::string shown = util::Join(name, ".");
      if (name.size() > 2) continue;  // database.schema.table: not followed
      // In MySQL a two-part name is database.table, which points outside the destination. In
      // PostgreSQL it is schema.table and is looked up in the schema.
      if (mysql && name.size() == 2) {
        AddOnce(elsewhere, shown);
      } else if (!SchemaHasTable(schema, name.size() == 2 ? name[0] : "", name.back(), mysql)) {
        AddOnce(unknown, shown);
      }
    }
  }
  // The "no statement" message is placed first, ahead of any other problem. Text made only of
  // comments, literals-free whitespace or ";" gives just this one message.
  if (statements == 0) problems.insert(problems.begin(), "it holds no SQL statement");
  if (!unknown.empty()) {
    problems.push_back("it names tables that are not in the schema: " + util::Join(unknown, ", "));
  }
  if (!elsewhere.empty()) {
    problems.push_back(
        "it names tables of another database (the query runs in the sanitize destination): " +
        util::Join(elsewhere, ", "));
  }
  return problems;
}

}  // namespace pevrax::service
