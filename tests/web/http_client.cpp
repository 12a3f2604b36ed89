/*
 * Turns test requests, whose headers are "Name: value" strings, into a util::HttpRequest, runs it
 * through util::HttpDo and folds the answer into an HTTPResponse. Do is the one path for Get and
 * Send, which only fill an HTTPRequest differently. CanConnect and OpenRequest skip that client
 * and use raw loopback sockets, so a test can probe a port or hold a request half-sent.
 * ParseEvents splits a body that has already been received into event-stream frames.
 */
#include "tests/web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "internal/util/http.h"
#include "internal/util/strings.h"

namespace pevrax::testing {

// The lookup is exact on the map key and does no case folding, so the name must be passed as Do
// stored it.
std::string HTTPResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

HTTPResponse Do(const HTTPRequest& request) {
  HTTPResponse res;
  util::HttpRequest req;
  req.method = request.method;
  req.url = request.url;
  bool has_type = false;
  bool has_accept = false;
  for (const std::string& h : request.headers) {
    size_t colon = h.find(':');
    // A line with no colon becomes a name with an empty value, because substr(0, npos) takes the
    // whole line.
    std::string name = h.substr(0, colon);
    std::string lower = util::ToLower(name);
    has_type = has_type || lower == "content-type";
    has_accept = has_accept || lower == "accept";
    req.headers.emplace_back(
        name, colon == std::string::npos ? "" : util::TrimSpace(h.substr(colon + 1)));
  }
  // What a plain curl client sends unasked, so that the server sees an ordinary client.
  if (!has_accept) req.headers.emplace_back("Accept", "*/*");
  // The form type is added only when a body goes out and the caller named no Content-Type, matched
  // case-insensitively through ToLower.
  if ((request.send_body || !request.body.empty()) && !has_type) {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  req.body = request.body;
  req.timeout = request.timeout;
  // Event streams may rightly stay quiet; the time-out bounds every request.
  req.stall_limit = std::chrono::seconds(0);
  // Everything is kept, also when the transfer fails half-way, and no cap applies.
  req.on_data = [&](std::string_view data) {
    std::string piece(data);
    res.body += piece;
    return !request.on_data || request.on_data(piece);
  };
  auto answer = util::HttpDo(util::Context::Background(), req);
  // On failure status stays 0, error holds the message and body keeps whatever pieces came.
  if (!answer) {
    res.error = answer.error().message();
    return res;
  }
  res.status = static_cast<int>(answer->status);
  for (const auto& [name, value] : answer->headers) {
    auto [it, fresh] = res.headers.emplace(name, value);
    // Repeated names are joined: "Vary: a" and then "Vary: b" give "a, b".
    if (!fresh) it->second += ", " + value;
  }
  return res;
}

HTTPResponse Get(const std::string& url, std::vector<std::string> headers) {
  HTTPRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return Do(r);
}

HTTPResponse Send(const std::string& method, const std::string& url, const std::string& body,
                  std::vector<std::string> headers) {
  HTTPRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.send_body = true;
  r.headers = std::move(headers);
  // Appended after the caller's headers, so Do sees a type and adds no form type. A caller's own
  // Content-Type makes two.
  r.headers.push_back("Content-Type: application/json");
  return Do(r);
}

// Frames end at "\n\n". Text after the last one is dropped, and in each frame the last "event: "
// and "data: " lines win. "event: step\ndata: {}\n\n" gives ("step", "{}"). A frame with neither
// gives ("", "").
std::vector<std::pair<std::string, std::string>> ParseEvents(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (true) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string frame = body.substr(pos, end - pos);
    pos = end + 2;
    std::string event, data;
    size_t line_start = 0;
    // The <= lets an empty frame pass through the loop once.
    while (line_start <= frame.size()) {
      size_t nl = frame.find('\n', line_start);
      std::string line =
          frame.substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
      if (line.rfind("event: ", 0) == 0) event = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data = line.substr(6);
      if (nl == std::string::npos) break;
      line_start = nl + 1;
    }
    out.emplace_back(event, data);
  }
  return out;
}

// True only if connect succeeds now. The socket is closed either way, so the server sees a
// connection that ends at once.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

OpenRequest::OpenRequest(int port, const std::string& method, const std::string& path,
                         const std::vector<std::string>& headers, const std::string& body) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If connect fails, nothing is sent and fd_ stays the unconnected socket.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  std::string text =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A length of its own announces a body that never comes in full.
  bool length = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
    // The more-than-15 check needs text after "Content-Length:", so a bare prefix doesn't count.
    return h.size() > 15 && strncasecmp(h.c_str(), "Content-Length:", 15) == 0;
  });
  // With "Content-Length: 100" given and no body, the server waits for 100 bytes that never come.
  // The hostile test holds serve's threads that way.
  if (!length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) text += "Content-Type: application/json\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  // It is sent in one call with MSG_NOSIGNAL, so a peer that has already closed raises no SIGPIPE
  // here.
  text += "\r\n" + body;
  (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
}

OpenRequest::~OpenRequest() { Close(); }

// received_ builds up across calls, so each call returns earlier bytes too. Passing text that
// never appears reads until the limit or the close.
std::string OpenRequest::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (fd_ >= 0 && received_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    // A poll time-out or error ends the wait without setting eof_. Only recv returning 0 or less
    // marks a close.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;  // a reset counts as closed too
      break;
    }
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

// Can be called more than once. Afterwards ReadUntil returns received_ without reading.
void OpenRequest::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace pevrax::testing
