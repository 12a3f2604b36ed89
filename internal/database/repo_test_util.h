// For the repository tests: a migrated store file in a fresh directory, removed after each
// test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/database/db.h"
#include "internal/database/migrate.h"

namespace pevrax::database::repo_test {

class StoreTest : public ::testing::Test {
 protected:
  // Subclasses that add to SetUp call this first, through ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::path(::testing::TempDir()) / "pevrax-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = Open((dir_ / "pevrax.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<DB> db_;
};

}  // namespace pevrax::database::repo_test
