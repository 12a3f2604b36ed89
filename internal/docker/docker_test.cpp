// The container manager against a real engine (podman's Docker-compatible service, over its
// unix socket and over TCP): the container lifecycle, a database that takes the
// percent-encoded password, pull failures reported inside the stream, an engine that is not
// there, version negotiation and cancellation. Each test marks its containers with an
// environment entry of its own, so that parallel test binaries never see each other's.
// A scripted engine on a unix socket shows the HTTP client's rules holding for the engine.
#include "internal/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "tests/testenv/docker.h"
#include "tests/testenv/http_peer.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::docker {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

util::Context Bg() { return util::Context::Background(); }

std::string Unique() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

std::function<std::string(const std::string&)> Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docker_ = testenv::Docker();
    mark_ = "PEVRAX_TEST_MARK=" + Unique();
    logger_ = std::make_shared<const util::Logger>(util::LogLevel::kDebug, true, &log_);
  }
  void TearDown() override {
    // Whatever a test did, none of its containers stays behind.
    for (const auto& id : testenv::ContainersWithEnv(mark_)) {
      ADD_FAILURE() << "container left behind: " << id;
      (void)Manager(docker_.host)->StopAndRemove(Bg(), id);
    }
  }

  std::shared_ptr<Client> Manager(const std::string& host,
                                  std::map<std::string, std::string> more = {}) {
    more["DOCKER_HOST"] = host;
    auto c = NewClient(logger_, Env(more));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  ContainerConfig Config(const std::string& image, const std::string& password = "pw") {
    ContainerConfig cfg{image, PostgresEnv(password), kPostgresPort, ""};
    auto eq = mark_.find('=');
    cfg.Env[mark_.substr(0, eq)] = mark_.substr(eq + 1);
    return cfg;
  }
  std::string Logged() const { return log_.str(); }

  testenv::DockerInfo docker_;
  std::string mark_;
  std::ostringstream log_;
  std::shared_ptr<const util::Logger> logger_;
};

// What the engine says about a container, asked with curl: "absent" once it is gone.
std::string EngineState(const std::string& host, const std::string& id) {
  testenv::Command cmd;
  cmd.argv = {"curl",          "-s",           "-o",
              "/dev/null",     "-w",           "%{http_code}",
              "--unix-socket", host.substr(7), "http://d/v1.41/containers/" + id + "/json"};
  auto out = testenv::RunProgram(cmd);
  if (!out || !out->ok()) return "curl failed";
  return out->out == "404" ? "absent" : "present";
}

