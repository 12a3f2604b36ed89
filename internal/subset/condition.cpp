#include "internal/subset/condition.h"

#include <optional>
#include <string>

namespace pevrax::subset {
namespace {

// kStandard reads as PostgreSQL does with standard_conforming_strings on; kBackslash as
// MySQL and its client do. A condition must pass both, so no text can look quoted to one
// reading while the server reads it as code.
enum class Reading { kStandard, kBackslash };

bool IdentChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The index just past the quoted text opened at `at`, or nothing when it is not closed.
std::optional<size_t> QuoteEnd(std::string_view s, size_t at, bool escapes) {
  const char quote = s[at];
  for (size_t j = at + 1; j < s.size(); ++j) {
    if (escapes && s[j] == '\\') {
      ++j;
    } else if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  return std::nullopt;
}

// A dollar quote's opening delimiter ("$$", "$tag$") at `at`, or empty when there is none.
std::string_view DollarTag(std::string_view s, size_t at) {
  if (at > 0 && IdentChar(static_cast<unsigned char>(s[at - 1]))) return {};  // inside a name
  size_t j = at + 1;
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') return {};  // a parameter ($1)
  while (j < s.size() && s[j] != '$' && IdentChar(static_cast<unsigned char>(s[j]))) ++j;
  if (j >= s.size() || s[j] != '$') return {};
  return s.substr(at, j - at + 1);
}

// The index just past the block comment opened at `at`, or nothing when it is not closed.
std::optional<size_t> CommentEnd(std::string_view s, size_t at, bool nested) {
  int depth = 0;
  for (size_t j = at; j + 1 < s.size(); ++j) {
    if (s[j] == '/' && s[j + 1] == '*' && (nested || depth == 0)) {
      ++depth;
      ++j;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      ++j;
      if (--depth == 0) return j + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Problem(std::string_view s, Reading reading) {
  const bool mysql = reading == Reading::kBackslash;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\'' || c == '"' || (mysql && c == '`')) {
      bool escapes = mysql && c != '`';
      // PostgreSQL's E'...' strings take backslash escapes.
      if (!mysql && c == '\'' && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
          (i < 2 || !IdentChar(static_cast<unsigned char>(s[i - 2])))) {
        escapes = true;
      }
      auto end = QuoteEnd(s, i, escapes);
      if (!end) return "a quote is not closed";
      i = *end;
      continue;
    }
    if (!mysql && c == '$') {
      std::string_view tag = DollarTag(s, i);
      if (!tag.empty()) {
        size_t close = s.find(tag, i + tag.size());
        if (close == std::string_view::npos) return "a quote is not closed";
        i = close + tag.size();
        continue;
      }
    }
    if ((c == '-' && next == '-') || (mysql && c == '#')) {
      return "a line comment (\"--\" or \"#\") would swallow the rest of the query";
    }
    if (c == '/' && next == '*') {
      if (mysql && (s.substr(i, 3) == "/*!" || s.substr(i, 4) == "/*M!")) {
        return "an executable comment (\"/*!\") is not allowed";
      }
      auto end = CommentEnd(s, i, /*nested=*/!mysql);
      if (!end) return "a comment is not closed and would swallow the rest of the query";
      i = *end;
      continue;
    }
    if (c == ';') return "a \";\" outside quotes and comments would end the statement";
    // The mysql client reads a backslash outside quotes as one of its own commands.
    if (c == '\\') return "a backslash outside quotes is not allowed";
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return "a \")\" closes a parenthesis the condition did not open";
    ++i;
  }
  if (depth > 0) return "a parenthesis is left open";
  return std::nullopt;
}

}  // namespace

util::Status CheckCondition(std::string_view condition) {
  for (Reading r : {Reading::kStandard, Reading::kBackslash}) {
    if (auto why = Problem(condition, r)) return util::Fail(*why);
  }
  return util::Ok();
}

}  // namespace pevrax::subset
