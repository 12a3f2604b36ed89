// The cloud settings and the hosted-service proxy of the API, against the stand-in hosted
// service through a running `pevrax serve`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "shared/encryption/encryption.h"
#include "tests/cloudenv/cloudenv.h"
#include "tests/web/http_client.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using cloudenv::Account;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

struct Answer {
  int status;
  Json body;
  std::string raw;
};

Answer Call(const ServeProcess& s, const std::string& method, const std::string& path,
            const std::string& body = "") {
  HTTPRequest r;
  r.method = method;
  r.url = s.URL("/api/v1" + path);
  r.body = body;
  r.send_body = !body.empty();
  r.headers = {"Content-Type: application/json"};
  auto res = Do(r);
  return {res.status, Json::parse(res.body, nullptr, false), res.body};
}

const std::vector<std::pair<std::string, std::string>> kProxyRoutes = {
    {"GET", "/cloud/snapshots"},
    {"GET", "/cloud/snapshots/shared"},
    {"GET", "/cloud/targets"},
    {"POST", "/cloud/targets"},
    {"POST", "/cloud/register"},
    {"PUT", "/cloud/targets/x"},
    {"DELETE", "/cloud/targets/x"},
    {"PUT", "/cloud/snapshots/x/share"},
    {"PUT", "/cloud/snapshots/x/unshare"},
    {"GET", "/cloud/storage-profiles"},
    {"POST", "/cloud/storage-profiles"},
    {"DELETE", "/cloud/storage-profiles/x"},
    {"GET", "/cloud/agents"},
    {"DELETE", "/cloud/agents/x"},
    {"GET", "/cloud/org"},
    {"GET", "/cloud/org/members"},
    {"GET", "/cloud/api-keys"},
    {"POST", "/cloud/api-keys"},
    {"DELETE", "/cloud/api-keys/x"},
    {"GET", "/cloud/sso/config"},
    {"GET", "/cloud/sso/groups"},
};

TEST(CloudAPI, UnconfiguredAndSettingsChanges) {
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  Account acct("cloudapi");
  ServeProcess serve(home);

  auto st = Call(serve, "GET", "/cloud/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body["data"], Json({{"status", "not_configured"}, {"connected", false}}));
  for (const auto& [method, path] : kProxyRoutes) {
    auto a = Call(serve, method, path, method == "GET" || method == "DELETE" ? "" : "{not json");
    EXPECT_EQ(a.status, 400) << method << " " << path;
    EXPECT_EQ(a.body["error"], "cloud not configured") << method << " " << path;
  }
  auto get = Call(serve, "GET", "/config/cloud");
  EXPECT_EQ(get.body["data"],
            Json({{"url", ""}, {"api_key_prefix", ""}, {"agent_id", ""}, {"configured", false}}));
  EXPECT_EQ(Call(serve, "PUT", "/config/cloud", "[1]").body["error"], "invalid JSON body");
  EXPECT_EQ(Call(serve, "PUT", "/config/cloud", "{}").status, 200);

  // A key alone keeps the URL; URL and key configure the settings' own client.
  std::string key = acct.api_key();
  ASSERT_GE(key.size(), 24u);
  auto put = Call(serve, "PUT", "/config/cloud", Json({{"api_key", key}}).dump());
  EXPECT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body["data"]["configured"], false);
  put = Call(serve, "PUT", "/config/cloud", Json({{"url", acct.url()}}).dump());
  EXPECT_EQ(put.body["data"]["configured"], true) << put.raw;
  EXPECT_EQ(put.body["data"]["api_key_prefix"], key.substr(0, 12) + "...");
  std::string yaml = ReadFile(home.config_file());
  EXPECT_THAT(yaml, Not(HasSubstr(key))) << "the file holds the key encrypted";
  EXPECT_THAT(yaml, HasSubstr(acct.url()));
  get = Call(serve, "GET", "/config/cloud");
  EXPECT_THAT(get.raw, Not(HasSubstr(key)));
  EXPECT_EQ(get.body["data"]["api_key_prefix"], key.substr(0, 12) + "...");

  put = Call(serve, "PUT", "/config/cloud", Json({{"api_key", "short-key0"}}).dump());
  EXPECT_EQ(put.body["data"]["api_key_prefix"], "****");
  // The proxy keeps the client serve started with.
  EXPECT_EQ(Call(serve, "GET", "/cloud/status").body["data"]["status"], "not_configured");
  EXPECT_EQ(Call(serve, "GET", "/cloud/targets").status, 400);
  EXPECT_EQ(serve.Stop(SIGINT), 0);

  // Restarted, serve decrypts the stored key; a PUT of only the URL keeps the plain key.
  ServeProcess again(home);
  put = Call(again, "PUT", "/config/cloud", Json({{"url", acct.url() + "/"}}).dump());
  EXPECT_EQ(put.body["data"]["api_key_prefix"], "****");
  EXPECT_EQ(again.Stop(SIGINT), 0);
}

