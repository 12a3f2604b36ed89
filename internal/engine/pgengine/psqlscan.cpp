/*
 * Walks the script once with a cursor, skipping quoted strings, quoted names, dollar quotes,
 * comments and COPY data, so that a backslash reaches MetaCommand only where psql would run it.
 * Identifier collects per-statement state: the first word, the routine BEGIN depth and whether the
 * statement is COPY FROM stdin. EndStatement turns that state into a pending data block at a
 * top-level semicolon and resets it. SkipCopyData then consumes the block at the next newline. The
 * first refusal stops Run and becomes CheckPsqlScript's result.
 */
#include "internal/engine/pgengine/psqlscan.h"

#include <array>
#include <cctype>
#include <string>

#include "internal/engine/script_cursor.h"
#include "internal/util/strings.h"

namespace pevrax::engine::pgengine {
namespace {

constexpr std::array<std::string_view, 5> kAllowed = {"restrict", "unrestrict", "encoding", "set",
                                                      "unset"};
constexpr const char* kAllowedText = "only \\restrict, \\unrestrict, \\encoding, \\set and \\unset";

// Bytes from 0x80 up count as letters, so a multibyte UTF-8 name stays one word.
bool IdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
// '$' may continue a name but not start one, so a$b$ is one identifier and opens no dollar quote.
bool IdentCont(unsigned char c) { return IdentStart(c) || std::isdigit(c) || c == '$'; }
bool DollarTagCont(unsigned char c) { return IdentStart(c) || std::isdigit(c); }

util::Status Refuse(int line, std::string_view what) {
  return util::Failf(util::ErrorKind::kInvalidArgument, "line {}: {}", line, what);
}

class Scanner : ScriptCursor {
 public:
  explicit Scanner(std::string_view text) : ScriptCursor(text) {}

  util::Status Run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        // A COPY block's data begins at the first line start after its statement ends, so it is
        // skipped right after each newline.
        SkipCopyData();
      } else if (c == '-' && Next() == '-') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && Next() == '*') {
        SkipBlockComment();
      } else if (c == '\'') {
        ++i_;
        PEVRAX_TRY(SkipString(/*escapes=*/false));
      } else if (c == '"') {
        ++i_;
        SkipQuoted('"', /*escapes=*/false);
      } else if (c == '$') {
        SkipDollar();
      } else if (IdentStart(static_cast<unsigned char>(c))) {
        PEVRAX_TRY(Identifier());
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        while (i_ < s_.size() &&
               (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.'))
          ++i_;
      } else if (c == '\\') {
        PEVRAX_TRY(MetaCommand());
      } else {
        if (c == '(') ++paren_;
        if (c == ')' && paren_ > 0) --paren_;
        // An open parenthesis or routine body keeps a semicolon from ending the statement. With
        // "SELECT (1; COPY t FROM stdin;" paren_ stays 1, so no data block is queued.
        if (c == ';' && paren_ == 0 && begin_ == 0) EndStatement();
        ++i_;
      }
    }
    return util::Ok();
  }

 private:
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

