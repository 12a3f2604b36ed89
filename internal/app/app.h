// The process-wide application record, built once by the start-up and only read after.
#pragma once

#include <memory>
#include <string>

#include "internal/cloud/client.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/output/writer.h"
#include "internal/util/log.h"

namespace pevrax::app {

struct VersionInfo {
  std::string Version = "dev";
  std::string Commit = "unknown";
  std::string Date = "unknown";

  // "%s (%s) Build Date: %s": the commit cut to 12 characters, empty parts "unknown".
  std::string String() const;
};

struct App {
  config::Config Config;
  std::shared_ptr<database::DB> DB;  // null for commands that run without the store
  std::shared_ptr<util::Logger> Logger;
  std::shared_ptr<output::Writer> Output;
  VersionInfo Version;
  // Null unless cloud.url and the cloud API key are set and the command uses the store.
  std::shared_ptr<cloud::Client> CloudClient;
};

// Level and format texts as configured; `debug` forces level debug.
std::shared_ptr<util::Logger> SetupLogger(const std::string& level, const std::string& format,
                                          bool debug);

}  // namespace pevrax::app
