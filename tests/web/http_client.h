// A small HTTP client for tests over the program's one HTTP client: one request at a time
// per call, safe to use from several threads at once. Every call is bounded by its time-out;
// it sends what a plain curl client sends ("Accept: */*", a form type for an untyped body).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pevrax::testing {

struct HTTPResponse {
  int status = 0;     // 0 when no whole answer came (refused, time-out, cut off)
  std::string error;  // the failure's text when status is 0; `body` holds what came
  // Header names lower-cased; repeated headers joined with ", ".
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  bool send_body = false;            // also for an empty body
  std::vector<std::string> headers;  // "Name: value"; "Host: x" replaces the Host
  std::chrono::milliseconds timeout{30000};
  // Called with each piece of the body as it arrives; return false to hang up.
  std::function<bool(const std::string&)> on_data;
};

HTTPResponse Do(const HTTPRequest& request);
HTTPResponse Get(const std::string& url, std::vector<std::string> headers = {});
HTTPResponse Send(const std::string& method, const std::string& url, const std::string& body,
                  std::vector<std::string> headers = {});

// Server-sent events parsed from a stream body: (event name, data line) pairs.
std::vector<std::pair<std::string, std::string>> ParseEvents(const std::string& body);

// Whether a TCP connection to 127.0.0.1:port is accepted right now.
bool CanConnect(int port);

// One request over a connection of its own to 127.0.0.1:port that stays open until Close
// (or destruction): a client that goes away before its answer is complete. A "Content-Length"
// among `headers` replaces the body's own.
class OpenRequest {
 public:
  OpenRequest(int port, const std::string& method, const std::string& path,
              const std::vector<std::string>& headers = {}, const std::string& body = "");
  ~OpenRequest();
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

  // Everything received so far, reading for up to `limit` until it contains `text`.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit);
  // Hangs up.
  void Close();
  // Whether the server has closed its side (seen by ReadUntil).
  bool closed_by_server() const { return eof_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string received_;
};

}  // namespace pevrax::testing