// Runs SELECT through psql with the URL until the server accepts it (bounded).
util::Result<std::string> QueryWhenReady(const std::string& url, const std::string& sql) {
  std::string last;
  for (int i = 0; i < 120; ++i) {
    testenv::Command cmd;
    cmd.argv = {"psql", "-X", "-A", "-t", "-c", sql, url};
    cmd.unset_env = {"PG*"};
    cmd.timeout = std::chrono::seconds(20);
    auto out = testenv::RunProgram(cmd);
    if (out && out->ok()) return out->out;
    last = out ? out->err : out.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return util::Fail("not ready: " + last);
}

TEST(DockerEnvTest, EndpointsFromTheEnvironment) {
  testenv::TempDir certs("pevrax-certs");
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
    std::ofstream(certs.Path(f)) << "x";
  }
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;  // "scheme address tls verify", or the error
  };
  const Case cases[] = {
      {"default", {}, "unix /var/run/docker.sock plain"},
      {"unix", {{"DOCKER_HOST", "unix:///run/x/docker.sock"}}, "unix /run/x/docker.sock plain"},
      {"tcp with port", {{"DOCKER_HOST", "tcp://10.0.0.2:2380"}}, "tcp 10.0.0.2:2380 plain"},
      {"tcp default port", {{"DOCKER_HOST", "tcp://engine"}}, "tcp engine:2375 plain"},
      {"tls verify",
       {{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_TLS_VERIFY", "1"}},
       "tcp engine:2376 tls verify"},
      {"cert path",
       {{"DOCKER_HOST", "tcp://engine:1"}, {"DOCKER_CERT_PATH", certs.path().string()}},
       "tcp engine:1 tls noverify " + certs.Path("ca.pem")},
      {"cert path without files",
       {{"DOCKER_HOST", "tcp://engine:1"}, {"DOCKER_CERT_PATH", "/nonexistent"}},
       "create docker client: could not read TLS file /nonexistent/ca.pem"},
      {"ssh",
       {{"DOCKER_HOST", "ssh://me@engine"}},
       "create docker client: unsupported docker host protocol \"ssh\""},
      {"no scheme",
       {{"DOCKER_HOST", "/var/run/docker.sock"}},
       "create docker client: unable to parse docker host \"/var/run/docker.sock\""},
      {"tcp without host",
       {{"DOCKER_HOST", "tcp://"}},
       "create docker client: unable to parse docker host \"tcp://\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = EndpointFromEnv(Env(c.env));
    std::string got;
    if (!ep) {
      got = ep.error().Wrap("create docker client").message();
      // NewClient gives the same text.
      auto client = NewClient(nullptr, Env(c.env));
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), got);
    } else {
      got = ep->scheme + " " + ep->address + " " +
            (ep->tls ? std::string("tls ") + (ep->tls_verify ? "verify" : "noverify") : "plain") +
            (ep->ca_file.empty() ? "" : " " + ep->ca_file);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DockerContractTest, ImageChoiceEnvironmentAndURL) {
  struct Case {
    std::string override, configured;
    int major;
    std::string want;
  };
  const Case cases[] = {
      {"", "postgres:latest", 16, "postgres:16"},
      {"", "", 0, "postgres:latest"},
      {"", "", 15, "postgres:15"},
      {"", "my/pg:14", 16, "my/pg:14"},
      {"postgres:13", "my/pg:14", 16, "postgres:13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveImageWithToolVersion(c.override, c.configured, c.major), c.want)
        << c.override << "|" << c.configured << "|" << c.major;
  }

  EXPECT_EQ(PostgresEnv("s3cret"),
            (std::map<std::string, std::string>{{"POSTGRES_DB", "pevrax_ephemeral"},
                                                {"POSTGRES_PASSWORD", "s3cret"},
                                                {"POSTGRES_USER", "postgres"}}));
  EXPECT_EQ(PostgresConnURL("s3cret", 5433),
            "postgres://postgres:s3cret@localhost:5433/pevrax_ephemeral?sslmode=disable");
  // Characters that would change the URL's meaning are escaped.
  EXPECT_EQ(PostgresConnURL("a@b/c?d%e", 1),
            "postgres://postgres:a%40b%2Fc%3Fd%25e@localhost:1/pevrax_ephemeral?sslmode=disable");
}

TEST_F(DockerTest, LifecycleOverUnixSocketAndTCP) {
  // A password that connects only when the URL escapes it.
  const std::string password = "p@ss/w:rd%25#?";
  for (const std::string& host : {docker_.host, docker_.tcp_host}) {
    SCOPED_TRACE(host);
    log_.str("");
    auto m = Manager(host);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->IsAvailable(Bg()));

    // Present locally: no pull.
    ASSERT_TRUE(m->PullImage(Bg(), docker_.image));
    EXPECT_THAT(Logged(), HasSubstr(R"("msg":"image already present locally")"));
    EXPECT_THAT(Logged(), Not(HasSubstr("pulling docker image")));

    auto a = m->StartContainer(Bg(), Config(docker_.image, password));
    ASSERT_TRUE(a) << a.error().message();
    auto b = m->StartContainer(Bg(), Config(docker_.image, password));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_NE(a->HostPort, b->HostPort);
    EXPECT_GT(a->HostPort, 0);
    EXPECT_TRUE(a->ConnURL.empty());
    EXPECT_THAT(Logged(), HasSubstr(R"("msg":"container started","id":")" + a->ID.substr(0, 12) +
                                    R"(","port":)" + std::to_string(a->HostPort) + R"(,"image":")" +
                                    docker_.image + "\""));
    ASSERT_TRUE(m->WaitForReady(Bg(), *a, std::chrono::seconds(10)));

    // Published on loopback only, reachable with the escaped password.
    EXPECT_EQ(testenv::ContainersWithEnv(mark_).size(), 2u);
    auto db = QueryWhenReady(PostgresConnURL(password, a->HostPort),
                             "SELECT current_database() || ' ' || current_user");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(*db, "pevrax_ephemeral postgres\n");

    ASSERT_TRUE(m->StopAndRemove(Bg(), a->ID));
    ASSERT_TRUE(m->StopAndRemove(Bg(), b->ID));
    EXPECT_EQ(EngineState(docker_.host, a->ID), "absent");
    EXPECT_EQ(EngineState(docker_.host, b->ID), "absent");
    EXPECT_THAT(Logged(), HasSubstr(R"("msg":"container stopped and removed","id":")" +
                                    a->ID.substr(0, 12) + "\""));

    // Removing again succeeds, with the two debug lines.
    log_.str("");
    ASSERT_TRUE(m->StopAndRemove(Bg(), a->ID));
    EXPECT_THAT(Logged(), HasSubstr("container stop (may already be stopped)"));
    EXPECT_THAT(Logged(), HasSubstr("container remove (may already be removed)"));
  }
}

