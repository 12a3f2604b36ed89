// The Messages API client over the program's one HTTP client: one POST to
// <base>/v1/messages per operation.
#include <cstdlib>

#include "internal/util/http.h"
#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"
#include "shared/llm/llm.h"

namespace pevrax::shared::llm {
namespace {

using nlohmann::ordered_json;

// The reply of one request: its text blocks joined, and the token counts.
struct Reply {
  std::string text;
  Usage usage;
};

// Error bodies are {"type":"error","error":{"type":"...","message":"..."}}.
std::string apiError(long status, const std::string& body) {
  auto parsed = util::ParseJSON(body);
  if (parsed && parsed->is_object()) {
    const auto* err = util::FindMember(*parsed, "error");
    if (err != nullptr && err->is_object()) {
      std::string type, message;
      if (const auto* t = util::FindMember(*err, "type"); t && t->is_string()) type = *t;
      if (const auto* m = util::FindMember(*err, "message"); m && m->is_string()) message = *m;
      return fmt::format("anthropic API error (status {}): {}: {}", status, type, message);
    }
  }
  std::string shown = body.size() > 512 ? body.substr(0, 512) + "..." : body;
  return fmt::format("anthropic API error (status {}): {}", status, util::TrimSpace(shown));
}

class AnthropicClient final : public Client {
 public:
  AnthropicClient(std::string apiKey, std::string model, int64_t maxTokens,
                  std::shared_ptr<const util::Logger> logger, ClientOptions options)
      : apiKey_(std::move(apiKey)),
        model_(std::move(model)),
        maxTokens_(maxTokens),
        logger_(std::move(logger)),
        options_(std::move(options)) {
    while (!options_.baseURL.empty() && options_.baseURL.back() == '/') options_.baseURL.pop_back();
  }

  util::Result<AnalysisResponse> Analyze(const util::Context& ctx,
                                         const AnalysisRequest& req) const override {
    log().Info("analyzing schema for sensitive columns", {{"model", model_}});
    auto reply = send(ctx, analysisPrompt(), buildSchemaContext(req.Schema, req.Samples));
    if (!reply) return util::Wrap(reply.error(), "llm analyze request");
    AnalysisResponse out;
    out.RawJSON = extractJSON(reply->text);
    auto cols = decode<std::vector<ColumnSensitivity>>(out.RawJSON, /*want_array=*/true);
    if (!cols) {
      return util::Failf("parsing llm analysis response: {} (raw: {})", cols.error().message(),
                         reply->text);
    }
    out.Columns = std::move(*cols);
    out.Usage = reply->usage;
    log().Info("analysis complete", {{"sensitive_columns", out.Columns.size()}});
    return out;
  }

  util::Result<DebugResponse> DebugSanitizeError(const util::Context& ctx,
                                                 const DebugRequest& req) const override {
    log().Info("analyzing sanitize query failure with LLM",
               {{"error_length", req.Error.size()}, {"query_length", req.QuerySQL.size()}});
    auto reply = send(ctx, debugPrompt(req.DatabaseType), buildDebugMessage(req));
    if (!reply) return util::Wrap(reply.error(), "calling Anthropic API for debug analysis");
    auto out = decode<DebugResponse>(extractJSON(reply->text), /*want_array=*/false);
    if (!out) {
      return util::Failf("parsing debug response JSON: {} (raw: {})", out.error().message(),
                         reply->text);
    }
    log().Info("debug analysis complete", {{"suggestions_count", out->Suggestions.size()},
                                           {"has_fixed_query", !out->FixedQuery.empty()}});
    return out;
  }

  util::Result<QueryResponse> GenerateQuery(const util::Context& ctx,
                                            const QueryRequest& req) const override {
    log().Info("generating sanitization query",
               {{"model", model_}, {"sensitive_columns", req.Columns.size()}});
    auto reply = send(ctx, queryPrompt(req.DatabaseType), buildQueryMessage(req));
    if (!reply) return util::Wrap(reply.error(), "llm query generation request");
    QueryResponse out;
    out.SQL = extractSQL(reply->text);
    if (out.SQL.empty()) return util::Failf("llm returned no SQL query (raw: {})", reply->text);
    out.Explanation = extractExplanation(reply->text);
    out.Usage = reply->usage;
    log().Info("query generation complete");
    return out;
  }

 private:
  const util::Logger& log() const { return logger_ ? *logger_ : util::DiscardLogger(); }

