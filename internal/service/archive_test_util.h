// For the snapshot workflow tests: a real store, a working directory, a private $TMPDIR that
// must be empty again after each test, a logger whose lines the test reads, a fixed clock,
// and a decorator of the real tools that records what the workflows asked of them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/database/db.h"
#include "internal/database/migrate.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/engine/tools.h"
#include "internal/service/archive.h"
#include "internal/service/build.h"
#include "internal/service/load.h"
#include "internal/util/context.h"
#include "internal/util/log.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::service::archive_test {

namespace fs = std::filesystem;

inline constexpr const char* kSecretKey = "0123456789abcdef0123456789abcdef";
// The fixed clock's second.
inline constexpr int64_t kNow = 1700000000;

inline util::Context Bg() { return util::Context::Background(); }

// Reads the whole file byte for byte; a missing file gives an empty string, not a failure.
inline std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file. If the parent directory is missing, nothing is written and no
// error surfaces, so callers make directories first.
inline void WriteFileText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names directly in `dir`, sorted.
inline std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Hidden names such as .pevrax-partial-2.zip are included. Because of the error_code overload, a
  // missing or unreadable directory yields an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  // Sorted, so ElementsAre can compare against a fixed order whatever order the filesystem
  // returns.
  std::sort(names.begin(), names.end());
  return names;
}