TEST_F(DockerTest, PortIsBoundToLoopback) {
  auto m = Manager(docker_.host);
  auto c = m->StartContainer(Bg(), Config(docker_.image));
  ASSERT_TRUE(c) << c.error().message();
  testenv::Command cmd;
  cmd.argv = {"curl", "-s", "--unix-socket", docker_.host.substr(7),
              "http://d/v1.41/containers/" + c->ID + "/json"};
  auto out = testenv::RunProgram(cmd);
  ASSERT_TRUE(out && out->ok());
  auto j = nlohmann::json::parse(out->out);
  const auto& bound = j["NetworkSettings"]["Ports"]["5432/tcp"];
  ASSERT_TRUE(bound.is_array());
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["HostIp"], "127.0.0.1");
  EXPECT_EQ(bound[0]["HostPort"], std::to_string(c->HostPort));
  EXPECT_EQ(j["HostConfig"]["AutoRemove"], false);
  ASSERT_TRUE(m->StopAndRemove(Bg(), c->ID));
}

TEST_F(DockerTest, AContainerThatExitsIsReportedAndRemoved) {
  auto m = Manager(docker_.host);
  auto c = m->StartContainer(Bg(), Config(docker_.exits_image));
  if (!c) {
    // The engine may already have dropped the exited container's ports.
    EXPECT_EQ(c.error().message(), "no port binding found for 5432/tcp");
    EXPECT_THAT(testenv::ContainersWithEnv(mark_), IsEmpty());
    return;
  }
  util::Status st;
  for (int i = 0; i < 100; ++i) {
    st = m->WaitForReady(Bg(), *c, std::chrono::seconds(5));
    if (!st) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(st);
  // Docker's word is "exited"; podman also says "stopped".
  EXPECT_THAT(st.error().message(),
              ::testing::AnyOf("container stopped unexpectedly (status: exited)",
                               "container stopped unexpectedly (status: stopped)"));
  ASSERT_TRUE(m->StopAndRemove(Bg(), c->ID));
  EXPECT_EQ(EngineState(docker_.host, c->ID), "absent");
}

TEST_F(DockerTest, Failures) {
  auto m = Manager(docker_.host);
  const std::string absent = "pevrax-test/absent-" + Unique() + ":1";

  // The engine answers 200 and reports the failure inside the stream.
  auto pulled = m->PullImage(Bg(), absent);
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message(), StartsWith("pull image " + absent + ": "));
  EXPECT_THAT(Logged(), HasSubstr(R"("msg":"pulling docker image","image":")" + absent));

  auto created = m->StartContainer(Bg(), Config(absent));
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message(),
              StartsWith("create container: Error response from daemon: "));
  EXPECT_TRUE(created.error().Is(util::ErrorKind::kNotFound));

  auto gone = m->WaitForReady(Bg(), {"0123456789abcdef", 1, ""}, std::chrono::seconds(5));
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(),
              StartsWith("inspect container: Error response from daemon: "));

  // An engine that is not running: nobody listens on the socket.
  testenv::TempDir dir("pevrax-nodocker");
  const std::string nowhere = "unix://" + dir.Path("docker.sock");
  auto dead = Manager(nowhere);
  auto st = dead->IsAvailable(Bg());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("docker daemon not available: cannot connect to the docker daemon at " +
                         nowhere + ": "));
  auto dead_pull = dead->PullImage(Bg(), docker_.image);
  ASSERT_FALSE(dead_pull);
  EXPECT_THAT(dead_pull.error().message(),
              StartsWith("pull image " + docker_.image + ": negotiating the API version: "));
  // An empty id asks nothing of the engine and logs nothing.
  log_.str("");
  EXPECT_TRUE(dead->StopAndRemove(Bg(), ""));
  EXPECT_EQ(Logged(), "");
}

