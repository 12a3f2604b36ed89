/*
 * Implements a small S3 client over util::HttpDo. Each public operation fills a Call with the
 * operation name, method, bucket, key, query, headers and a body, either an in-memory string or a
 * file range. Do turns the Call into a request, choosing virtual-host or path-style addressing,
 * signs it with SignV4 and sends it. Error statuses become errors through ResponseError, which
 * reads an XML Error element when there is one. Multipart uploads go CreateMultipartUpload,
 * UploadPart for each part, then CompleteMultipartUpload with the collected ETags, or
 * AbortMultipartUpload; every upload carries CRC32 checksums.
 */
#include "internal/storage/s3client.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <time.h>

#include <pugixml.hpp>

#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::storage {
namespace {

// "localhost" and any literal IPv4 or IPv6 address count, since inet_pton returns 1 only for a
// valid address text. Make uses this to force path-style requests, because a bucket cannot be put
// in front of such a host as a label.
bool IsIPHost(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return host == "localhost" || inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Buckets that can be a host name label of their own.
bool DNSCompatible(const std::string& b) {
  // A name passes only if it has 3 to 63 lowercase letters, digits or '-', and does not start or
  // end with '-'. "my-bucket" passes; "ab", "My-Bucket" and "my.bucket" do not, and Do sends them
  // path-style.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

util::TimePoint FromTm(struct tm& tm) {
  // timegm reads the fields as UTC, unlike mktime, so the local time zone never shifts a parsed
  // server time.
  time_t t = timegm(&tm);
  return util::TimePoint(
      std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::seconds(t)));
}

// An answer that must be an XML document.
util::Status LoadXML(std::string_view op, const util::HttpResponse& r, pugi::xml_document& doc) {
  if (doc.load_buffer(r.body.data(), r.body.size())) return util::Ok();
  return util::Failf("{}: answer is not XML", op);
}

// A CRC32 as S3's checksum headers and elements carry it: base64 of its big-endian bytes.
std::string CRC32Text(uint32_t crc) {
  // Four bytes always encode to eight base64 characters; EVP_EncodeBlock also writes a terminating
  // NUL, hence the nine-byte buffer. For 0x01020304 the bytes 01 02 03 04 give "AQIDBA==".
  unsigned char raw[4] = {static_cast<unsigned char>(crc >> 24),
                          static_cast<unsigned char>(crc >> 16),
                          static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  unsigned char out[9] = {0};
  int n = EVP_EncodeBlock(out, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

HeaderList ChecksumHeaders(const FileRange& body) {
  // The range's CRC32 comes already computed in FileRange; PutObject and UploadPart send both
  // headers.
  return {{"x-amz-checksum-crc32", CRC32Text(body.crc32)},
          {"x-amz-sdk-checksum-algorithm", "CRC32"}};
}

}  // namespace

util::TimePoint ParseISOTime(const std::string& text) {
  struct tm tm {};
  // strptime stops at the end of the format, so fractional seconds and a trailing 'Z' are left
  // unread. A text that does not match yields a default TimePoint, in both parsers.
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return {};
  return FromTm(tm);
}

util::TimePoint ParseHTTPTime(const std::string& text) {
  struct tm tm {};
  // The trailing zone name is left unread; timegm takes the fields as UTC.
  if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return {};
  return FromTm(tm);
}

util::Result<S3Client> S3Client::Make(S3Settings settings) {
  auto u = util::ParseURL(settings.endpoint);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return util::Fail("endpoint must be an http or https URL", util::ErrorKind::kInvalidArgument);
  }
  // Trailing slashes are stripped so Do can append "/" plus the bucket or key without doubling:
  // "/base//" becomes "/base", and "/" becomes empty.
  std::string base = u->EscapedPath();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The host is lowercased first, so "LOCALHOST" also forces path style.
  bool ip = IsIPHost(util::ToLower(u->Hostname()));
  return S3Client(std::move(settings), u->scheme, u->host, base, ip);
}

// The message starts as "op: HTTP status". If the body holds an XML Error element, it adds ":
// Code" and then ": Message". With no Code, it adds a space and the status text, when
// HttpStatusText knows one. HEAD answers have no body, so HeadObject errors never carry a Code.
// Only 404 maps to kNotFound. The text passes through ValidUTF8 because it quotes the server's
// body.
util::Error S3Client::ResponseError(const std::string& op, const util::HttpResponse& resp) const {
  std::string code, message;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    auto err = doc.child("Error");
    code = err.child_value("Code");
    message = err.child_value("Message");
  }
  std::string text = fmt::format("{}: HTTP {}", op, resp.status);
  if (code.empty()) {
    if (const char* t = util::HttpStatusText(static_cast<int>(resp.status)); *t) {
      text += fmt::format(" {}", t);
    }
  } else {
    text += ": " + code;
    if (!message.empty()) text += ": " + message;
  }
  auto kind = resp.status == 404 ? util::ErrorKind::kNotFound : util::ErrorKind::kUnknown;
  return util::Error(util::ValidUTF8(text), kind);
}

util::Result<util::HttpResponse> S3Client::Do(const util::Context& ctx, const Call& c) const {
  // Path style is used for IP or localhost endpoints and for buckets that fail DNSCompatible. With
  // host "h", bucket "my-bucket" and key "k", the request goes to host "my-bucket.h" with path
  // "/k"; bucket "My_Bucket" keeps host "h" with path "/My_Bucket/k". Bucket-level calls pass an
  // empty key, so their path ends in "/".
  bool path_style = ip_host_ || !DNSCompatible(c.bucket);
  std::string host = path_style ? host_ : c.bucket + "." + host_;
  std::string path = base_path_;
  if (path_style) path += "/" + UriEncode(c.bucket, false);
  path += "/" + UriEncode(c.key, true);

  SignRequest sr;
  sr.method = c.method;
  sr.host = host;
  sr.encoded_path = path;
  sr.query = c.query;
  sr.headers = c.headers;
  // A file range brings its SHA-256 precomputed, an in-memory body is hashed here, and no body
  // hashes the empty string.
  sr.payload_hash = c.file_body ? c.file_body->sha256 : Sha256Hex(c.body ? *c.body : std::string());
  sr.region = settings_.region;
  sr.time = std::chrono::system_clock::now();
  // The signature covers this host, path and query, so the URL below must use the same values and
  // the same canonical query text.
  Signature sig = SignV4(sr, settings_.credentials);

  util::HttpRequest req;
  req.method = c.method;
  req.url = scheme_ + "://" + host + path;
  std::string q = CanonicalQuery(c.query);
  if (!q.empty()) req.url += "?" + q;
  req.headers = c.headers;
  req.headers.insert(req.headers.end(), sig.headers.begin(), sig.headers.end());
  if (c.body) req.body = *c.body;  // a view: parts are not copied
  if (c.file_body) {
    // Read from the file as it is sent: no part sits in memory.
    req.body_fd = c.file_body->fd;
    req.body_offset = c.file_body->offset;
    req.body_length = c.file_body->length;
  }
  // Calls without their own limits get a zero timeout and the configured stall limit; only
  // CompleteMultipartUpload passes limits of its own.
  S3Limits limits =
      c.limits.value_or(S3Limits{std::chrono::milliseconds(0), settings_.stall_limit});
  req.timeout = limits.timeout;
  req.stall_limit = limits.stall_limit;
  req.out_fd = c.out_fd;
  req.out_offset = c.out_offset;
  // A HEAD answer has a Content-Length but no body, so HttpDo is told not to read one.
  req.no_body = c.method == "HEAD";
  auto resp = util::HttpDo(ctx, req);
  // Transport failures are wrapped with the operation name. An answer with an error status is
  // still returned here, and each caller judges it.
  if (!resp) return util::Wrap(resp.error(), c.op);
  return resp;
}

util::Status S3Client::PutObject(const util::Context& ctx, const std::string& bucket,
                                 const std::string& key, const FileRange& body,
                                 const HeaderList& headers) const {
  Call c{"PutObject", "PUT", bucket, key, {}, headers, nullptr};
  // The checksum headers go after the caller's headers.
  for (auto& h : ChecksumHeaders(body)) c.headers.push_back(std::move(h));
  c.file_body = &body;
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  return util::Ok();
}

util::Result<std::string> S3Client::CreateMultipartUpload(const util::Context& ctx,
                                                          const std::string& bucket,
                                                          const std::string& key,
                                                          const HeaderList& headers) const {
  // It is static so the body pointer outlives the call; the POST then carries an explicit empty
  // body rather than none.
  static const std::string kEmpty;
  Call c{"CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}}, headers, &kEmpty};
  // Declaring CRC32 at creation matches the per-part checksum headers of UploadPart and the
  // ChecksumCRC32 elements of CompleteMultipartUpload.
  c.headers.emplace_back("x-amz-checksum-algorithm", "CRC32");
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  pugi::xml_document doc;
  // The parse result is not checked: a body that is not XML leaves the id empty and fails on the
  // missing UploadId.
  doc.load_buffer(r->body.data(), r->body.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return util::Fail("CreateMultipartUpload: answer carries no UploadId");
  return id;
}

util::Result<std::string> S3Client::UploadPart(const util::Context& ctx, const std::string& bucket,
                                               const std::string& key, const std::string& upload_id,
                                               int number, const FileRange& body) const {
  Call c{"UploadPart",
         "PUT",
         bucket,
         key,
         {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}},
         ChecksumHeaders(body),
         nullptr};
  c.file_body = &body;
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  auto etag = r->Header("etag");
  if (!etag) return util::Fail("UploadPart: answer carries no ETag");
  return *etag;
}

util::Status S3Client::CompleteMultipartUpload(const util::Context& ctx, const std::string& bucket,
                                               const std::string& key, const std::string& upload_id,
                                               const std::vector<S3Part>& parts,
                                               const S3Limits& limits) const {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // Parts are written in the vector's order, and S3 requires ascending part numbers, so the caller
  // must pass them sorted.
  for (const auto& p : parts) {
    auto part = root.append_child("Part");
    part.append_child("ETag").text() = p.etag.c_str();
    part.append_child("PartNumber").text() = p.number;
    part.append_child("ChecksumCRC32").text() = CRC32Text(p.crc32).c_str();
  }
  // Collects pugixml's output into a string that then serves as the request body; the string lives
  // until Do returns.
  struct Sink : pugi::xml_writer {
    std::string s;
    void write(const void* data, size_t size) override {
      s.append(static_cast<const char*>(data), size);
    }
  } sink;
  doc.save(sink, "", pugi::format_raw | pugi::format_no_declaration);
  Call c{"CompleteMultipartUpload",
         "POST",
         bucket,
         key,
         {{"uploadId", upload_id}},
         {{"Content-Type", "application/xml"}},
         &sink.s};
  c.limits = limits;
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  // The service may answer 200 and still report a failure in the body.
  pugi::xml_document answer;
  if (answer.load_buffer(r->body.data(), r->body.size()) && answer.child("Error")) {
    // A copy with the status forced to 500 lets ResponseError format the Error element's code and
    // message, and the error gets kUnknown instead of a status that reads as success.
    util::HttpResponse failed = *r;
    failed.status = 500;
    return std::unexpected(ResponseError(c.op, failed));
  }
  return util::Ok();
}

util::Status S3Client::AbortMultipartUpload(const util::Context& ctx, const std::string& bucket,
                                            const std::string& key,
                                            const std::string& upload_id) const {
  Call c{"AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", upload_id}}, {}, nullptr};
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  // A 404 counts as success: an upload that is already gone is as good as aborted, so a repeated
  // abort does not fail.
  if (!r->ok() && r->status != 404) return std::unexpected(ResponseError(c.op, *r));
  return util::Ok();
}

util::Result<S3Object> S3Client::HeadObject(const util::Context& ctx, const std::string& bucket,
                                            const std::string& key) const {
  Call c{"HeadObject", "HEAD", bucket, key, {}, {}, nullptr};
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  S3Object o;
  o.key = key;
  // A missing header leaves the S3Object default, and a non-numeric length parses as 0.
  if (auto v = r->Header("content-length")) o.size = std::strtoll(v->c_str(), nullptr, 10);
  o.etag = r->Header("etag").value_or("");
  if (auto v = r->Header("last-modified")) o.last_modified = ParseHTTPTime(*v);
  o.sha256 = r->Header(kSHA256MetaHeader).value_or("");
  return o;
}

util::Result<std::vector<S3Upload>> S3Client::ListMultipartUploads(
    const util::Context& ctx, const std::string& bucket, const std::string& prefix) const {
  Call c{"ListMultipartUploads",
         "GET",
         bucket,
         "",
         {{"uploads", ""}, {"prefix", prefix}},
         {},
         nullptr};
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  pugi::xml_document doc;
  PEVRAX_TRY(LoadXML(c.op, *r, doc));
  std::vector<S3Upload> out;
  // Each Upload element gives a key and an upload id; only this one answer is read.
  for (auto n : doc.child("ListMultipartUploadsResult").children("Upload")) {
    out.push_back(S3Upload{n.child_value("Key"), n.child_value("UploadId")});
  }
  return out;
}

util::Result<int64_t> S3Client::GetObject(const util::Context& ctx, const std::string& bucket,
                                          const std::string& key, int fd, int64_t offset,
                                          int64_t length, const std::string& if_match) const {
  Call c{"GetObject", "GET", bucket, key, {}, {}, nullptr, fd, offset};
  if (length >= 0) {
    // The Range end is inclusive: offset 100 and length 50 ask for "bytes=100-149". A negative
    // length asks for the whole object, and the body is written to fd from offset.
    c.headers.emplace_back("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  }
  if (!if_match.empty()) c.headers.emplace_back("If-Match", if_match);
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  // Servers that ignore If-Match still name the version they answered with.
  auto etag = r->Header("etag");
  // A 412, or a success whose ETag differs from the requested one, means the object changed
  // mid-read and returns kFailedPrecondition.
  if (r->status == 412 || (r->ok() && !if_match.empty() && etag && *etag != if_match)) {
    return util::Failf(util::ErrorKind::kFailedPrecondition,
                       "GetObject: the object was replaced while it was being read");
  }
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  // A server that ignores Range answers 200 with the whole object at the wrong offset.
  if (length >= 0 && r->status != 206 && !(offset == 0 && r->written == length)) {
    return util::Failf("GetObject: HTTP {} to a ranged request", r->status);
  }
  // Fewer bytes than requested give kUnexpectedEOF, with both counts in the message.
  if (length >= 0 && r->written != length) {
    return util::Failf(util::ErrorKind::kUnexpectedEOF,
                       "GetObject: unexpected EOF: {} of {} bytes received", r->written, length);
  }
  return r->written;
}

util::Result<S3ListPage> S3Client::ListObjectsV2(const util::Context& ctx,
                                                 const std::string& bucket,
                                                 const std::string& prefix,
                                                 const std::string& token, int max_keys) const {
  Call c{"ListObjectsV2", "GET", bucket, "", {{"list-type", "2"}}, {}, nullptr};
  // Optional parameters are sent only when set; a max_keys of zero or less leaves the page size to
  // the server.
  if (!prefix.empty()) c.query.emplace_back("prefix", prefix);
  if (!token.empty()) c.query.emplace_back("continuation-token", token);
  if (max_keys > 0) c.query.emplace_back("max-keys", std::to_string(max_keys));
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  pugi::xml_document doc;
  PEVRAX_TRY(LoadXML(c.op, *r, doc));
  auto root = doc.child("ListBucketResult");
  S3ListPage page;
  for (auto n : root.children("Contents")) {
    S3Object o;
    o.key = n.child_value("Key");
    o.size = std::strtoll(n.child_value("Size"), nullptr, 10);
    o.etag = n.child_value("ETag");
    o.last_modified = ParseISOTime(n.child_value("LastModified"));
    page.objects.push_back(std::move(o));
  }
  // Only the exact text "true" marks a truncated page.
  page.truncated = std::string(root.child_value("IsTruncated")) == "true";
  page.next_token = root.child_value("NextContinuationToken");
  // A truncated page with no token would send a caller's paging loop back to the first page, so it
  // is treated as an error.
  if (page.truncated && page.next_token.empty()) {
    return util::Fail("ListObjectsV2: truncated answer without a continuation token");
  }
  return page;
}

util::Status S3Client::DeleteObject(const util::Context& ctx, const std::string& bucket,
                                    const std::string& key) const {
  Call c{"DeleteObject", "DELETE", bucket, key, {}, {}, nullptr};
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  return util::Ok();
}

util::Status S3Client::CreateBucket(const util::Context& ctx, const std::string& bucket) const {
  static const std::string kEmpty;
  // This sends an explicit empty body, as CreateMultipartUpload does; Do puts the bucket into the
  // host or the path.
  Call c{"CreateBucket", "PUT", bucket, "", {}, {}, &kEmpty};
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  return util::Ok();
}

util::Status S3Client::DeleteBucket(const util::Context& ctx, const std::string& bucket) const {
  Call c{"DeleteBucket", "DELETE", bucket, "", {}, {}, nullptr};
  auto r = Do(ctx, c);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(ResponseError(c.op, *r));
  return util::Ok();
}

}  // namespace pevrax::storage