  // After the opening quote. `escapes`: an E'' string, where a backslash escapes.
  util::Status SkipString(bool escapes) {
    size_t backslashes = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (escapes && c == '\\') {
        Advance();
        if (i_ < s_.size()) Advance();
        continue;
      }
      if (c == '\'') {
        // An odd run of backslashes before the quote would escape it once
        // standard_conforming_strings is off. An even run, as in 'a\\', pairs up and passes.
        if (!escapes && backslashes % 2 == 1) {
          return Refuse(line_,
                        "a '' string has a backslash before its closing quote, which psql reads "
                        "differently when standard_conforming_strings is off; write it as an "
                        "E'' string");
        }
        ++i_;
        // A doubled quote stays inside the string, so scanning goes on and the backslash run
        // restarts.
        if (i_ < s_.size() && s_[i_] == '\'') {
          ++i_;
          backslashes = 0;
          continue;
        }
        return util::Ok();
      }
      backslashes = c == '\\' ? backslashes + 1 : 0;
      Advance();
    }
    // An unclosed string consumes the rest of the script and still yields Ok.
    return util::Ok();
  }

  void SkipDollar() {
    size_t j = i_ + 1;
    if (j < s_.size() && IdentStart(static_cast<unsigned char>(s_[j]))) {
      while (j < s_.size() && DollarTagCont(static_cast<unsigned char>(s_[j]))) ++j;
    }
    // For "$1", s_[j] is '1', which is no identifier start, so j stays at i_+1 and only the '$' is
    // consumed. For "$fn$", j stops on the second '$'.
    if (j >= s_.size() || s_[j] != '$') {
      ++i_;  // a parameter such as $1
      return;
    }
    // The tag includes both dollars ("$$" or "$fn$"). The body ends at the next identical tag, or
    // runs to the end if none follows.
    std::string_view tag = s_.substr(i_, j + 1 - i_);
    i_ = j + 1;
    while (i_ < s_.size()) {
      if (s_.substr(i_, tag.size()) == tag) {
        i_ += tag.size();
        return;
      }
      Advance();
    }
  }

  // Keeps what psql's own statement splitting looks at: the first words (CREATE [OR
  // REPLACE] FUNCTION/PROCEDURE bodies keep their semicolons inside BEGIN ... END) and
  // whether this is a COPY ... FROM stdin.
  util::Status Identifier() {
    size_t start = i_;
    while (i_ < s_.size() && IdentCont(static_cast<unsigned char>(s_[i_]))) ++i_;
    std::string word = util::ToLower(s_.substr(start, i_ - start));
    if ((word == "e") && i_ < s_.size() && s_[i_] == '\'') {
      ++i_;
      return SkipString(/*escapes=*/true);
    }
    if (words_ == 0) first_ = word;
    if (word == "create" || word == "function" || word == "procedure" || word == "or" ||
        word == "replace") {
      // Only the leading letters of the first four words are kept, and only for the five routine
      // keywords. CREATE OR REPLACE FUNCTION gives c,o,r,f, while any other word leaves its slot
      // zero and so defeats the match.
      if (words_ < firsts_.size()) firsts_[words_] = word[0];
    }
    ++words_;
    bool routine =
        firsts_[0] == 'c' &&
        (firsts_[1] == 'f' || firsts_[1] == 'p' ||
         (firsts_[1] == 'o' && firsts_[2] == 'r' && (firsts_[3] == 'f' || firsts_[3] == 'p')));
    if (routine && paren_ == 0) {
      if (word == "begin") {
        ++begin_;
      } else if (word == "case" && begin_ > 0) {
        ++begin_;
      } else if (word == "end" && begin_ > 0) {
        --begin_;
      }
    }
    // Only "stdin" right after "from" marks a data block, so COPY t TO stdout or FROM '/f' queues
    // none.
    if (previous_ == "from" && word == "stdin") from_stdin_ = true;
    previous_ = word;
    return util::Ok();
  }

  void EndStatement() {
    if (first_ == "copy" && from_stdin_) ++copy_blocks_;
    first_.clear();
    previous_.clear();
    firsts_ = {};
    words_ = 0;
    begin_ = 0;
    from_stdin_ = false;
  }

  // At the start of a line: the data of each COPY ... FROM stdin ended on the line before
  // runs up to a line "\." (or the end).
  void SkipCopyData() {
    // Each COPY FROM stdin ended on the previous line queues a block, consumed in turn. A block
    // ends at a line that is exactly "\." (with an optional CR) or at the end of the text.
    while (copy_blocks_ > 0) {
      --copy_blocks_;
      while (i_ < s_.size()) {
        size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view data = s_.substr(i_, end - i_);
        i_ = end < s_.size() ? end + 1 : end;
        ++line_;
        if (data == "\\." || data == "\\.\r") break;
      }
    }
  }

  util::Status MetaCommand() {
    const int line = line_;
    size_t j = i_ + 1;
    while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
    // With no letters, digits or underscores, the single next character is the name, as in \! or
    // \;. A trailing lone backslash yields an empty name, which is refused.
    if (j == i_ + 1 && j < s_.size()) ++j;  // one other character: \! \? \;
    std::string name(s_.substr(i_ + 1, j - i_ - 1));
    size_t end = s_.find('\n', j);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view args = s_.substr(j, end - j);
    // The arguments run to the end of the line; i_ stops on the newline so Run counts it.
    i_ = end;

    const std::string shown = util::Quote("\\" + name);
    bool allowed = false;
    for (std::string_view a : kAllowed) allowed = allowed || name == a;
    if (!allowed) {
      return Refuse(line, fmt::format("psql command {} is not allowed in a SQL script ({})", shown,
                                      kAllowedText));
    }
    if (args.find_first_of("\\`'\"") != std::string_view::npos) {
      return Refuse(line, fmt::format("psql command {} may only have plain arguments (no quotes, "
                                      "backslashes or backquotes)",
                                      shown));
    }
    if ((name == "set" || name == "unset") &&
        util::ToLower(util::TrimSpace(args)).starts_with("on_error_stop")) {
      return Refuse(line, fmt::format("psql command {} may not change ON_ERROR_STOP", shown));
    }
    return util::Ok();
  }

  int paren_ = 0;
  int begin_ = 0;
  size_t words_ = 0;
  std::array<char, 4> firsts_{};
  std::string first_;
  std::string previous_;
  bool from_stdin_ = false;
  int copy_blocks_ = 0;
};

}  // namespace

util::Status CheckPsqlScript(std::string_view script) { return Scanner(script).Run(); }

}  // namespace pevrax::engine::pgengine
