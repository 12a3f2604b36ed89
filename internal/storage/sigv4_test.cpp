#include "internal/storage/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pevrax::storage {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

struct SigCase {
  const char* name;
  SignRequest req;
  Credentials creds;
  const char* signature;
  const char* signed_headers;
};

const Credentials kAwsDocs{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const Credentials kBoto{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const auto kDocsTime = sys_days{std::chrono::year{2013} / 5 / 24};
const auto kBotoTime = sys_days{std::chrono::year{2026} / 12 / 16} + 10h + 30min;
const std::string kEmptyHash = Sha256Hex("");

SignRequest Req(std::string method, std::string host, std::string path,
                std::vector<std::pair<std::string, std::string>> query, HeaderList headers,
                std::string hash, std::string region, std::chrono::system_clock::time_point t) {
  SignRequest r;
  r.method = std::move(method);
  r.host = std::move(host);
  r.encoded_path = std::move(path);
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.payload_hash = std::move(hash);
  r.region = std::move(region);
  r.time = t;
  return r;
}

// The first four are the S3 examples of AWS's SigV4 documentation; the rest were signed
// by botocore's S3SigV4Auth at a fixed time (keys with blanks and "+=", sorted and
// escaped queries, empty query values, a session token, region "auto").
std::vector<SigCase> Cases() {
  Credentials token = kBoto;
  token.session_token = "SESSIONTOKEN/xyz==";
  return {
      {"docs GET object with Range",
       Req("GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}},
           kEmptyHash, "us-east-1", kDocsTime),
       kAwsDocs, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
       "host;range;x-amz-content-sha256;x-amz-date"},
      {"docs PUT object",
       Req("PUT", "examplebucket.s3.amazonaws.com", "/" + UriEncode("test$file.text", true), {},
           {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
            {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
           Sha256Hex("Welcome to Amazon S3."), "us-east-1", kDocsTime),
       kAwsDocs, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class"},
      {"docs GET lifecycle",
       Req("GET", "examplebucket.s3.amazonaws.com", "/", {{"lifecycle", ""}}, {}, kEmptyHash,
           "us-east-1", kDocsTime),
       kAwsDocs, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543",
       "host;x-amz-content-sha256;x-amz-date"},
      {"docs list objects",
       Req("GET", "examplebucket.s3.amazonaws.com", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {},
           kEmptyHash, "us-east-1", kDocsTime),
       kAwsDocs, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7",
       "host;x-amz-content-sha256;x-amz-date"},
      {"boto virtual-hosted PUT",
       Req("PUT", "pevrax-bucket.s3.eu-west-1.amazonaws.com", "/app/101_app.zip", {}, {},
           Sha256Hex("hello world"), "eu-west-1", kBotoTime),
       kBoto, "b77bb34bbc754fa5f9f7a1964bea92fdf461afde2428194358b0eb0ada95ebc3",
       "host;x-amz-content-sha256;x-amz-date"},
      {"boto path-style key with blank and +=",
       Req("GET", "127.0.0.1:9000", "/bucket/" + UriEncode("a b/c+d=.zip", true), {},
           {{"Range", "bytes=0-99"}}, kEmptyHash, "us-east-1", kBotoTime),
       kBoto, "a1218ef0aff41594a7d0fa11c0194e21de3fc8fb446e5fb7d7fca8349d66f43d",
       "host;range;x-amz-content-sha256;x-amz-date"},
      {"boto listing with escaped query and session token",
       Req("GET", "127.0.0.1:9000", "/bucket",
           {{"list-type", "2"},
            {"prefix", "app/"},
            {"continuation-token", "a+b=="},
            {"max-keys", "2"}},
           {}, kEmptyHash, "us-east-1", kBotoTime),
       token, "9daa7f71ba2cec9aadc48e8b911d09b9e103c20a0f0b08a176d0d75d50f0d03f",
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
      {"boto create multipart, region auto",
       Req("POST", "localhost:4566", "/bucket/big.zip", {{"uploads", ""}},
           {{"x-amz-acl", "private"}, {"Content-Disposition", "attachment"}}, kEmptyHash, "auto",
           kBotoTime),
       kBoto, "e4bde47bfb45bbabb2cc88cb901f301cf7925dbc8c4347f3a25a59df17f37afb",
       "content-disposition;host;x-amz-acl;x-amz-content-sha256;x-amz-date"},
      {"boto upload part, slash in upload id",
       Req("PUT", "localhost:4566", "/bucket/big.zip",
           {{"uploadId", "abc/def"}, {"partNumber", "3"}}, {}, Sha256Hex(std::string(100, 'x')),
           "us-east-1", kBotoTime),
       kBoto, "4984c33a2528356b3fba5b8331d28170d3427319d3840ba8b84d66a17f79561b",
       "host;x-amz-content-sha256;x-amz-date"},
  };
}

TEST(SigV4, MatchesReferenceSignatures) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Signature sig = SignV4(c.req, c.creds);
    EXPECT_EQ(sig.signature, c.signature) << sig.canonical_request;
    std::string auth;
    for (const auto& [k, v] : sig.headers) {
      if (k == "Authorization") auth = v;
    }
    EXPECT_NE(auth.find(std::string("SignedHeaders=") + c.signed_headers + ","), std::string::npos)
        << auth;
    EXPECT_EQ(auth.find(c.creds.secret_key), std::string::npos);
  }
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  Credentials creds = kBoto;
  creds.session_token = "tok";
  auto sig = SignV4(Req("GET", "h", "/", {}, {}, kEmptyHash, "us-east-1", kBotoTime), creds);
  bool sent = false;
  for (const auto& [k, v] : sig.headers) sent |= (k == "x-amz-security-token" && v == "tok");
  EXPECT_TRUE(sent);
  EXPECT_NE(sig.canonical_request.find("x-amz-security-token:tok\n"), std::string::npos);
}

TEST(SigV4, UriEncoding) {
  struct {
    const char* in;
    bool keep_slash;
    const char* out;
  } cases[] = {
      {"a/b c", true, "a/b%20c"},         {"a/b", false, "a%2Fb"},
      {"-_.~AZaz09", true, "-_.~AZaz09"}, {"+=&?#%", true, "%2B%3D%26%3F%23%25"},
      {"\xc3\xa9", true, "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.out) << c.in;
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
}

}  // namespace
}  // namespace pevrax::storage
