/*
 * Formats and reads text: a UTF-8 decoder drives both Go-style quoting in Quote and the U+FFFD
 * replacement in ValidUTF8, each walking the input one sequence at a time and stepping one byte
 * where a sequence does not decode. The quote-doubling pair, case mapping, trimming, splitting and
 * joining work on bytes with <cctype> classification. No function keeps state between calls.
 */
#include "internal/util/strings.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

namespace pevrax::util {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  // An ASCII byte is a whole rune of length 1.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t len;
  char32_t r;
  char32_t min;
  // The lead byte gives the length, its payload bits and the smallest value that length may
  // encode; 0xC3 gives len 2, r = 0x03, min 0x80. Continuation bytes (0x80..0xBF) and bytes from
  // 0xF8 up reach the else and fail.
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so callers fall back to the single byte.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF and UTF-16
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return len;
}

bool IsPrintRune(char32_t r) {
  // C0 controls, DEL and C1 controls do not print, so Quote escapes them.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  // The soft hyphen and the byte-order mark are treated as invisible too.
  if (r == 0xAD || r == 0xFEFF) return false;
  // Format characters (zero-width, direction marks) and separators do not print.
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0x061C || r == 0x180E || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

// QuoteDoubled("it's", '\'') gives 'it''s'; empty text gives just the two quotes.
std::string QuoteDoubled(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

// Copies each byte and skips the second of an adjacent pair: a""b with '"' gives a"b.
std::string Undoubled(std::string_view inside, char quote) {
  std::string out;
  for (size_t i = 0; i < inside.size(); ++i) {
    out += inside[i];
    if (inside[i] == quote && i + 1 < inside.size() && inside[i + 1] == quote) ++i;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // An undecodable byte becomes a \x escape and the walk resumes at the next byte, so "\xff"
    // yields \xff.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // Named escapes are checked before printability, so a tab gives \t, not \x09.
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintRune(r)) {
          // A printable rune is copied as its original bytes, so é stays two bytes.
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast through unsigned char keeps bytes above 0x7F out of the negative range that tolower
  // must not receive.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// All-space or empty text gives an empty string.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Each separator ends a part, so "a,,b" gives {"a","","b"}, "a," gives {"a",""} and "" gives {""}.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // Skips the empty token left when the text ends in white space.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The separator goes only between parts; no parts gives "".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Each bad byte becomes one U+FFFD (bytes EF BF BD), so "\xff\xfe" gives two replacement
      // characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace pevrax::util
