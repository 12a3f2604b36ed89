// The Messages API client over libcurl: one POST to <base>/v1/messages per operation.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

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

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

int progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const util::Context*>(ctx)->Done() ? 1 : 0;
}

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

    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return util::Fail("creating HTTP request");
    std::string url = options_.baseURL + "/v1/messages";
    std::string key_header = "x-api-key: " + apiKey_;
    std::string version_header = std::string("anthropic-version: ") + kAPIVersion;
    curl_slist* headers = nullptr;
    for (const std::string& h :
         {key_header, version_header, std::string("content-type: application/json"),
          std::string("accept: application/json"),
          // No wait for "100 Continue" before a large body.
          std::string("Expect:")}) {
      headers = curl_slist_append(headers, h.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            curl_slist_free_all);
    std::string response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    // The progress callback sees a cancel within about a second; the deadline is exact.
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - util::Context::Clock::now());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    CURLcode rc = curl_easy_perform(c);
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return util::Fail(util::kContextDeadlineExceeded, util::ErrorKind::kDeadlineExceeded);
    }
    if (rc != CURLE_OK) {
      return util::Failf("POST {}: {}", util::Quote(url), curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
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