TEST(CloudAPI, KeyWithoutSecretKeyIsRefusedAndNothingWritten) {
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  {
    std::ofstream out(home.config_file());
    out << "server:\n  port: 8484\n";
  }
  std::string before = ReadFile(home.config_file());
  ServeProcess serve(home);
  auto put =
      Call(serve, "PUT", "/config/cloud",
           Json({{"url", "http://127.0.0.1:1"}, {"api_key", "abcdefghijklmnopqrstuvwxyz"}}).dump());
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body["error"], "failed to save config");
  EXPECT_EQ(ReadFile(home.config_file()), before);
  EXPECT_EQ(serve.Stop(SIGINT), 0);
  EXPECT_THAT(serve.Err(), HasSubstr("encrypting cloud api key"));
}

TEST(CloudAPI, AnEncryptedKeyThatDoesNotDecryptIsTakenUnchanged) {
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  auto sealed = encryption::EncryptData("agent-key-of-another-machine", std::string(32, 'k'));
  ASSERT_TRUE(sealed);
  ServeProcess serve(home);
  auto put = Call(serve, "PUT", "/config/cloud",
                  Json({{"url", "http://127.0.0.1:1"}, {"api_key", *sealed}}).dump());
  EXPECT_EQ(put.status, 200) << put.raw << serve.Err();
  EXPECT_EQ(put.body["data"]["configured"], true);
  EXPECT_EQ(YAML::LoadFile(home.config_file())["cloud"]["api_key"].as<std::string>(), *sealed);
  // Later changes keep it as well.
  put = Call(serve, "PUT", "/config/cloud", Json({{"url", "http://127.0.0.1:2"}}).dump());
  EXPECT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(YAML::LoadFile(home.config_file())["cloud"]["api_key"].as<std::string>(), *sealed);
  EXPECT_THAT(Call(serve, "GET", "/config/cloud").raw, Not(HasSubstr(*sealed)));
  EXPECT_EQ(serve.Stop(SIGINT), 0);
  EXPECT_THAT(serve.Err(), HasSubstr("failed to decrypt cloud API key"));
}

class CloudProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(home_.Run({"config", "init"}).exit_code, 0);
    serve_.emplace(home_, std::vector<std::string>{},
                   std::map<std::string, std::string>{{"PEVRAX_CLOUD__URL", acct_.url()},
                                                      {"PEVRAX_CLOUD__API_KEY", acct_.api_key()}});
  }
  CliHome home_;
  Account acct_{"cloudproxy"};
  std::optional<ServeProcess> serve_;
};

