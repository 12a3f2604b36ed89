/*
 * Turns store records into the JSON objects the handlers answer with. URLs pass through
 * util::MaskURL, access keys through util::MaskAccessKey and secret keys through maskSecretKey
 * before they leave; times go through RecordTime and sizes gain a SizeHuman text. Optional members
 * are left out when empty rather than sent as empty values. Stored JSON texts are embedded as JSON
 * where they parse.
 */
#include "internal/web/handlers/records.h"

#include "internal/util/dburl.h"

namespace pevrax::web::handlers {

OrderedJSON toTargetResponse(const model::Target& t) {
  OrderedJSON j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["db_type"] = t.DBType;
  j["src_url"] = util::MaskURL(t.SrcURL);
  j["dst_url"] = util::MaskURL(t.DstURL);
  j["sanitize_dst_url"] = util::MaskURL(t.SanitizeDstURL);
  j["sanitize_query_file"] = t.SanitizeQueryFile;
  j["storage_profile_id"] = t.StorageProfileID;
  j["sanitized_storage_profile_id"] = t.SanitizedStorageProfileID;
  j["dump_jobs"] = t.DumpJobs;
  j["restore_jobs"] = t.RestoreJobs;
  j["read_only"] = t.ReadOnly;
  // Empty filter lists are left out, so a target with no includes answers without those keys
  // rather than with an empty array.
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  list("src_schema_include", t.SrcSchemaInclude);
  list("src_schema_exclude", t.SrcSchemaExclude);
  list("dst_schema_include", t.DstSchemaInclude);
  list("dst_schema_exclude", t.DstSchemaExclude);
  list("table_include", t.TableInclude);
  list("table_exclude", t.TableExclude);
  if (!t.RowFilters.empty()) j["row_filters"] = t.RowFilters;
  if (!t.RowLimits.empty()) j["row_limits"] = t.RowLimits;
  j["created_at"] = RecordTime(t.CreatedAt);
  j["updated_at"] = RecordTime(t.UpdatedAt);
  return j;
}

OrderedJSON toSnapshotResponse(const model::Snapshot& s) {
  OrderedJSON j;
  j["id"] = s.ID;
  j["target_id"] = s.TargetID;
  j["name"] = s.Name;
  j["snapshot_type"] = s.SnapshotType;
  j["filename"] = s.Filename;
  j["size"] = s.Size;
  j["size_human"] = SizeHuman(s.Size);
  j["checksum"] = s.Checksum;
  j["created_at"] = RecordTime(s.CreatedAt);
  return j;
}

// The mask is the same whatever the key's length, so neither its length nor its characters leave
// the server. An empty key stays empty, so a client can tell an unset key from a set one. Profile
// updates compare against this text to recognise a mask sent back.
std::string maskSecretKey(const std::string& key) { return key.empty() ? "" : "****"; }

OrderedJSON toStorageProfileResponse(const model::StorageProfile& p) {
  OrderedJSON j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["provider"] = p.Provider;
  j["awscli_profile"] = p.AWSCLIProfile;
  j["access_key"] = util::MaskAccessKey(p.AccessKey);
  j["secret_key"] = maskSecretKey(p.SecretKey);
  j["region"] = p.Region;
  j["account_id"] = p.AccountID;
  j["endpoint"] = p.Endpoint;
  j["bucket"] = p.Bucket;
  j["prefix"] = p.Prefix;
  j["created_at"] = RecordTime(p.CreatedAt);
  j["updated_at"] = RecordTime(p.UpdatedAt);
  return j;
}

// The parse error is dropped: callers learn only whether the text parsed.
std::optional<OrderedJSON> ParseStoredJSON(const std::string& text) {
  auto parsed = util::ParseJSON(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

OrderedJSON toAnalysisResponse(const model::SanitizeAnalysis& a) {
  OrderedJSON j;
  j["id"] = a.ID;
  j["target_id"] = a.TargetID;
  j["version"] = a.Version;
  j["model"] = a.Model;
  j["include_samples"] = a.IncludeSamples;
  j["status"] = a.Status;
  if (!a.ErrorMessage.empty()) j["error_message"] = a.ErrorMessage;
  // An analysis that does not parse is still answered, as a plain JSON string holding the raw
  // stored text.
  if (!a.ColumnAnalysis.empty()) {
    auto parsed = ParseStoredJSON(a.ColumnAnalysis);
    j["column_analysis"] = parsed ? *parsed : OrderedJSON(a.ColumnAnalysis);
  }
  j["created_at"] = RecordTime(a.CreatedAt);
  return j;
}

OrderedJSON toQueryResponse(const model::SanitizeQuery& q) {
  OrderedJSON j;
  j["id"] = q.ID;
  j["target_id"] = q.TargetID;
  if (!q.AnalysisID.empty()) j["analysis_id"] = q.AnalysisID;
  j["version"] = q.Version;
  j["query_sql"] = q.QuerySQL;
  j["is_active"] = q.IsActive;
  j["source"] = q.Source;
  j["created_at"] = RecordTime(q.CreatedAt);
  return j;
}

OrderedJSON toEphemeralRunResponse(const model::EphemeralRun& run) {
  OrderedJSON j;
  j["id"] = run.ID;
  j["target_id"] = run.TargetID;
  j["status"] = run.Status;
  j["current_step"] = run.CurrentStep;
  j["fast_mode"] = run.FastMode;
  if (!run.SourceSnapshotID.empty()) j["source_snapshot_id"] = run.SourceSnapshotID;
  if (!run.SanitizedSnapshotID.empty()) j["sanitized_snapshot_id"] = run.SanitizedSnapshotID;
  if (!run.SanitizeQueryID.empty()) j["sanitize_query_id"] = run.SanitizeQueryID;
  j["docker_image"] = run.DockerImage;
  // steps is always present as an array. It is empty both when the run has no steps and when
  // GetSteps fails to decode them, so a decode failure is not reported.
  OrderedJSON steps = OrderedJSON::array();
  if (auto decoded = run.GetSteps()) {
    for (const auto& st : *decoded) {
      OrderedJSON s;
      s["step"] = st.Step;
      s["status"] = st.Status;
      // Step times appear only once set, so a step that has not begun has neither started_at nor
      // ended_at.
      if (st.StartedAt) s["started_at"] = RecordTime(*st.StartedAt);
      if (st.EndedAt) s["ended_at"] = RecordTime(*st.EndedAt);
      if (!st.Error.empty()) s["error"] = st.Error;
      if (!st.Detail.empty()) s["detail"] = st.Detail;
      steps.push_back(std::move(s));
    }
  }
  j["steps"] = std::move(steps);
  if (!run.ErrorMessage.empty()) j["error_message"] = run.ErrorMessage;
  // Unlike column_analysis, a debug suggestion that does not parse is left out entirely.
  if (!run.DebugSuggestion.empty()) {
    if (auto parsed = ParseStoredJSON(run.DebugSuggestion)) j["debug_suggestion"] = *parsed;
  }
  j["created_at"] = RecordTime(run.CreatedAt);
  j["updated_at"] = RecordTime(run.UpdatedAt);
  return j;
}

}  // namespace pevrax::web::handlers
