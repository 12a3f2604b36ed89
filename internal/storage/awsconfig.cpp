#include "internal/storage/awsconfig.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include "internal/util/json.h"
#include "internal/util/paths.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace pevrax::storage {
namespace {

using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;

// The shared files are INI: "[name]" sections of "key = value" lines; "#" and ";" start
// comments; indented lines continue a nested block, which we skip.
IniFile ReadIni(const std::string& path) {
  IniFile out;
  std::ifstream in(path);
  std::string line, section;
  bool have = false;
  while (std::getline(in, line)) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    std::string t = util::TrimSpace(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = util::TrimSpace(t.substr(1, t.size() - 2));
      out[section];
      have = true;
      continue;
    }
    auto eq = t.find('=');
    if (!have || eq == std::string::npos) continue;
    out[section][util::ToLower(util::TrimSpace(t.substr(0, eq)))] =
        util::TrimSpace(t.substr(eq + 1));
  }
  return out;
}

std::string FileOr(const EnvLookup& env, const char* var, const char* rel) {
  if (auto v = env(var); v && !v->empty()) return util::ExpandHome(*v);
  auto home = env("HOME");
  std::string h = home && !home->empty() ? *home : util::HomeDir().value_or("");
  return h + "/" + rel;
}

std::string Get(const Section* s, const char* key) {
  if (!s) return "";
  auto it = s->find(key);
  return it == s->end() ? "" : it->second;
}

std::string EnvValue(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? *v : "";
}

// credential_process: a command line whose standard output is a JSON credentials record.
util::Result<Credentials> RunCredentialProcess(const util::Context& ctx, const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  bool in_word = false;
  for (char c : line) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);
  if (words.empty()) return util::Fail("credential_process is empty");
  util::Command cmd;
  cmd.program = words[0];
  cmd.args.assign(words.begin() + 1, words.end());
  auto r = util::RunProcess(ctx, cmd);
  if (!r.ok()) return util::Wrap(*r.error, "credential_process");
  auto parsed = util::ParseJSON(r.out);
  if (!parsed) return util::Fail("credential_process: output is not a JSON credentials record");
  try {
    const util::OrderedJSON& j = *parsed;
    Credentials c;
    c.access_key = j.value("AccessKeyId", "");
    c.secret_key = j.value("SecretAccessKey", "");
    c.session_token = j.value("SessionToken", "");
    if (!c.Complete())
      return util::Fail("credential_process: output lacks AccessKeyId or SecretAccessKey");
    return c;
  } catch (const std::exception&) {
    return util::Fail("credential_process: output is not a JSON credentials record");
  }
}

void ApplyEnvOverrides(const EnvLookup& env, const Section* config_section, AWSConfig& out) {
  std::string region = EnvValue(env, "AWS_REGION");
  if (region.empty()) region = EnvValue(env, "AWS_DEFAULT_REGION");
  if (region.empty()) region = Get(config_section, "region");
  if (out.region.empty()) out.region = region;
  std::string ep = EnvValue(env, "AWS_ENDPOINT_URL_S3");
  if (ep.empty()) ep = EnvValue(env, "AWS_ENDPOINT_URL");
  if (ep.empty()) ep = Get(config_section, "endpoint_url");
  out.endpoint = ep;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

AWSConfig LoadAWSDefaults(const EnvLookup& env) {
  IniFile config = ReadIni(FileOr(env, "AWS_CONFIG_FILE", ".aws/config"));
  std::string name = EnvValue(env, "AWS_PROFILE");
  if (name.empty()) name = "default";
  const Section* cs = nullptr;
  if (auto it = config.find(name == "default" ? name : "profile " + name); it != config.end()) {
    cs = &it->second;
  }
  AWSConfig out;
  ApplyEnvOverrides(env, cs, out);
  return out;
}

util::Result<AWSConfig> LoadAWSConfig(const util::Context& ctx, const std::string& profile,
                                      const EnvLookup& env) {
  AWSConfig out;
  std::string name = profile;
  if (name.empty()) {
    Credentials c{EnvValue(env, "AWS_ACCESS_KEY_ID"), EnvValue(env, "AWS_SECRET_ACCESS_KEY"),
                  EnvValue(env, "AWS_SESSION_TOKEN")};
    if (c.Complete()) {
      AWSConfig d = LoadAWSDefaults(env);
      d.credentials = c;
      return d;
    }
    name = EnvValue(env, "AWS_PROFILE");
  }
  bool named = !name.empty();
  if (!named) name = "default";

  IniFile creds = ReadIni(FileOr(env, "AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"));
  IniFile config = ReadIni(FileOr(env, "AWS_CONFIG_FILE", ".aws/config"));
  const Section* cred_s = nullptr;
  const Section* conf_s = nullptr;
  if (auto it = creds.find(name); it != creds.end()) cred_s = &it->second;
  std::string conf_name = name == "default" ? name : "profile " + name;
  if (auto it = config.find(conf_name); it != config.end()) conf_s = &it->second;
  if (named && !cred_s && !conf_s) {
    return util::Failf(util::ErrorKind::kNotFound, "failed to get shared config profile, {}", name);
  }

  out.credentials = {Get(cred_s, "aws_access_key_id"), Get(cred_s, "aws_secret_access_key"),
                     Get(cred_s, "aws_session_token")};
  if (!out.credentials.Complete()) {
    out.credentials = {Get(conf_s, "aws_access_key_id"), Get(conf_s, "aws_secret_access_key"),
                       Get(conf_s, "aws_session_token")};
  }
  if (!out.credentials.Complete()) {
    std::string process = Get(conf_s, "credential_process");
    if (process.empty()) process = Get(cred_s, "credential_process");
    if (!process.empty()) {
      auto c = RunCredentialProcess(ctx, process);
      if (!c) return std::unexpected(c.error());
      out.credentials = *c;
    }
  }
  if (!out.credentials.Complete()) {
    return util::Failf(util::ErrorKind::kNotFound,
                       "no AWS credentials found for profile {} (static keys, environment, "
                       "shared credentials or credential_process)",
                       util::Quote(name));
  }
  // A profile named by the user brings its own region before the environment's.
  if (named) out.region = Get(conf_s, "region");
  ApplyEnvOverrides(env, conf_s, out);
  return out;
}

}  // namespace pevrax::storage
