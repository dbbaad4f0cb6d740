/*
 * Gives the history tests a History over the database of DbFixture, which SetUp must open first;
 * history() may be called only after that.
 */
#pragma once
// A conversation store over a fresh "manager.db".

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/history/history.h"
#include "db_fixture.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::history::test {

namespace rows = tvl::test::rows;

class HistoryTest : public tvl::test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    history_.emplace(db());
  }
  const History& history() const { return *history_; }
  // A failed query fails the test and yields an empty string.
  std::string column(std::string_view sql) {
    auto v = db().conn()->query_row<std::string>(sql);
    EXPECT_TRUE(v) << v.error().debug();
    return v.value_or("");
  }

  std::optional<History> history_;
};

}  // namespace tvl::history::test
