// A URL parser and writer that follows the rules of Go's net/url package, so that masked,
// read-only and normalised URLs come out byte for byte as that package writes them:
//
//  - Parsing: a fragment is cut at the first "#"; control bytes (below 0x20 and 0x7f) are
//    refused; the scheme ([A-Za-z][A-Za-z0-9+.-]*) is lower-cased; "?" starts the raw
//    query; a scheme without "//" makes the rest opaque; the authority's user part ends at
//    the last "@" and its host must carry a numeric port (if any) and may only
//    percent-encode non-ASCII bytes (and "%25" inside an IPv6 zone).
//  - Escaping: upper-case "%XX"; letters, digits and "-_.~" are never escaped; the path
//    keeps "$&+,/:;=@", the user part escapes "@/?:" (and every other reserved byte stays),
//    query components escape every reserved byte and write a blank as "+", hosts keep
//    sub-delimiters, ":[]<>\"".
//  - Writing: the path keeps the spelling it was parsed with when that spelling decodes to
//    the same path (Go's RawPath hint), else it is escaped afresh; the raw query is written
//    as it is.
//  - Forms: a query is split at "&"; a pair holding ";" is refused; keys and values are
//    unescaped with "+" as a blank; encoding sorts the keys by byte value and writes every
//    value of a key in order.
//
// Error texts carry the reason only, never the URL itself, since URLs carry passwords.
// All functions are pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::util {

// Query keys, each with its values in the order they appeared. Keys sort by byte value.
using URLValues = std::map<std::string, std::vector<std::string>>;

// The standard form encoding: "k=v&k=v2&z=1", keys ascending, components query-escaped.
std::string EncodeQuery(const URLValues& values);
// Parses a raw query. Malformed pairs are skipped; the first such error is stored in
// `first_error` when given.
URLValues ParseQuery(std::string_view query, std::optional<Error>* first_error = nullptr);

std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);  // one path segment: "/" is escaped too
Result<std::string> PathUnescape(std::string_view s);

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // The escaped "user" or "user:password".
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest after "scheme:" when no "//" or "/" follows
  std::optional<Userinfo> user;
  std::string host;          // "host" or "host:port", unescaped
  std::string path;          // unescaped
  std::string raw_path;      // the parsed spelling when it differs from the default escaping
  bool omit_host = false;    // "scheme:/path": no authority at all
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without the "?"
  std::string fragment;      // unescaped
  std::string raw_fragment;

  // The URL as text, in Go's form.
  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or "" when there is none.
  std::string Port() const;
  // The parsed raw query; malformed pairs are dropped.
  URLValues Query() const;

  // Set the path (or fragment) from its escaped spelling.
  Status SetPath(std::string_view escaped);
  Status SetFragment(std::string_view escaped);
};

Result<URL> ParseURL(std::string_view raw);

}  // namespace pevrax::util
