// The cloud settings and the hosted-service proxy.
#include "internal/web/handlers/cloud.h"

#include "internal/cloud/agent_channel.h"
#include "internal/web/handlers/common.h"
#include "shared/encryption/encryption.h"

namespace pevrax::web::handlers {
namespace {

// Shared texts: the 400 that client() gives when the proxy client is not configured, and the 500
// UpdateCloud gives when the key cannot be encrypted or the file cannot be written.
constexpr const char* kNotConfigured = "cloud not configured";
constexpr const char* kSaveFailed = "failed to save config";

// Under s.mu. `clientAgent`: the client's agent id wins over the stored one.
OrderedJSON cloudConfigResponse(const CloudState& s, bool clientAgent) {
  // The key prefix, and the client's agent id in place of the stored one, are shown only when a
  // settings client exists with both a base URL and a key; otherwise the prefix stays empty and
  // the stored agent id is shown.
  const cloud::Client* c = s.settingsClient.get();
  std::string prefix;
  std::string agent = s.cloud.AgentID;
  if (c && !c->BaseURL().empty() && !c->APIKey().empty()) {
    prefix = c->APIKeyPrefix();
    if (clientAgent && !c->AgentID().empty()) agent = c->AgentID();
  }
  // "configured" asks cloud::IsConfigured about the same pointer, which is null when no settings
  // client has been made.
  return {{"url", s.cloud.URL},
          {"api_key_prefix", prefix},
          {"agent_id", agent},
          {"configured", cloud::IsConfigured(c)}};
}

// The key the client sends: an encrypted key decrypted, or as it stands when it does not
// decrypt with this secret key (the service then refuses it, as after a start-up that could
// not decrypt it).
std::string ClientKey(const std::string& key, const std::string& secretKey,
                      const util::Logger& log) {
  // A key that is not in encrypted form passes unchanged, so a plain key read from the
  // configuration still reaches the client.
  if (!encryption::IsEncrypted(key)) return key;
  auto plain = encryption::DecryptData(key, secretKey);
  if (plain) return *plain;
  // Only a warning: the caller still saves the settings and builds a client, with the encrypted
  // text as the key.
  log.Warn("failed to decrypt cloud API key", {{"error", plain.error().message()}});
  return key;
}

// One record converts through OrderedJSON's own conversion; for a std::vector the more specialised
// overload below is chosen instead.
template <class T>
OrderedJSON toJSON(const T& v) {
  return OrderedJSON(v);
}

template <class T>
OrderedJSON toJSON(const std::vector<T>& v) {
  // Starts from an explicit array, so an empty vector gives [] and not null, and the envelope
  // keeps it as data.
  OrderedJSON out = OrderedJSON::array();
  for (const auto& e : v) out.push_back(OrderedJSON(e));
  return out;
}

// The cause goes only to the log; the client sees 502 with the fixed text, never the hosted
// service's error message.
void badGateway(ResponseWriter& w, const util::Logger& log, const util::Error& err,
                const char* logMsg, const char* text) {
  log.Error(logMsg, {{"error", err.message()}});
  JSONError(w, 502, text);
}

// A call's answer: the record with `status`, or 502 with the fixed text.
template <class T>
void answer(ResponseWriter& w, const util::Logger& log, const util::Result<T>& r, int status,
            const char* logMsg, const char* text) {
  // The callers pass 201 for creates and 200 for reads.
  if (!r) return badGateway(w, log, r.error(), logMsg, text);
  JSON(w, status, toJSON(*r));
}

// A list call's answer: null when the service sent no list, else the records.
template <class T>
void answerList(ResponseWriter& w, const util::Logger& log, const cloud::Client& c,
                util::Result<std::vector<T>> (cloud::Client::*call)(const util::Context&, bool*)
                    const,
                const util::Context& ctx, const char* logMsg, const char* text) {
  // `call` is a const member of cloud::Client, such as &cloud::Client::ListTargets, that sets the
  // flag when the service's envelope carried no list.
  bool noData = false;
  auto r = (c.*call)(ctx, &noData);
  if (!r) return badGateway(w, log, r.error(), logMsg, text);
  // The envelope leaves a null out; this answer carries it.
  if (noData) return WriteJSONBody(w, 200, "{\"data\":null}\n");
  // Otherwise the records go out as an array, [] when the service sent an empty one.
  JSON(w, 200, toJSON(*r));
}

void answerDelete(ResponseWriter& w, const util::Logger& log, const util::Status& st,
                  const char* logMsg, const char* text) {
  // Success is 204 without a body; any failure, a missing record included, is 502, since
  // badGateway has no not-found mapping.
  if (!st) return badGateway(w, log, st.error(), logMsg, text);
  NoContent(w);
}

// The body of the target create and update routes; CreateTarget requires only name, UpdateTarget
// forwards all three as read.
struct TargetBody {
  std::string name, db_type, description;
  void Read(const OrderedJSON& o) {
    util::ReadMember(o, "name", name);
    util::ReadMember(o, "db_type", db_type);
    util::ReadMember(o, "description", description);
  }
};

}  // namespace

// Read under the state lock so the stored settings and the settings client are seen together; true
// lets the client's agent id win.
void ConfigHandler::GetCloud(ResponseWriter& w, Request&) const {
  std::lock_guard lock(s->mu);
  JSON(w, 200, cloudConfigResponse(*s, true));
}

void ConfigHandler::UpdateCloud(ResponseWriter& w, Request& r) const {
  std::string url, apiKey;
  // The body is decoded before the lock is taken, so a bad body answers 400 without waiting on the
  // settings lock.
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) {
        util::ReadMember(o, "url", url);
        util::ReadMember(o, "api_key", apiKey);
      }))
    return;
  const util::Logger& log = *s->logger;
  std::lock_guard lock(s->mu);
  // An absent or empty url keeps the current one; Set changes the store, and the file is written
  // by WriteConfig below.
  if (!url.empty()) {
    if (s->store) s->store->Set("cloud.url", url);
    s->cloud.URL = url;
  }
  // The client gets the plain key; the file and Config only ever the encrypted one.
  std::string plainKey;
  // An absent or empty key keeps the stored one, and the client is then given that one through
  // ClientKey.
  if (!apiKey.empty()) {
    std::string stored;
    if (encryption::IsEncrypted(apiKey)) {
      // Taken as it is: stored unchanged, and the client gets it decrypted when it can be.
      plainKey = ClientKey(apiKey, s->secretKey, log);
      stored = apiKey;
    } else {
      // A plain key is encrypted with the process's secret key before it is stored, so only its
      // encrypted form reaches the store and the in-memory settings.
      auto enc = encryption::EncryptData(apiKey, s->secretKey);
      if (!enc) {
        log.Error("encrypting cloud api key", {{"error", enc.error().message()}});
        return JSONError(w, 500, kSaveFailed);
      }
      plainKey = apiKey;
      stored = *enc;
    }
    if (s->store) s->store->Set("cloud.api_key", stored);
    s->cloud.APIKey = stored;
  } else if (!s->cloud.APIKey.empty()) {
    plainKey = ClientKey(s->cloud.APIKey, s->secretKey, log);
  }
  // With no store nothing can be saved, so the route answers 500 after changing only the in-memory
  // settings.
  util::Status written =
      s->store ? s->store->WriteConfig() : util::Fail("no configuration file to write");
  if (!written) {
    log.Error("writing config", {{"error", written.error().message()}});
    return JSONError(w, 500, kSaveFailed);
  }
  // The URL is read back from the store, so one set before this request is used when the body gave
  // none.
  std::string stored = s->store ? s->store->GetString("cloud.url") : s->cloud.URL;
  // A new settings client is made only when both a URL and a plain key are known; otherwise the
  // old one stays. The proxy client is never touched here, so the proxy routes keep the client
  // serve started with.
  if (!stored.empty() && !plainKey.empty()) {
    auto c = cloud::NewClient(stored, plainKey, s->logger);
    // The stored agent id carries over, so the new client keeps the registration made earlier.
    if (!s->cloud.AgentID.empty()) c->SetAgentID(s->cloud.AgentID);
    s->settingsClient = std::move(c);
  }
  // false: the answer shows the stored agent id, which the new client was given just above.
  JSON(w, 200, cloudConfigResponse(*s, false));
}

