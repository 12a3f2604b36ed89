#include "internal/engine/mysqlengine/clientscan.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "internal/engine/script_cursor.h"
#include "internal/util/strings.h"

namespace pevrax::engine::mysqlengine {
namespace {

bool WordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

class Scanner : ScriptCursor {
 public:
  explicit Scanner(std::string_view text) : ScriptCursor(text) {}

  util::Status Run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        line_start_ = true;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
        continue;
      }
      bool at_line_start = line_start_;
      line_start_ = false;
      if (s_.substr(i_, delimiter_.size()) == delimiter_) {
        i_ += delimiter_.size();
        statement_start_ = true;
      } else if (c == '#' ||
                 (c == '-' && Next() == '-' &&
                  (i_ + 2 >= s_.size() || std::isspace(static_cast<unsigned char>(s_[i_ + 2]))))) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && Next() == '*') {
        OpenComment();
      } else if (c == '*' && Next() == '/' && in_code_comment_) {
        in_code_comment_ = false;
        i_ += 2;
      } else if (c == '\'' || c == '"' || c == '`') {
        statement_start_ = false;
        ++i_;
        SkipQuoted(c, c != '`');
      } else if (c == '\\') {
        PEVRAX_TRY(ShortCommand());
      } else if (WordChar(static_cast<unsigned char>(c))) {
        PEVRAX_TRY(Word(at_line_start));
      } else {
        statement_start_ = false;
        ++i_;
      }
    }
    return util::Ok();
  }

 private:
  util::Status Switches(int line, std::string_view what) const {
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "line {}: a SQL script may not switch database ({})", line,
                       util::Quote(what));
  }

  void OpenComment() {
    // The server runs what /*! and /*M! hold; the version digits are not text.
    size_t j = i_ + 2;
    if (j < s_.size() && s_[j] == 'M') ++j;
    if (j < s_.size() && s_[j] == '!') {
      i_ = j + 1;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      in_code_comment_ = true;
      return;
    }
    i_ += 2;
    while (i_ < s_.size() && !(s_[i_] == '*' && Next() == '/')) Advance();
    if (i_ < s_.size()) i_ += 2;
  }

  std::string_view RestOfLine() {
    size_t end = s_.find('\n', i_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view rest = s_.substr(i_, end - i_);
    i_ = end;
    return rest;
  }

  void SetDelimiter(std::string_view rest) {
    std::string d = util::TrimSpace(rest);
    size_t space = d.find_first_of(" \t\r");
    if (space != std::string::npos) d.resize(space);
    if (!d.empty()) delimiter_ = std::move(d);
    statement_start_ = true;
  }

  util::Status ShortCommand() {
    char cmd = Next();
    if (cmd == 'u') return Switches(line_, "\\u");
    if (cmd == 'r') return Switches(line_, "\\r");
    i_ += cmd == '\0' ? 1 : 2;
    if (cmd == 'd') SetDelimiter(RestOfLine());
    if (cmd == 'g' || cmd == 'G') statement_start_ = true;
    return util::Ok();
  }

  util::Status Word(bool at_line_start) {
    size_t start = i_;
    while (i_ < s_.size() && WordChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    std::string word = util::ToLower(s_.substr(start, i_ - start));
    bool first = statement_start_;
    statement_start_ = false;
    if (!first && !at_line_start) return util::Ok();
    if (word == "use" || word == "connect") return Switches(line_, word);
    if (word == "delimiter" && first) SetDelimiter(RestOfLine());
    return util::Ok();
  }

  bool line_start_ = true;
  bool statement_start_ = true;
  bool in_code_comment_ = false;
  std::string delimiter_ = ";";
};

}  // namespace

util::Status CheckMySQLScript(std::string_view script) {
  // With backslash escapes off the client would split strings elsewhere than this scan.
  if (size_t at = util::ToLower(script).find("no_backslash_escapes"); at != std::string::npos) {
    int line = 1 + static_cast<int>(std::count(script.begin(), script.begin() + at, '\n'));
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "line {}: a SQL script may not turn off backslash escapes "
                       "(NO_BACKSLASH_ESCAPES)",
                       line);
  }
  return Scanner(script).Run();
}

}  // namespace pevrax::engine::mysqlengine
