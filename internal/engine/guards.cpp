#include "internal/engine/guards.h"

#include <chrono>

#include "internal/util/dbaddress.h"

namespace pevrax::engine {
namespace {

std::unexpected<util::Error> ReadOnly(std::string_view op) {
  return util::Failf("write operation {} blocked: tools are in read-only mode", op);
}

std::unexpected<util::Error> Protected(std::string_view op) {
  return util::Failf(
      "write operation {} blocked: target URL matches a protected source database URL", op);
}

// Bounds asking a server who it is; the engines also cut the connect wait short.
constexpr auto kIdentifyTimeout = std::chrono::seconds(20);

std::string_view Kind(std::string_view fact) { return fact.substr(0, fact.find(':')); }

}  // namespace

util::Status ReadOnlyTools::CheckDependencies(const util::Context& ctx) const {
  return inner_->CheckDependencies(ctx);
}
util::Status ReadOnlyTools::Dump(const util::Context& ctx, const std::string& url,
                                 const std::string& dir, int jobs, const DumpOptions* opts) const {
  return inner_->Dump(ctx, url, dir, jobs, opts);
}
util::Status ReadOnlyTools::Ping(const util::Context& ctx, const std::string& url) const {
  return inner_->Ping(ctx, url);
}
util::Result<std::string> ReadOnlyTools::ServerVersion(const util::Context& ctx,
                                                       const std::string& url) const {
  return inner_->ServerVersion(ctx, url);
}
util::Result<std::map<std::string, std::string>> ReadOnlyTools::ToolVersions(
    const util::Context& ctx) const {
  return inner_->ToolVersions(ctx);
}
util::Result<ServerIdentity> ReadOnlyTools::IdentifyServer(const util::Context& ctx,
                                                           const std::string& url) const {
  return inner_->IdentifyServer(ctx, url);
}
util::Status ReadOnlyTools::Restore(const util::Context&, const std::string&, const std::string&,
                                    int, const RestoreOptions*) const {
  return ReadOnly("Restore");
}
QueryOutput ReadOnlyTools::Query(const util::Context&, const std::string&,
                                 const std::vector<std::string>&) const {
  return {"", ReadOnly("Query")};
}
QueryOutput ReadOnlyTools::QueryScript(const util::Context&, const std::string&,
                                       const std::string&) const {
  return {"", ReadOnly("QueryScript")};
}
QueryOutput ReadOnlyTools::QueryScriptRestricted(const util::Context&, const std::string&,
                                                 const std::string&) const {
  return {"", ReadOnly("QueryScript")};
}
QueryOutput ReadOnlyTools::QueryScriptFile(const util::Context&, const std::string&,
                                           const std::string&) const {
  return {"", ReadOnly("QueryScript")};
}
util::Status ReadOnlyTools::DropAndCreate(const util::Context&, const std::string&) const {
  return ReadOnly("DropAndCreate");
}
util::Status ReadOnlyTools::DropAndCreateWith(const util::Context&, const std::string&,
                                              const DatabaseDefaults&) const {
  return ReadOnly("DropAndCreate");
}

util::Status SafeTools::CheckDependencies(const util::Context& ctx) const {
  return inner_->CheckDependencies(ctx);
}
util::Status SafeTools::Dump(const util::Context& ctx, const std::string& url,
                             const std::string& dir, int jobs, const DumpOptions* opts) const {
  return inner_->Dump(ctx, url, dir, jobs, opts);
}
util::Status SafeTools::Ping(const util::Context& ctx, const std::string& url) const {
  return inner_->Ping(ctx, url);
}
util::Result<std::string> SafeTools::ServerVersion(const util::Context& ctx,
                                                   const std::string& url) const {
  return inner_->ServerVersion(ctx, url);
}
util::Result<std::map<std::string, std::string>> SafeTools::ToolVersions(
    const util::Context& ctx) const {
  return inner_->ToolVersions(ctx);
}
util::Result<ServerIdentity> SafeTools::IdentifyServer(const util::Context& ctx,
                                                       const std::string& url) const {
  return inner_->IdentifyServer(ctx, url);
}
util::Status SafeTools::Restore(const util::Context& ctx, const std::string& url,
                                const std::string& dir, int jobs,
                                const RestoreOptions* opts) const {
  if (writeRefused(&ctx, url)) return Protected("Restore");
  return inner_->Restore(ctx, url, dir, jobs, opts);
}
QueryOutput SafeTools::Query(const util::Context& ctx, const std::string& url,
                             const std::vector<std::string>& queries) const {
  if (writeRefused(&ctx, url)) return {"", Protected("Query")};
  return inner_->Query(ctx, url, queries);
}
QueryOutput SafeTools::QueryScript(const util::Context& ctx, const std::string& url,
                                   const std::string& script) const {
  if (writeRefused(&ctx, url)) return {"", Protected("QueryScript")};
  return inner_->QueryScript(ctx, url, script);
}
QueryOutput SafeTools::QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                             const std::string& script) const {
  if (writeRefused(&ctx, url)) return {"", Protected("QueryScript")};
  return inner_->QueryScriptRestricted(ctx, url, script);
}
QueryOutput SafeTools::QueryScriptFile(const util::Context& ctx, const std::string& url,
                                       const std::string& path) const {
  if (writeRefused(&ctx, url)) return {"", Protected("QueryScript")};
  return inner_->QueryScriptFile(ctx, url, path);
}
util::Status SafeTools::DropAndCreate(const util::Context& ctx, const std::string& url) const {
  if (writeRefused(&ctx, url)) return Protected("DropAndCreate");
  return inner_->DropAndCreate(ctx, url);
}
util::Status SafeTools::DropAndCreateWith(const util::Context& ctx, const std::string& url,
                                          const DatabaseDefaults& defaults) const {
  if (writeRefused(&ctx, url)) return Protected("DropAndCreate");
  return inner_->DropAndCreateWith(ctx, url, defaults);
}

