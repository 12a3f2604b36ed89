// Wrappers that keep writes away from databases that must not change. Both hold nothing but
// what they were made with and never change, so one value serves any number of threads.
//
// ReadOnlyTools (the build): Dump, Ping, ServerVersion, ToolVersions and CheckDependencies
// pass through; Restore, Query, QueryScript(File, Restricted) and DropAndCreate(With) fail at once
// with "write operation <Op> blocked: tools are in read-only mode".
//
// SafeTools (load, sanitize, ephemeral runs): the same pass-through, and Restore, Query,
// QueryScript(File, Restricted) and DropAndCreate fail with "write operation <Op> blocked: target
// URL matches a protected source database URL" when the URL names a protected database: the same
// database (util::ResolveDatabaseURL, util::CompareAddresses), or the same database name on
// a host written differently whose server tells the same identity as the protected one's
// (IdentifyServer of both, before the write). A server that does not answer is not the
// protected one: the write goes ahead and meets the same failure. A refused call never
// reaches the wrapped tools' write, so no program writes.
#pragma once

#include <string>
#include <vector>

#include "internal/engine/tools.h"

namespace pevrax::engine {

class ReadOnlyTools final : public DatabaseTools {
 public:
  explicit ReadOnlyTools(ToolsPtr inner) : inner_(std::move(inner)) {}

  util::Status CheckDependencies(const util::Context& ctx) const override;
  util::Status DropAndCreate(const util::Context& ctx, const std::string& url) const override;
  util::Status DropAndCreateWith(const util::Context& ctx, const std::string& url,
                                 const DatabaseDefaults& defaults) const override;
  util::Result<DatabaseDefaults> ArchiveDatabaseDefaults(const util::Context& ctx,
                                                         const std::string& dir) const override {
    return inner_->ArchiveDatabaseDefaults(ctx, dir);
  }
  util::Status Dump(const util::Context& ctx, const std::string& url, const std::string& dir,
                    int jobs, const DumpOptions* opts) const override;
  std::string StreamedDumpName() const override { return inner_->StreamedDumpName(); }
  util::Status DumpTo(const util::Context& ctx, const std::string& url, int fd, int jobs,
                      const DumpOptions* opts) const override {
    return inner_->DumpTo(ctx, url, fd, jobs, opts);
  }
  util::Status Ping(const util::Context& ctx, const std::string& url) const override;
  QueryOutput Query(const util::Context& ctx, const std::string& url,
                    const std::vector<std::string>& queries) const override;
  QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                          const std::string& script) const override;
  QueryOutput QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                    const std::string& script) const override;
  QueryOutput QueryScriptFile(const util::Context& ctx, const std::string& url,
                              const std::string& path) const override;
  util::Status CheckScriptFile(const util::Context& ctx, const std::string& url,
                               const std::string& path) const override {
    return inner_->CheckScriptFile(ctx, url, path);
  }
  util::Status Restore(const util::Context& ctx, const std::string& url, const std::string& dir,
                       int jobs, const RestoreOptions* opts) const override;
  util::Result<std::string> ServerVersion(const util::Context& ctx,
                                          const std::string& url) const override;
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context& ctx) const override;
  util::Result<ServerIdentity> IdentifyServer(const util::Context& ctx,
                                              const std::string& url) const override;

 private:
  const ToolsPtr inner_;
};

class SafeTools final : public DatabaseTools {
 public:
  SafeTools(ToolsPtr inner, std::vector<std::string> protectedURLs)
      : inner_(std::move(inner)), protectedURLs_(std::move(protectedURLs)) {}

  util::Status CheckDependencies(const util::Context& ctx) const override;
  util::Status DropAndCreate(const util::Context& ctx, const std::string& url) const override;
  util::Status DropAndCreateWith(const util::Context& ctx, const std::string& url,
                                 const DatabaseDefaults& defaults) const override;
  util::Result<DatabaseDefaults> ArchiveDatabaseDefaults(const util::Context& ctx,
                                                         const std::string& dir) const override {
    return inner_->ArchiveDatabaseDefaults(ctx, dir);
  }
  util::Status Dump(const util::Context& ctx, const std::string& url, const std::string& dir,
                    int jobs, const DumpOptions* opts) const override;
  std::string StreamedDumpName() const override { return inner_->StreamedDumpName(); }
  util::Status DumpTo(const util::Context& ctx, const std::string& url, int fd, int jobs,
                      const DumpOptions* opts) const override {
    return inner_->DumpTo(ctx, url, fd, jobs, opts);
  }
  util::Status Ping(const util::Context& ctx, const std::string& url) const override;
  QueryOutput Query(const util::Context& ctx, const std::string& url,
                    const std::vector<std::string>& queries) const override;
  QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                          const std::string& script) const override;
  QueryOutput QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                    const std::string& script) const override;
  QueryOutput QueryScriptFile(const util::Context& ctx, const std::string& url,
                              const std::string& path) const override;
  util::Status CheckScriptFile(const util::Context& ctx, const std::string& url,
                               const std::string& path) const override {
    return inner_->CheckScriptFile(ctx, url, path);
  }
  util::Status Restore(const util::Context& ctx, const std::string& url, const std::string& dir,
                       int jobs, const RestoreOptions* opts) const override;
  util::Result<std::string> ServerVersion(const util::Context& ctx,
                                          const std::string& url) const override;
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context& ctx) const override;
  util::Result<ServerIdentity> IdentifyServer(const util::Context& ctx,
                                              const std::string& url) const override;

  // True when a write to `url` must be refused on the URLs alone: it names the same
  // database on the same server as a non-empty protected URL, or either side cannot be
  // resolved. Servers are not asked.
  bool isProtected(const std::string& url) const;

  // Whether two server identities are one server (see ServerIdentity).
  static bool SameServer(const ServerIdentity& a, const ServerIdentity& b);

 private:
  // isProtected, and for a database name on another host spelling, the servers' answer.
  bool writeRefused(const util::Context* ctx, const std::string& url) const;

  const ToolsPtr inner_;
  const std::vector<std::string> protectedURLs_;
};

std::shared_ptr<const ReadOnlyTools> NewReadOnlyTools(ToolsPtr inner);
std::shared_ptr<const SafeTools> NewSafeTools(ToolsPtr inner,
                                              std::vector<std::string> protectedURLs);

}  // namespace pevrax::engine
