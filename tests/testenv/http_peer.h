// A scripted HTTP peer for client tests: a real server on a loopback TCP port or a unix
// socket that reads each request's head and body, answers with the raw bytes a function of
// the request gives (status line, headers and body as written, so a test can send what no
// well-behaved server would), and closes the connection. It records what it was asked.
//
// Thread-safe; the server stops when the object goes away. Throws std::runtime_error when
// it cannot listen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pevrax::testenv {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // the request line and headers as received
  std::string body;
};

class HttpPeer {
 public:
  using Answer = std::function<std::string(const PeerRequest&)>;

  // On 127.0.0.1 and a free port, or on a unix socket at `socket_path` when it is given.
  explicit HttpPeer(Answer answer, std::string socket_path = "");
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // "http://127.0.0.1:<port>" (TCP only).
  std::string URL() const;
  std::vector<PeerRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole answer: the status line, Content-Length, the extra header lines and the body.
std::string RawAnswer(int status, const std::string& body,
                      const std::vector<std::string>& headers = {});

}  // namespace pevrax::testenv
