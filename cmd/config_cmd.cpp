// config init, path, show and edit.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "cmd/root.h"
#include "internal/config/paths.h"
#include "internal/database/db.h"
#include "internal/database/migrate.h"
#include "internal/output/writer.h"
#include "shared/cli/editor.h"
#include "shared/encryption/randkey.h"

namespace pevrax::cmd {
namespace {
namespace fs = std::filesystem;

// Uses the error_code overload, so a permission or I/O error counts as a missing file instead of
// throwing.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The file the loader settled on, or the default path standing for it.
std::string ConfigFileInUse() {
  // The store returns an empty name when no file was loaded.
  std::string used = ConfigStore().ConfigFileUsed();
  return used.empty() ? config::ConfigFilePath() : used;
}

// Creates the directory, writes a config file holding a secret key, then creates and migrates the
// database. Rerunning keeps an existing config file and only adds a key it lacks.
util::Status RunInit(Command&, const std::vector<std::string>&) {
  const auto& out = *GetApp().Output;
  auto& store = ConfigStore();
  std::string dir = config::ConfigDir();
  std::error_code ec;
  // create_directories also succeeds when the directory already exists, so only a real failure
  // stops init.
  fs::create_directories(dir, ec);
  if (ec) return util::Failf("creating config directory: {}", ec.message());
  ::chmod(dir.c_str(), 0700);
  out.Info("Config directory: {}", dir);

  bool generated = false;
  // A key is generated only when none is loaded, so an existing key is never replaced.
  if (store.GetString("secret_key").empty()) {
    auto key = encryption::RandKey(16);
    if (!key) return util::Wrap(key.error(), "generating secret key");
    store.Set("secret_key", *key);
    generated = true;
  }

  // The file --config names, else the default one.
  std::string path = GetConfigFlag().empty() ? config::ConfigFilePath() : GetConfigFlag();
  // An already-exists error while the file is present keeps that file. Any other error, or that
  // error with no file on disk, fails init.
  if (auto w = store.SafeWriteConfigAs(path); w) {
    out.Info("Config file created: {}", path);
  } else if (!w.error().Is(util::ErrorKind::kAlreadyExists) || !FileExists(path)) {
    return util::Wrap(w.error(), "writing config file");
  } else {
    out.Info("Config file already exists: {}", path);
    if (generated) {
      // The existing file lacks the new key, so the store is written back to add it; otherwise the
      // key generated above would not be saved.
      if (auto wb = store.WriteConfig(); !wb)
        return util::Wrap(wb.error(), "adding secret_key to existing config");
      out.Info("Added missing secret_key to existing config");
    }
  }

  std::string db_path = config::DBFilePath();
  auto db = database::Open(db_path);
  if (!db) return util::Wrap(db.error(), "opening database");
  auto migrated = database::Migrate(**db);
  // Closed before the migration result is checked, so the handle is released on both paths; a
  // migration error is reported ahead of a close error.
  auto closed = (*db)->Close();
  if (!migrated) return util::Wrap(migrated.error(), "running migrations");
  if (!closed) return util::Wrap(closed.error(), "closing database");

  out.Info("Database initialized: {}", db_path);
  out.Success("Pevrax initialized successfully!");
  out.Info("");
  out.Info("Next steps:");
  out.Info("  1. Add a target:       pevrax targets add --name mydb --src-url <url>");
  out.Info("  2. Build a snapshot:   pevrax build mydb");
  out.Info("");
  out.Info("Optional — connect to Pevrax Cloud for team collaboration:");
  out.Info("  pevrax config edit     # Set cloud.url and cloud.api_key");
  out.Info("  pevrax cloud register  # Register this agent");
  return util::Ok();
}

// Status columns check the file system now, while values come from the config loaded at start-up.
util::Status RunShowConfig(Command&, const std::vector<std::string>&) {
  const auto& out = *GetApp().Output;
  const auto& cfg = GetApp().Config;
  auto found = [](const std::string& p) {
    return FileExists(p) ? output::StatusFound() : output::StatusNotFound();
  };
  auto table = out.Table({"Setting", "Value", "Status"});
  std::string file = ConfigFileInUse();
  std::string db = config::DBFilePath();
  // The warning of the start-up says why.
  const bool unused = !ConfigStore().FileProblem().empty();
  // The config file row shows not used whenever the store reported a problem with it, even if the
  // file exists.
  const std::vector<std::vector<std::string>> rows = {
      {"Config file", file, unused ? output::StatusNotUsed() : found(file)},
      {"Database file", db, found(db)},
      {"Working directory", cfg.WorkingDirectory, ""},
      {"Secret key", "(hidden)",
       cfg.SecretKey.empty() ? output::StatusNotFound() : output::StatusOK()},
      {"", "", ""},
      {"--- Cloud (Optional) ---", "", ""},
      {"Cloud URL", cfg.Cloud.URL.empty() ? "(not set)" : cfg.Cloud.URL, ""},
      {"Cloud API key", "(hidden)",
       cfg.Cloud.APIKey.empty() ? output::StatusNA() : output::StatusOK()},
      {"Analysis API key", "(hidden)",
       cfg.Analysis.APIKey.empty() ? output::StatusNA() : output::StatusOK()},
      {"Analysis model", cfg.Analysis.Model, ""},
      {"Log level", cfg.Log.Level, ""},
      {"Server address", fmt::format("{}:{}", cfg.Server.Host, cfg.Server.Port), ""},
  };
  // Append results are discarded; only the status from Render is returned.
  for (const auto& row : rows) (void)table.Append(row);
  return table.Render();
}

// Refuses to open an editor on a file that does not exist yet. The editor runs under the context
// that Execute passed to this command, so the invocation's cancellation reaches it.
util::Status RunEdit(Command& cmd, const std::vector<std::string>&) {
  std::string path = ConfigFileInUse();
  if (!FileExists(path))
    return util::Failf("config file not found at {} — run 'pevrax config init' first", path);
  GetApp().Output->Info("Opening {} in {}", path, cli::EditorName());
  return cli::OpenEditor(cmd.context(), path);
}

}  // namespace

void RegisterConfigCommands(Command& root) {
  // The group has no run function, so "config" alone prints its help.
  auto config = std::make_unique<Command>("config", "Manage pevrax configuration");

  auto edit = std::make_unique<Command>("edit", "Open configuration file in your editor", AnyArgs(),
                                        RunEdit);
  // The long help names the default path, computed at registration, even when --config selects
  // another file.
  edit->long_desc =
      fmt::format("Opens the config file in $VISUAL, $EDITOR, or vi.\nConfig file: {}",
                  config::ConfigFilePath());
  config->AddCommand(std::move(edit));

  auto init = std::make_unique<Command>("init", "Initialize pevrax configuration and database",
                                        AnyArgs(), RunInit);
  init->long_desc =
      "Creates the config directory, generates a config file with a new secret key, and "
      "initializes the SQLite database.";
  config->AddCommand(std::move(init));

  auto path =
      std::make_unique<Command>("path", "Print the configuration directory path", AnyArgs(),
                                [](Command&, const std::vector<std::string>&) -> util::Status {
                                  // Bypasses the writer so scripts get it under --quiet too.
                                  std::cout << config::ConfigDir() << "\n";
                                  return util::Ok();
                                });
  path->long_desc =
      "Prints the config directory path with no decoration, suitable for scripting.\nExample: cd "
      "$(pevrax config path)";
  config->AddCommand(std::move(path));

  config->AddCommand(std::make_unique<Command>(
      "show", "Show resolved configuration and file locations", AnyArgs(), RunShowConfig));
  root.AddCommand(std::move(config));
}

}  // namespace pevrax::cmd
