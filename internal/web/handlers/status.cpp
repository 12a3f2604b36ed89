// Health, statistics, tool status and builds.
#include <algorithm>

#include "internal/util/timefmt.h"
#include "internal/web/handlers/handlers.h"
#include "internal/web/handlers/records.h"

namespace pevrax::web::handlers {

// Ignores the request and never reads the store, so it answers 200 with the version even when the
// database cannot be reached.
void Health(const Shared& s, ResponseWriter& w, Request&) {
  OrderedJSON j;
  j["status"] = "ok";
  j["version"] = s.version;
  JSON(w, 200, j);
}

void StatsHandler::Get(ResponseWriter& w, Request&) const {
  // Every failure goes through Fail with the same public message; only the logged text differs.
  auto fail = [&](const util::Error& err, const char* msg) {
    Fail(w, *s->logger, err, "", msg, "failed to get stats");
  };
  // Reads one scalar into out. No row or a NULL value leaves out at its prior value. Example:
  // SUM(size) over an empty snapshots table yields NULL, so total stays 0, whereas COUNT(*) yields
  // 0.
  auto count = [&](const char* sql, int64_t* out) -> util::Status {
    auto row = s->db->QueryRow(sql);
    if (!row) return std::unexpected(row.error());
    if (!*row) return util::Ok();
    database::Value v;
    // Scanning into a Value first lets a NULL be seen before the integer scan.
    PEVRAX_TRY((*row)->Scan(v));
    if (!v.IsNull()) PEVRAX_TRY((*row)->Scan(*out));
    return util::Ok();
  };
  // Each figure comes from its own query, so writes made in between can leave the counts and the
  // sum out of step with one another.
  int64_t targets = 0, snapshots = 0, profiles = 0, total = 0;
  if (auto st = count("SELECT COUNT(*) FROM targets", &targets); !st)
    return fail(st.error(), "counting targets");
  if (auto st = count("SELECT COUNT(*) FROM snapshots", &snapshots); !st)
    return fail(st.error(), "counting snapshots");
  if (auto st = count("SELECT COUNT(*) FROM storage_profiles", &profiles); !st)
    return fail(st.error(), "counting storage profiles");
  if (auto st = count("SELECT SUM(size) FROM snapshots", &total); !st)
    return fail(st.error(), "summing snapshot sizes");
  // Reads the five newest snapshots by created_at as raw columns, not through the snapshot
  // repository.
  auto rows = s->db->Query(
      "SELECT id, target_id, name, snapshot_type, size, created_at FROM snapshots "
      "ORDER BY created_at DESC LIMIT 5");
  if (!rows) return fail(rows.error(), "querying recent snapshots");
  OrderedJSON recent = OrderedJSON::array();
  for (const auto& row : *rows) {
    std::string id, target_id, name, type, created;
    int64_t size = 0;
    // A row that fails to scan is logged and skipped. The list may then hold fewer than five
    // entries, and the request still succeeds.
    if (auto st = row.Scan(id, target_id, name, type, size, created); !st) {
      s->logger->Error("scanning recent snapshot", {{"error", st.error().message()}});
      continue;
    }
    OrderedJSON j;
    j["id"] = id;
    j["target_id"] = target_id;
    j["name"] = name;
    j["snapshot_type"] = type;
    j["size"] = size;
    j["size_human"] = SizeHuman(size);
    // The stored time is rewritten as RFC 3339 with its own UTC offset, rather than through
    // RecordTime. Text that does not parse is passed through unchanged.
    auto zoned = util::ParseStoreTimeZoned(created);
    j["created_at"] = zoned ? util::FormatRFC3339(zoned->time, zoned->utc_offset_seconds) : created;
    recent.push_back(std::move(j));
  }
  OrderedJSON out;
  out["target_count"] = targets;
  out["snapshot_count"] = snapshots;
  out["storage_profile_count"] = profiles;
  out["total_snapshot_size"] = total;
  out["total_size_human"] = SizeHuman(total);
  out["recent_snapshots"] = std::move(recent);
  JSON(w, 200, out);
}

void StatusHandler::VerifyStorageProfile(ResponseWriter& w, Request& r) const {
  AnswerOne(
      w, *s->logger, status->CheckStorageProfile(r.ctx, r.Param("id")),
      [](const service::StorageProfileStatus& v) { return service::ToJSON(v); }, kProfileNotFound,
      "checking storage profile", "failed to check storage profile");
}

void StatusHandler::StorageProfileStatuses(ResponseWriter& w, Request& r) const {
  AnswerList(
      w, *s->logger, status->CheckAllStorageProfiles(r.ctx),
      [](const service::StorageProfileStatus& v) { return service::ToJSON(v); },
      "checking all storage profiles", "failed to check storage profiles");
}

// Builds the array itself. The id here names a target, so failures go through Fail with
// kTargetNotFound.
void StatusHandler::SnapshotStatusesByTarget(ResponseWriter& w, Request& r) const {
  auto res = status->CheckSnapshotStatuses(r.ctx, r.Param("id"));
  if (!res)
    return Fail(w, *s->logger, res.error(), kTargetNotFound, "checking snapshot statuses",
                "failed to check snapshot statuses");
  OrderedJSON out = OrderedJSON::array();
  for (const auto& v : *res) out.push_back(service::ToJSON(v));
  JSON(w, 200, out);
}

void StatusHandler::SnapshotStatus(ResponseWriter& w, Request& r) const {
  AnswerOne(
      w, *s->logger, status->CheckSnapshotStatus(r.ctx, r.Param("id")),
      [](const service::SnapshotStatus& v) { return service::ToJSON(v); }, kSnapshotNotFound,
      "checking snapshot status", "failed to check snapshot status");
}

void StatusHandler::ToolStatus(ResponseWriter& w, Request& r) const {
  auto res = toolStatus->CheckToolStatus(r.ctx, r.Param("id"));
  if (!res)
    return Fail(w, *s->logger, res.error(), kTargetNotFound, "checking tool status",
                "failed to check tool status");
  // The service's result converts directly to the JSON answer.
  JSON(w, 200, OrderedJSON(*res));
}

// Looks the target up by id, then hands the build service its name. The answer is 201 with the new
// snapshot record.
void BuildHandler::Build(ResponseWriter& w, Request& r) const {
  auto t = s->targets->GetByID(r.Param("id"));
  if (!t)
    return Fail(w, *s->logger, t.error(), kTargetNotFound, "getting target for build",
                "failed to get target");
  auto snap = build->Build(r.ctx, t->Name, 0);
  if (!snap)
    return Fail(w, *s->logger, snap.error(), "", "building snapshot", "build failed",
                {{"target", t->Name}});
  JSON(w, 201, toSnapshotResponse(*snap));
}

void PushHandler::Push(ResponseWriter& w, Request& r) const {
  auto snap = s->snapshots->GetByID(r.Param("id"));
  if (!snap)
    return Fail(w, *s->logger, snap.error(), kSnapshotNotFound, "getting snapshot for push",
                "failed to get snapshot");
  // The target comes from the snapshot's own TargetID, so the route needs only the snapshot id.
  auto t = s->targets->GetByID(snap->TargetID);
  if (!t)
    return Fail(w, *s->logger, t.error(), "", "getting target for push", "failed to get target");
  // The target's snapshot list is read so that the record handed to PushSnapshot is the one found
  // in that list.
  auto list = s->snapshots->GetByTargetID(t->ID);
  if (!list)
    return Fail(w, *s->logger, list.error(), "", "listing snapshots for push",
                "failed to list snapshots");
  // The record itself is pushed, never a list position that a new build could shift.
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const model::Snapshot& x) { return x.ID == snap->ID; });
  // The snapshot may have been deleted between the two reads; that case answers 404.
  if (it == list->end()) return JSONError(w, 404, kSnapshotNotFound);
  if (auto st = push->PushSnapshot(r.ctx, *t, *it, true); !st)
    return Fail(w, *s->logger, st.error(), "", "pushing snapshot", "push failed",
                {{"snapshot", snap->Name}});
  JSON(w, 200, {{"status", "ok"}, {"message", "Snapshot pushed successfully"}});
}

}  // namespace pevrax::web::handlers
