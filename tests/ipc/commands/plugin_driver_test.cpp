// The package and catalog roads end to end: tolvane-headless over its own
// data folder with the shell's plugin MCP change handler, reporting to a
// capturing analytics collector and reaching a loopback HTTPS catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "catalog_fixture.h"
#include "plan_driver.h"
#include "workflow_world.h"

namespace tvl::commands {
namespace {

// Drives two ways of installing a package into a running tolvane-headless and counts what each one
// emits. One writes a draft, applies its plan, then installs the draft and applies that plan too;
// the other previews a catalog release and installs it with the hashes the preview returned. The
// catalog server answers from a path-to-body map that a test may fill after the driver has
// started, since it is looked up per request. A mutex guards the map because the server's handler
// and the test body both use it.
class PluginDriver : public PlanDriverTest {
 protected:
  void SetUp() override {
    PlanDriverTest::SetUp();
    catalog_.fallback([this](test::HttpExchange& ex) {
      std::lock_guard lock(mu_);
      auto it = bodies_.find(ex.request().path);
      if (it == bodies_.end()) {
        // A path no test has set answers 404, so a request to an unexpected address shows up as a
        // failed download and not as an empty body.
        ex.reply(404, "");
      } else {
        ex.reply(200, it->second);
      }
    });
    test::HeadlessClient::Options options{.analytics_collector = collector_.url("/")};
    options.env.emplace_back("TVL_TEST_PLUGIN_CATALOG", catalog_.url(""));
    // The catalog speaks TLS with the fixture's own authority, so the driver needs this file to
    // accept its certificate. Both variables must be in the options before start, which launches
    // the driver with them.
    options.env.emplace_back("TVL_TEST_PLUGIN_CATALOG_CA", catalog_.ca_file().string());
    ASSERT_NO_FATAL_FAILURE(start(options));
  }
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  // The deployment of a draft written, validated and installed through the
  // commands, each plan applied as the page does once the user approved it.
  void install(const std::string& slug, const std::string& adapter) {
    // Doubled braces are fmt's escape for literal ones. The bare placeholders are right because
    // json_quote adds the quotes, so the manifest travels as a JSON string and not as a nested
    // object.
    auto preview = ok("write_plugin_draft", fmt::format(R"({{"slug":{},"adapterJson":{},"skillMarkdown":{}}})",
                                                        test::json_quote(slug), test::json_quote(adapter),
                                                        test::json_quote(test::package_skill(slug))));
    const auto* plan = preview.find("plan");
    ASSERT_NE(plan, nullptr);
    apply(text_of(*plan, "id"));
    const auto* draft = preview.find("draft");
    ASSERT_NE(draft, nullptr);
    auto deployment = ok("install_plugin", fmt::format(R"({{"draftId":{}}})", test::json_quote(text_of(*draft, "id"))));
    const auto* deploy_plan = deployment.find("plan");
    ASSERT_NE(deploy_plan, nullptr);
    apply(text_of(*deploy_plan, "id"));
  }
  // Counts from the driver's start, so a test takes a baseline first and compares against that
  // plus one.
  std::size_t restores() const { return driver.events("mcp://restore-progress").size(); }

  test::HttpServer catalog_{test::HttpServer::Options{.tls = true}};
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
};

TEST_F(PluginDriver, SwitchingOffAPackageWithAnEnabledServerDropsItsConnectionsOnce) {
  ASSERT_NO_FATAL_FAILURE(install("demo", test::package_manifest("demo", "1.0.0", "tools")));
  run_sql("UPDATE mcp_servers SET enabled=1");
  const auto before = restores();

  auto off = ok("set_plugin_enabled", R"({"slug":"demo","enabled":false})");
  EXPECT_EQ(member(off, "enabled"), "false");
  // The event may arrive after the command's answer, hence the wait. With a baseline of 2 it waits
  // for exactly 3.
  EXPECT_TRUE(driver.wait_for_events([&](const std::vector<test::HeadlessEvent>& seen) {
    return std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.name == "mcp://restore-progress"; }) ==
           static_cast<std::ptrdiff_t>(before + 1);
  }));
  auto on = ok("set_plugin_enabled", R"({"slug":"demo","enabled":true})");
  EXPECT_EQ(member(on, "enabled"), "true");
  // A later call's answer comes after anything the switch emitted.
  ok("list_plugins", "{}");
  // Still one above the baseline: switching off emitted no second event and switching on emitted
  // none.
  EXPECT_EQ(restores(), before + 1);
  EXPECT_EQ(reported("plugin_installed"), 1u) << "the deployment's apply, once";
}

TEST_F(PluginDriver, ACatalogInstallIsReportedOnceAndOnlyWhenItSucceeded) {
  json::Value entry = test::catalog_plugin("10", "100", "cloud", "1.0.0");
  entry.set("name", "cloud adapter");
  set("/api/v1/manager-plugins/releases/100/adapter.json", test::package_manifest("cloud"));
  set("/api/v1/manager-plugins/releases/100/SKILL.md", test::package_skill("cloud"));
  set("/api/v1/manager-plugins/games", test::catalog_listing({test::catalog_game("1", {entry}, "Demo Game", "")}));

  auto preview = ok("preview_manager_plugin", R"({"pluginId":"10","releaseId":"100"})");
  // The hashes go in unquoted because member returns JSON text, ready to be embedded.
  const auto install = fmt::format(R"({{"pluginId":"10","releaseId":"100","hashes":{}}})", member(preview, "hashes"));
  auto done = driver.call("install_manager_plugin", install);
  EXPECT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value, "null");
  // The identical request must now fail, which gives the count below a failed install to leave
  // out.
  auto again = driver.call("install_manager_plugin", install);
  EXPECT_FALSE(again.ok) << again.value;
  auto listed = ok("list_plugins", "{}");
  EXPECT_NE(json::to_text(listed).value_or("").find(R"("slug":"cloud")"), std::string::npos);
  EXPECT_EQ(reported("plugin_installed"), 1u);
}

}  // namespace
}  // namespace tvl::commands
