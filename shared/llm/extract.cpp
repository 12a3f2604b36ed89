// Cutting the reply text down to what it should hold, and the records' JSON.
#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "shared/llm/llm.h"

namespace pevrax::shared::llm {
namespace {

constexpr std::string_view kFence = "```";

// Rules 1 to 3 of the extraction, with `word` the language that rule 1 looks for.
std::string extractFenced(const std::string& text, std::string_view word) {
  std::string opener = std::string(kFence) + std::string(word);
  if (size_t open = text.find(opener); open != std::string::npos) {
    size_t body = open + opener.size();
    if (size_t close = text.find(kFence, body); close != std::string::npos) {
      return util::TrimSpace(std::string_view(text).substr(body, close - body));
    }
  }
  if (size_t open = text.find(kFence); open != std::string::npos) {
    size_t body = open + kFence.size();
    if (size_t nl = text.find('\n', body); nl != std::string::npos) body = nl + 1;
    if (size_t close = text.find(kFence, body); close != std::string::npos) {
      return util::TrimSpace(std::string_view(text).substr(body, close - body));
    }
  }
  return util::TrimSpace(text);
}

}  // namespace

std::string extractText(const nlohmann::ordered_json& content) {
  std::string out;
  bool first = true;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type == block.end() || *type != "text" || text == block.end() || !text->is_string()) {
      continue;
    }
    if (!first) out += '\n';
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

std::string extractJSON(const std::string& text) { return extractFenced(text, "json"); }

std::string extractSQL(const std::string& text) { return extractFenced(text, "sql"); }

std::string extractExplanation(const std::string& text) {
  size_t open = text.find(kFence);
  if (open == std::string::npos) return util::TrimSpace(text);
  size_t close = text.find(kFence, open + kFence.size());
  if (close == std::string::npos) return util::TrimSpace(text);
  std::string before = util::TrimSpace(std::string_view(text).substr(0, open));
  std::string after = util::TrimSpace(std::string_view(text).substr(close + kFence.size()));
  std::string out = before;
  if (!after.empty()) out += (out.empty() ? "" : "\n\n") + after;
  return util::TrimSpace(out);
}

void to_json(nlohmann::ordered_json& j, const ColumnSensitivity& v) {
  j = nlohmann::ordered_json::object();
  j["schema"] = v.Schema;
  j["table"] = v.Table;
  j["column"] = v.Column;
  j["data_type"] = v.DataType;
  j["sensitive"] = v.Sensitive;
  j["category"] = v.Category;
  j["confidence"] = v.Confidence;
  j["reason"] = v.Reason;
  j["sanitize_hint"] = v.SanitizeHint;
}

void from_json(const nlohmann::ordered_json& j, ColumnSensitivity& v) {
  util::ReadMember(j, "schema", v.Schema);
  util::ReadMember(j, "table", v.Table);
  util::ReadMember(j, "column", v.Column);
  util::ReadMember(j, "data_type", v.DataType);
  util::ReadMember(j, "sensitive", v.Sensitive);
  util::ReadMember(j, "category", v.Category);
  util::ReadMember(j, "confidence", v.Confidence);
  util::ReadMember(j, "reason", v.Reason);
  util::ReadMember(j, "sanitize_hint", v.SanitizeHint);
}

void to_json(nlohmann::ordered_json& j, const Usage& v) {
  j = nlohmann::ordered_json::object();
  j["input_tokens"] = v.InputTokens;
  j["output_tokens"] = v.OutputTokens;
}

void from_json(const nlohmann::ordered_json& j, Usage& v) {
  util::ReadMember(j, "input_tokens", v.InputTokens);
  util::ReadMember(j, "output_tokens", v.OutputTokens);
}

void to_json(nlohmann::ordered_json& j, const DebugResponse& v) {
  j = nlohmann::ordered_json::object();
  j["explanation"] = v.Explanation;
  j["suggestions"] = v.Suggestions;
  if (!v.FixedQuery.empty()) j["fixed_query"] = v.FixedQuery;
}

void from_json(const nlohmann::ordered_json& j, DebugResponse& v) {
  util::ReadMember(j, "explanation", v.Explanation);
  util::ReadMember(j, "suggestions", v.Suggestions);
  util::ReadMember(j, "fixed_query", v.FixedQuery);
}

}  // namespace pevrax::shared::llm
