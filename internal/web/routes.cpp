/*
 * Wires the API into the router: it builds repositories, services and handlers once from Deps,
 * mounts "/api/v1" with its middleware, and binds each method and path to one handler operation.
 * The repositories sit in one Shared object that every handler holds and the services copy
 * pointers from, so all of them work on the same instances. Each handler object is copied into its
 * route closures, so the routes keep working after the locals here end with the function.
 */
#include "internal/web/routes.h"

#include "internal/docker/docker.h"
#include "internal/util/paths.h"
#include "internal/web/handlers/cloud.h"
#include "internal/web/handlers/handlers.h"
#include "internal/web/middleware.h"
#include "shared/encryption/encryption.h"
#include "shared/llm/llm.h"

namespace pevrax::web {

using namespace std::chrono_literals;

namespace {

// None without an analysis key. A key still in its encrypted form is decrypted; one that
// does not decrypt is used as stored, so analyses then fail at the service.
std::shared_ptr<const shared::llm::Client> newLLMClient(const Deps& deps) {
  // The result is shared by AnalyzeHandler and EphemeralService; both receive nullptr when the key
  // is empty.
  std::string key = deps.Config.Analysis.APIKey;
  if (key.empty()) return nullptr;
  // A key not marked as encrypted passes through unchanged. On a decrypt failure the error is
  // logged and the stored text is still used as the key.
  if (encryption::IsEncrypted(key)) {
    auto plain = encryption::DecryptData(key, deps.SecretKey);
    if (plain) {
      key = *plain;
    } else {
      deps.Logger->Error("failed to decrypt analysis API key",
                         {{"error", plain.error().message()}});
    }
  }
  // The client gets the configured model and token limit along with the resolved key.
  return shared::llm::NewAnthropicClient(key, deps.Config.Analysis.Model,
                                         deps.Config.Analysis.MaxTokens, deps.Logger);
}

}  // namespace

void registerRoutes(Router& router, const Deps& deps, std::shared_ptr<util::TaskGroup> tasks) {
  // Each repository kind is made once here, and the services below get these same pointers rather
  // than their own.
  auto shared = std::make_shared<handlers::Shared>();
  shared->db = deps.DB;
  shared->targets = std::make_shared<database::TargetRepo>(deps.DB, deps.SecretKey);
  shared->snapshots = std::make_shared<database::SnapshotRepo>(deps.DB);
  shared->profiles = std::make_shared<database::StorageProfileRepo>(deps.DB, deps.SecretKey);
  shared->analyses = std::make_shared<database::SanitizeAnalysisRepo>(deps.DB);
  shared->queries = std::make_shared<database::SanitizeQueryRepo>(deps.DB);
  shared->runs = std::make_shared<database::EphemeralRunRepo>(deps.DB);
  shared->logger = deps.Logger;
  shared->version = deps.Version;
  // The path is made absolute once; BuildService and EphemeralService copy it.
  shared->workingDir = util::AbsolutePath(deps.Config.WorkingDirectory);

  // Services are filled field by field before the handlers that hold them are made.
  auto status = std::make_shared<service::StatusService>();
  status->targetRepo = shared->targets;
  status->snapRepo = shared->snapshots;
  status->spRepo = shared->profiles;
  status->logger = deps.Logger;
  auto push = std::make_shared<service::PushService>();
  push->targetRepo = shared->targets;
  push->snapRepo = shared->snapshots;
  push->spRepo = shared->profiles;
  push->logger = deps.Logger;
  auto toolStatus = std::make_shared<service::ToolStatusService>();
  toolStatus->targetRepo = shared->targets;
  toolStatus->logger = deps.Logger;
  auto build = std::make_shared<service::BuildService>();
  build->targetRepo = shared->targets;
  build->snapRepo = shared->snapshots;
  build->workingDir = shared->workingDir;
  build->logger = deps.Logger;

  handlers::TargetHandler targets{shared};
  handlers::SnapshotHandler snapshots{shared};
  handlers::StorageProfileHandler profiles{shared};
  handlers::StatsHandler stats{shared};
  handlers::StatusHandler statuses{shared, status, toolStatus};
  handlers::PushHandler pushes{shared, push};
  handlers::BuildHandler builds{shared, build};
  // A single client serves both the analysis handler and the ephemeral service; it is nullptr when
  // no key is configured.
  auto llm = newLLMClient(deps);
  handlers::AnalyzeHandler analyze{shared, llm};
  auto eph = std::make_shared<service::EphemeralService>();
  // Diagnoses a failing sanitize query; none without an analysis key.
  eph->llmClient = llm;
  eph->targetRepo = shared->targets;
  eph->snapRepo = shared->snapshots;
  eph->queryRepo = shared->queries;
  eph->runRepo = shared->runs;
  eph->workingDir = shared->workingDir;
  eph->logger = deps.Logger;
  eph->dockerConfig = deps.Config.Docker;
  // Making the client does not reach the engine; each run checks it.
  if (auto mgr = docker::NewClient(deps.Logger)) {
    eph->containerMgr = *mgr;
  } else {
    // The failure is only logged: containerMgr stays unset and the ephemeral routes are still
    // registered.
    deps.Logger->Warn("docker client not available for ephemeral handler",
                      {{"error", mgr.error().message()}});
  }
  // EphemeralHandler also holds tasks, the TaskGroup that Server::Start cancels and waits for at
  // shutdown.
  handlers::EphemeralHandler ephemeral{shared, eph, tasks};

  // The mounted router is owned by router; api is a reference into it and stays valid while router
  // lives.
  Router& api = router.Mount("/api/v1");
  // Added in this order, the host check runs first, then the cross-site check, then the JSON
  // content type, all inside the root router's server-wide middleware. Dev origins are allowed
  // outside production.
  api.Use(requireLocalHost(deps.Config.Server.Host));
  api.Use(refuseCrossSite(deps.Config.Env != "production"));
  api.Use(jsonContentType());

  // Binds a handler operation to a route.
  auto on = [&api](const char* method, const char* path, auto h, auto op) {
    // h is taken by value and copied again into the route lambda, which calls op on that copy. op
    // must be a member of h's type that takes the writer and request.
    api.Handle(method, path, [h, op](ResponseWriter& w, Request& r) { (h.*op)(w, r); });
  };
  using namespace handlers;
  // Health is a free function, so it is bound by hand with the shared state.
  api.Handle("GET", "/health", [shared](ResponseWriter& w, Request& r) { Health(*shared, w, r); });
  on("GET", "/stats", stats, &StatsHandler::Get);

  on("GET", "/targets", targets, &TargetHandler::List);
  // List and Create share "/targets", so a PUT there gets 405 with Allow "GET, POST".
  on("POST", "/targets", targets, &TargetHandler::Create);
  on("GET", "/targets/{id}", targets, &TargetHandler::Get);
  on("PUT", "/targets/{id}", targets, &TargetHandler::Update);
  on("DELETE", "/targets/{id}", targets, &TargetHandler::Delete);
  on("POST", "/targets/{id}/verify", targets, &TargetHandler::Verify);
  on("GET", "/targets/{id}/snapshots", snapshots, &SnapshotHandler::ListByTarget);
  on("GET", "/targets/{id}/snapshot-statuses", statuses, &StatusHandler::SnapshotStatusesByTarget);
  on("GET", "/targets/{id}/tool-status", statuses, &StatusHandler::ToolStatus);
  // Only build, analyze and push get WithTimeout: 300 s for build and push, 120 s for analyze.
  // Every other route runs on the request's own context.
  api.Handle("POST", "/targets/{id}/build",
             WithTimeout(300s, [builds](ResponseWriter& w, Request& r) { builds.Build(w, r); }));
  api.Handle("POST", "/targets/{id}/analyze",
             WithTimeout(120s, [analyze](ResponseWriter& w, Request& r) {
               analyze.TriggerAnalysis(w, r);
             }));
  on("GET", "/targets/{id}/analyses", analyze, &AnalyzeHandler::ListAnalyses);
  on("GET", "/targets/{id}/sanitize-queries", analyze, &AnalyzeHandler::ListQueries);
  on("POST", "/targets/{id}/sanitize-queries", analyze, &AnalyzeHandler::CreateQuery);
  on("PUT", "/targets/{id}/sanitize-queries/activate", analyze, &AnalyzeHandler::ActivateQuery);
  on("POST", "/targets/{id}/ephemeral-sanitize", ephemeral, &EphemeralHandler::Start);
  on("GET", "/targets/{id}/ephemeral-runs", ephemeral, &EphemeralHandler::ListByTarget);

  on("GET", "/snapshots/{id}", snapshots, &SnapshotHandler::Get);
  on("DELETE", "/snapshots/{id}", snapshots, &SnapshotHandler::Delete);
  on("GET", "/snapshots/{id}/status", statuses, &StatusHandler::SnapshotStatus);
  api.Handle("POST", "/snapshots/{id}/push",
             WithTimeout(300s, [pushes](ResponseWriter& w, Request& r) { pushes.Push(w, r); }));

  on("GET", "/storage-profiles", profiles, &StorageProfileHandler::List);
  on("POST", "/storage-profiles", profiles, &StorageProfileHandler::Create);
  // The fixed "statuses" segment outranks "{id}" regardless of registration order.
  on("GET", "/storage-profiles/statuses", statuses, &StatusHandler::StorageProfileStatuses);
  on("GET", "/storage-profiles/{id}", profiles, &StorageProfileHandler::Get);
  on("PUT", "/storage-profiles/{id}", profiles, &StorageProfileHandler::Update);
  on("DELETE", "/storage-profiles/{id}", profiles, &StorageProfileHandler::Delete);
  on("POST", "/storage-profiles/{id}/verify", statuses, &StatusHandler::VerifyStorageProfile);

  on("GET", "/analyses/{id}", analyze, &AnalyzeHandler::GetAnalysis);
  on("DELETE", "/analyses/{id}", analyze, &AnalyzeHandler::DeleteAnalysis);
  on("GET", "/sanitize-queries/{id}", analyze, &AnalyzeHandler::GetQuery);
  on("PUT", "/sanitize-queries/{id}", analyze, &AnalyzeHandler::EditQuery);
  on("DELETE", "/sanitize-queries/{id}", analyze, &AnalyzeHandler::DeleteQuery);

  on("GET", "/ephemeral-runs/{id}", ephemeral, &EphemeralHandler::Get);
  on("GET", "/ephemeral-runs/{id}/events", ephemeral, &EphemeralHandler::Events);
  on("POST", "/ephemeral-runs/{id}/retry", ephemeral, &EphemeralHandler::Retry);
  on("POST", "/ephemeral-runs/{id}/cancel", ephemeral, &EphemeralHandler::Cancel);
  on("DELETE", "/ephemeral-runs/{id}", ephemeral, &EphemeralHandler::Delete);

  // CloudState is separate from Shared: the settings and proxy handlers share it, and both of its
  // clients point to the same CloudClient.
  auto cloud = std::make_shared<CloudState>();
  cloud->store = deps.ConfigStore;
  cloud->secretKey = deps.SecretKey;
  cloud->logger = deps.Logger;
  cloud->version = deps.Version;
  cloud->cloud = deps.Config.Cloud;
  cloud->settingsClient = deps.CloudClient;
  cloud->proxyClient = deps.CloudClient;
  ConfigHandler settings{cloud};
  CloudProxyHandler proxy{cloud};
  on("GET", "/config/cloud", settings, &ConfigHandler::GetCloud);
  on("PUT", "/config/cloud", settings, &ConfigHandler::UpdateCloud);
  on("GET", "/cloud/status", proxy, &CloudProxyHandler::Status);
  on("GET", "/cloud/snapshots", proxy, &CloudProxyHandler::ListSnapshots);
  // GET "/cloud/snapshots/shared" matches only this route, since "/cloud/snapshots/{id}/share" has
  // four segments.
  on("GET", "/cloud/snapshots/shared", proxy, &CloudProxyHandler::ListSharedSnapshots);
  on("GET", "/cloud/targets", proxy, &CloudProxyHandler::ListTargets);
  on("POST", "/cloud/targets", proxy, &CloudProxyHandler::CreateTarget);
  on("POST", "/cloud/register", proxy, &CloudProxyHandler::Register);
  on("PUT", "/cloud/targets/{id}", proxy, &CloudProxyHandler::UpdateTarget);
  on("DELETE", "/cloud/targets/{id}", proxy, &CloudProxyHandler::DeleteTarget);
  on("PUT", "/cloud/snapshots/{id}/share", proxy, &CloudProxyHandler::ShareSnapshot);
  on("PUT", "/cloud/snapshots/{id}/unshare", proxy, &CloudProxyHandler::UnshareSnapshot);
  on("GET", "/cloud/storage-profiles", proxy, &CloudProxyHandler::ListCloudStorageProfiles);
  on("POST", "/cloud/storage-profiles", proxy, &CloudProxyHandler::CreateCloudStorageProfile);
  on("DELETE", "/cloud/storage-profiles/{id}", proxy,
     &CloudProxyHandler::DeleteCloudStorageProfile);
  on("GET", "/cloud/agents", proxy, &CloudProxyHandler::ListAgents);
  on("DELETE", "/cloud/agents/{id}", proxy, &CloudProxyHandler::DeleteAgent);
  on("GET", "/cloud/org", proxy, &CloudProxyHandler::GetOrganization);
  on("GET", "/cloud/org/members", proxy, &CloudProxyHandler::ListOrgMembers);
  on("GET", "/cloud/api-keys", proxy, &CloudProxyHandler::ListAPIKeys);
  on("POST", "/cloud/api-keys", proxy, &CloudProxyHandler::CreateAPIKey);
  on("DELETE", "/cloud/api-keys/{id}", proxy, &CloudProxyHandler::DeleteAPIKey);
  on("GET", "/cloud/sso/config", proxy, &CloudProxyHandler::GetSSOConfig);
  on("GET", "/cloud/sso/groups", proxy, &CloudProxyHandler::ListSSOGroups);
}

}  // namespace pevrax::web