cloud::Client* CloudProxyHandler::client(ResponseWriter& w) const {
  // The proxy client is read without the lock, since it is never replaced while the server runs;
  // the pointer is null when serve started without one.
  cloud::Client* c = s->proxyClient.get();
  if (!cloud::IsConfigured(c)) {
    JSONError(w, 400, kNotConfigured);
    return nullptr;
  }
  return c;
}

void CloudProxyHandler::Status(ResponseWriter& w, Request& r) const {
  // Always answers 200: the connection state is in the body, so a missing configuration or a
  // failing service is not an HTTP error.
  cloud::Client* c = s->proxyClient.get();
  if (!cloud::IsConfigured(c))
    return JSON(w, 200, {{"status", "not_configured"}, {"connected", false}});
  auto st = c->Status(r.ctx);
  if (!st)
    return JSON(w, 200,
                {{"status", "error"}, {"connected", false}, {"error", st.error().message()}});
  JSON(w, 200, {{"status", "ok"}, {"connected", true}});
}

void CloudProxyHandler::ListSnapshots(ResponseWriter& w, Request& r) const {
  // Each proxy route starts this way: a null client means client() has already answered 400, and
  // the route must write nothing more.
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListSnapshots, r.ctx, "listing cloud snapshots",
             "failed to list cloud snapshots");
}

