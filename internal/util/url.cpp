#include "internal/util/url.h"

#include <fmt/format.h>

#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment
};

bool IsHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

unsigned char Unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return false;
  // Hosts keep the sub-delimiters, ":" and "[]" of ports and IPv6 literals, and "<>\"",
  // which parsing refuses anyway when escaped.
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && In("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kPathSegment:
        return In("/;,?", c);
      case Encoding::kUserPassword:
        return In("@/?:", c);
      case Encoding::kQueryComponent:
        return true;
      case Encoding::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Encoding::kFragment && In("!()*", c)) return false;
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Where a bad escape sits, for error texts that must not repeat the URL's own text.
std::string_view PartName(Encoding mode) {
  switch (mode) {
    case Encoding::kPath:
    case Encoding::kPathSegment:
      return "path";
    case Encoding::kHost:
    case Encoding::kZone:
      return "host";
    case Encoding::kUserPassword:
      return "user name or password";
    case Encoding::kQueryComponent:
      return "query";
    case Encoding::kFragment:
      return "fragment";
  }
  return "URL";
}

std::unexpected<Error> BadEscape(Encoding mode) {
  return Failf("invalid URL escape in the {}: \"%\" must start a two-digit hexadecimal code",
               PartName(mode));
}

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return BadEscape(mode);
      // Hosts may percent-encode only non-ASCII bytes, and "%25" for an IPv6 zone.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape in the host: only non-ASCII bytes may be encoded");
      }
      if (mode == Encoding::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return BadEscape(mode);
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) &&
        static_cast<unsigned char>(c) < 0x80 && ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Fail("invalid character in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether an escaped spelling may be kept as written (RFC 3986 pchar plus "[]").
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!In("!$&'()*+,;=:@[]%", c) && ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (('A' <= c && c <= 'Z') || ('a' <= c && c <= 'z') || ('0' <= c && c <= '9')) continue;
    if (!In("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port after host: not a number");
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return std::unexpected(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!h2) return std::unexpected(h2.error());
      auto h3 = Unescape(host.substr(close), Encoding::kHost);
      if (!h3) return std::unexpected(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port after host: not a number");
  }
  return Unescape(host, Encoding::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo ui;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!name) return std::unexpected(name.error());
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password) return std::unexpected(password.error());
    ui.password = std::move(*password);
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return Ok();
}

// Splits off "scheme:"; an empty scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = SplitScheme(raw);
  if (!split) return std::unexpected(split.error());
  u.scheme = ToLower(split->first);
  std::string_view rest = split->second;

  if (EndsWith(rest, "?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!StartsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment holds ":" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !StartsWith(rest, "///")) && StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    PEVRAX_TRY(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && StartsWith(rest, "/")) {
    u.omit_host = true;
  }
  PEVRAX_TRY(u.SetPath(rest));
  return u;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

std::string EncodeQuery(const URLValues& values) {
  std::string out;
  for (const auto& [key, vals] : values) {
    std::string escaped_key = QueryEscape(key);
    for (const auto& v : vals) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

URLValues ParseQuery(std::string_view query, std::optional<Error>* first_error) {
  URLValues values;
  auto note = [&](Error err) {
    if (first_error != nullptr && !first_error->has_value()) *first_error = std::move(err);
  };
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    std::string_view raw_key = pair, raw_value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(raw_key);
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(raw_value);
    if (!value) {
      note(value.error());
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Encoding::kUserPassword);
  if (password_set) s += ":" + Escape(password, Encoding::kUserPassword);
  return s;
}

Status URL::SetPath(std::string_view escaped) {
  auto p = Unescape(escaped, Encoding::kPath);
  if (!p) return std::unexpected(p.error());
  path = std::move(*p);
  raw_path = Escape(path, Encoding::kPath) == escaped ? "" : std::string(escaped);
  return Ok();
}

Status URL::SetFragment(std::string_view escaped) {
  auto f = Unescape(escaped, Encoding::kFragment);
  if (!f) return std::unexpected(f.error());
  fragment = std::move(*f);
  raw_fragment = Escape(fragment, Encoding::kFragment) == escaped ? "" : std::string(escaped);
  return Ok();
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user.has_value()) {
      if (!(omit_host && host.empty() && !user.has_value())) {
        if (!host.empty() || !path.empty() || user.has_value()) buf += "//";
        if (user.has_value()) {
          buf += user->String();
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Encoding::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // "a:b" as a first segment would read as a scheme.
      if (p.substr(0, p.find('/')).find(':') != std::string::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (StartsWith(h, "[") && EndsWith(h, "]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

URLValues URL::Query() const { return ParseQuery(raw_query); }

Result<URL> ParseURLText(std::string_view raw);

namespace {

// A "#", "/" or "?" written plainly in the user part ends it early, and the rest of the
// password then reads as a port or a path: name the real fault instead.
std::optional<Error> UserPartHint(std::string_view raw) {
  size_t start = raw.find("://");
  size_t at = raw.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start) return {};
  std::string_view user_part = raw.substr(start + 3, at - start - 3);
  size_t bad = user_part.find_first_of("#/?");
  if (bad == std::string_view::npos) return {};
  size_t colon = user_part.find(':');
  std::string_view part = colon != std::string_view::npos && colon < bad ? "password" : "user name";
  return Error(
      fmt::format("the URL's {} holds an unencoded '{}'; percent-encode it", part, user_part[bad]),
      ErrorKind::kInvalidArgument);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto u = ParseURLText(raw);
  if (!u) {
    if (auto hint = UserPartHint(raw)) return std::unexpected(*hint);
  }
  return u;
}

Result<URL> ParseURLText(std::string_view raw) {
  std::string_view without_fragment = raw, frag;
  bool has_fragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    without_fragment = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_fragment = true;
  }
  auto u = ParseWithoutFragment(without_fragment);
  if (!u) return u;
  if (has_fragment && !frag.empty()) PEVRAX_TRY(u->SetFragment(frag));
  return u;
}

}  // namespace pevrax::util
