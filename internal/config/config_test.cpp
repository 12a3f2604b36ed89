/*
 * Tests the configuration Store against a fresh temporary directory for each test. The tests cover
 * built-in defaults, the order in which sources override one another, conversion errors, and
 * writing the file back. Each test builds its own Store, points it at a file with SetConfigFile or
 * AddConfigPath, and calls ReadInConfig. It then reads values through GetString or Decode, or
 * writes through WriteConfig, SetAndWrite or SafeWriteConfigAs. The environment variable of every
 * key in Keys() is cleared before and after each test, so values from the shell or an earlier test
 * cannot leak in.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/util/files.h"
#include "internal/util/paths.h"

namespace pevrax::config {
namespace {
namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pevrax-config-test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the directory, so no two tests share files.
    dir_ = mkdtemp(tmpl);
    // EnvName maps a dotted key to its variable, e.g. server.port to PEVRAX_SERVER__PORT, so a
    // test sees only what it sets itself.
    for (const auto& k : Keys()) unsetenv(EnvName(k.key).c_str());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (const auto& k : Keys()) unsetenv(EnvName(k.key).c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(ConfigTest, DefaultsDecode) {
  Store s;
  auto c = s.Decode();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->SecretKey, "");
  EXPECT_EQ(c->WorkingDirectory, "~/.pevrax");
  EXPECT_EQ(c->Log.Level, "info");
  EXPECT_EQ(c->Log.Format, "text");
  EXPECT_EQ(c->Env, "production");
  EXPECT_EQ(c->Docker.Images.Postgres, "postgres:latest");
  EXPECT_EQ(c->Docker.Images.MySQL, "mysql:8.0-oracle");
  EXPECT_EQ(c->Docker.ReadyTimeout, 60);
  EXPECT_FALSE(c->Docker.Password.empty());
  EXPECT_EQ(c->Defaults.DumpJobs, 4);
  EXPECT_EQ(c->Defaults.RestoreJobs, 4);
  EXPECT_TRUE(c->Defaults.VerifyURLs);
  EXPECT_TRUE(c->Defaults.AutoPush);
  EXPECT_EQ(c->Server.Host, "127.0.0.1");
  EXPECT_EQ(c->Server.Port, 8484);
  EXPECT_EQ(c->Analysis.Model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(c->Analysis.MaxTokens, 4096);
  EXPECT_EQ(c->Analysis.SampleRows, 3);
  EXPECT_TRUE(c->Analysis.IncludeSamples);
  EXPECT_EQ(c->Cloud.URL, "");
  // Pins the key count, so adding or removing a key makes this test fail until it is updated.
  EXPECT_EQ(Keys().size(), 25u);
}

// Each step adds a higher layer while the lower ones stay set, so one key shows the order default,
// file, environment, bound flag, Set.
TEST_F(ConfigTest, Precedence) {
  Store s;
  s.SetConfigFile(
      Write("c.yaml", "server:\n  port: 8080\n  host: filehost\nlog:\n  level: warn\n"));
  ASSERT_TRUE(s.ReadInConfig());
  std::optional<std::string> flag;
  // The callback is consulted on every lookup, so assigning `flag` later takes effect without
  // binding again; nullopt counts as a flag not given.
  s.BindFlag("server.port", [&] { return flag; });
  EXPECT_EQ(s.GetString("server.port"), "8080");  // file over default
  setenv("PEVRAX_SERVER__PORT", "9000", 1);
  EXPECT_EQ(s.GetString("server.port"), "9000");  // environment over file
  flag = "7000";
  EXPECT_EQ(s.GetString("server.port"), "7000");  // given flag over environment
  s.Set("server.port", "6000");
  EXPECT_EQ(s.GetString("server.port"), "6000");  // run-time set over all
  setenv("PEVRAX_LOG__LEVEL", "", 1);
  EXPECT_EQ(s.GetString("log.level"), "warn");  // empty environment value is unset
  EXPECT_EQ(s.GetString("server.host"), "filehost");
  EXPECT_EQ(EnvName("docker.images.postgres"), "PEVRAX_DOCKER__IMAGES__POSTGRES");
}

TEST_F(ConfigTest, ConversionErrors) {
  struct Case {
    const char* env;
    const char* value;
    const char* key;
  };
  // Each bad value is decoded by a fresh Store, and the error must name the dotted key; the
  // variable is removed before the next case.
  for (Case c : {Case{"PEVRAX_SERVER__PORT", "abc", "server.port"},
                 Case{"PEVRAX_DEFAULTS__AUTO_PUSH", "maybe", "defaults.auto_push"},
                 Case{"PEVRAX_DOCKER__READY_TIMEOUT", "1.5", "docker.ready_timeout"}}) {
    setenv(c.env, c.value, 1);
    Store s;
    auto r = s.Decode();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.key), std::string::npos) << r.error().message();
    unsetenv(c.env);
  }
  // Booleans accept "0" and upper-case "FALSE" as false.
  setenv("PEVRAX_DEFAULTS__AUTO_PUSH", "0", 1);
  setenv("PEVRAX_ANALYSIS__INCLUDE_SAMPLES", "FALSE", 1);
  Store s;
  auto r = s.Decode();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Defaults.AutoPush);
  EXPECT_FALSE(r->Analysis.IncludeSamples);
}

TEST_F(ConfigTest, MalformedFileIsReportedAndProtected) {
  std::string path = Write("config.yaml", "server: [1,\n");
  Store s;
  s.AddConfigPath(dir_);
  EXPECT_FALSE(s.ReadInConfig());
  EXPECT_EQ(s.ConfigFileUsed(), path);
  // Decode falls back to the defaults when the file could not be parsed.
  EXPECT_EQ(s.Decode()->Server.Port, 8484);
  s.Set("secret_key", "x");
  // Write-back refuses while the file is unparsed, so the broken text is kept byte for byte.
  EXPECT_FALSE(s.WriteConfig());
  EXPECT_EQ(Read(path), "server: [1,\n");
}

TEST_F(ConfigTest, WriteBackReplacesAtomicallyWithMode0600) {
  std::string path = Write("config.yaml", "secret_key: keep\nzzz:\n  nested: [1, 2]\n");
  // Starts from a wide mode to show that writing tightens it rather than preserving it.
  chmod(path.c_str(), 0666);
  Store s;
  s.AddConfigPath(dir_);
  ASSERT_TRUE(s.ReadInConfig());
  ASSERT_TRUE(s.SetAndWrite({{"cloud.agent_id", "agent-1"}}));
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  YAML::Node doc = YAML::LoadFile(path);
  EXPECT_EQ(doc["secret_key"].as<std::string>(), "keep");
  EXPECT_EQ(doc["cloud"]["agent_id"].as<std::string>(), "agent-1");
  EXPECT_EQ(doc["zzz"]["nested"][1].as<int>(), 2);
  // No temporary file is left beside it.
  int files = 0;
  // Only the config file remains, so whatever was written beside it was renamed over it or
  // removed.
  for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  // An exclusive write refuses the existing file.
  auto refused = s.SafeWriteConfigAs(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(util::ErrorKind::kAlreadyExists));
  EXPECT_EQ(YAML::LoadFile(path)["cloud"]["agent_id"].as<std::string>(), "agent-1");
}

// A .json file is written back as JSON, and unknown keys keep their types: the quoted "8080",
// true, 2, a mixed list and null are unchanged.
TEST_F(ConfigTest, AJsonFileIsWrittenBackAsJsonKeepingItsTypes) {
  std::string path = Write("settings.json", R"({"secret_key": "keep", "server": {"port": 9001},
    "zzz": {"port": "8080", "on": true, "n": 2, "list": [1, "a"], "none": null}})");
  Store s;
  s.SetConfigFile(path);
  ASSERT_TRUE(s.ReadInConfig());
  EXPECT_EQ(s.Decode()->Server.Port, 9001);
  ASSERT_TRUE(s.SetAndWrite({{"cloud.agent_id", "agent-1"}}));
  auto doc = nlohmann::json::parse(Read(path));
  EXPECT_EQ(doc["secret_key"], "keep");
  EXPECT_EQ(doc["server"]["port"], 9001);
  // Defaults the file never held, such as defaults.auto_push, are written out too.
  EXPECT_EQ(doc["defaults"]["auto_push"], true);
  EXPECT_EQ(doc["cloud"]["agent_id"], "agent-1");
  EXPECT_EQ(doc["zzz"],
            nlohmann::json::parse(
                R"({"port": "8080", "on": true, "n": 2, "list": [1, "a"], "none": null})"));
  // A second Store reads the written file, which shows the output is valid input.
  Store again;
  again.SetConfigFile(path);
  ASSERT_TRUE(again.ReadInConfig());
  EXPECT_EQ(again.Decode()->Cloud.AgentID, "agent-1");
}

TEST_F(ConfigTest, WriteBackWithoutFileFails) {
  Store s;
  s.AddConfigPath(dir_);
  (void)s.ReadInConfig();
  // With no file found, write-back fails instead of creating config.yaml in the search path.
  EXPECT_FALSE(s.WriteConfig());
  EXPECT_FALSE(fs::exists(dir_ + "/config.yaml"));
}

TEST_F(ConfigTest, ExpandHome) {
  // HOME is saved and restored because setenv changes it for the whole process.
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(util::ExpandHome("~/data"), "/home/u/data");
  EXPECT_EQ(util::ExpandHome("~data"), "~data");
  // "~" alone is the home directory too: kept as written it made a directory named "~".
  EXPECT_EQ(util::ExpandHome("~"), "/home/u");
  EXPECT_EQ(util::ExpandHome("/abs"), "/abs");
  EXPECT_EQ(util::AbsolutePath("~"), "/home/u");
  EXPECT_EQ(util::AbsolutePath("~/a/../b/"), "/home/u/b");
  EXPECT_EQ(util::AbsolutePath("rel/./x"), util::CleanPath(fs::current_path().string() + "/rel/x"));
  EXPECT_EQ(util::AbsolutePath(""), "");
  unsetenv("HOME");
  // Without HOME, the "~/" prefix is dropped and a bare "~" stays as written.
  EXPECT_EQ(util::ExpandHome("~/data"), "data");
  EXPECT_EQ(util::ExpandHome("~"), "~");
  setenv("HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace pevrax::config
