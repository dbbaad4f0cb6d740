#pragma once
// The end-to-end cases of the file plan, snapshot and trash commands: the
// driver over its two registered games, a capturing analytics collector, and
// the driver's "manager.db" opened beside it to set and read rows.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "driver_fixture.h"
#include "http_server.h"

namespace tvl::commands {

class PlanDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    collector_.route("/api/v0/events", test::HttpServer::text(200, "{}"));
    ASSERT_NO_FATAL_FAILURE(prepare());
  }
  void TearDown() override { driver.finish(); }

  // Starts the driver reporting to the collector; `analytics` false keeps
  // analytics off for the run with the collector still configured.
  void start_reporting(bool analytics = true) {
    test::HeadlessClient::Options options{.analytics_collector = collector_.url("/")};
    if (!analytics) options.env.emplace_back("TVL_DISABLE_ANALYTICS", "1");
    ASSERT_NO_FATAL_FAILURE(start(options));
  }

  std::filesystem::path root(std::string_view game) const { return driver.home() / "games" / game; }

  // The answer of a call that must succeed, parsed.
  json::Value ok(std::string_view command, const std::string& payload) {
    auto answer = driver.call(command, payload);
    EXPECT_TRUE(answer.ok) << command << " " << payload << ": " << answer.value;
    return parsed(answer);
  }
  json::Value apply(const std::string& plan_id) {
    return ok("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plan_id)));
  }

  // A row read from the driver's database.
  std::string status_of(const std::string& id) {
    auto db = db::Db::open(driver.database());
    EXPECT_TRUE(db);
    if (!db) return {};
    auto conn = db->conn();
    auto status = conn->query_row<std::string>("SELECT status FROM file_transactions WHERE id=?1", id);
    return status ? *status : "none";
  }
  void run_sql(const std::string& sql) {
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    auto conn = db->conn();
    auto r = conn->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().debug();
  }

  // How often the collector received an event, once the driver has ended
  // (its exit flushes what analytics queued).
  std::size_t reported(std::string_view event) {
    driver.finish();
    std::size_t n = 0;
    const std::string marker = fmt::format(R"("eventName":"{}")", event);
    for (const auto& r : collector_.requests())
      for (auto at = r.body.find(marker); at != std::string::npos; at = r.body.find(marker, at + 1)) ++n;
    return n;
  }
  // Every event the collector received but "app_started".
  std::size_t reported_other_than_start() {
    driver.finish();
    std::size_t n = 0;
    for (const auto& r : collector_.requests())
      for (auto at = r.body.find(R"("eventName":")"); at != std::string::npos;
           at = r.body.find(R"("eventName":")", at + 1))
        if (r.body.compare(at, 25, R"("eventName":"app_started")") != 0) ++n;
    return n;
  }

  test::HttpServer collector_;
};

}  // namespace tvl::commands
