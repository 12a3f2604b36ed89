// Targets and snapshot records.
#include <map>
#include <vector>

#include "internal/service/verify.h"
#include "internal/util/dburl.h"
#include "internal/web/handlers/handlers.h"
#include "internal/web/handlers/records.h"

namespace pevrax::web::handlers {
namespace {

// The body of create and update. The numbers start at 0, read_only at false and the collections
// empty. ToTarget copies every member into a Target with no checks, leaving ID and the times for
// the caller and the store.
struct TargetRequest {
  std::string name, db_type, src_url, dst_url, sanitize_dst_url, sanitize_query_file;
  std::string storage_profile_id, sanitized_storage_profile_id;
  int dump_jobs = 0, restore_jobs = 0;
  bool read_only = false;
  std::vector<std::string> src_schema_include, src_schema_exclude, dst_schema_include,
      dst_schema_exclude, table_include, table_exclude;
  std::map<std::string, std::string> row_filters;
  std::map<std::string, int64_t> row_limits;

  void Read(const OrderedJSON& o) {
    using util::ReadMember;
    ReadMember(o, "name", name);
    ReadMember(o, "db_type", db_type);
    ReadMember(o, "src_url", src_url);
    ReadMember(o, "dst_url", dst_url);
    ReadMember(o, "sanitize_dst_url", sanitize_dst_url);
    ReadMember(o, "sanitize_query_file", sanitize_query_file);
    ReadMember(o, "storage_profile_id", storage_profile_id);
    ReadMember(o, "sanitized_storage_profile_id", sanitized_storage_profile_id);
    ReadMember(o, "dump_jobs", dump_jobs);
    ReadMember(o, "restore_jobs", restore_jobs);
    ReadMember(o, "read_only", read_only);
    ReadMember(o, "src_schema_include", src_schema_include);
    ReadMember(o, "src_schema_exclude", src_schema_exclude);
    ReadMember(o, "dst_schema_include", dst_schema_include);
    ReadMember(o, "dst_schema_exclude", dst_schema_exclude);
    ReadMember(o, "table_include", table_include);
    ReadMember(o, "table_exclude", table_exclude);
    ReadMember(o, "row_filters", row_filters);
    ReadMember(o, "row_limits", row_limits);
  }

  model::Target ToTarget() const {
    model::Target t;
    t.Name = name;
    t.DBType = db_type;
    t.SrcURL = src_url;
    t.DstURL = dst_url;
    t.SanitizeDstURL = sanitize_dst_url;
    t.SanitizeQueryFile = sanitize_query_file;
    t.StorageProfileID = storage_profile_id;
    t.SanitizedStorageProfileID = sanitized_storage_profile_id;
    t.DumpJobs = dump_jobs;
    t.RestoreJobs = restore_jobs;
    t.ReadOnly = read_only;
    t.SrcSchemaInclude = src_schema_include;
    t.SrcSchemaExclude = src_schema_exclude;
    t.DstSchemaInclude = dst_schema_include;
    t.DstSchemaExclude = dst_schema_exclude;
    t.TableInclude = table_include;
    t.TableExclude = table_exclude;
    t.RowFilters = row_filters;
    t.RowLimits = row_limits;
    return t;
  }
};

// Empty means "postgres"; false after answering 400.
bool CheckDBType(ResponseWriter& w, std::string& db_type) {
  // Example: "" becomes "postgres" and passes. "postgresql" passes unchanged and is not rewritten.
  // "MySQL" fails, because matching is case-sensitive. db_type is a reference, so the default
  // reaches the caller's request.
  if (db_type.empty()) db_type = "postgres";
  if (db_type == "postgres" || db_type == "postgresql" || db_type == "mysql") return true;
  JSONError(w, 400, "invalid db_type: must be postgres, postgresql, or mysql");
  return false;
}

// A blank URL, or the masked form the API itself answered, keeps the stored URL: a client
// that sends back what it read must not overwrite the URL with its mask.
std::string KeepOrReplace(const std::string& sent, const std::string& stored) {
  // When nothing is stored the mask check is skipped, so any non-blank sent value is taken as the
  // new URL.
  if (Blank(sent) || (!stored.empty() && sent == util::MaskURL(stored))) return stored;
  return sent;
}

}  // namespace

// Answers GET /targets from the cache when the store's data version matches, which skips both the
// store read and the serialisation.
void TargetHandler::List(ResponseWriter& w, Request&) const {
  // Read before the list, so that a write committed meanwhile makes the kept answer stale.
  auto version = s->db->DataVersion();
  // When DataVersion fails, the cache is neither read nor filled, so each such request reads the
  // store.
  if (version) {
    if (auto body = s->targetList->Get(*version)) return WriteJSONBody(w, 200, *body);
  }
  auto all = s->targets->GetAll();
  if (!all)
    return Fail(w, *s->logger, all.error(), "", "listing targets", "failed to list targets");
  OrderedJSON out = OrderedJSON::array();
  for (const auto& t : *all) out.push_back(toTargetResponse(t));
  // Serialised once, so the cached text and the text sent are the same.
  std::string body = JSONBody(out);
  if (version) s->targetList->Put(*version, body);
  WriteJSONBody(w, 200, body);
}

void TargetHandler::Create(ResponseWriter& w, Request& r) const {
  TargetRequest req;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { req.Read(o); })) return;
  // Only name and src_url are required; dst_url and sanitize_dst_url may be blank.
  if (Blank(req.name)) return JSONError(w, 400, "name is required");
  if (Blank(req.src_url)) return JSONError(w, 400, "src_url is required");
  if (!CheckDBType(w, req.db_type)) return;
  model::Target t = req.ToTarget();
  if (auto st = s->targets->Create(t); !st)
    return Fail(w, *s->logger, st.error(), "", "creating target", "failed to create target");
  // Answered from the local t, not read back, with its URLs masked.
  JSON(w, 201, toTargetResponse(t));
}

