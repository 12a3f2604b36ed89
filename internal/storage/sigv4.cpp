#include "internal/storage/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>

#include "internal/util/dbaddress.h"
#include "internal/util/strings.h"

namespace pevrax::storage {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Header values are trimmed and inner runs of blanks become one.
std::string CanonicalValue(std::string_view v) {
  std::string t = util::TrimSpace(v), out;
  bool blank = false;
  for (char c : t) {
    if (c == ' ' || c == '\t') {
      if (!blank) out += ' ';
      blank = true;
    } else {
      out += c;
      blank = false;
    }
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  return util::PercentEncode(s, keep_slash);
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature SignV4(const SignRequest& r, const Credentials& creds) {
  Signature sig;
  std::string amz_date = AmzDate(r.time);
  std::string date = amz_date.substr(0, 8);

  HeaderList all = r.headers;
  all.emplace_back("host", r.host);
  all.emplace_back("x-amz-date", amz_date);
  all.emplace_back("x-amz-content-sha256", r.payload_hash);
  if (!creds.session_token.empty()) all.emplace_back("x-amz-security-token", creds.session_token);
  for (auto& [k, v] : all) {
    k = util::ToLower(k);
    v = CanonicalValue(v);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names are signed as one comma-separated value.
  std::string canonical_headers, signed_headers;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i].first == all[i - 1].first) {
      canonical_headers.back() = ',';
      canonical_headers += all[i].second + "\n";
      continue;
    }
    canonical_headers += all[i].first + ":" + all[i].second + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += all[i].first;
  }

  sig.canonical_request = r.method + "\n" + (r.encoded_path.empty() ? "/" : r.encoded_path) + "\n" +
                          CanonicalQuery(r.query) + "\n" + canonical_headers + "\n" +
                          signed_headers + "\n" + r.payload_hash;
  std::string scope = date + "/" + r.region + "/" + r.service + "/aws4_request";
  sig.string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(sig.canonical_request);
  std::string key = Hmac("AWS4" + creds.secret_key, date);
  key = Hmac(key, r.region);
  key = Hmac(key, r.service);
  key = Hmac(key, "aws4_request");
  std::string raw = Hmac(key, sig.string_to_sign);
  sig.signature = Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());

  sig.headers.emplace_back("x-amz-date", amz_date);
  sig.headers.emplace_back("x-amz-content-sha256", r.payload_hash);
  if (!creds.session_token.empty()) {
    sig.headers.emplace_back("x-amz-security-token", creds.session_token);
  }
  sig.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key +
                                                "/" + scope + ", SignedHeaders=" + signed_headers +
                                                ", Signature=" + sig.signature);
  return sig;
}

}  // namespace pevrax::storage
