// Database connection URLs and connection errors: naming, masking for display, read-only
// rewriting and normalising for comparison. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pevrax::util {

// A one-line reason from the output of a failed connection test (psql / mysql text).
std::string CleanPingError(std::string_view text);

// Whether a connection failure says that the database does not exist.
bool IsDatabaseNotExist(const Error& err);
bool IsDatabaseNotExist(std::string_view text);

// The database name from the URL's path ("postgres://h/shop" gives "shop"). Accepts the
// postgres, postgresql, pg, mysql, mariadb, sqlserver and similar database schemes.
Result<std::string> DatabaseNameFromURL(std::string_view url);

// The URL with any password (user part or "password"/"sslpassword" query values) replaced
// by "****"; "" for "", "<unparseable URL>" when the URL cannot be parsed or is opaque.
std::string MaskURL(std::string_view url);

// "" for "", "****" below 8 characters, else the first 4, "****" and the last 4.
std::string MaskAccessKey(std::string_view key);

// The URL with `setting` (such as "-c name=value") appended to its first "options" query
// value, the query re-encoded with blanks as %20 (libpq reads no "+"). Fails when the URL
// does not parse.
Result<std::string> AppendPGOption(std::string_view url, std::string_view setting);

// A PostgreSQL URL whose sessions start read-only: "-c default_transaction_read_only=on"
// is appended to the "options" query value. Other schemes are refused.
Result<std::string> ReadOnlyURL(std::string_view url);

// A comparison key for database URLs: two URLs that reach the same database give the same
// text whatever their user name, password, query, host case, loopback alias or explicit
// default port. Only for equality tests; the result is not meant to be connected to.
// An unparseable URL is an error, which callers treat as matching anything they guard.
Result<std::string> NormalizeURL(std::string_view url);

// A database server's host as comparisons see it: every loopback spelling (and no host, a
// socket directory) is "localhost", addresses in canonical form, names lower case.
std::string ComparableHost(std::string_view host);

}  // namespace pevrax::util