void TargetHandler::Get(ResponseWriter& w, Request& r) const {
  AnswerOne(w, *s->logger, s->targets->GetByID(r.Param("id")), toTargetResponse, kTargetNotFound,
            "getting target", "failed to get target");
}

// The stored target is fetched before the body is decoded, so an unknown id takes the not-found
// path even when the body is also bad.
void TargetHandler::Update(ResponseWriter& w, Request& r) const {
  auto stored = s->targets->GetByID(r.Param("id"));
  if (!stored)
    return Fail(w, *s->logger, stored.error(), kTargetNotFound, "getting target for update",
                "failed to get target");
  TargetRequest req;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { req.Read(o); })) return;
  if (Blank(req.name)) return JSONError(w, 400, "name is required");
  // The stored word is kept even where create refuses it: the command line stores "mariadb".
  if ((req.db_type.empty() || req.db_type != stored->DBType) && !CheckDBType(w, req.db_type))
    return;
  // Example for the db_type rule above: with "mariadb" stored, a request sending "mariadb" skips
  // CheckDBType, while one sending "" is defaulted to "postgres" and replaces it. All other
  // members come from the body, so omitted ones are written as zero or empty. Only ID and the
  // three URLs are merged with the stored record.
  model::Target t = req.ToTarget();
  t.ID = stored->ID;
  t.SrcURL = KeepOrReplace(req.src_url, stored->SrcURL);
  t.DstURL = KeepOrReplace(req.dst_url, stored->DstURL);
  t.SanitizeDstURL = KeepOrReplace(req.sanitize_dst_url, stored->SanitizeDstURL);
  if (auto st = s->targets->Update(t); !st)
    return Fail(w, *s->logger, st.error(), kTargetNotFound, "updating target",
                "failed to update target");
  // Read back so the answer reflects the stored row, including the URLs that KeepOrReplace kept.
  auto back = s->targets->GetByID(t.ID);
  if (!back)
    return Fail(w, *s->logger, back.error(), "", "reading updated target",
                "target updated but failed to read back");
  JSON(w, 200, toTargetResponse(*back));
}

void TargetHandler::Delete(ResponseWriter& w, Request& r) const {
  AnswerDelete(w, *s->logger, s->targets->Delete(r.Param("id")), kTargetNotFound, "deleting target",
               "failed to delete target");
}

// A new VerifyService is built for each request, given only the target repository and the logger.
// It is passed the target's name, not its id.
void TargetHandler::Verify(ResponseWriter& w, Request& r) const {
  auto t = s->targets->GetByID(r.Param("id"));
  if (!t)
    return Fail(w, *s->logger, t.error(), kTargetNotFound, "getting target for verify",
                "failed to get target");
  service::VerifyService svc;
  svc.targetRepo = s->targets;
  svc.logger = s->logger;
  auto results = svc.Verify(r.ctx, t->Name);
  if (!results)
    return Fail(w, *s->logger, results.error(), "", "verifying target", "verification failed");
  OrderedJSON out = OrderedJSON::array();
  for (const auto& v : *results) {
    // Each result's URL is masked as in target responses. warning appears only when set. The ping
    // error is cleaned, and it is left out if cleaning leaves nothing.
    OrderedJSON j;
    j["label"] = v.Label;
    j["url"] = util::MaskURL(v.URL);
    j["ok"] = v.OK;
    if (v.Warning) j["warning"] = true;
    j["status"] = v.Status;
    if (!v.Message.empty()) j["message"] = v.Message;
    if (v.Error) {
      std::string cleaned = util::CleanPingError(v.Error->message());
      if (!cleaned.empty()) j["error"] = cleaned;
    }
    out.push_back(std::move(j));
  }
  JSON(w, 200, out);
}

void SnapshotHandler::ListByTarget(ResponseWriter& w, Request& r) const {
  // The route parameter is resolved to a target id first. Any failure to resolve answers 404
  // without logging.
  auto id = resolveTargetID(*s->targets, r.Param("id"));
  if (!id) return JSONError(w, 404, kTargetNotFound);
  AnswerList(w, *s->logger, s->snapshots->GetByTargetID(*id), toSnapshotResponse,
             "listing snapshots", "failed to list snapshots");
}

void SnapshotHandler::Get(ResponseWriter& w, Request& r) const {
  AnswerOne(w, *s->logger, s->snapshots->GetByID(r.Param("id")), toSnapshotResponse,
            kSnapshotNotFound, "getting snapshot", "failed to get snapshot");
}

void SnapshotHandler::Delete(ResponseWriter& w, Request& r) const {
  AnswerDelete(w, *s->logger, s->snapshots->Delete(r.Param("id")), kSnapshotNotFound,
               "deleting snapshot", "failed to delete snapshot");
}

}  // namespace pevrax::web::handlers