  template <class T>
  static util::Result<T> decode(const std::string& text, bool want_array) {
    auto parsed = util::ParseJSON(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (want_array ? !(parsed->is_array() || parsed->is_null()) : !parsed->is_object()) {
      return util::Failf("json: cannot unmarshal {} into {}", parsed->type_name(),
                         want_array ? "a list" : "an object");
    }
    return util::FromJSON<T>(*parsed);
  }

  // One request; the reply's text blocks and usage. The key is kept out of every error.
  util::Result<Reply> send(const util::Context& ctx, const std::string& system,
                           const std::string& user) const {
    auto r = post(ctx, system, user);
    if (!r && !apiKey_.empty() && r.error().Contains(apiKey_)) {
      std::string text = r.error().message();
      for (size_t at; (at = text.find(apiKey_)) != std::string::npos;) {
        text.replace(at, apiKey_.size(), "****");
      }
      return util::Fail(text, r.error().kind());
    }
    return r;
  }

  util::Result<Reply> post(const util::Context& parent, const std::string& system,
                           const std::string& user) const {
    if (!CredentialsAllowed(options_.baseURL)) {
      return util::Fail(
          "refusing to send the API key: the base URL must use https, or http to a loopback "
          "host");
    }
    ordered_json body = {
        {"model", model_},
        {"max_tokens", maxTokens_},
        {"system", ordered_json::array({{{"type", "text"}, {"text", system}}})},
        {"messages",
         ordered_json::array(
             {{{"role", "user"},
               {"content", ordered_json::array({{{"type", "text"}, {"text", user}}})}}})},
    };
    std::string payload = util::MarshalJSON(body);
    util::Context ctx = parent.WithTimeout(options_.timeout);

    std::string url = options_.baseURL + "/v1/messages";
    util::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.name = fmt::format("POST {}", util::Quote(url));
    req.headers = {{"x-api-key", apiKey_},
                   {"anthropic-version", kAPIVersion},
                   {"content-type", "application/json"},
                   {"accept", "application/json"}};
    req.body = payload;
    // The one time-out covers the connection too, and the model may think in silence for
    // longer than a minute before the first byte: the time-out alone bounds the wait.
    req.connect_timeout = options_.timeout;
    req.stall_limit = std::chrono::seconds(0);
    auto answer = util::HttpDo(ctx, req);
    if (!answer) return std::unexpected(answer.error());
    long status = answer->status;
    const std::string& response = answer->body;
    if (status < 200 || status > 299) return util::Fail(apiError(status, response));
    auto parsed = util::ParseJSON(response);
    if (!parsed || !parsed->is_object()) {
      return util::Fail("decoding API response: not a JSON object");
    }
    Reply out;
    if (const auto* content = util::FindMember(*parsed, "content"))
      out.text = extractText(*content);
    if (const auto* usage = util::FindMember(*parsed, "usage"); usage && usage->is_object()) {
      auto u = util::FromJSON<Usage>(*usage);
      if (u) out.usage = *u;
    }
    return out;
  }

  std::string apiKey_;
  std::string model_;
  int64_t maxTokens_;
  std::shared_ptr<const util::Logger> logger_;
  ClientOptions options_;
};

}  // namespace

bool CredentialsAllowed(const std::string& baseURL) {
  auto u = util::ParseURL(baseURL);
  if (!u) return false;
  if (u->scheme == "https") return !u->Hostname().empty();
  if (u->scheme != "http") return false;
  std::string host = util::ToLower(u->Hostname());
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  std::vector<std::string> parts = util::Split(host, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const Client> NewAnthropicClient(std::string apiKey, std::string model,
                                                 int64_t maxTokens,
                                                 std::shared_ptr<const util::Logger> logger,
                                                 ClientOptions options) {
  return std::make_shared<AnthropicClient>(std::move(apiKey), std::move(model), maxTokens,
                                           std::move(logger), std::move(options));
}

std::shared_ptr<const Client> NewAnthropicClient(std::string apiKey, std::string model,
                                                 int64_t maxTokens,
                                                 std::shared_ptr<const util::Logger> logger) {
  ClientOptions options;
  if (const char* base = std::getenv("ANTHROPIC_BASE_URL"); base != nullptr && *base != '\0') {
    options.baseURL = base;
  }
  return NewAnthropicClient(std::move(apiKey), std::move(model), maxTokens, std::move(logger),
                            std::move(options));
}

}  // namespace pevrax::shared::llm
