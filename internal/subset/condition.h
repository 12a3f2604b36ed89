// Row conditions typed by people (--filter, a target's row filters, the API) are pasted into
// the statements that read the source, so each must stay one boolean expression there.
#pragma once

#include <string_view>

#include "internal/util/error.h"

namespace pevrax::subset {

// Ok when `condition` is one expression under both engines' ways of reading SQL
// (PostgreSQL's standard strings, dollar quotes and nested comments; MySQL's backslash
// escapes, backtick names, "#" comments and executable comments, and its client's
// backslash commands). Refused, with the reason: a ";" outside quotes and comments, a
// parenthesis closed before it was opened or left open, a line comment ("--", "#") or an
// unterminated block comment, an unterminated quote, a backslash outside quotes, and MySQL's
// executable comments ("/*!", "/*M!"). One rule for both engines, so a condition means the
// same on either and is refused with the same words.
util::Status CheckCondition(std::string_view condition);

}  // namespace pevrax::subset
