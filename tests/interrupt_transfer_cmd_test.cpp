// Ctrl-C and SIGTERM while push and pull move an archive through a throttled proxy in front of
// moto, and while analyze waits for the stand-in LLM service: the command ends as a failure
// does, no object or upload stays half-written, no partial file or record is left, and an
// archive that was already there is untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "internal/util/checksum.h"
#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/fakes/fake_llm.h"
#include "tests/s3env/s3env.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Slow enough that an 8 MiB part takes many seconds, fast for the small requests.
constexpr long kSlowRate = 1 << 20;
constexpr int64_t kArchiveSize = 40 << 20;

void ExpectInterrupted(const RunResult& r, int exit_code) {
  EXPECT_EQ(r.exit_code, exit_code) << r.err;
  size_t error_line = r.err.rfind("Error: ");
  ASSERT_NE(error_line, std::string::npos) << r.err;
  EXPECT_THAT(r.err.substr(error_line), HasSubstr("context canceled"));
}

// A machine with target "app" whose archive is 40 MiB of random bytes, and a storage
// profile in a moto bucket reached through the proxy.
class ProxiedMachine {
 public:
  ProxiedMachine(const s3env::FaultProxy& proxy, const std::string& bucket,
                 const std::string& src) {
    fs::create_directories(tmp());
    EXPECT_EQ(Run({"config", "init"}).exit_code, 0);
    const auto& moto = s3env::Moto();
    EXPECT_EQ(Run({"sp", "add", "--name", "remote", "--provider", "s3", "--endpoint", proxy.url(),
                   "--access-key", moto.access_key, "--secret-key", moto.secret_key, "--region",
                   "us-east-1", "--bucket", bucket})
                  .exit_code,
              0);
    auto add = Run({"targets", "add", "--name", "app", "--src-url", src, "--storage-profile",
                    "remote", "--no-verify"});
    EXPECT_EQ(add.exit_code, 0) << add.err;
  }
  RunResult Run(const std::vector<std::string>& args) {
    return home_.Run(args, {{"TMPDIR", tmp()}});
  }
  std::unique_ptr<CliProcess> Start(const std::vector<std::string>& args) {
    return home_.Start(args, {{"TMPDIR", tmp()}});
  }
  // Builds without pushing and makes the archive large.
  std::string BuildLargeArchive() {
    auto build = Run({"build", "app", "--no-push"});
    EXPECT_EQ(build.exit_code, 0) << build.err;
    auto files = DirEntries(TargetDir());
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return "";
    std::string path = TargetDir() + "/" + files[0];
    std::mt19937_64 rng(42);
    std::string data(static_cast<size_t>(kArchiveSize), '\0');
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
  }
  std::string tmp() const { return home_.home() + "/tmp"; }
  std::string TargetDir() const { return home_.home() + "/.pevrax/app"; }
  std::string db() const { return home_.db_file(); }

 private:
  CliHome home_;
};

class TransferInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    src_.Exec("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1);");
  }
  std::string Uploads() {
    auto out = s3env::Aws(s3env::Moto(), {"s3api", "list-multipart-uploads", "--bucket",
                                          bucket_.name(), "--output", "json"});
    return out && out->ok() ? out->out : "error";
  }
  std::string Objects() {
    auto out = s3env::Aws(s3env::Moto(), {"s3api", "list-objects-v2", "--bucket", bucket_.name(),
                                          "--query", "Contents[].Key", "--output", "text"});
    return out && out->ok() ? util::TrimSpace(out->out) : "error";
  }

  s3env::TempBucket bucket_{s3env::Moto(), "intr"};
  s3env::FaultProxy proxy_{s3env::PortOf(s3env::Moto().url)};
  testenv::TempDatabase src_ = testenv::TempDatabase::Postgres("intrxfer");
};

