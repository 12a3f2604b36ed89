// The psql commands (backslash meta-commands) of a SQL script that psql is to read from its
// standard input, found before anything runs. psql runs a backslash command wherever one
// appears outside a quoted string, a quoted name, a dollar quote, a comment or the data
// block of a COPY ... FROM stdin; those commands can reconnect elsewhere (\connect), run a
// shell (\!, \setenv, backquotes), write or read files (\o, \w, \i, \copy, \lo_*). The
// scanner reads the script as psql does: '' strings (standard, a backslash is a plain
// character), E'' strings (backslash escapes), "" names, $tag$ quotes, -- and nested /* */
// comments, statement ends as psql finds them (not inside parentheses or the BEGIN ... END
// body of CREATE FUNCTION/PROCEDURE), and the data lines after COPY ... FROM stdin up to
// "\.".
//
// Allowed are only the harmless commands pg_dump writes: \restrict, \unrestrict,
// \encoding, \set and \unset, with plain arguments (no quotes, backslashes or backquotes,
// which would run a shell or smuggle text past this scan) and never changing ON_ERROR_STOP.
// A plain '' string with a backslash right before a closing quote is refused too: psql
// reads it differently once standard_conforming_strings is off, which a script can switch.
#pragma once

#include <string_view>

#include "internal/util/error.h"

namespace pevrax::engine::pgengine {

// Ok, or the first refused command (kind kInvalidArgument): `line 3: psql command "\!" is
// not allowed in a SQL script (only \restrict, \unrestrict, \encoding, \set and \unset)`.
util::Status CheckPsqlScript(std::string_view script);

}  // namespace pevrax::engine::pgengine
