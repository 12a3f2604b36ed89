// AWS Signature Version 4 for S3 requests: canonical request, string to sign, signing key
// and the headers a signed request carries ("x-amz-date", "x-amz-content-sha256",
// "x-amz-security-token", "Authorization"). Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pevrax::storage {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  // Temporary credentials also carry a session token.
  std::string session_token;

  bool Complete() const { return !access_key.empty() && !secret_key.empty(); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SignRequest {
  std::string method;
  // The Host header as sent ("bucket.s3.us-east-1.amazonaws.com", "127.0.0.1:9000").
  std::string host;
  // The path exactly as it goes on the wire, already URI-encoded ("/bucket/a%20b").
  std::string encoded_path;
  // Query parameters, not encoded; "uploads" is a name with an empty value.
  std::vector<std::pair<std::string, std::string>> query;
  // Further headers to sign (Range, Content-Type, x-amz-*); Host is added here.
  HeaderList headers;
  // Lower-case hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
  std::string region;
  std::string service = "s3";
  std::chrono::system_clock::time_point time;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  // Headers to send besides the request's own: x-amz-date, x-amz-content-sha256,
  // x-amz-security-token when there is a token, and Authorization.
  HeaderList headers;
};

Signature SignV4(const SignRequest& request, const Credentials& creds);

// RFC 3986 encoding as S3 wants it: unreserved bytes (A-Z a-z 0-9 - _ . ~) stay, every
// other byte becomes %XX (upper case); "/" stays when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// The encoded query as canonical requests and URLs carry it: sorted by name, then value.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// Lower-case hex SHA-256 of a buffer.
std::string Sha256Hex(std::string_view data);

// "20130524T000000Z".
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace pevrax::storage
