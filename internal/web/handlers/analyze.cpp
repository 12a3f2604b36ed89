// Sanitize analyses and sanitize queries.
#include "internal/web/handlers/handlers.h"
#include "internal/web/handlers/records.h"

namespace pevrax::web::handlers {
namespace {

// Decodes the body as JSON and reads one member into *out. On false, the callers return without
// writing anything more, leaving the answer to DecodeBody. Callers then reject a blank value with
// 400.
bool ReadText(ResponseWriter& w, const Request& r, const char* key, std::string* out) {
  return DecodeBody(w, r, [&](const OrderedJSON& o) { util::ReadMember(o, key, *out); });
}

}  // namespace

void AnalyzeHandler::TriggerAnalysis(ResponseWriter& w, Request& r) const {
  // Without an analysis client the request is refused before the target is looked up.
  if (!llm) return JSONError(w, 400, "analysis API key not configured");
  auto t = s->targets->GetByID(r.Param("id"));
  if (!t)
    return Fail(w, *s->logger, t.error(), kTargetNotFound, "getting target for analysis",
                "failed to get target");
  // These defaults are used when no body is sent or it omits a member.
  bool include_samples = false;
  std::string model;
  int sample_rows = 0;
  // A body of undeclared length is not read.
  if (r.content_length > 0 && !DecodeBody(w, r, [&](const OrderedJSON& o) {
        util::ReadMember(o, "include_samples", include_samples);
        util::ReadMember(o, "model", model);
        util::ReadMember(o, "sample_rows", sample_rows);
      }))
    return;
  auto svc = service::NewAnalyzeService(s->targets, s->analyses, s->queries, llm, s->logger);
  // The analysis is keyed by the target's name, not the id taken from the path.
  auto res = svc.Analyze(r.ctx, t->Name, include_samples, sample_rows, model, false);
  // Once the time limit (or the client) ended the request, the route answers 504.
  if (!res) {
    s->logger->Error("running analysis", {{"error", res.error().message()}});
    if (!r.ctx.Done()) JSONError(w, 500, res.error().message());
    return;
  }
  // A result that arrives after the context ended is also not written.
  if (r.ctx.Done()) return;
  OrderedJSON out;
  out["analysis"] = toAnalysisResponse(res->Analysis);
  if (res->Query) out["query"] = toQueryResponse(*res->Query);
  OrderedJSON columns = OrderedJSON::array();
  for (const auto& c : res->SensitiveColumns) columns.push_back(OrderedJSON(c));
  // sensitive_columns is always present, and is an empty array when none were found. query appears
  // only when the analysis produced one.
  out["sensitive_columns"] = std::move(columns);
  // A generated query left inactive says why.
  if (!res->Warnings.empty()) out["warnings"] = res->Warnings;
  JSON(w, 200, out);
}

void AnalyzeHandler::ListAnalyses(ResponseWriter& w, Request& r) const {
  AnswerList(w, *s->logger, s->analyses->GetByTargetID(r.Param("id")), toAnalysisResponse,
             "listing analyses", "failed to list analyses");
}

void AnalyzeHandler::GetAnalysis(ResponseWriter& w, Request& r) const {
  AnswerOne(w, *s->logger, s->analyses->GetByID(r.Param("id")), toAnalysisResponse,
            kAnalysisNotFound, "getting analysis", "failed to get analysis");
}

void AnalyzeHandler::DeleteAnalysis(ResponseWriter& w, Request& r) const {
  AnswerDelete(w, *s->logger, s->analyses->Delete(r.Param("id")), kAnalysisNotFound,
               "deleting analysis", "failed to delete analysis");
}

void AnalyzeHandler::ListQueries(ResponseWriter& w, Request& r) const {
  AnswerList(w, *s->logger, s->queries->GetByTargetID(r.Param("id")), toQueryResponse,
             "listing queries", "failed to list queries");
}

void AnalyzeHandler::CreateQuery(ResponseWriter& w, Request& r) const {
  // The target is resolved before the body is read, so an unknown target answers 404 even when the
  // body is bad.
  auto target_id = resolveTargetID(*s->targets, r.Param("id"));
  if (!target_id) return JSONError(w, 404, kTargetNotFound);
  std::string sql;
  if (!ReadText(w, r, "query_sql", &sql)) return;
  if (Blank(sql)) return JSONError(w, 400, "query_sql is required");
  model::SanitizeQuery q;
  q.TargetID = *target_id;
  q.QuerySQL = sql;
  // A query created through this route is marked as imported.
  q.Source = model::kQuerySourceImported;
  if (auto st = s->queries->Create(q); !st)
    return Fail(w, *s->logger, st.error(), "", "creating query", "failed to create query");
  JSON(w, 201, toQueryResponse(q));
}

void AnalyzeHandler::ActivateQuery(ResponseWriter& w, Request& r) const {
  std::string query_id;
  if (!ReadText(w, r, "query_id", &query_id)) return;
  if (Blank(query_id)) return JSONError(w, 400, "query_id is required");
  // The path id and the body's query_id are both passed to SetActive.
  if (auto st = s->queries->SetActive(r.Param("id"), query_id); !st)
    return Fail(w, *s->logger, st.error(), kQueryNotFound, "activating query",
                "failed to activate query");
  // Reads the query back so the answer shows the stored state. A failed read-back is reported even
  // though activation already succeeded.
  auto q = s->queries->GetByID(query_id);
  if (!q)
    return Fail(w, *s->logger, q.error(), "", "getting activated query",
                "query activated but failed to read back");
  JSON(w, 200, toQueryResponse(*q));
}

void AnalyzeHandler::GetQuery(ResponseWriter& w, Request& r) const {
  AnswerOne(w, *s->logger, s->queries->GetByID(r.Param("id")), toQueryResponse, kQueryNotFound,
            "getting query", "failed to get query");
}

void AnalyzeHandler::EditQuery(ResponseWriter& w, Request& r) const {
  // The query is fetched before the body is read, so an unknown id answers 404 first. Only
  // QuerySQL is changed; the other fields are written back as they were read.
  auto q = s->queries->GetByID(r.Param("id"));
  if (!q)
    return Fail(w, *s->logger, q.error(), kQueryNotFound, "getting query for edit",
                "failed to get query");
  std::string sql;
  if (!ReadText(w, r, "query_sql", &sql)) return;
  if (Blank(sql)) return JSONError(w, 400, "query_sql is required");
  q->QuerySQL = sql;
  if (auto st = s->queries->Update(*q); !st)
    return Fail(w, *s->logger, st.error(), "", "updating query", "failed to update query");
  // Reading back after the update makes the answer reflect what was stored, not the edited copy.
  auto back = s->queries->GetByID(q->ID);
  if (!back)
    return Fail(w, *s->logger, back.error(), "", "reading updated query",
                "query updated but failed to read back");
  JSON(w, 200, toQueryResponse(*back));
}

void AnalyzeHandler::DeleteQuery(ResponseWriter& w, Request& r) const {
  AnswerDelete(w, *s->logger, s->queries->Delete(r.Param("id")), kQueryNotFound, "deleting query",
               "failed to delete query");
}

}  // namespace pevrax::web::handlers
