// The root command and the start-up every invocation runs through: configuration, the
// App record, the logger, the store. Each command family registers itself from its file.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "cmd/command.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/database/storage_profile_repo.h"
#include "internal/database/target_repo.h"
#include "internal/service/build.h"
#include "internal/service/push.h"
#include "internal/service/status.h"
#include "internal/util/embed.h"

namespace pevrax::cmd {

// The web UI's built files, kept for serve.
void SetUIAssets(util::EmbeddedFS assets);
const util::EmbeddedFS& UIAssets();

// Runs the root command on the process arguments; prints "Error: %s" and returns 1 on
// failure, 0 otherwise. SIGINT, SIGTERM and SIGHUP cancel the command's Context; a command
// that then fails returns 128 + the signal (130, 143, 129), except after
// StopSignalIsNormalEnd. Sweeps stale temporary
// directories first.
int Execute(int argc, char** argv, const std::string& version, const std::string& commit,
            const std::string& date);

// Called by a command that stop signals end normally (serve): its failure then exits 1,
// not 128 + the signal.
void StopSignalIsNormalEnd();
// `message` without the advice to run `config init` while a config file exists that could
// not be used: a new key could not read what the file's key encrypted.
std::string WithoutInitAdvice(std::string message);

// The process-wide record; valid once the pre-run has run.
app::App& GetApp();
// The layered configuration of this invocation.
config::Store& ConfigStore();
// The value of --config; "" when not given.
std::string GetConfigFlag();

// Commands that run without opening the store.
bool skipDBInit(const Command& command);

// The whole command tree (tests build it too).
std::unique_ptr<Command> NewRootCommand();

// Registration of each command family.
void RegisterVersionCommand(Command& root);
void RegisterConfigCommands(Command& root);
void RegisterTargetCommands(Command& root);
void RegisterSnapshotCommands(Command& root);
void RegisterServeCommand(Command& root);
void RegisterAnalyzeCommands(Command& root);
void RegisterStorageCommands(Command& root);
void RegisterCloudCommands(Command& root);
void RegisterLoginCommands(Command& root);

// The build workflow as the commands fill it from App (engine::NewTools as factory).
service::BuildService NewBuildService();
// The storage workflows as the commands fill them from App (storage::New as factory).
service::PushService NewPushService();
service::StatusService NewStatusService();
// Ends the ephemeral runs whose process is gone and removes their containers, on a thread
// of its own (the start of serve; inline when no thread can be had). Problems are logged,
// never fatal.
std::thread StartReconcilingEphemeralRuns(const util::Context& ctx);
void RegisterEphemeralCommand(Command& root);
void RegisterSubsetCommand(Command& root);

// The configured working directory with a leading "~/" replaced by the home directory.
std::string WorkingDir();

// The store's targets and storage profiles, their secrets sealed with the configured key.
std::shared_ptr<database::TargetRepo> Targets();
std::shared_ptr<database::StorageProfileRepo> Profiles();

}  // namespace pevrax::cmd
