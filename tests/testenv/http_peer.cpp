/*
 * Runs a one-thread HTTP server for tests. Its loop accepts one connection at a time, reads one
 * request up to its Content-Length, records it, sends the bytes the Answer function returns and
 * shuts down the write side. Requests are appended under a mutex, so Requests() can copy them from
 * the test's thread while the server runs. The destructor stops the loop and joins the thread
 * before closing the listener.
 */
#include "tests/testenv/http_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/util/strings.h"

namespace pevrax::testenv {

struct HttpPeer::Impl {
  Answer answer;
  std::string socket_path;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  // Guards requests.
  mutable std::mutex mu;
  std::vector<PeerRequest> requests;

  // The request on this connection, or false when the peer hung up first.
  static bool Read(int fd, PeerRequest& req) {
    std::string data;
    char buf[16384];
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (head_end == std::string::npos || data.size() < head_end + 4 + want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        req.head = data.substr(0, head_end);
        // Lines split on '\n' keep their '\r', which TrimSpace removes; the header name is
        // compared case-insensitively.
        for (const std::string& line : util::Split(req.head, '\n')) {
          auto colon = line.find(':');
          if (colon != std::string::npos &&
              util::ToLower(util::TrimSpace(line.substr(0, colon))) == "content-length") {
            want = std::stoul(util::TrimSpace(line.substr(colon + 1)));
          }
        }
      }
    }
    // The request line is split on whitespace; fewer than two fields leaves method and target
    // empty.
    auto first = util::Fields(req.head.substr(0, req.head.find("\r\n")));
    if (first.size() >= 2) {
      req.method = first[0];
      req.target = first[1];
    }
    req.body = data.substr(head_end + 4, want);
    return true;
  }

  void Serve(int fd) {
    // The 5 s receive timeout makes recv fail for a silent client, so Read returns false and the
    // single server thread moves on.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    PeerRequest req;
    if (!Read(fd, req)) return;
    {
      std::lock_guard lock(mu);
      // Recorded before the answer is built.
      requests.push_back(req);
    }
    std::string out = answer(req);
    // A client that refuses the answer hangs up mid-way: that ends the send, nothing else.
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }

  // Polls every 50 ms so that it sees stopping; connections are served one after another on this
  // thread.
  void Loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }
};

HttpPeer::HttpPeer(Answer answer, std::string socket_path) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  impl_->socket_path = std::move(socket_path);
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back.
  if (impl_->socket_path.empty()) {
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("http peer: cannot bind a loopback port");
    }
    impl_->port = ntohs(a.sin_port);
  } else {
    impl_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path.
    if (impl_->listener < 0 || impl_->socket_path.size() >= sizeof a.sun_path) {
      throw std::runtime_error("http peer: unusable socket path " + impl_->socket_path);
    }
    std::memcpy(a.sun_path, impl_->socket_path.c_str(), impl_->socket_path.size() + 1);
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("http peer: cannot bind " + impl_->socket_path);
    }
  }
  if (::listen(impl_->listener, 16) != 0) throw std::runtime_error("http peer: cannot listen");
  // The thread holds a raw Impl pointer, which is valid because the destructor joins it before
  // impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Loop(); });
}

HttpPeer::~HttpPeer() {
  impl_->stopping = true;
  impl_->thread.join();
  ::close(impl_->listener);
  // Removing the socket file lets the same path be bound again.
  if (!impl_->socket_path.empty()) ::unlink(impl_->socket_path.c_str());
}

// A unix-socket peer leaves port at 0.
std::string HttpPeer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<PeerRequest> HttpPeer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// The reason phrase is always "X". RawAnswer(200, "ok") gives "HTTP/1.1 200 X\r\nContent-Length:
// 2\r\nConnection: close\r\n\r\nok".
std::string RawAnswer(int status, const std::string& body,
                      const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

}  // namespace pevrax::testenv