// The entry names of a zip archive, as the system's unzip lists them.
inline std::vector<std::string> ZipNames(const std::string& archive) {
  testenv::Command cmd;
  cmd.argv = {"unzip", "-Z1", archive};
  auto out = testenv::RunProgram(cmd);
  // unzip -Z1 prints one entry name per line. A failure is recorded without stopping the test. If
  // the program could not run, an empty list comes back, so the caller's check fails on content
  // instead.
  EXPECT_TRUE(out && out->ok()) << (out ? out->err : out.error().message());
  std::vector<std::string> names;
  if (!out) return names;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// What a workflow asked of the tools, recorded by RecordingTools.
struct ToolCalls {
  // Calls added by op and URL alone keep jobs 0 and empty schema lists. has_opts tells a null
  // options pointer apart from options whose lists are empty.
  struct Call {
    std::string op;
    std::string url;
    int jobs = 0;
    bool has_opts = false;
    std::vector<std::string> include, exclude;
  };
  std::mutex mu;
  std::vector<Call> calls;

  void Add(std::string op, std::string url) {
    Call c;
    c.op = std::move(op);
    c.url = std::move(url);
    Add(std::move(c));
  }
  void Add(Call c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns copies of the matching calls in call order, taken under the lock, so the caller can
  // keep them while the tools go on recording.
  std::vector<Call> Of(const std::string& op) {
    std::lock_guard lock(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
};

// The real engine's tools, recording each call and optionally changing a dump's result
// after the real dump has run (to make the next step meet a bad dump directory).
class RecordingTools final : public engine::DatabaseTools {
 public:
  // after_dump may be empty, and then it never runs.
  RecordingTools(engine::ToolsPtr inner, std::shared_ptr<ToolCalls> calls,
                 std::function<void(const std::string& dir)> after_dump)
      : inner_(std::move(inner)), calls_(std::move(calls)), after_dump_(std::move(after_dump)) {}

  // Pass-throughs like this record nothing, so CheckDependencies, Ping, CheckScriptFile,
  // ArchiveSchemas, ServerVersion and ToolVersions never show up in Of.
  util::Status CheckDependencies(const util::Context& ctx) const override {
    return inner_->CheckDependencies(ctx);
  }
  util::Status DropAndCreate(const util::Context& ctx, const std::string& url) const override {
    calls_->Add("DropAndCreate", url);
    return inner_->DropAndCreate(ctx, url);
  }
  util::Status Dump(const util::Context& ctx, const std::string& url, const std::string& dir,
                    int jobs, const engine::DumpOptions* opts) const override {
    // Recorded before the real dump runs, so a failed dump is still listed. The schema lists are
    // copied out of opts, or left empty when opts is null.
    calls_->Add({"Dump", url, jobs, opts != nullptr, opts ? opts->SchemaInclude : Strings{},
                 opts ? opts->SchemaExclude : Strings{}});
    auto st = inner_->Dump(ctx, url, dir, jobs, opts);
    // Runs only after a successful dump and gets the dump directory, so a test can damage what the
    // next step reads.
    if (st && after_dump_) after_dump_(dir);
    return st;
  }
  // Passed through unchanged, so Build takes the same streamed or directory path as it would with
  // the bare tools.
  std::string StreamedDumpName() const override { return inner_->StreamedDumpName(); }
  util::Status DumpTo(const util::Context& ctx, const std::string& url, int fd, int jobs,
                      const engine::DumpOptions* opts) const override {
    // DumpTo has its own op name and no after_dump hook, because it writes to a descriptor rather
    // than a directory.
    calls_->Add({"DumpTo", url, jobs, opts != nullptr, opts ? opts->SchemaInclude : Strings{},
                 opts ? opts->SchemaExclude : Strings{}});
    return inner_->DumpTo(ctx, url, fd, jobs, opts);
  }
  util::Status Ping(const util::Context& ctx, const std::string& url) const override {
    return inner_->Ping(ctx, url);
  }
  engine::QueryOutput Query(const util::Context& ctx, const std::string& url,
                            const std::vector<std::string>& queries) const override {
    calls_->Add("Query", url);
    return inner_->Query(ctx, url, queries);
  }
  engine::QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                                  const std::string& script) const override {
    calls_->Add("QueryScript", url);
    return inner_->QueryScript(ctx, url, script);
  }
  engine::QueryOutput QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                            const std::string& script) const override {
    // Recorded under QueryScript, as QueryScriptFile is too, so Of("QueryScript") counts all three
    // script forms together.
    calls_->Add("QueryScript", url);
    return inner_->QueryScriptRestricted(ctx, url, script);
  }
  util::Status CheckScriptFile(const util::Context& ctx, const std::string& url,
                               const std::string& path) const override {
    return inner_->CheckScriptFile(ctx, url, path);
  }
  engine::QueryOutput QueryScriptFile(const util::Context& ctx, const std::string& url,
                                      const std::string& path) const override {
    calls_->Add("QueryScript", url);
    return inner_->QueryScriptFile(ctx, url, path);
  }
  util::Status Restore(const util::Context& ctx, const std::string& url, const std::string& dir,
                       int jobs, const engine::RestoreOptions* opts) const override {
    calls_->Add({"Restore", url, jobs, opts != nullptr, opts ? opts->SchemaInclude : Strings{},
                 opts ? opts->SchemaExclude : Strings{}});
    return inner_->Restore(ctx, url, dir, jobs, opts);
  }
  util::Result<std::optional<std::vector<std::string>>> ArchiveSchemas(
      const util::Context& ctx, const std::string& dir) const override {
    return inner_->ArchiveSchemas(ctx, dir);
  }
  util::Result<std::string> ServerVersion(const util::Context& ctx,
                                          const std::string& url) const override {
    return inner_->ServerVersion(ctx, url);
  }
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context& ctx) const override {
    return inner_->ToolVersions(ctx);
  }

 private:
  using Strings = std::vector<std::string>;
  engine::ToolsPtr inner_;
  std::shared_ptr<ToolCalls> calls_;
  std::function<void(const std::string&)> after_dump_;
};

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started before $TMPDIR changes, so that nothing of theirs lands in it.
    (void)testenv::Postgres();
    (void)testenv::MariaDB();
    // Everything a test uses lives under this root: pevrax.db, work and tmp.
    root_.emplace("pevrax-workflow");
    fs::create_directories(root_->Path("work"));
    fs::create_directories(root_->Path("tmp"));
    tmp_dir_ = root_->Path("tmp");
    work_dir_ = root_->Path("work");
    // The previous TMPDIR, or the fact that there was none, is kept so TearDown can put back
    // exactly what was there.
    if (const char* old = getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_dir_.c_str(), 1);

    auto db = database::Open(root_->Path("pevrax.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = database::Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message();
    targets_ = std::make_shared<const database::TargetRepo>(db_, kSecretKey);
    snapshots_ = std::make_shared<const database::SnapshotRepo>(db_);
    queries_ = std::make_shared<const database::SanitizeQueryRepo>(db_);
    // Logs at debug level into log_, which Logged() returns.
    logger_ = std::make_shared<const util::Logger>(util::LogLevel::kDebug, true, &log_);
    calls_ = std::make_shared<ToolCalls>();
  }

  void TearDown() override {
    // Every way out of every workflow removes its temporary directories.
    EXPECT_THAT(Entries(tmp_dir_), ::testing::IsEmpty());
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // Closed before root_ is released, since the database file lives under that root.
    if (db_) (void)db_->Close();
    root_.reset();
  }

  // DBType defaults to postgres. A failed Create is reported, but the target still comes back,
  // carrying whatever Create filled in, such as the ID the fixtures read.
  model::Target AddTarget(model::Target t) {
    if (t.DBType.empty()) t.DBType = "postgres";
    auto st = targets_->Create(t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }

  engine::ToolsFactory Recording(std::function<void(const std::string&)> after_dump = {}) {
    auto calls = calls_;
    // Each factory call builds real tools for the type and wraps them. All wrappers share one
    // ToolCalls, and a factory error such as an unknown type comes back unchanged.
    return [calls, after_dump](const std::string& db_type) -> util::Result<engine::ToolsPtr> {
      auto real = engine::NewTools(db_type);
      if (!real) return real;
      return std::make_shared<const RecordingTools>(*real, calls, after_dump);
    };
  }

  // A build through the recording tools that logs nothing and names archives by the system
  // clock; tests of the build itself add the logger and the fixed clock.
  BuildService Builder() {
    BuildService s;
    s.targetRepo = targets_;
    s.snapRepo = snapshots_;
    s.workingDir = work_dir_;
    s.toolsFactory = Recording();
    return s;
  }

  // A load through the recording tools, logging into Logged().
  LoadService Loader() {
    LoadService s;
    s.targetRepo = targets_;
    s.snapRepo = snapshots_;
    s.logger = logger_;
    s.toolsFactory = Recording();
    return s;
  }

  Clock FixedClock() const {
    // Always the same instant, kNow seconds after the epoch, so anything named from this clock is
    // the same on every run.
    return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  }

  std::vector<model::Snapshot> SnapshotsOf(const model::Target& t) {
    auto all = snapshots_->GetByTargetID(t.ID);
    EXPECT_TRUE(all) << all.error().message();
    // An error is reported without stopping the test and gives an empty list, so a later count
    // check fails too.
    return all ? *all : std::vector<model::Snapshot>{};
  }

  std::string Logged() const { return log_.str(); }

  // Optional, so the root is made in SetUp and let go in TearDown.
  std::optional<testenv::TempDir> root_;
  std::string tmp_dir_, work_dir_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<const database::TargetRepo> targets_;
  std::shared_ptr<const database::SnapshotRepo> snapshots_;
  std::shared_ptr<const database::SanitizeQueryRepo> queries_;
  // Declared before logger_, so it is destroyed after the logger that writes into it.
  std::ostringstream log_;
  std::shared_ptr<const util::Logger> logger_;
  std::shared_ptr<ToolCalls> calls_;
};

}  // namespace pevrax::service::archive_test
