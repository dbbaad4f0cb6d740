#pragma once
// A conversation store over a fresh "manager.db" in a temporary data folder.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/history/history.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::history::test {

namespace rows = tvl::test::rows;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "data" / "manager.db");
    TVL_ASSERT_OK(opened);
    db_.emplace(std::move(*opened));
    history_.emplace(*db_);
  }
  const db::Db& db() const { return *db_; }
  const History& history() const { return *history_; }
  std::string column(std::string_view sql) {
    auto v = db_->conn()->query_row<std::string>(sql);
    EXPECT_TRUE(v) << v.error().debug();
    return v.value_or("");
  }

  tvl::test::TempDir dir_;
  std::optional<db::Db> db_;
  std::optional<History> history_;
};

}  // namespace tvl::history::test
