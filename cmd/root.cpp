#include "cmd/root.h"

#include <fmt/format.h>

#include <iostream>

#include "internal/config/paths.h"
#include "internal/database/db.h"
#include "internal/database/migrate.h"
#include "internal/output/writer.h"
#include "internal/util/files.h"
#include "internal/util/http.h"
#include "internal/util/paths.h"
#include "internal/util/signals.h"
#include "shared/encryption/encryption.h"

namespace pevrax::cmd {
namespace {

struct State {
  app::App app;
  app::VersionInfo version;
  config::Store store;
  util::EmbeddedFS ui_assets;
  // The decrypted cloud API key, for the hosted-service client.
  std::string cloud_api_key;
  // Global flags.
  Flag* config_flag = nullptr;
  Flag* debug_flag = nullptr;
  Flag* quiet_flag = nullptr;
  Flag* width_flag = nullptr;
  // False for a command whose normal end is a stop signal (serve).
  bool signal_exit_status = true;
};

State& S() {
  static State state;
  return state;
}

const char* kRootLong =
    "Pevrax is a standalone tool for snapshotting, sanitizing, sharing, and subsetting "
    "databases.\n\n"
    "All core operations work locally without any cloud connection. Use locally-configured\n"
    "storage profiles for push/pull to your own S3 or R2 buckets.\n\n"
    "Pevrax Cloud is an optional extension for team collaboration and snapshot sharing.\n"
    "Configure with 'pevrax config edit' and set cloud.url + cloud.api_key to enable.";

void initConfig() {
  auto& st = S();
  if (!st.config_flag->str.empty()) {
    st.store.SetConfigFile(st.config_flag->str);
  } else {
    st.store.AddConfigPath(config::ConfigDir());
  }
  // A missing or broken file leaves defaults and environment in force.
  (void)st.store.ReadInConfig();
}

util::Status initApp(Command& command, const std::vector<std::string>&) {
  auto& st = S();
  auto decoded = st.store.Decode();
  if (!decoded) return util::Wrap(decoded.error(), "parsing config");
  app::App& a = st.app;
  a.Config = std::move(*decoded);
  a.Logger = app::SetupLogger(a.Config.Log.Level, a.Config.Log.Format, st.debug_flag->boolean);
  a.Output =
      std::make_shared<output::Writer>(output::New(st.quiet_flag->boolean, st.width_flag->integer));
  a.Version = st.version;
  if (std::string used = st.store.ConfigFileUsed(); !used.empty())
    a.Logger->Debug("using config file", {{"path", used}});
  const std::string problem = st.store.FileProblem();
  if (!problem.empty())
    a.Output->Warn("{}; the defaults and environment values apply until it is fixed", problem);
  if (skipDBInit(command)) return util::Ok();

  std::string path = config::DBFilePath();
  auto db = database::Open(path);
  if (!db) {
    auto err = util::Wrapf(db.error(), "opening database at {}", path);
    if (!util::FileExists(config::ConfigDir()) && problem.empty()) {
      return util::Failf("{}; run 'pevrax config init' first to set up pevrax",
                         err.error().message());
    }
    return err;
  }
  if (auto m = database::Migrate(**db); !m) {
    (void)(*db)->Close();
    return util::Wrap(m.error(), "migrating database");
  }
  a.DB = *db;
  a.Logger->Debug("database initialized", {{"path", path}});
  if (a.Config.SecretKey.empty() && !problem.empty()) {
    // A new key from config init could not read what the file's key encrypted.
    a.Logger->Warn(
        "no secret_key available: stored database URLs and storage credentials can be neither "
        "read nor saved until the config file is fixed");
  } else if (a.Config.SecretKey.empty()) {
    a.Logger->Warn(
        "no secret_key configured: sensitive fields (database URLs, storage credentials) cannot "
        "be saved encrypted and will be refused; run 'pevrax config init' to create one");
  }
  // A cloud key that does not decrypt is never used as a credential: it counts as unset. An
  // analysis key stays as stored, so that analyze decrypts it again and reports why it fails.
  auto decrypt = [&](std::string& value, const char* what, bool keep_stored) {
    if (!encryption::IsEncrypted(value)) return;
    auto plain = encryption::DecryptData(value, a.Config.SecretKey);
    if (plain) {
      value = *plain;
      return;
    }
    a.Logger->Warn(fmt::format("failed to decrypt {} API key", what),
                   {{"error", plain.error().message()}});
    if (!keep_stored) value.clear();
  };
  decrypt(a.Config.Analysis.APIKey, "analysis", true);
  // Config keeps the stored form of the cloud key; the plain one is for the cloud client.
  st.cloud_api_key = a.Config.Cloud.APIKey;
  decrypt(st.cloud_api_key, "cloud", false);
  if (!a.Config.Cloud.URL.empty() && !st.cloud_api_key.empty()) {
    a.CloudClient = cloud::NewClient(a.Config.Cloud.URL, st.cloud_api_key, a.Logger);
    if (!a.Config.Cloud.AgentID.empty()) a.CloudClient->SetAgentID(a.Config.Cloud.AgentID);
    a.Logger->Debug("cloud client initialized", {{"url", util::RedactURL(a.Config.Cloud.URL)}});
  }
  return util::Ok();
}

util::Status postRun(Command&, const std::vector<std::string>&) {
  auto& a = S().app;
  if (a.DB) {
    auto st = a.DB->Close();
    a.DB.reset();
    if (!st) return st;
  }
  return util::Ok();
}

}  // namespace

std::string WithoutInitAdvice(std::string message) {
  const std::string problem = S().store.FileProblem();
  const auto advice = encryption::kNoKeyAdvice;
  if (auto at = message.find(advice); !problem.empty() && at != std::string::npos) {
    message.replace(at, advice.size(),
                    fmt::format("the {}; fix that file, since a new key could not read what the "
                                "old one encrypted",
                                problem));
  }
  return message;
}

void StopSignalIsNormalEnd() { S().signal_exit_status = false; }

void SetUIAssets(util::EmbeddedFS assets) { S().ui_assets = std::move(assets); }
const util::EmbeddedFS& UIAssets() { return S().ui_assets; }
app::App& GetApp() { return S().app; }
config::Store& ConfigStore() { return S().store; }
std::string GetConfigFlag() { return S().config_flag ? S().config_flag->str : ""; }

std::string WorkingDir() { return util::AbsolutePath(S().app.Config.WorkingDirectory); }

std::shared_ptr<database::TargetRepo> Targets() {
  auto& a = GetApp();
  return std::make_shared<database::TargetRepo>(a.DB, a.Config.SecretKey);
}

std::shared_ptr<database::StorageProfileRepo> Profiles() {
  auto& a = GetApp();
  return std::make_shared<database::StorageProfileRepo>(a.DB, a.Config.SecretKey);
}

bool skipDBInit(const Command& command) {
  const std::string name = command.Name();
  const Command* parent = command.Parent();
  if (parent && (parent->Name() == "config" || parent->Name() == "completion")) return true;
  return name == "completion" || name == "__complete" || name == "__completeNoDesc" ||
         name == "login" || name == "logout" || name == "whoami" || name == "version";
}

std::unique_ptr<Command> NewRootCommand() {
  auto& st = S();
  auto root = std::make_unique<Command>("pevrax", "Database snapshot, sanitize, and share tool");
  root->long_desc = kRootLong;
  root->persistent_pre_run = initApp;
  root->persistent_post_run = postRun;
  st.config_flag = root->AddPersistentFlag(
      Flag::Of("config", FlagType::kString,
               fmt::format("config file (default {})", config::ConfigFilePath())));
  st.debug_flag =
      root->AddPersistentFlag(Flag::Of("debug", FlagType::kBool, "enable debug logging"));
  st.quiet_flag =
      root->AddPersistentFlag(Flag::Of("quiet", FlagType::kBool, "suppress non-essential output"));
  st.width_flag = root->AddPersistentFlag(
      Flag::Of("width", FlagType::kInt, "table output width (0 = auto-detect terminal width)"));

  RegisterConfigCommands(*root);
  RegisterSnapshotCommands(*root);
  RegisterServeCommand(*root);
  RegisterStorageCommands(*root);
  RegisterEphemeralCommand(*root);
  RegisterAnalyzeCommands(*root);
  RegisterSubsetCommand(*root);
  RegisterTargetCommands(*root);
  RegisterVersionCommand(*root);
  RegisterCloudCommands(*root);
  RegisterLoginCommands(*root);
  AddDefaultCommands(*root);
  return root;
}

int Execute(int argc, char** argv, const std::string& version, const std::string& commit,
            const std::string& date) {
  S().version = app::VersionInfo{version, commit, date};
  // Before any thread exists: every later one inherits the blocked stop signals.
  util::Context ctx = util::Context::Background().WithCancel();
  util::SignalCanceler signals(ctx);
  // Temporary directories of runs that were killed outright hold whole dumps.
  (void)util::SweepStaleTempDirs();  // the count only matters to tests
  auto root = NewRootCommand();
  root->set_context(ctx);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = root->Execute(args, std::cout, {initConfig});
  std::cout.flush();
  // A signal that cut any part of the command (build's automatic push, say, which only
  // warns, or a closed output) makes its status, so a stopped job never reads as a success.
  int sig = S().signal_exit_status ? signals.received() : 0;
  if (!st) {
    std::cerr << "Error: " << WithoutInitAdvice(st.error().message()) << "\n";
    return sig != 0 ? util::ExitStatusForSignal(sig) : 1;
  }
  return sig != 0 ? util::ExitStatusForSignal(sig) : 0;
}

}  // namespace pevrax::cmd