TEST_F(DockerTest, VersionNegotiation) {
  // podman speaks 1.41, older than this client: the engine's version wins.
  auto negotiated = Manager(docker_.host);
  EXPECT_EQ(negotiated->APIVersion(Bg()).value_or("failed"), "1.41");

  // DOCKER_API_VERSION is used as given, without asking.
  auto fixed = Manager(docker_.host, {{"DOCKER_API_VERSION", "1.24"}});
  EXPECT_EQ(fixed->APIVersion(Bg()).value_or("failed"), "1.24");
  ASSERT_TRUE(fixed->PullImage(Bg(), docker_.image));
  auto c = fixed->StartContainer(Bg(), Config(docker_.image));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(fixed->StopAndRemove(Bg(), c->ID));
  EXPECT_EQ(EngineState(docker_.host, c->ID), "absent");
}

TEST(DockerCancelTest, CancellationAndDeadlinesEndACallThatHangs) {
  // A peer that takes the connection and never answers: the kernel accepts it from the
  // listen queue.
  testenv::SilentListener silent;
  const std::string host = "tcp://127.0.0.1:" + std::to_string(silent.port());
  auto m = NewClient(nullptr, Env({{"DOCKER_HOST", host}, {"DOCKER_API_VERSION", "1.41"}}));
  ASSERT_TRUE(m);

  util::Context ctx = Bg().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = (*m)->PullImage(ctx, "postgres:15");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrorKind::kCanceled)) << st.error().message();
  EXPECT_EQ(st.error().message(), "pull image postgres:15: context canceled");
  // Without the cancel the call would wait for the stall limit of a minute; this bound only
  // tells the two apart, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(30));

  auto limited = (*m)->WaitForReady(Bg(), {"abc", 1, ""}, std::chrono::milliseconds(300));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(util::ErrorKind::kDeadlineExceeded)) << limited.error().message();
  EXPECT_EQ(limited.error().message(), "inspect container: context deadline exceeded");
}

