// A stand-in for the LLM service: a real HTTP server on a loopback port that speaks the
// Anthropic Messages API ("POST /v1/messages"), answers with replies queued by the test and
// records every request it was sent.
//
// Like the real service it refuses a request without an "x-api-key" or
// "anthropic-version" header (401 / 400 with an error body) and one whose body is no JSON
// object with "model", "max_tokens" and "messages" (400). Every accepted request takes the
// next queued reply; with none left the answer is 500 with an "api_error" body, so a test
// that forgot a reply fails instead of hanging.
//
// Point the production client at it with ANTHROPIC_BASE_URL=BaseURL() (or
// ClientOptions::baseURL). Thread-safe; the server stops when the object goes away, and a
// delayed reply ends early then.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pevrax::fakes {

struct LLMRequest;

struct LLMReply {
  int status = 200;
  // Sent as it is with content type application/json.
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // When set, the reply is one text block that this writes from the request (as a model
  // writes from what it was told); `body` is not used then.
  std::function<std::string(const LLMRequest&)> text{};
};

struct LLMRequest {
  std::string method;
  std::string path;
  std::string apiKey;      // "x-api-key"
  std::string apiVersion;  // "anthropic-version"
  std::string contentType;
  std::string body;     // as received
  nlohmann::json json;  // the body parsed; null when it is no JSON

  // The system prompt's text and the user message's text (first text block of each).
  std::string System() const;
  std::string UserMessage() const;
};

class FakeLLM {
 public:
  // Starts listening on 127.0.0.1 and a free port. Throws std::runtime_error on failure.
  FakeLLM();
  ~FakeLLM();
  FakeLLM(const FakeLLM&) = delete;
  FakeLLM& operator=(const FakeLLM&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  // A 200 reply whose content is one text block per entry, usage 10 in and 20 out.
  void QueueText(const std::string& text);
  void QueueBlocks(const nlohmann::json& contentBlocks);
  // A 200 reply whose one text block `text` writes from the request it answers.
  void QueueAnswer(std::function<std::string(const LLMRequest&)> text);
  // An error status with the service's error body: {"type":"error","error":{...}}.
  void QueueError(int status, const std::string& type, const std::string& message);
  void Queue(LLMReply reply);
  // A redirect: this status with "Location: <location>" and an empty body.
  void QueueRedirect(int status, const std::string& location);

  std::vector<LLMRequest> Requests() const;
  // Replies still queued.
  size_t Pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body of a Messages API reply with these content blocks.
std::string MessageBody(const nlohmann::json& contentBlocks, int inputTokens = 10,
                        int outputTokens = 20);

}  // namespace pevrax::fakes
