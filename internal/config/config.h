// The settings of the program: 25 keys in layers (built-in defaults, the YAML file,
// PEVRAX_ environment variables, flags bound to keys, values set at run time), decoded
// into the Config record once per invocation, and written back whole by the commands
// that change settings.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::config {

struct LogConfig {
  std::string Level;
  std::string Format;
};

struct DockerImages {
  std::string Postgres;
  std::string MySQL;
};

struct DockerConfig {
  DockerImages Images;
  int ReadyTimeout = 0;
  std::string Password;
};

struct DefaultConfig {
  int DumpJobs = 0;
  int RestoreJobs = 0;
  bool VerifyURLs = false;
  bool AutoPush = false;
};

struct ServerConfig {
  std::string Host;
  int Port = 0;
};

struct AnalysisConfig {
  std::string APIKey;
  std::string Model;
  int MaxTokens = 0;
  int SampleRows = 0;
  bool IncludeSamples = false;
};

struct CloudConfig {
  std::string URL;
  std::string APIKey;
  std::string AgentID;
  std::string AuthURL;
  std::string ClientID;
};

struct Config {
  std::string SecretKey;
  std::string WorkingDirectory;
  LogConfig Log;
  std::string Env;
  DockerConfig Docker;
  DefaultConfig Defaults;
  ServerConfig Server;
  AnalysisConfig Analysis;
  CloudConfig Cloud;
};

enum class KeyType { kString, kInt, kBool };

struct KeySpec {
  const char* key;
  KeyType type;
  const char* default_value;
};

// The 25 keys with their types and defaults, in the order of the Config record.
const std::vector<KeySpec>& Keys();

// The API keys, which a write-back stores encrypted whenever a `secret_key` exists.
bool IsSecretKey(const std::string& key);

// "PEVRAX_" + key upper-cased with "." written as "__".
std::string EnvName(const std::string& key);

// The layered configuration of one process. Reads and run-time sets are guarded by one
// lock, and SetAndWrite holds it across setting and writing, so concurrent write-backs
// (web requests under serve) never interleave.
class Store {
 public:
  Store();

  // Use exactly this file (the --config flag), read by its extension: YAML (.yaml, .yml)
  // or JSON (.json). Any other makes every Decode fail, naming the file and those formats.
  void SetConfigFile(std::string path);
  // Look for "config.yaml" (or "config.yml") in `dir` when no file was set.
  void AddConfigPath(std::string dir);
  // Reads the file in use. A missing file is not an error; a file that exists but
  // cannot be read or parsed is reported (callers at start-up ignore it) and is then
  // protected from being overwritten by a write-back.
  util::Status ReadInConfig();

  // Why the file in use exists but was not taken (it cannot be read or parsed), naming the
  // file and, for a YAML error, its line and column; "" when it was taken or is missing.
  std::string FileProblem() const;

  // The file in use: the one set, or the one found; empty when neither.
  std::string ConfigFileUsed() const;

  // A flag bound to a key counts only when given; `given` answers its value then.
  void BindFlag(const std::string& key, std::function<std::optional<std::string>()> given);

  // Puts a value above every layer for the rest of the process.
  void Set(const std::string& key, const std::string& value);

  // The resolved text of a key; nothing when no layer knows it.
  std::optional<std::string> Get(const std::string& key) const;
  std::string GetString(const std::string& key) const;

  // Every key's resolved value converted to the Config field's type.
  util::Result<Config> Decode() const;

  // Writes every known key with its resolved value to the file in use.
  util::Status WriteConfig() const;
  // Writes to `path`, refusing a file that exists (kAlreadyExists).
  util::Status SafeWriteConfigAs(const std::string& path) const;
  // Sets the keys and rewrites the file in use under one lock.
  util::Status SetAndWrite(const std::vector<std::pair<std::string, std::string>>& values);

 private:
  util::Status WriteLocked(const std::string& path, bool exclusive) const;
  std::optional<std::string> GetLocked(const std::string& key) const;
  // The document for `path`: JSON for a ".json" file, else YAML.
  util::Result<std::string> Render(const std::string& path) const;
  // Takes the parsed document of the file at `path` as the file layer.
  util::Status Load(const std::string& path, const YAML::Node& root);

  mutable std::recursive_mutex mu_;
  std::string config_file_;
  std::vector<std::string> config_paths_;
  std::string found_file_;
  bool file_unparsable_ = false;
  std::string file_error_;
  std::map<std::string, YAML::Node> file_values_;  // flattened leaves, keys lower-cased
  std::vector<std::string> decode_problems_;       // reported by Decode
  std::map<std::string, std::function<std::optional<std::string>()>> flags_;
  std::map<std::string, std::string> overrides_;
};

}  // namespace pevrax::config
