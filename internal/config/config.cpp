/*
 * Resolves each setting through layers in a fixed order (run-time overrides, given flags, PEVRAX_
 * environment variables, the config file, built-in defaults) and turns the result into the Config
 * record or writes it back as a YAML or JSON file. ReadInConfig picks and parses the file, and
 * Load flattens its nested mappings into dotted lower-case keys and records shape problems. Decode
 * and Render both read values through GetLocked. A file that exists but cannot be used sets
 * file_unparsable_, which blocks a later rewrite of that same file. The Store methods that touch
 * state take one recursive lock, so methods that call each other while holding it do not deadlock.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "shared/encryption/encryption.h"

namespace pevrax::config {
namespace fs = std::filesystem;
using util::Error;
using util::Result;
using util::Status;

// Built once on first call and shared. A key absent from this list has no default, and its
// environment variable counts only when a flag is bound to it.
const std::vector<KeySpec>& Keys() {
  static const std::vector<KeySpec> keys = {
      {"secret_key", KeyType::kString, ""},
      {"working_directory", KeyType::kString, "~/.pevrax"},
      {"log.level", KeyType::kString, "info"},
      {"log.format", KeyType::kString, "text"},
      {"env", KeyType::kString, "production"},
      {"docker.images.postgres", KeyType::kString, "postgres:latest"},
      {"docker.images.mysql", KeyType::kString, "mysql:8.0-oracle"},
      {"docker.ready_timeout", KeyType::kInt, "60"},
      {"docker.password", KeyType::kString, "pevrax"},
      {"defaults.dump_jobs", KeyType::kInt, "4"},
      {"defaults.restore_jobs", KeyType::kInt, "4"},
      {"defaults.verify_urls", KeyType::kBool, "true"},
      {"defaults.auto_push", KeyType::kBool, "true"},
      {"server.host", KeyType::kString, "127.0.0.1"},
      {"server.port", KeyType::kInt, "8484"},
      {"analysis.api_key", KeyType::kString, ""},
      {"analysis.model", KeyType::kString, "claude-sonnet-4-5-20250929"},
      {"analysis.max_tokens", KeyType::kInt, "4096"},
      {"analysis.sample_rows", KeyType::kInt, "3"},
      {"analysis.include_samples", KeyType::kBool, "true"},
      {"cloud.url", KeyType::kString, ""},
      {"cloud.api_key", KeyType::kString, ""},
      {"cloud.agent_id", KeyType::kString, ""},
      {"cloud.auth_url", KeyType::kString, ""},
      {"cloud.client_id", KeyType::kString, ""},
  };
  return keys;
}

// Only these two are encrypted by Render before writing; secret_key itself is written as resolved.
bool IsSecretKey(const std::string& key) {
  return key == "analysis.api_key" || key == "cloud.api_key";
}

// Upper-cases the whole key, then doubles each dot: "log.level" becomes PEVRAX_LOG__LEVEL and
// "docker.images.postgres" becomes PEVRAX_DOCKER__IMAGES__POSTGRES.
std::string EnvName(const std::string& key) {
  std::string name = "PEVRAX_";
  for (char c : util::ToUpper(key)) {
    if (c == '.') {
      name += "__";
    } else {
      name += c;
    }
  }
  return name;
}

namespace {

// Linear scan over the built-in keys; nullptr means the key is not built in, though it may still
// come from a flag, the file or Set.
const KeySpec* FindKey(const std::string& key) {
  for (const auto& k : Keys()) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// Recurses only into mappings, so a sequence or scalar becomes one leaf. Each key part is
// lower-cased, so "Server: {Port: 8080}" lands as "server.port", and two spellings that lower-case
// alike keep the later one's value.
void Flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, YAML::Node>& out) {
  for (const auto& item : node) {
    std::string key = util::ToLower(item.first.as<std::string>());
    std::string full = prefix.empty() ? key : prefix + "." + key;
    if (item.second.IsMap()) {
      Flatten(item.second, full, out);
    } else {
      out[full] = item.second;
    }
  }
}

// Ceiling for WithinBudget; past it the file is refused rather than flattened.
constexpr size_t kMaxExpandedNodes = 10000;

// Counts the nodes as if every alias were copied out, stopping once `budget` is spent.
bool WithinBudget(const YAML::Node& node, size_t& budget) {
  // Each visit costs one, including every revisit of an aliased node: a map with two scalar
  // entries costs 1 + 2 × 2 = 5. Returning false as soon as the budget reaches zero keeps the walk
  // itself bounded.
  if (budget == 0) return false;
  --budget;
  if (node.IsMap()) {
    for (const auto& item : node) {
      if (!WithinBudget(item.first, budget) || !WithinBudget(item.second, budget)) return false;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (!WithinBudget(item, budget)) return false;
    }
  }
  return true;
}

// A value where one of our sections belongs ("log: debug"), or a section where one of our
// values belongs ("server: {port: {x: 1}}").
std::vector<std::string> ShapeProblems(const std::map<std::string, YAML::Node>& values) {
  std::vector<std::string> out;
  // At most one problem per flattened key, since the scan stops at the first built-in key that
  // conflicts: "log: debug" gives key "log", a prefix of "log.level", and "server.port.x" starts
  // with "server.port.".
  for (const auto& [key, node] : values) {
    // A key with nothing after it ("log:") holds no value, so it conflicts with nothing.
    if (node.IsNull()) continue;
    for (const auto& k : Keys()) {
      if (util::StartsWith(k.key, key + ".")) {
        out.push_back(fmt::format("'{}' is a section of settings; it cannot hold a value", key));
        break;
      }
      if (util::StartsWith(key, std::string(k.key) + ".")) {
        out.push_back(fmt::format("'{}' is a setting; it cannot hold a section", k.key));
        break;
      }
    }
  }
  return out;
}

// Base 10 after trimming, and the whole rest must be digits: " 42 " gives 42, but "42s", "4.0" and
// "" give nothing, as does a value beyond the range of long long.
std::optional<long long> ParseInt(const std::string& text) {
  std::string t = util::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // Cleared first because strtoll sets errno only on failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(const std::string& text) {
  // Case- and space-insensitive: " Yes " is true, "OFF" is false, "2" is nothing.
  std::string t = util::ToLower(util::TrimSpace(text));
  if (t == "1" || t == "t" || t == "true" || t == "yes" || t == "y" || t == "on") return true;
  if (t == "0" || t == "f" || t == "false" || t == "no" || t == "n" || t == "off") return false;
  return std::nullopt;
}

// Scalars give their raw text and null gives ""; a map or sequence in a value's place is emitted
// in flow style on one line and reaches the caller as that text.
std::string ScalarText(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar();
  if (node.IsNull()) return "";
  YAML::Emitter e;
  e << YAML::Flow << node;
  return e.c_str();
}

// Nested document of every key's value, sorted at every level; each value in both forms.
struct Tree {
  // Kept in a std::map, which makes both outputs list keys alphabetically at every level.
  std::map<std::string, Tree> children;
  // Set only at the end of a full key path; EmitJSON and Emit write a node that has it as that
  // value and ignore its children.
  std::optional<YAML::Node> leaf;
  nlohmann::ordered_json json_leaf;
};

// Walks or creates one child per dotted part: "docker.images.mysql" makes docker, then images,
// then mysql, and stores both forms on the last.
void Insert(Tree& root, const std::string& key, YAML::Node value, nlohmann::ordered_json json) {
  Tree* t = &root;
  for (const auto& part : util::Split(key, '.')) t = &t->children[part];
  t->leaf = std::move(value);
  t->json_leaf = std::move(json);
}

nlohmann::ordered_json EmitJSON(const Tree& tree) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, child] : tree.children) {
    out[name] = child.leaf ? child.json_leaf : EmitJSON(child);
  }
  return out;
}

// A value of a JSON file as the YAML node the layers hold; strings keep a tag that marks
// them as strings, so that a write-back gives "8080" back as text, not as a number.
YAML::Node FromJSON(const nlohmann::json& value) {
  // A default node is null, so a JSON null stays null and later reads as unset.
  YAML::Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      node = YAML::Node(YAML::NodeType::Map);
      for (const auto& [k, v] : value.items()) node[k] = FromJSON(v);
      break;
    case nlohmann::json::value_t::array:
      node = YAML::Node(YAML::NodeType::Sequence);
      for (const auto& v : value) node.push_back(FromJSON(v));
      break;
    case nlohmann::json::value_t::null:
      break;
    case nlohmann::json::value_t::string:
      node = value.get<std::string>();
      // The tag ToJSON checks to keep the value a string on write-back.
      node.SetTag("!");
      break;
    default:
      // Numbers and booleans become their JSON text without the tag: 8080 becomes plain "8080" and
      // true becomes plain "true", which ToJSON reads back as a number and a boolean.
      node = value.dump();
      break;
  }
  return node;
}

// A value of the file whose meaning the program does not know, for a JSON write-back:
// quoted scalars stay strings, plain ones read as YAML reads them.
nlohmann::ordered_json ToJSON(const YAML::Node& node) {
  if (node.IsMap()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& item : node) out[item.first.Scalar()] = ToJSON(item.second);
    return out;
  }
  if (node.IsSequence()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : node) out.push_back(ToJSON(item));
    return out;
  }
  // Anything left that is not a scalar, such as a null node, is written as JSON null.
  if (!node.IsScalar()) return nullptr;
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return text;
  // Only an unquoted exact "true" or "false" becomes a boolean, so a plain yes stays the string
  // "yes". Plain digits that ParseInt accepts become a number, and plain null or ~ become JSON
  // null.
  if (auto b = ParseBool(text); b && (text == "true" || text == "false")) return *b;
  if (auto i = ParseInt(text)) return *i;
  if (text == "null" || text == "~") return nullptr;
  return text;
}

enum class Format { kYAML, kJSON, kOther };

// The format a configuration file is read and written in, by its extension.
Format FormatOf(const std::string& path) {
  // Lower-cased, so "CONFIG.YML" counts as YAML; a path with no extension is kOther.
  std::string ext = util::ToLower(fs::path(path).extension().string());
  if (ext == ".yaml" || ext == ".yml") return Format::kYAML;
  if (ext == ".json") return Format::kJSON;
  return Format::kOther;
}

// Nested block mappings in the Tree's sorted order; leaves go out as their stored node, so a value
// only the file knows keeps its structure.
void Emit(YAML::Emitter& e, const Tree& tree) {
  e << YAML::BeginMap;
  for (const auto& [name, child] : tree.children) {
    e << YAML::Key << name << YAML::Value;
    if (child.leaf) {
      e << *child.leaf;
    } else {
      Emit(e, child);
    }
  }
  e << YAML::EndMap;
}

// Writes beside the target and renames over it, so a failed write never loses the
// old file; the result is always 0600 because the file holds the secret key.
Status WriteFileAtomic(const std::string& link_path, const std::string& data, bool exclusive) {
  // A link (a dotfiles checkout, say) stays a link: the file it points to is replaced.
  std::string path = link_path;
  std::error_code ec;
  // Only the non-exclusive rewrite follows the link; exclusive creation works on the given path as
  // it is.
  if (!exclusive && fs::is_symlink(link_path, ec)) {
    // Resolves the whole chain of links; a link whose target is gone fails here with an error.
    fs::path resolved = fs::canonical(link_path, ec);
    if (ec) return util::Failf("resolving {}: {}", link_path, ec.message());
    path = resolved.string();
  }
  // Run as root for another user's file, the file stays theirs.
  struct stat old_st {};
  // Ownership is carried over only when this process runs as root and the old file belongs to
  // someone other than root:root. A missing file or a non-root process leaves the new file owned
  // by whoever creates it.
  bool keep_owner = !exclusive && ::geteuid() == 0 && ::stat(path.c_str(), &old_st) == 0 &&
                    (old_st.st_uid != 0 || old_st.st_gid != 0);
  fs::path target(path);
  // The temporary file sits in the target's directory, so the final rename or link stays within
  // one file system; a bare file name uses the current directory.
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer rather than
  // the string's own storage.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return util::Failf("creating {}: {}", path, std::strerror(errno));
  std::string tmp(buf.data());
  auto fail = [&](const std::string& what) {
    // errno is saved before close and unlink can overwrite it, so the message names the call that
    // failed.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::Failf("{} {}: {}", what, path, std::strerror(err));
  };
  // The mode is set on the descriptor before any byte is written, so the secret never sits in a
  // file with wider permissions.
  if (fchmod(fd, 0600) != 0) return fail("setting mode of");
  if (keep_owner && fchown(fd, old_st.st_uid, old_st.st_gid) != 0) return fail("setting owner of");
  size_t off = 0;
  // write may take fewer bytes than asked; the loop resumes at off and retries on EINTR.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing");
    }
    off += static_cast<size_t>(n);
  }
  // Flushed to disk before the rename, so the name never points at a file whose data is not yet
  // stored.
  if (fsync(fd) != 0) return fail("writing");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return util::Failf("writing {}: {}", path, std::strerror(errno));
  }
  // link fails with EEXIST when the target exists, which gives the exclusive mode its refusal;
  // rename replaces an existing target in one step.
  int rc = exclusive ? ::link(tmp.c_str(), path.c_str()) : ::rename(tmp.c_str(), path.c_str());
  int err = errno;
  // After a link the temporary name is a second name for the new file, so it is removed on success
  // too; after a successful rename it no longer exists.
  if (exclusive || rc != 0) ::unlink(tmp.c_str());
  if (rc != 0) {
    if (exclusive && err == EEXIST)
      return util::Failf(util::ErrorKind::kAlreadyExists, "config file {} already exists", path);
    return util::Failf("writing {}: {}", path, std::strerror(err));
  }
  return util::Ok();
}

}  // namespace

Store::Store() = default;

void Store::SetConfigFile(std::string path) {
  std::lock_guard lock(mu_);
  config_file_ = std::move(path);
}

void Store::AddConfigPath(std::string dir) {
  std::lock_guard lock(mu_);
  config_paths_.push_back(std::move(dir));
}

Status Store::ReadInConfig() {
  std::lock_guard lock(mu_);
  std::string path = config_file_;
  // An explicit file wins. Otherwise directories are searched in the order added, config.yaml
  // before config.yml in each, and the first hit is taken; only a searched-for file is recorded in
  // found_file_.
  if (path.empty()) {
    for (const auto& dir : config_paths_) {
      for (const char* name : {"config.yaml", "config.yml"}) {
        fs::path p = fs::path(dir) / name;
        std::error_code ec;
        // Anything by that name counts: one that cannot be read is reported, not skipped.
        if (fs::exists(fs::symlink_status(p, ec))) {
          path = p.string();
          break;
        }
      }
      if (!path.empty()) break;
    }
    // Returned as kNotFound, leaving file_unparsable_ false, so a later write-back is not blocked.
    if (path.empty()) return util::Fail("config file not found", util::ErrorKind::kNotFound);
    found_file_ = path;
  }
  const Format format = FormatOf(path);
  if (format == Format::kOther) {
    // Read as YAML, its settings would be silently lost; every command reports it instead.
    file_unparsable_ = true;
    file_error_ = fmt::format("{} is neither YAML (.yaml, .yml) nor JSON (.json)", path);
    decode_problems_ = {fmt::format(
        "config file {}: cannot read this format; config files are YAML (.yaml, .yml) or JSON "
        "(.json)",
        path)};
    return util::Failf("reading config file {}: {}", path, file_error_);
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return util::Failf(util::ErrorKind::kNotFound, "config file {} not found", path);
  }
  auto text = util::ReadWholeFile(path);
  if (!text) {
    file_unparsable_ = true;
    file_error_ = text.error().message();
    return util::Failf("reading config file {}: {}", path, file_error_);
  }
  if (format == Format::kJSON) {
    // With no callback and exceptions off, bad input yields a discarded value instead of a throw.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
      file_unparsable_ = true;
      file_error_ = "not valid JSON";
      return util::Failf("parsing config file {}: {}", path, file_error_);
    }
    // Turned into YAML nodes so both formats share Load and the same file layer.
    return Load(path, FromJSON(parsed));
  }
  try {
    return Load(path, YAML::Load(*text));
  } catch (const YAML::Exception& e) {
    file_unparsable_ = true;
    file_error_ = e.what();
    return util::Failf("parsing config file {}: {}", path, e.what());
  }
}

Status Store::Load(const std::string& path, const YAML::Node& root) {
  try {
    std::map<std::string, YAML::Node> values;
    // An empty document gives a null root and an empty file layer; a list or scalar at the top is
    // thrown into the catch below.
    if (!root.IsNull() && !root.IsMap()) {
      throw YAML::Exception(YAML::Mark::null_mark(), "top level is not a mapping");
    }
    // Aliases share nodes: a short file can stand for billions of values.
    if (size_t budget = kMaxExpandedNodes; !WithinBudget(root, budget)) {
      file_unparsable_ = true;
      file_error_ =
          fmt::format("more than {} values once YAML aliases are expanded", kMaxExpandedNodes);
      // Reported by every command, not only by those that read the file's errors.
      decode_problems_ = {fmt::format("config file {} holds {}", path, file_error_)};
      return util::Failf("parsing config file {}: {}", path, file_error_);
    }
    if (root.IsMap()) Flatten(root, "", values);
    // Shape problems do not stop loading: the values are still used, but Decode reports each
    // problem and a rewrite of this file is refused.
    decode_problems_ = ShapeProblems(values);
    if (!decode_problems_.empty()) {
      // A write-back would drop the section's keys.
      file_unparsable_ = true;
      file_error_ = decode_problems_.front();
    }
    // Reached only when the whole document was walked without error; the early returns and the
    // catch leave file_values_ as it was.
    file_values_ = std::move(values);
  } catch (const YAML::Exception& e) {
    file_unparsable_ = true;
    file_error_ = e.what();
    return util::Failf("parsing config file {}: {}", path, e.what());
  }
  return util::Ok();
}

std::string Store::FileProblem() const {
  std::lock_guard lock(mu_);
  // ConfigFileUsed locks mu_ again, which the recursive mutex allows for the thread that holds it.
  if (!file_unparsable_) return "";
  return fmt::format("config file {} could not be used: {}", ConfigFileUsed(), file_error_);
}

std::string Store::ConfigFileUsed() const {
  std::lock_guard lock(mu_);
  return config_file_.empty() ? found_file_ : config_file_;
}

void Store::BindFlag(const std::string& key, std::function<std::optional<std::string>()> given) {
  std::lock_guard lock(mu_);
  // Binding also makes the key's PEVRAX_ variable count even when the key is not built in.
  flags_[key] = std::move(given);
}

void Store::Set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  // Keys are lower-cased here and in Get, so "Server.Port" and "server.port" are one override.
  overrides_[util::ToLower(key)] = value;
}

// Expects a lower-cased key and the lock held. With no flag given, an override of "9000",
// PEVRAX_SERVER__PORT=7000 and "port: 8080" in the file, server.port resolves to "9000"; without
// the override it is "7000", and with neither the variable nor the file it is "8484".
std::optional<std::string> Store::GetLocked(const std::string& key) const {
  if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  if (auto it = flags_.find(key); it != flags_.end()) {
    // A bound flag that was not given answers nothing and falls through to the layers below.
    if (auto v = it->second()) return v;
  }
  if (const KeySpec* spec = FindKey(key); spec != nullptr || flags_.count(key)) {
    // An empty variable is treated as unset.
    if (const char* env = std::getenv(EnvName(key).c_str()); env != nullptr && *env != '\0')
      return std::string(env);
  }
  // "port:" with nothing after it leaves the default in force.
  if (auto it = file_values_.find(key); it != file_values_.end() && !it->second.IsNull()) {
    return ScalarText(it->second);
  }
  // Only a built-in key gets a default; a key known just through a bound flag yields nothing here.
  if (const KeySpec* spec = FindKey(key)) return std::string(spec->default_value);
  return std::nullopt;
}

std::optional<std::string> Store::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  return GetLocked(util::ToLower(key));
}

std::string Store::GetString(const std::string& key) const { return Get(key).value_or(""); }

Result<Config> Store::Decode() const {
  std::lock_guard lock(mu_);
  Config c;
  std::vector<std::string> problems;
  auto str = [&](const char* key, std::string& field) { field = GetLocked(key).value_or(""); };
  auto num = [&](const char* key, int& field) {
    std::string text = GetLocked(key).value_or("");
    auto v = ParseInt(text);
    // Parsed as long long, then range-checked: "3000000000" parses but exceeds INT32_MAX and is
    // reported rather than truncated.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) {
      problems.push_back(fmt::format("cannot parse '{}' as int: {} is not a whole number", key,
                                     util::Quote(text)));
      // The field keeps its zero default and decoding goes on, so one run reports every bad key.
      return;
    }
    field = static_cast<int>(*v);
  };
  auto flag = [&](const char* key, bool& field) {
    std::string text = GetLocked(key).value_or("");
    auto v = ParseBool(text);
    if (!v) {
      problems.push_back(
          fmt::format("cannot parse '{}' as bool: {} is not a boolean", key, util::Quote(text)));
      return;
    }
    field = *v;
  };
  str("secret_key", c.SecretKey);
  str("working_directory", c.WorkingDirectory);
  str("log.level", c.Log.Level);
  str("log.format", c.Log.Format);
  str("env", c.Env);
  str("docker.images.postgres", c.Docker.Images.Postgres);
  str("docker.images.mysql", c.Docker.Images.MySQL);
  num("docker.ready_timeout", c.Docker.ReadyTimeout);
  str("docker.password", c.Docker.Password);
  num("defaults.dump_jobs", c.Defaults.DumpJobs);
  num("defaults.restore_jobs", c.Defaults.RestoreJobs);
  flag("defaults.verify_urls", c.Defaults.VerifyURLs);
  flag("defaults.auto_push", c.Defaults.AutoPush);
  str("server.host", c.Server.Host);
  num("server.port", c.Server.Port);
  str("analysis.api_key", c.Analysis.APIKey);
  str("analysis.model", c.Analysis.Model);
  num("analysis.max_tokens", c.Analysis.MaxTokens);
  num("analysis.sample_rows", c.Analysis.SampleRows);
  flag("analysis.include_samples", c.Analysis.IncludeSamples);
  str("cloud.url", c.Cloud.URL);
  str("cloud.api_key", c.Cloud.APIKey);
  str("cloud.agent_id", c.Cloud.AgentID);
  str("cloud.auth_url", c.Cloud.AuthURL);
  str("cloud.client_id", c.Cloud.ClientID);
  // File-level problems go first, ahead of the per-key ones, in a single kInvalidArgument error.
  problems.insert(problems.begin(), decode_problems_.begin(), decode_problems_.end());
  if (!problems.empty()) {
    // Two problems give "2 error(s) decoding:", a blank line, then one "* " line for each.
    std::string msg = fmt::format("{} error(s) decoding:\n", problems.size());
    for (const auto& p : problems) msg += "\n* " + p;
    return util::Fail(msg, util::ErrorKind::kInvalidArgument);
  }
  return c;
}

// Expects the lock held, since it calls GetLocked. The keys written are the union of built-in
// keys, bound flags, file keys and overrides, so a write-back keeps unknown file keys and adds
// every default.
util::Result<std::string> Store::Render(const std::string& path) const {
  Tree tree;
  std::set<std::string> keys;
  for (const auto& k : Keys()) keys.insert(k.key);
  for (const auto& [k, _] : flags_) keys.insert(k);
  for (const auto& [k, _] : file_values_) keys.insert(k);
  for (const auto& [k, _] : overrides_) keys.insert(k);
  for (const auto& key : keys) {
    const KeySpec* spec = FindKey(key);
    auto it = file_values_.find(key);
    bool from_file_only = !spec && !flags_.count(key) && !overrides_.count(key);
    // A key only the file knows is copied as its node, keeping quoting and nesting; every other
    // key is written as its resolved value.
    if (from_file_only && it != file_values_.end()) {
      // Keys the program does not know keep their form.
      Insert(tree, key, it->second, ToJSON(it->second));
      continue;
    }
    std::string text = GetLocked(key).value_or("");
    // Already-encrypted text is written as it is, and with no secret_key the plain value is
    // written.
    if (IsSecretKey(key) && !text.empty() && !encryption::IsEncrypted(text)) {
      // An API key that came in plain (from the environment, say) is never written plain.
      std::string secret = GetLocked("secret_key").value_or("");
      if (!secret.empty()) {
        auto sealed = encryption::EncryptData(text, secret);
        if (!sealed) return util::Wrapf(sealed.error(), "encrypting {}", key);
        text = *sealed;
      }
    }
    YAML::Node node;
    nlohmann::ordered_json json;
    KeyType type = spec ? spec->type : KeyType::kString;
    // An int or bool key whose text does not parse is written as a string, so a bad value stays in
    // the file instead of being replaced.
    if (type == KeyType::kInt && ParseInt(text)) {
      node = *ParseInt(text);
      json = *ParseInt(text);
    } else if (type == KeyType::kBool && ParseBool(text)) {
      node = *ParseBool(text);
      json = *ParseBool(text);
    } else {
      node = text;
      json = text;
    }
    Insert(tree, key, node, json);
  }
  // JSON is indented by four spaces like the YAML, and both end with a newline.
  if (FormatOf(path) == Format::kJSON) return EmitJSON(tree).dump(4) + "\n";
  YAML::Emitter e;
  e.SetIndent(4);
  Emit(e, tree);
  return std::string(e.c_str()) + "\n";
}

Status Store::WriteLocked(const std::string& path, bool exclusive) const {
  if (path.empty()) return util::Fail("no config file in use");
  // Exclusive writes skip this check, since link never replaces an existing file.
  if (!exclusive && file_unparsable_ && path == ConfigFileUsed()) {
    // Rewriting would replace the user's settings with defaults.
    return util::Failf("config file {} could not be parsed ({}); fix it before changing settings",
                       path, file_error_);
  }
  auto text = Render(path);
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomic(path, *text, exclusive);
}

Status Store::WriteConfig() const {
  std::lock_guard lock(mu_);
  std::string path = ConfigFileUsed();
  std::error_code ec;
  // Only an existing file is rewritten; creating a new one is left to SafeWriteConfigAs.
  if (path.empty() || !fs::exists(path, ec)) {
    return util::Failf(util::ErrorKind::kNotFound, "config file not found{}",
                       path.empty() ? "" : ": " + path);
  }
  return WriteLocked(path, false);
}

Status Store::SafeWriteConfigAs(const std::string& path) const {
  std::lock_guard lock(mu_);
  return WriteLocked(path, true);
}

Status Store::SetAndWrite(const std::vector<std::pair<std::string, std::string>>& values) {
  std::lock_guard lock(mu_);
  // Set and WriteConfig each lock mu_ again, which the recursive mutex allows. Holding it across
  // both keeps another thread's write from landing between the set and the write, and the
  // overrides stay in force even when writing fails.
  for (const auto& [k, v] : values) Set(k, v);
  return WriteConfig();
}

}  // namespace pevrax::config