void CloudProxyHandler::ListSharedSnapshots(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListSharedSnapshots, r.ctx,
             "listing shared snapshots", "failed to list shared snapshots");
}

void CloudProxyHandler::ListTargets(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListTargets, r.ctx, "listing cloud targets",
             "failed to list cloud targets");
}

void CloudProxyHandler::CreateTarget(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  TargetBody b;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { b.Read(o); })) return;
  // Only name is checked; db_type and description may be empty and are forwarded as they are.
  if (b.name.empty()) return JSONError(w, 400, "name is required");
  answer(w, *s->logger, c->CreateTarget(r.ctx, b.name, b.db_type, b.description), 201,
         "creating cloud target", "failed to create cloud target");
}

void CloudProxyHandler::UpdateTarget(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  TargetBody b;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { b.Read(o); })) return;
  // The target id comes from the path; nothing in the body is required, and empty fields are
  // forwarded as read.
  answer(w, *s->logger, c->UpdateTarget(r.ctx, r.Param("id"), b.name, b.db_type, b.description),
         200, "updating cloud target", "failed to update cloud target");
}

void CloudProxyHandler::DeleteTarget(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerDelete(w, *s->logger, c->DeleteTarget(r.ctx, r.Param("id")), "deleting cloud target",
               "failed to delete cloud target");
}

void CloudProxyHandler::ShareSnapshot(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  // The service's answer is dropped on success; the client gets only a fixed status word.
  if (auto st = c->ShareSnapshot(r.ctx, r.Param("id")); !st)
    return badGateway(w, *s->logger, st.error(), "sharing cloud snapshot",
                      "failed to share snapshot");
  JSON(w, 200, {{"status", "shared"}});
}

void CloudProxyHandler::UnshareSnapshot(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  if (auto st = c->UnshareSnapshot(r.ctx, r.Param("id")); !st)
    return badGateway(w, *s->logger, st.error(), "unsharing cloud snapshot",
                      "failed to unshare snapshot");
  JSON(w, 200, {{"status", "unshared"}});
}

void CloudProxyHandler::ListCloudStorageProfiles(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListCloudStorageProfiles, r.ctx,
             "listing cloud storage profiles", "failed to list cloud storage profiles");
}

void CloudProxyHandler::CreateCloudStorageProfile(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  cloud::CreateCloudStorageProfileRequest req;
  // get_to fills the whole request through its JSON conversion; a member of the wrong type throws,
  // and DecodeBody turns that into 400.
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { o.get_to(req); })) return;
  if (req.Name.empty()) return JSONError(w, 400, "name is required");
  answer(w, *s->logger, c->CreateCloudStorageProfile(r.ctx, req), 201,
         "creating cloud storage profile", "failed to create cloud storage profile");
}

