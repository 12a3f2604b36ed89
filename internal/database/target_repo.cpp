#include "internal/database/target_repo.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/database/field_crypt.h"
#include "internal/model/json_text.h"
#include "internal/util/json.h"
#include "shared/encryption/uuid.h"

namespace pevrax::database {
namespace {

using nlohmann::json;

constexpr const char* kTargetColumns =
    "id, name, db_type, src_url, dst_url, sanitize_dst_url, sanitize_query_file, "
    "storage_profile_id, sanitized_storage_profile_id, dump_jobs, restore_jobs, read_only, "
    "src_schema_include, src_schema_exclude, dst_schema_include, dst_schema_exclude, "
    "table_include, table_exclude, row_filters, row_limits, created_at, updated_at";

std::string EncodeList(const std::vector<std::string>& list) {
  return list.empty() ? "" : model::CompactJSON(json(list));
}

template <class V>
std::string EncodeMap(const std::map<std::string, V>& map) {
  return map.empty() ? "" : model::CompactJSON(json(map));
}

// Text that is not JSON of the expected shape reads as an absent value, not an error: a
// damaged filter column must not make the target unreadable.
std::vector<std::string> DecodeList(const std::string& text) {
  if (text.empty()) return {};
  auto j = util::ParseJSON(text);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& el : *j) {
    if (!el.is_string()) return {};
    out.push_back(el.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> DecodeFilters(const std::string& text) {
  if (text.empty()) return {};
  auto j = util::ParseJSON(text);
  if (!j || !j->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

std::map<std::string, int64_t> DecodeLimits(const std::string& text) {
  if (text.empty()) return {};
  auto j = util::ParseJSON(text);
  if (!j || !j->is_object()) return {};
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : j->items()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return {};
    if (!v.is_number_integer()) return {};
    out[k] = v.get<int64_t>();
  }
  return out;
}

}  // namespace

struct TargetRepo::Encrypted {
  std::string src_url, dst_url, sanitize_dst_url;
};

util::Result<TargetRepo::Encrypted> TargetRepo::EncryptURLs(const model::Target& t) const {
  Encrypted e;
  auto src = EncryptField(t.SrcURL, secret_key_, "src_url");
  if (!src) return std::unexpected(std::move(src.error()));
  e.src_url = std::move(*src);
  auto dst = EncryptField(t.DstURL, secret_key_, "dst_url");
  if (!dst) return std::unexpected(std::move(dst.error()));
  e.dst_url = std::move(*dst);
  auto sdst = EncryptField(t.SanitizeDstURL, secret_key_, "sanitize_dst_url");
  if (!sdst) return std::unexpected(std::move(sdst.error()));
  e.sanitize_dst_url = std::move(*sdst);
  return e;
}

// `before`, the record's columns from name to row_limits in table order, then `after`.
Params TargetRepo::WithFields(Params before, const model::Target& t, const Encrypted& enc,
                              Params after) {
  Params p = std::move(before);
  for (Value v : {Value(t.Name), Value(t.DBType), Value(enc.src_url), Value(enc.dst_url),
                  Value(enc.sanitize_dst_url), Value(t.SanitizeQueryFile),
                  NullIfEmpty(t.StorageProfileID), NullIfEmpty(t.SanitizedStorageProfileID),
                  Value(t.DumpJobs), Value(t.RestoreJobs), Value(t.ReadOnly),
                  Value(EncodeList(t.SrcSchemaInclude)), Value(EncodeList(t.SrcSchemaExclude)),
                  Value(EncodeList(t.DstSchemaInclude)), Value(EncodeList(t.DstSchemaExclude)),
                  Value(EncodeList(t.TableInclude)), Value(EncodeList(t.TableExclude)),
                  Value(EncodeMap(t.RowFilters)), Value(EncodeMap(t.RowLimits))})
    p.push_back(std::move(v));
  p.insert(p.end(), after.begin(), after.end());
  return p;
}

util::Status TargetRepo::Create(model::Target& t) const {
  PEVRAX_TRY(model::ValidateTargetName(t.Name));
  if (t.ID.empty()) {
    auto id = encryption::NewUUID();
    if (!id) return util::Wrap(id.error(), "inserting target");
    t.ID = *id;
  }
  auto enc = EncryptURLs(t);
  if (!enc) return std::unexpected(std::move(enc.error()));
  auto now = std::chrono::system_clock::now();
  auto n =
      db_->Exec(fmt::format("INSERT INTO targets ({}) VALUES "
                            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            kTargetColumns),
                WithFields({t.ID}, t, *enc, {now, now}));
  if (!n) return util::Wrap(n.error(), "inserting target");
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return util::Ok();
}

util::Result<model::Target> TargetRepo::Decode(const Row& row) const {
  model::Target t;
  std::string src_include, src_exclude, dst_include, dst_exclude, table_include, table_exclude,
      row_filters, row_limits;
  auto st =
      row.Scan(t.ID, t.Name, t.DBType, t.SrcURL, t.DstURL, t.SanitizeDstURL, t.SanitizeQueryFile,
               t.StorageProfileID, t.SanitizedStorageProfileID, t.DumpJobs, t.RestoreJobs,
               t.ReadOnly, src_include, src_exclude, dst_include, dst_exclude, table_include,
               table_exclude, row_filters, row_limits, t.CreatedAt, t.UpdatedAt);
  if (!st) return util::Wrap(st.error(), "scanning target");
  t.SrcSchemaInclude = DecodeList(src_include);
  t.SrcSchemaExclude = DecodeList(src_exclude);
  t.DstSchemaInclude = DecodeList(dst_include);
  t.DstSchemaExclude = DecodeList(dst_exclude);
  t.TableInclude = DecodeList(table_include);
  t.TableExclude = DecodeList(table_exclude);
  t.RowFilters = DecodeFilters(row_filters);
  t.RowLimits = DecodeLimits(row_limits);
  PEVRAX_TRY(DecryptField(t.SrcURL, secret_key_, "src_url"));
  PEVRAX_TRY(DecryptField(t.DstURL, secret_key_, "dst_url"));
  PEVRAX_TRY(DecryptField(t.SanitizeDstURL, secret_key_, "sanitize_dst_url"));
  return t;
}

util::Result<model::Target> TargetRepo::GetOne(std::string_view column,
                                               std::string_view value) const {
  auto row = db_->QueryRow(
      fmt::format("SELECT {} FROM targets WHERE {} = ?", kTargetColumns, column), {value});
  if (!row) return util::Wrap(row.error(), "scanning target");
  if (!row->has_value()) return util::Fail("target not found", util::ErrorKind::kNotFound);
  return Decode(**row);
}

util::Result<model::Target> TargetRepo::GetByID(std::string_view id) const {
  return GetOne("id", id);
}

util::Result<model::Target> TargetRepo::GetByName(std::string_view name) const {
  return GetOne("name", name);
}

util::Result<std::vector<model::Target>> TargetRepo::GetAll() const {
  auto rows = db_->Query(fmt::format("SELECT {} FROM targets ORDER BY name", kTargetColumns));
  if (!rows) return util::Wrap(rows.error(), "querying targets");
  std::vector<model::Target> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto t = Decode(row);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

util::Status TargetRepo::Update(model::Target& t) const {
  PEVRAX_TRY(model::ValidateTargetName(t.Name));
  auto enc = EncryptURLs(t);
  if (!enc) return std::unexpected(std::move(enc.error()));
  auto now = std::chrono::system_clock::now();
  auto n = db_->Exec(
      "UPDATE targets SET name = ?, db_type = ?, src_url = ?, dst_url = ?, sanitize_dst_url = ?, "
      "sanitize_query_file = ?, storage_profile_id = ?, sanitized_storage_profile_id = ?, "
      "dump_jobs = ?, restore_jobs = ?, read_only = ?, src_schema_include = ?, "
      "src_schema_exclude = ?, dst_schema_include = ?, dst_schema_exclude = ?, "
      "table_include = ?, table_exclude = ?, row_filters = ?, row_limits = ?, updated_at = ? "
      "WHERE id = ?",
      WithFields({}, t, *enc, {now, t.ID}));
  if (!n) return util::Wrap(n.error(), "updating target");
  if (*n == 0) return NotFoundWithID("target", t.ID);
  t.UpdatedAt = now;
  return util::Ok();
}

util::Status TargetRepo::Delete(std::string_view id) const {
  auto n = db_->Exec("DELETE FROM targets WHERE id = ?", {id});
  if (!n) return util::Wrap(n.error(), "deleting target");
  if (*n == 0) return NotFoundWithID("target", id);
  return util::Ok();
}

}  // namespace pevrax::database