TEST(DockerStandInTest, RedirectsAreNotFollowedAndOversizedAnswersRefused) {
  // The engine's answers go through the one HTTP client, whose rules hold here as for every
  // outside service: a redirect is an answer, and an answer past the cap is not read whole.
  const std::string padding(5 << 20, 'x');
  struct Case {
    const char* name;
    std::string answer;  // to every request
    std::function<util::Status(const Client&)> call;
    std::string error;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"redirect",
       testenv::RawAnswer(307, "", {"Location: http://docker/elsewhere"}),
       [](const Client& c) { return c.IsAvailable(Bg()); },
       "docker daemon not available: Error response from daemon: HTTP status 307",
       {"/_ping"}},
      {"oversized inspection",
       testenv::RawAnswer(
           200, R"({"State":{"Running":true,"Status":"running"},"Pad":")" + padding + R"("})",
           {"Content-Type: application/json"}),
       [](const Client& c) {
         return c.WaitForReady(Bg(), {"abc", 1, ""}, std::chrono::seconds(10));
       },
       "inspect container: GET /v1.41/containers/abc/json: answer larger than 4 MiB",
       {"/v1.41/containers/abc/json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir("pevrax-engine");
    const std::string socket = dir.Path("engine.sock");
    testenv::HttpPeer engine([&](const testenv::PeerRequest&) { return c.answer; }, socket);
    auto m = NewClient(nullptr,
                       Env({{"DOCKER_HOST", "unix://" + socket}, {"DOCKER_API_VERSION", "1.41"}}));
    ASSERT_TRUE(m) << m.error().message();
    auto st = c.call(**m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    std::vector<std::string> asked;
    for (const auto& r : engine.Requests()) asked.push_back(r.target);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(DockerStandInTest, AStartWhosePortWasTakenMakesTheContainerAgain) {
  // The engine picks the host port at create time; another process may bind it before the
  // start. Only that refusal is tried again, with a new container of the same name.
  const std::string taken =
      R"({"message":"cannot listen on the TCP port: listen tcp4 127.0.0.1:1: bind: address )"
      R"(already in use"})";
  const std::string name = "/v1.41/containers/create?name=pevrax-ephemeral-r1";
  struct Case {
    const char* name;
    std::vector<std::string> starts;  // the answers to the starts, in turn
    std::string error;                // "" for a started container
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"port taken once",
       {testenv::RawAnswer(500, taken), testenv::RawAnswer(204, "")},
       "",
       {"POST " + name, "POST /v1.41/containers/c1/start",
        "DELETE /v1.41/containers/c1?force=1&v=1", "POST " + name,
        "POST /v1.41/containers/c2/start", "GET /v1.41/containers/c2/json"}},
      {"another failure",
       {testenv::RawAnswer(500, R"({"message":"no space left on device"})")},
       "start container: Error response from daemon: no space left on device",
       {"POST " + name, "POST /v1.41/containers/c1/start",
        "DELETE /v1.41/containers/c1?force=1&v=1"}},
      {"port taken every time",
       {testenv::RawAnswer(500, taken), testenv::RawAnswer(500, taken),
        testenv::RawAnswer(500, taken)},
       "start container: Error response from daemon: cannot listen on the TCP port: listen tcp4 "
       "127.0.0.1:1: bind: address already in use",
       {"POST " + name, "POST /v1.41/containers/c1/start",
        "DELETE /v1.41/containers/c1?force=1&v=1", "POST " + name,
        "POST /v1.41/containers/c2/start", "DELETE /v1.41/containers/c2?force=1&v=1",
        "POST " + name, "POST /v1.41/containers/c3/start",
        "DELETE /v1.41/containers/c3?force=1&v=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir("pevrax-engine");
    const std::string socket = dir.Path("engine.sock");
    std::mutex mu;
    int created = 0;
    size_t started = 0;
    testenv::HttpPeer engine(
        [&](const testenv::PeerRequest& req) {
          std::lock_guard lock(mu);
          const std::string& t = req.target;
          if (t.starts_with("/v1.41/containers/create")) {
            return testenv::RawAnswer(201, R"({"Id":"c)" + std::to_string(++created) + R"("})");
          }
          if (t.ends_with("/start") && started < c.starts.size()) return c.starts[started++];
          if (req.method == "DELETE") return testenv::RawAnswer(204, "");
          if (t.ends_with("/json")) {
            return testenv::RawAnswer(
                200, R"({"State":{"Running":true},"NetworkSettings":{"Ports":{"5432/tcp":)"
                     R"([{"HostIp":"127.0.0.1","HostPort":"40001"}]}}})");
          }
          return testenv::RawAnswer(404, R"({"message":"not scripted"})");
        },
        socket);
    auto m = NewClient(nullptr,
                       Env({{"DOCKER_HOST", "unix://" + socket}, {"DOCKER_API_VERSION", "1.41"}}));
    ASSERT_TRUE(m) << m.error().message();
    auto info = (*m)->StartContainer(
        Bg(), {"postgres:15", PostgresEnv("pw"), kPostgresPort, EphemeralContainerName("r1")});
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->ID, "c2");
      EXPECT_EQ(info->HostPort, 40001);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.error);
    }
    std::vector<std::string> asked;
    for (const auto& r : engine.Requests()) asked.push_back(r.method + " " + r.target);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace pevrax::docker
