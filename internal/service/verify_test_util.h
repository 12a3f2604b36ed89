// For the tool-status and verification tests: a real store in a temporary directory, a
// loopback port that nothing listens on, and tools that prove the calls run side by side.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database/db.h"
#include "internal/database/migrate.h"
#include "internal/database/target_repo.h"
#include "internal/engine/tools.h"
#include "internal/util/context.h"
#include "tests/testenv/testenv.h"

namespace pevrax::service::test_util {

inline constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

inline const util::Context& Ctx() {
  static const util::Context ctx = util::Context::Background();
  return ctx;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(dir_.Path("pevrax.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = database::Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message();
    repo_ = std::make_shared<const database::TargetRepo>(db_, kKey);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  testenv::TempDir dir_{"pevrax-service"};
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<const database::TargetRepo> repo_;
};

// Tools whose Ping and ServerVersion each wait until `expected` calls are in flight, to show
// that every URL is on its own thread before any is awaited (the bound only keeps a broken
// build from hanging).
class GatheringTools final : public engine::DatabaseTools {
 public:
  explicit GatheringTools(int expected) : expected_(expected) {}
  util::Status CheckDependencies(const util::Context&) const override { return util::Ok(); }
  util::Status DropAndCreate(const util::Context&, const std::string&) const override {
    return util::Ok();
  }
  util::Status Dump(const util::Context&, const std::string&, const std::string&, int,
                    const engine::DumpOptions*) const override {
    return util::Ok();
  }
  util::Status Ping(const util::Context&, const std::string& url) const override {
    if (!Gather()) return util::Failf("{} pinged alone", url);
    return util::Ok();
  }
  engine::QueryOutput Query(const util::Context&, const std::string&,
                            const std::vector<std::string>&) const override {
    return {};
  }
  util::Status Restore(const util::Context&, const std::string&, const std::string&, int,
                       const engine::RestoreOptions*) const override {
    return util::Ok();
  }
  util::Result<std::string> ServerVersion(const util::Context&,
                                          const std::string& url) const override {
    if (!Gather()) return util::Failf("{} asked alone", url);
    return std::string("15.0");
  }
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context&) const override {
    return std::map<std::string, std::string>{};
  }

 private:
  bool Gather() const {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= expected_; });
  }

  int expected_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int arrived_ = 0;
};

}  // namespace pevrax::service::test_util