TEST_F(CloudProxy, RoutesAnswerWithTheServicesRecords) {
  auto& s = *serve_;
  EXPECT_EQ(Call(s, "GET", "/cloud/status").body["data"],
            Json({{"status", "ok"}, {"connected", true}}));
  auto seeded = acct_.Seed({{"targets", {{{"name", "web"}, {"db_type", "postgres"}}}},
                            {"snapshots", {{{"name", "s1"}, {"size", 5}}}},
                            {"storage_profiles", {{{"name", "p1"}, {"bucket", "b"}}}}});
  std::string snapID = seeded["snapshots"][0]["id"];

  auto list = Call(s, "GET", "/cloud/targets");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"][0]["name"], "web");
  EXPECT_EQ(Call(s, "GET", "/cloud/storage-profiles").body["data"][0]["name"], "p1");
  EXPECT_EQ(Call(s, "GET", "/cloud/snapshots").body["data"][0]["name"], "s1");

  EXPECT_EQ(Call(s, "POST", "/cloud/targets", "{}").body["error"], "name is required");
  auto blanks = Call(s, "POST", "/cloud/targets", R"({"name":"  "})");
  EXPECT_EQ(blanks.status, 201) << blanks.raw;
  EXPECT_EQ(Call(s, "POST", "/cloud/targets", "{oops").body["error"], "invalid JSON body");
  auto created = Call(s, "POST", "/cloud/targets", R"({"name":"shop","db_type":"mysql"})");
  EXPECT_EQ(created.status, 201);
  std::string tid = created.body["data"]["id"];
  auto upd = Call(s, "PUT", "/cloud/targets/" + tid, R"({"description":"d"})");
  EXPECT_EQ(upd.body["data"]["description"], "d");
  EXPECT_EQ(Call(s, "DELETE", "/cloud/targets/" + tid).status, 204);
  auto gone = Call(s, "DELETE", "/cloud/targets/" + tid);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body["error"], "failed to delete cloud target");

  EXPECT_EQ(Call(s, "PUT", "/cloud/snapshots/" + snapID + "/share").body["data"],
            Json({{"status", "shared"}}));
  EXPECT_EQ(Call(s, "GET", "/cloud/snapshots/shared").body["data"].size(), 1u);
  EXPECT_EQ(Call(s, "PUT", "/cloud/snapshots/" + snapID + "/unshare").body["data"],
            Json({{"status", "unshared"}}));

  auto key = Call(s, "POST", "/cloud/api-keys", R"({"name":"ci"})");
  EXPECT_EQ(key.status, 201);
  EXPECT_FALSE(key.body["data"]["key"].get<std::string>().empty());
  EXPECT_EQ(Call(s, "POST", "/cloud/api-keys", R"({"name":""})").status, 400);
  EXPECT_EQ(
      Call(s, "DELETE", "/cloud/api-keys/" + key.body["data"]["api_key"]["id"].get<std::string>())
          .status,
      204);
  EXPECT_EQ(Call(s, "POST", "/cloud/storage-profiles", R"({"name":"p2","bucket":"b2"})").status,
            201);
  for (const char* p : {"/cloud/org", "/cloud/org/members", "/cloud/api-keys", "/cloud/agents",
                        "/cloud/sso/config", "/cloud/sso/groups"})
    EXPECT_EQ(Call(s, "GET", p).status, 200) << p;

  // The service's failure detail goes to the log only.
  acct_.FailNext("/api/v1/agents/snapshots", 1, 500);
  auto failed = Call(s, "GET", "/cloud/snapshots");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, Json({{"error", "failed to list cloud snapshots"}}));
  acct_.FailNext("/api/v1/agents/status", 1, 503);
  auto down = Call(s, "GET", "/cloud/status");
  EXPECT_EQ(down.body["data"]["status"], "error");
  EXPECT_THAT(down.body["data"]["error"].get<std::string>(), HasSubstr("checking cloud status"));

  // Registration saves the agent id; a second one replaces it.
  auto reg = Call(s, "POST", "/cloud/register", "{}");
  ASSERT_EQ(reg.status, 200) << reg.raw;
  std::string id = reg.body["data"]["id"];
  EXPECT_THAT(ReadFile(home_.config_file()), HasSubstr(id));
  EXPECT_EQ(Call(s, "GET", "/config/cloud").body["data"]["agent_id"], id);
  auto reg2 = Call(s, "POST", "/cloud/register", R"({"name":"named"})");
  EXPECT_EQ(reg2.body["data"]["name"], "named");
  EXPECT_THAT(ReadFile(home_.config_file()), HasSubstr(reg2.body["data"]["id"].get<std::string>()));
  // A settings change gives the settings routes a client of their own; a registration after
  // it is still the id they show.
  ASSERT_EQ(Call(s, "PUT", "/config/cloud", Json({{"api_key", acct_.api_key()}}).dump()).status,
            200);
  auto reg3 = Call(s, "POST", "/cloud/register", "{}");
  ASSERT_EQ(reg3.status, 200) << reg3.raw;
  EXPECT_EQ(Call(s, "GET", "/config/cloud").body["data"]["agent_id"], reg3.body["data"]["id"]);
  EXPECT_EQ(s.Stop(SIGINT), 0);
  EXPECT_THAT(s.Err(), HasSubstr("listing cloud snapshots"));
}

// A list the service did not send reaches the browser as null, an empty one as [].
TEST_F(CloudProxy, ListRoutesTellAMissingListFromAnEmptyOne) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/cloud/snapshots", "/api/v1/agents/snapshots"},
      {"/cloud/snapshots/shared", "/api/v1/agents/snapshots/shared"},
      {"/cloud/targets", "/api/v1/agents/targets"},
      {"/cloud/storage-profiles", "/api/v1/agents/storage-profiles"},
      {"/cloud/agents", "/api/v1/agents/list"},
      {"/cloud/org/members", "/api/v1/agents/org/members"},
      {"/cloud/api-keys", "/api/v1/agents/org/api-keys"},
      {"/cloud/sso/groups", "/api/v1/agents/org/sso/groups"},
  };
  const std::vector<std::pair<Json, std::string>> answers = {
      {Json::object(), "{\"data\":null}\n"},
      {Json({{"data", nullptr}}), "{\"data\":null}\n"},
      {Json({{"data", Json::array()}}), "{\"data\":[]}\n"},
  };
  for (const auto& [route, servicePath] : routes) {
    for (const auto& [service, want] : answers) {
      cloudenv::Fault f;
      f.path = servicePath;
      f.method = "GET";
      f.status = 200;
      f.json = service;
      acct_.AddFault(f);
      auto got = Call(*serve_, "GET", route);
      EXPECT_EQ(got.status, 200) << route << " " << service.dump();
      EXPECT_EQ(got.raw, want) << route << " " << service.dump();
    }
  }
  acct_.Seed({{"targets", {{{"name", "web"}}}}});
  EXPECT_EQ(Call(*serve_, "GET", "/cloud/targets").body["data"][0]["name"], "web");
}

}  // namespace
}  // namespace pevrax::testing
