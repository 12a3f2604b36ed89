#include "internal/model/ephemeral_run.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/model/json_text.h"
#include "internal/util/json.h"

namespace pevrax::model {
namespace {

using json = util::OrderedJSON;

std::unexpected<util::Error> Mismatch(std::string_view member, const json& v,
                                      std::string_view want) {
  return util::Failf("cannot unmarshal {} into {} of type {}", v.type_name(), member, want);
}

// Null leaves the field as it is, as for a missing member.
util::Status ReadString(const json& obj, const char* member, std::string* out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return util::Ok();
  if (!it->is_string()) return Mismatch(member, *it, "string");
  *out = it->get<std::string>();
  return util::Ok();
}

util::Status ReadTime(const json& obj, const char* member, std::optional<util::TimePoint>* out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return util::Ok();
  if (!it->is_string()) return Mismatch(member, *it, "time");
  const auto& text = it->get_ref<const std::string&>();
  // Only RFC 3339 ("2006-01-02T15:04:05..."), not the store's blank-separated form.
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) {
    return util::Failf("parsing time {} as RFC 3339", json(text).dump());
  }
  auto tp = util::ParseStoreTime(text);
  if (!tp) return std::unexpected(std::move(tp.error()));
  *out = *tp;
  return util::Ok();
}

util::Result<std::vector<StepStatus>> DecodeSteps(const std::string& text) {
  auto parsed = util::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  std::vector<StepStatus> steps;
  if (doc.is_null()) return steps;
  if (!doc.is_array()) return Mismatch("steps", doc, "list of steps");
  for (const json& el : doc) {
    StepStatus s;
    if (!el.is_null()) {
      if (!el.is_object()) return Mismatch("step", el, "object");
      PEVRAX_TRY(ReadString(el, "step", &s.Step));
      PEVRAX_TRY(ReadString(el, "status", &s.Status));
      PEVRAX_TRY(ReadTime(el, "started_at", &s.StartedAt));
      PEVRAX_TRY(ReadTime(el, "ended_at", &s.EndedAt));
      PEVRAX_TRY(ReadString(el, "error", &s.Error));
      PEVRAX_TRY(ReadString(el, "detail", &s.Detail));
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace

util::Result<std::vector<StepStatus>> EphemeralRun::GetSteps() const {
  if (Steps.empty() || Steps == "[]") return std::vector<StepStatus>{};
  auto steps = DecodeSteps(Steps);
  if (!steps) return util::Wrap(steps.error(), "unmarshaling steps");
  return steps;
}

util::Status EphemeralRun::SetSteps(const std::vector<StepStatus>& steps) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StepStatus& s : steps) {
    nlohmann::ordered_json el;
    el["step"] = s.Step;
    el["status"] = s.Status;
    if (s.StartedAt) el["started_at"] = util::FormatRFC3339(*s.StartedAt);
    if (s.EndedAt) el["ended_at"] = util::FormatRFC3339(*s.EndedAt);
    if (!s.Error.empty()) el["error"] = s.Error;
    if (!s.Detail.empty()) el["detail"] = s.Detail;
    list.push_back(std::move(el));
  }
  // The writer replaces invalid UTF-8 rather than failing, so marshaling cannot fail here;
  // the Status stays for callers that treat it like any other write.
  Steps = CompactJSON(list);
  return util::Ok();
}

void EphemeralRun::InitSteps() {
  std::vector<StepStatus> steps;
  for (const char* name : kAllSteps) {
    StepStatus s;
    s.Step = name;
    s.Status = kStepStatusPending;
    steps.push_back(std::move(s));
  }
  (void)SetSteps(steps);
}

}  // namespace pevrax::model
