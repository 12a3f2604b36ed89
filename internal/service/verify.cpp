#include "internal/service/verify.h"

#include <algorithm>
#include <functional>

#include "internal/service/verify_tasks.h"
#include "internal/util/dburl.h"
#include "internal/util/strings.h"

namespace pevrax::service {

util::Result<std::vector<URLVerifyResult>> VerifyService::Verify(
    const util::Context& ctx, const std::string& targetName) const {
  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  std::map<std::string, std::string> urls;
  if (!target->SrcURL.empty()) urls["src-url"] = target->SrcURL;
  if (!target->DstURL.empty()) urls["dst-url"] = target->DstURL;
  if (!target->SanitizeDstURL.empty()) urls["sanitize-dst-url"] = target->SanitizeDstURL;
  return VerifyURLs(ctx, target->DBType, urls);
}

util::Result<std::vector<URLVerifyResult>> VerifyService::VerifyURLs(
    const util::Context& ctx, const std::string& dbType,
    const std::map<std::string, std::string>& urls) const {
  auto tools = toolsFactory ? toolsFactory(dbType) : engine::NewTools(dbType);
  if (!tools) return util::Wrap(tools.error(), "creating database tools");

  std::vector<std::string> labels;
  for (const auto& [label, url] : urls) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  std::vector<URLVerifyResult> results(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    results[i].Label = labels[i];
    results[i].URL = urls.at(labels[i]);
  }

  const util::Logger& log = logger ? *logger : util::DiscardLogger();
  const engine::ToolsPtr& db_tools = *tools;
  std::vector<std::function<void()>> tasks;
  for (size_t i = 0; i < results.size(); ++i) {
    tasks.emplace_back([&, i] {
      URLVerifyResult& r = results[i];
      log.Debug("pinging database", {{"label", r.Label}});
      auto ping = db_tools->Ping(ctx, r.URL);
      if (ping) {
        r.OK = true;
        r.Status = "ok";
        return;
      }
      r.OK = false;
      r.Error = ping.error();
      r.Message = util::CleanPingError(ping.error().message());
      if (ping.error().Contains("does not exist") &&
          (r.Label == "dst-url" || r.Label == "sanitize-dst-url")) {
        r.Warning = true;
        r.Status = "warning";
        r.Message = kDatabaseNotExistMessage;
      } else {
        r.Status = "error";
      }
    });
  }
  internal::RunConcurrently(tasks);
  return results;
}

}  // namespace pevrax::service
