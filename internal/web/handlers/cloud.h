// The hosted-service side of the API: the cloud settings (GET and PUT /config/cloud) and
// the proxy routes under /cloud, which forward to the hosted-service client.
//
// The settings routes get a new client when the settings change; the proxy keeps the client
// serve started with. Both read and change the cloud settings of one shared state under its
// lock, so a registration's agent id and a settings change never interleave; the write-back
// of the configuration file happens under the store's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/cloud/client.h"
#include "internal/config/config.h"
#include "internal/util/log.h"
#include "internal/web/http.h"

namespace pevrax::web::handlers {

struct CloudState {
  // The process's configuration layers, for the write-back; null: nothing can be saved.
  config::Store* store = nullptr;
  std::string secretKey;
  std::shared_ptr<const util::Logger> logger;
  std::string version;

  std::mutex mu;
  config::CloudConfig cloud;                      // guarded by mu; the key as stored
  std::shared_ptr<cloud::Client> settingsClient;  // guarded by mu; replaced by UpdateCloud
  // The client serve started with; never replaced while the server runs.
  std::shared_ptr<cloud::Client> proxyClient;
};
using CloudStatePtr = std::shared_ptr<CloudState>;

struct ConfigHandler {
  CloudStatePtr s;
  void GetCloud(ResponseWriter& w, Request& r) const;
  void UpdateCloud(ResponseWriter& w, Request& r) const;
};

struct CloudProxyHandler {
  CloudStatePtr s;
  void Status(ResponseWriter& w, Request& r) const;
  void ListSnapshots(ResponseWriter& w, Request& r) const;
  void ListSharedSnapshots(ResponseWriter& w, Request& r) const;
  void ListTargets(ResponseWriter& w, Request& r) const;
  void CreateTarget(ResponseWriter& w, Request& r) const;
  void UpdateTarget(ResponseWriter& w, Request& r) const;
  void DeleteTarget(ResponseWriter& w, Request& r) const;
  void ShareSnapshot(ResponseWriter& w, Request& r) const;
  void UnshareSnapshot(ResponseWriter& w, Request& r) const;
  void ListCloudStorageProfiles(ResponseWriter& w, Request& r) const;
  void CreateCloudStorageProfile(ResponseWriter& w, Request& r) const;
  void DeleteCloudStorageProfile(ResponseWriter& w, Request& r) const;
  void ListAgents(ResponseWriter& w, Request& r) const;
  void DeleteAgent(ResponseWriter& w, Request& r) const;
  void Register(ResponseWriter& w, Request& r) const;
  void GetOrganization(ResponseWriter& w, Request& r) const;
  void ListOrgMembers(ResponseWriter& w, Request& r) const;
  void ListAPIKeys(ResponseWriter& w, Request& r) const;
  void CreateAPIKey(ResponseWriter& w, Request& r) const;
  void DeleteAPIKey(ResponseWriter& w, Request& r) const;
  void GetSSOConfig(ResponseWriter& w, Request& r) const;
  void ListSSOGroups(ResponseWriter& w, Request& r) const;

 private:
  // The proxy's client when it is configured; else answers 400 "cloud not configured".
  cloud::Client* client(ResponseWriter& w) const;
};

}  // namespace pevrax::web::handlers