TEST_F(TransferInterrupt, PushAbortsItsUploadAndRecordsNothing) {
  ProxiedMachine m(proxy_, bucket_.name(), src_.Url());
  std::string archive = m.BuildLargeArchive();
  ASSERT_FALSE(archive.empty());
  proxy_.SetDefault({s3env::FaultProxy::Action::kSlow, 0, 0, kSlowRate});

  auto p = m.Start({"push", "app"});
  // Parts are on their way (the upload was created before them).
  ASSERT_TRUE(WaitFor([&] { return proxy_.uploaded() > (2 << 20); }, std::chrono::seconds(90)))
      << "the parts never went out";
  ASSERT_NE(Uploads().find("UploadId"), std::string::npos);
  p->Signal(SIGINT);
  ExpectInterrupted(p->Wait(), 130);

  EXPECT_EQ(Uploads().find("UploadId"), std::string::npos) << "the upload was not aborted";
  EXPECT_EQ(Objects(), "None");
  EXPECT_EQ(StoreQuery(m.db(), "SELECT count(*) FROM snapshots WHERE checksum != ''"), "0");
  EXPECT_THAT(DirEntries(m.tmp()), IsEmpty());
  EXPECT_EQ(DirEntries(m.TargetDir()).size(), 1u);
}

// A signal during build's automatic push: the push is cancelled and only warns, but the
// command's status says it was stopped, so a stopped job never reads as a success. (A
// request the proxy had wholly taken in before the signal may still reach the server.)
TEST_F(TransferInterrupt, BuildStoppedDuringItsAutomaticPushExitsWithTheSignal) {
  ProxiedMachine m(proxy_, bucket_.name(), src_.Url());
  struct Case {
    int sig;
    int exit_code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    // Slow enough that the archive's upload is still going when the signal comes.
    proxy_.SetDefault({s3env::FaultProxy::Action::kSlow, 0, 0, 256});
    // Only the push goes through the proxy, so a new connection means the build is done and
    // its push has begun. (Bytes alone do not: the proxy may still be passing on what the
    // previous case's cancelled upload had sent it.)
    const int before = proxy_.connections();
    auto p = m.Start({"build", "app"});
    ASSERT_TRUE(WaitFor([&] { return proxy_.connections() > before; }, std::chrono::seconds(120)))
        << "the push never started";
    p->Signal(c.sig);
    auto r = p->Wait();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Auto-push failed"));
    EXPECT_THAT(DirEntries(m.tmp()), IsEmpty());
  }
  proxy_.SetDefault({});
}