bool SafeTools::isProtected(const std::string& url) const { return writeRefused(nullptr, url); }

bool SafeTools::writeRefused(const util::Context* ctx, const std::string& url) const {
  // What cannot be resolved is treated as the protected database itself.
  auto target = util::ResolveDatabaseURL(url);
  if (!target) return true;
  for (const std::string& source : protectedURLs_) {
    if (source.empty()) continue;
    auto protected_db = util::ResolveDatabaseURL(source);
    if (!protected_db) return true;
    switch (util::CompareAddresses(*target, *protected_db)) {
      case util::AddressMatch::kDifferent:
        break;
      case util::AddressMatch::kSame:
        return true;
      case util::AddressMatch::kSameNameOtherHost: {
        if (ctx == nullptr) break;
        // A host alias or another address of one server: only the servers can tell.
        util::Context ask = ctx->WithTimeout(kIdentifyTimeout);
        auto dst = inner_->IdentifyServer(ask, url);
        if (!dst) break;
        auto src = inner_->IdentifyServer(ask, source);
        if (src && SameServer(*dst, *src)) return true;
        break;
      }
    }
  }
  return false;
}

bool SafeTools::SameServer(const ServerIdentity& a, const ServerIdentity& b) {
  if (a.port != b.port) return false;
  for (const std::string& fact : a.facts) {
    for (const std::string& other : b.facts) {
      if (Kind(fact) == Kind(other)) return fact == other;
    }
  }
  // Nothing to tell them apart by: the same port is taken as the same server.
  return true;
}

std::shared_ptr<const ReadOnlyTools> NewReadOnlyTools(ToolsPtr inner) {
  return std::make_shared<const ReadOnlyTools>(std::move(inner));
}

std::shared_ptr<const SafeTools> NewSafeTools(ToolsPtr inner,
                                              std::vector<std::string> protectedURLs) {
  return std::make_shared<const SafeTools>(std::move(inner), std::move(protectedURLs));
}

}  // namespace pevrax::engine
