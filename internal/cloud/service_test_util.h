// A local HTTP server that answers every request from a script (the last answer repeats)
// and records what it got: method, path, query, body and the credential headers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pevrax::cloud {

struct Seen {
  std::string method, path, query, body, api_key, auth, content_type;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

// Answers every request from a queue (the last answer repeats) and records what it got.
class FakeService {
 public:
  FakeService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string query;
      for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
      seen_.push_back({req.method, req.path, query, req.body, req.get_header_value("X-API-Key"),
                       req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type")});
      raw_targets_.push_back(req.target);
      Answer a = answers_.empty() ? Answer{200, R"({"data":null})"} : answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      res.status = a.status;
      if (a.status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
      if (a.status != 204) res.set_content(a.body, a.type);
    };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    srv_.Put(".*", handler);
    srv_.Delete(".*", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> raw_targets() {
    std::lock_guard lock(mu_);
    return raw_targets_;
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Seen> seen_;
  std::vector<std::string> raw_targets_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace pevrax::cloud
