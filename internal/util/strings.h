// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pevrax::util {

// Go's %q: a double-quoted string with \" \\ \n \t \r and \xNN / \uNNNN escapes for
// bytes and characters that do not print; valid printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// `text` between two `quote` characters, each one inside doubled: SQL's quoting of names
// and strings ("a""b", 'it''s', `x``y`).
std::string QuoteDoubled(std::string_view text, char quote);
// What QuoteDoubled quoted, from the text between its quotes: each doubled quote single.
std::string Undoubled(std::string_view inside, char quote);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string TrimSpace(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
// Splits at runs of white space; no quoting is interpreted.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace pevrax::util
