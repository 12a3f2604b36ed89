/*
 * Runs an HTTP server on a loopback port in a background thread that answers POST /v1/messages
 * from a queue of replies filled by the test. The constructor binds the port, routes requests to
 * Impl::Handle and waits for the accept loop to start. Handle logs each request, checks its
 * headers and body, then pops the next queued reply and may wait out its delay. The reply queue,
 * the request log and the stopping flag share one mutex. The destructor sets stopping and wakes
 * any delayed reply before it stops the server and joins the thread.
 */
#include "tests/fakes/fake_llm.h"

#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pevrax::fakes {
namespace {

using nlohmann::json;

// Builds the service's error envelope: an object whose "type" is "error" and whose "error" holds
// the given type and message.
std::string errorBody(const std::string& type, const std::string& message) {
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

// Accepts both shapes a content field may take. A plain string is returned whole. From an array,
// the first object with type "text" and a string "text" is returned. Anything else, or an array
// with no such block, gives "".
std::string firstText(const json& blocks) {
  if (blocks.is_string()) return blocks.get<std::string>();
  if (!blocks.is_array()) return "";
  for (const auto& b : blocks) {
    if (b.is_object() && b.value("type", "") == "text" && b.contains("text") &&
        b["text"].is_string()) {
      return b["text"].get<std::string>();
    }
  }
  return "";
}

}  // namespace

std::string LLMRequest::System() const {
  // A body that was not JSON is stored as null, which is not an object, so it yields "".
  if (!json.is_object() || !json.contains("system")) return "";
  return firstText(json["system"]);
}

std::string LLMRequest::UserMessage() const {
  if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array() ||
      json["messages"].empty()) {
    return "";
  }
  // Only the first message is read, whatever its role.
  const auto& m = json["messages"][0];
  return m.is_object() && m.contains("content") ? firstText(m["content"]) : "";
}

std::string MessageBody(const nlohmann::json& contentBlocks, int inputTokens, int outputTokens) {
  return json{{"id", "msg_fake"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "fake"},
              {"content", contentBlocks},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", inputTokens}, {"output_tokens", outputTokens}}}}
      .dump();
}

struct FakeLLM::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  // Each reply with the Location it sends ("" for none).
  std::deque<std::pair<LLMReply, std::string>> replies;
  std::vector<LLMRequest> requests;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    LLMRequest r;
    r.method = req.method;
    r.path = req.path;
    r.apiKey = req.get_header_value("x-api-key");
    r.apiVersion = req.get_header_value("anthropic-version");
    r.contentType = req.get_header_value("content-type");
    r.body = req.body;
    r.json = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    // A discarded parse result becomes null, so users of LLMRequest test for null rather than for
    // a discarded value.
    if (r.json.is_discarded()) r.json = nullptr;

    // The request is logged before any check, so Requests() also lists requests that are refused
    // below. A refused request takes no queued reply.
    std::unique_lock lock(mu);
    requests.push_back(r);
    auto answer = [&](int status, std::string body) {
      res.status = status;
      res.set_content(std::move(body), "application/json");
    };
    if (r.apiKey.empty()) {
      return answer(401, errorBody("authentication_error", "x-api-key header is required"));
    }
    if (r.apiVersion.empty()) {
      return answer(400,
                    errorBody("invalid_request_error", "anthropic-version header is required"));
    }
    if (!r.json.is_object() || !r.json.contains("model") || !r.json.contains("max_tokens") ||
        !r.json.contains("messages")) {
      return answer(400, errorBody("invalid_request_error",
                                   "body must be a JSON object with model, max_tokens, messages"));
    }
    // With an empty queue the request fails at once instead of blocking.
    if (replies.empty()) return answer(500, errorBody("api_error", "no reply queued"));
    // The reply leaves the queue before its delay, so Pending() no longer counts it while it
    // waits.
    auto [reply, location] = std::move(replies.front());
    replies.pop_front();
    if (reply.delay.count() > 0) {
      // wait_for releases the mutex while it waits, so other requests and Queue calls go on
      // meanwhile. It returns early once the destructor sets stopping.
      stopping_cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    if (!location.empty()) res.set_header("Location", location);
    // The callback runs with the mutex held, so it must not call FakeLLM methods that lock it. Its
    // body uses MessageBody's default usage counts of 10 in and 20 out.
    if (reply.text)
      reply.body = MessageBody(json::array({{{"type", "text"}, {"text", reply.text(r)}}}));
    answer(reply.status, std::move(reply.body));
  }
};

FakeLLM::FakeLLM() : impl_(std::make_unique<Impl>()) {
  // A client that hangs up must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  Impl* impl = impl_.get();
  // Any exception thrown while handling a request, for example from a reply's text callback,
  // becomes a 500 api_error reply.
  impl->server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(errorBody("api_error", "fake server failure"), "application/json");
      });
  // The raw Impl pointer stays valid because the destructor stops the server and joins the thread
  // before impl_ is freed.
  impl->server.Post("/v1/messages", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake LLM: cannot bind a loopback port");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() before the accept loop runs would be lost and leave the thread listening.
  for (int i = 0; i < 5000 && !impl->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeLLM::~FakeLLM() {
  {
    std::lock_guard lock(impl_->mu);
    // stopping is set under the mutex before the notify, so a delayed reply between its predicate
    // check and its wait can't miss the wake-up.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeLLM::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeLLM::QueueText(const std::string& text) {
  QueueBlocks(json::array({{{"type", "text"}, {"text", text}}}));
}

void FakeLLM::QueueBlocks(const nlohmann::json& contentBlocks) {
  Queue(LLMReply{200, MessageBody(contentBlocks), {}});
}

void FakeLLM::QueueAnswer(std::function<std::string(const LLMRequest&)> text) {
  LLMReply reply;
  reply.text = std::move(text);
  Queue(std::move(reply));
}

void FakeLLM::QueueError(int status, const std::string& type, const std::string& message) {
  Queue(LLMReply{status, errorBody(type, message), {}});
}

void FakeLLM::Queue(LLMReply reply) {
  std::lock_guard lock(impl_->mu);
  // The empty location means no Location header is sent.
  impl_->replies.emplace_back(std::move(reply), "");
}

void FakeLLM::QueueRedirect(int status, const std::string& location) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.emplace_back(LLMReply{status, "", {}}, location);
}

std::vector<LLMRequest> FakeLLM::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can read it while the server thread keeps appending.
  return impl_->requests;
}

size_t FakeLLM::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->replies.size();
}

}  // namespace pevrax::fakes