void CloudProxyHandler::DeleteCloudStorageProfile(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerDelete(w, *s->logger, c->DeleteCloudStorageProfile(r.ctx, r.Param("id")),
               "deleting cloud storage profile", "failed to delete cloud storage profile");
}

void CloudProxyHandler::ListAgents(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListAgents, r.ctx, "listing cloud agents",
             "failed to list agents");
}

void CloudProxyHandler::DeleteAgent(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerDelete(w, *s->logger, c->DeleteAgent(r.ctx, r.Param("id")), "deleting cloud agent",
               "failed to delete agent");
}

void CloudProxyHandler::Register(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  std::string name;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) { util::ReadMember(o, "name", name); })) return;
  // An absent or empty name falls back to the host name, and to "pevrax-agent" when the host name
  // is empty too; the host name is sent to the service either way.
  std::string host = cloud::LocalHostname();
  if (name.empty()) name = host.empty() ? "pevrax-agent" : host;
  // The service call runs before the lock is taken, so a slow registration does not block the
  // settings routes; only the save and the state update below are under it.
  auto reg = c->Register(r.ctx, name, s->version, host);
  if (!reg)
    return badGateway(w, *s->logger, reg.error(), "registering with cloud",
                      "failed to register with cloud");
  std::lock_guard lock(s->mu);
  util::Status saved = s->store ? s->store->SetAndWrite({{"cloud.agent_id", reg->ID}})
                                : util::Fail("no configuration file to write");
  // A failed save still answers 200 with the new id: the id is kept in memory for this run, only
  // the file lacks it.
  if (!saved)
    s->logger->Warn("failed to save agent ID to config", {{"error", saved.error().message()}});
  // The stored id is updated whether or not the file was written, so GetCloud shows it at once.
  s->cloud.AgentID = reg->ID;
  // After a settings change the settings routes hold a client of their own, whose id they
  // show first: it must be the new one too.
  if (s->settingsClient) s->settingsClient->SetAgentID(reg->ID);
  JSON(w, 200, {{"id", reg->ID}, {"org_id", reg->OrgID}, {"name", reg->Name}});
}

void CloudProxyHandler::GetOrganization(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answer(w, *s->logger, c->GetOrganization(r.ctx), 200, "getting organization",
         "failed to get organization");
}

void CloudProxyHandler::ListOrgMembers(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListOrgMembers, r.ctx, "listing org members",
             "failed to list org members");
}

void CloudProxyHandler::ListAPIKeys(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListAPIKeys, r.ctx, "listing API keys",
             "failed to list API keys");
}

void CloudProxyHandler::CreateAPIKey(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  std::string name;
  std::vector<std::string> permissions;
  if (!DecodeBody(w, r, [&](const OrderedJSON& o) {
        util::ReadMember(o, "name", name);
        // permissions is forwarded as read, possibly empty; only name is required.
        util::ReadMember(o, "permissions", permissions);
      }))
    return;
  if (name.empty()) return JSONError(w, 400, "name is required");
  answer(w, *s->logger, c->CreateAPIKey(r.ctx, name, permissions), 201, "creating API key",
         "failed to create API key");
}

void CloudProxyHandler::DeleteAPIKey(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerDelete(w, *s->logger, c->DeleteAPIKey(r.ctx, r.Param("id")), "deleting API key",
               "failed to delete API key");
}

void CloudProxyHandler::GetSSOConfig(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answer(w, *s->logger, c->GetSSOConfig(r.ctx), 200, "getting SSO config",
         "failed to get SSO config");
}

void CloudProxyHandler::ListSSOGroups(ResponseWriter& w, Request& r) const {
  auto* c = client(w);
  if (!c) return;
  answerList(w, *s->logger, *c, &cloud::Client::ListSSOGroups, r.ctx, "listing SSO groups",
             "failed to list SSO groups");
}

}  // namespace pevrax::web::handlers
