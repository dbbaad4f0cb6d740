#pragma once
// A fresh, fully migrated "manager.db" in a temporary data folder, for tests
// of stores that need the database and nothing else (no file engine).
// Header-only, so that only tests that link the database module pull it in.
//
//   class MyTest : public test::DbFixture {};
//   TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "result_matchers.h"
#include "store/db/db.h"
#include "test_support.h"

namespace tvl::test {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "data" / "manager.db");
    TVL_ASSERT_OK(opened);
    db_.emplace(std::move(*opened));
  }
  const db::Db& db() const { return *db_; }

 private:
  TempDir dir_;
  std::optional<db::Db> db_;
};

}  // namespace tvl::test