// Pulls of one archive that overlap, on a machine without a record of it, record it once.
TEST_F(TransferInterrupt, OverlappingPullsRecordTheArchiveOnce) {
  ProxiedMachine a(proxy_, bucket_.name(), src_.Url());
  std::string archive = a.BuildLargeArchive();
  ASSERT_FALSE(archive.empty());
  auto push = a.Run({"push", "app"});
  ASSERT_EQ(push.exit_code, 0) << push.err;

  ProxiedMachine b(proxy_, bucket_.name(), src_.Url());
  proxy_.SetDefault({s3env::FaultProxy::Action::kSlow, 0, 0, 16 << 20});
  std::vector<std::unique_ptr<CliProcess>> pulls;
  for (int i = 0; i < 3; ++i) pulls.push_back(b.Start({"pull", "app"}));
  for (auto& p : pulls) {
    auto r = p->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  proxy_.SetDefault({});
  EXPECT_EQ(StoreQuery(b.db(), "SELECT count(*) FROM snapshots"), "1");
  ASSERT_EQ(DirEntries(b.TargetDir()).size(), 1u);
  EXPECT_EQ(util::SHA256File(b.TargetDir() + "/" + DirEntries(b.TargetDir())[0]).value_or(""),
            util::SHA256File(archive).value_or("-"));
}

struct PullCase {
  const char* name;
  bool archive_present;  // the object's archive is already on this machine
  int sig;
  int exit_code;
};

class PullInterrupt : public TransferInterrupt, public ::testing::WithParamInterface<PullCase> {};

TEST_P(PullInterrupt, LeavesNoPartialFileOrRecordAndKeepsTheArchive) {
  const PullCase& c = GetParam();
  ProxiedMachine a(proxy_, bucket_.name(), src_.Url());
  std::string archive = a.BuildLargeArchive();
  ASSERT_FALSE(archive.empty());
  auto push = a.Run({"push", "app"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  const std::string sum = util::SHA256File(archive).value_or("");

  std::optional<ProxiedMachine> b;
  if (!c.archive_present) b.emplace(proxy_, bucket_.name(), src_.Url());
  ProxiedMachine& m = c.archive_present ? a : *b;
  const std::string records = StoreQuery(m.db(),
                                         "SELECT count(*) || ':' || group_concat(checksum)"
                                         " FROM snapshots");
  const auto before = DirEntries(m.TargetDir());
  proxy_.SetDefault({s3env::FaultProxy::Action::kSlow, 0, 0, kSlowRate});

  auto p = m.Start({"pull", "app"});
  ASSERT_TRUE(WaitFor([&] { return DirEntries(m.TargetDir()).size() > before.size(); },
                      std::chrono::seconds(60)))
      << "the download never started";
  p->Signal(c.sig);
  ExpectInterrupted(p->Wait(), c.exit_code);

  EXPECT_EQ(DirEntries(m.TargetDir()), before);
  EXPECT_EQ(StoreQuery(m.db(), "SELECT count(*) || ':' || group_concat(checksum) FROM snapshots"),
            records);
  EXPECT_THAT(DirEntries(m.tmp()), IsEmpty());
  if (c.archive_present) {
    EXPECT_EQ(util::SHA256File(archive).value_or(""), sum);
  }
}

INSTANTIATE_TEST_SUITE_P(Pulls, PullInterrupt,
                         ::testing::Values(PullCase{"new_object_sigint", false, SIGINT, 130},
                                           PullCase{"archive_present_sigterm", true, SIGTERM, 143}),
                         [](const auto& p) { return std::string(p.param.name); });

struct AnalyzeCase {
  const char* name;
  bool stall_findings;  // else the query generation stalls
};

class AnalyzeInterrupt : public ::testing::TestWithParam<AnalyzeCase> {};

TEST_P(AnalyzeInterrupt, StoresNoQueryAndEndsTheAnalysis) {
  fakes::FakeLLM llm;
  CliHome home;
  const std::string tmp = home.home() + "/tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  auto src = testenv::TempDatabase::Postgres("intran");
  src.Exec(
      "CREATE TABLE users (id int PRIMARY KEY, email text); INSERT INTO users VALUES (1, "
      "'a@corp.example');");
  ASSERT_EQ(home.Run({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"})
                .exit_code,
            0);
  const std::string stalled = fakes::MessageBody(nlohmann::json::array(
      {{{"type", "text"}, {"text", "```sql\nUPDATE users SET email = 'x';\n```"}}}));
  if (!GetParam().stall_findings) {
    llm.QueueText(R"([{"schema":"public","table":"users","column":"email","data_type":"text",)"
                  R"("sensitive":true,"category":"contact","confidence":"high","reason":"e",)"
                  R"("sanitize_hint":"mask"}])");
  }
  llm.Queue({200, stalled, std::chrono::minutes(2)});
  const size_t calls = GetParam().stall_findings ? 1 : 2;

  auto p = home.Start({"analyze", "app"}, {{"TMPDIR", tmp},
                                           {"PEVRAX_ANALYSIS__API_KEY", "test-key"},
                                           {"ANTHROPIC_BASE_URL", llm.BaseURL()}});
  ASSERT_TRUE(WaitFor([&] { return llm.Requests().size() == calls; }, std::chrono::seconds(30)));
  p->Signal(SIGINT);
  ExpectInterrupted(p->Wait(), 130);

  EXPECT_EQ(StoreQuery(home.db_file(), "SELECT count(*) FROM sanitize_queries"), "0");
  EXPECT_EQ(StoreQuery(home.db_file(), "SELECT group_concat(status) FROM sanitize_analyses"),
            "failed");
  EXPECT_THAT(DirEntries(tmp), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stalls, AnalyzeInterrupt,
                         ::testing::Values(AnalyzeCase{"findings", true},
                                           AnalyzeCase{"query", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pevrax::testing
