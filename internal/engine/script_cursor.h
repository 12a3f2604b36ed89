// The position of the PostgreSQL script reader (pgengine/pgscript) in a script: the text,
// the index and the line number it is on. Header only.
#pragma once

#include <cstddef>
#include <string_view>

namespace pevrax::engine {

class ScriptCursor {
 protected:
  explicit ScriptCursor(std::string_view text) : s_(text) {}

  char Next() const { return i_ + 1 < s_.size() ? s_[i_ + 1] : '\0'; }

  // One character on, counting lines.
  void Advance() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }

  // From after an opening `quote` to after its closing one; a doubled quote is one
  // character, and with `escapes` a backslash takes the next character with it.
  void SkipQuoted(char quote, bool escapes) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (escapes && c == '\\') {
        Advance();
        if (i_ < s_.size()) Advance();
        continue;
      }
      Advance();
      if (c == quote) {
        if (i_ < s_.size() && s_[i_] == quote) {
          ++i_;
          continue;
        }
        return;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

}  // namespace pevrax::engine
