// The API's handlers, one record per resource family, each holding what the server made
// once at start (repositories, services, settings). They keep no state of their own: every
// request reads the store afresh, so they may serve any number of requests at once.
#pragma once

#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/database/ephemeral_run_repo.h"
#include "internal/database/sanitize_analysis_repo.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/storage_profile_repo.h"
#include "internal/database/target_repo.h"
#include "internal/service/analyze.h"
#include "internal/service/build.h"
#include "internal/service/ephemeral.h"
#include "internal/service/push.h"
#include "internal/service/status.h"
#include "internal/service/toolstatus.h"
#include "internal/util/log.h"
#include "internal/util/tasks.h"
#include "internal/web/handlers/answer_cache.h"
#include "internal/web/http.h"

namespace pevrax::web::handlers {

// What the handlers share; made once by registerRoutes.
struct Shared {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<database::TargetRepo> targets;
  std::shared_ptr<database::SnapshotRepo> snapshots;
  std::shared_ptr<database::StorageProfileRepo> profiles;
  std::shared_ptr<database::SanitizeAnalysisRepo> analyses;
  std::shared_ptr<database::SanitizeQueryRepo> queries;
  std::shared_ptr<database::EphemeralRunRepo> runs;
  std::shared_ptr<const util::Logger> logger;
  std::string version;
  // The working directory with "~/" expanded.
  std::string workingDir;
  // GET /targets while the store is unchanged.
  std::shared_ptr<AnswerCache> targetList = std::make_shared<AnswerCache>();
};
using SharedPtr = std::shared_ptr<const Shared>;

struct TargetHandler {
  SharedPtr s;
  void List(ResponseWriter& w, Request& r) const;
  void Create(ResponseWriter& w, Request& r) const;
  void Get(ResponseWriter& w, Request& r) const;
  void Update(ResponseWriter& w, Request& r) const;
  void Delete(ResponseWriter& w, Request& r) const;
  void Verify(ResponseWriter& w, Request& r) const;
};

struct SnapshotHandler {
  SharedPtr s;
  void ListByTarget(ResponseWriter& w, Request& r) const;
  void Get(ResponseWriter& w, Request& r) const;
  void Delete(ResponseWriter& w, Request& r) const;
};

struct StorageProfileHandler {
  SharedPtr s;
  void List(ResponseWriter& w, Request& r) const;
  void Create(ResponseWriter& w, Request& r) const;
  void Get(ResponseWriter& w, Request& r) const;
  void Update(ResponseWriter& w, Request& r) const;
  void Delete(ResponseWriter& w, Request& r) const;
};

struct StatsHandler {
  SharedPtr s;
  void Get(ResponseWriter& w, Request& r) const;
};

void Health(const Shared& s, ResponseWriter& w, Request& r);

struct StatusHandler {
  SharedPtr s;
  std::shared_ptr<const service::StatusService> status;
  std::shared_ptr<const service::ToolStatusService> toolStatus;
  void VerifyStorageProfile(ResponseWriter& w, Request& r) const;
  void StorageProfileStatuses(ResponseWriter& w, Request& r) const;
  void SnapshotStatusesByTarget(ResponseWriter& w, Request& r) const;
  void SnapshotStatus(ResponseWriter& w, Request& r) const;
  void ToolStatus(ResponseWriter& w, Request& r) const;
};

struct PushHandler {
  SharedPtr s;
  std::shared_ptr<const service::PushServiceInterface> push;
  void Push(ResponseWriter& w, Request& r) const;
};

struct BuildHandler {
  SharedPtr s;
  std::shared_ptr<const service::BuildServiceInterface> build;
  void Build(ResponseWriter& w, Request& r) const;
};

struct AnalyzeHandler {
  SharedPtr s;
  // Null when no analysis key is configured.
  std::shared_ptr<const shared::llm::Client> llm;
  void TriggerAnalysis(ResponseWriter& w, Request& r) const;
  void ListAnalyses(ResponseWriter& w, Request& r) const;
  void GetAnalysis(ResponseWriter& w, Request& r) const;
  void DeleteAnalysis(ResponseWriter& w, Request& r) const;
  void ListQueries(ResponseWriter& w, Request& r) const;
  void CreateQuery(ResponseWriter& w, Request& r) const;
  void ActivateQuery(ResponseWriter& w, Request& r) const;
  void GetQuery(ResponseWriter& w, Request& r) const;
  void EditQuery(ResponseWriter& w, Request& r) const;
  void DeleteQuery(ResponseWriter& w, Request& r) const;
};

struct EphemeralHandler {
  SharedPtr s;
  // One service for every request, so that a cancel reaches runs another request started.
  std::shared_ptr<const service::EphemeralService> svc;
  // Streamed runs execute as its tasks: serve ends and joins them at shutdown.
  std::shared_ptr<util::TaskGroup> tasks;
  void Start(ResponseWriter& w, Request& r) const;
  void Retry(ResponseWriter& w, Request& r) const;
  void Cancel(ResponseWriter& w, Request& r) const;
  void Get(ResponseWriter& w, Request& r) const;
  void ListByTarget(ResponseWriter& w, Request& r) const;
  void Delete(ResponseWriter& w, Request& r) const;
  void Events(ResponseWriter& w, Request& r) const;

 private:
  void run(ResponseWriter& w, Request& r, const std::string& target,
           const service::EphemeralOptions& opts, const char* logMsg, const char* text) const;
  void startSSE(ResponseWriter& w, Request& r, const std::string& target,
                const service::EphemeralOptions& opts, const char* logMsg, const char* text) const;
};

}  // namespace pevrax::web::handlers
