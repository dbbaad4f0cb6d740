// The start-up update of catalog packages through the real start-up core:
// a strictly newer release is installed and announced once; an unreachable
// catalog leaves one warning; without installed catalog packages the
// catalog is never asked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../publishing/manager_catalog/catalog_fixture.h"
#include "adapter_fixture.h"
#include "games/plugins/plugins.h"
#include "http_server.h"
#include "ipc/commands/app_services.h"
#include "platform/events/events.h"
#include "publishing/manager_catalog/operations.h"
#include "result_matchers.h"
#include "shell/app/app.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::app {
namespace {

namespace fs = std::filesystem;

// The listing, the manifest and the skill text all take the slug from here. The SQL and the
// expected event in the tests spell it out, so a change here must be repeated there.
constexpr std::string_view kCatalogSlug = "demo-game";

class CatalogWindowEvents final : public events::Sink {
 public:
  void deliver(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    seen_.push_back({name, payload});
  }
  // Copies the payloads of one event name under the lock, in delivery order, so the count shows
  // how often it was announced.
  std::vector<std::pair<std::string, std::string>> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : seen_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Builds the path under which a release file is served: "100" and "adapter.json" give
// /api/v1/manager-plugins/releases/100/adapter.json. Used both as a key of bodies_ and as a route,
// so the two must match exactly.
std::string catalog_release_path(std::string_view release, std::string_view file) {
  return "/api/v1/manager-plugins/releases/" + std::string(release) + "/" + std::string(file);
}

class CatalogStartup : public ::testing::Test {
 protected:
  CatalogStartup() : home_(fs::canonical(tmp_.path())) {
    EXPECT_EQ(setenv("TVL_DISABLE_ANALYTICS", "1", 1), 0);
    env_.set_home(home_);
    options_.analytics_collector = collector_.url("/");
    options_.analytics_app_key = "T-VL-0123456789";
    options_.start_updater = false;
    options_.catalog_origin = catalog_.url("");
    // The catalog server speaks TLS with a test certificate, so the client has to be given the
    // matching CA file to connect.
    options_.catalog_test_ca_file = catalog_.ca_file();
    // Answers requests from bodies_, looked up at the time of the request, so a later publish()
    // takes effect without touching the server. Unknown paths get 404. The lock is needed because
    // the server handles requests while the test thread may publish.
    catalog_.fallback([this](test::HttpExchange& ex) {
      std::lock_guard lock(mu_);
      auto it = bodies_.find(ex.request().path);
      if (it == bodies_.end()) {
        ex.reply(404, "");
      } else {
        ex.reply(200, it->second);
      }
    });
  }
  ~CatalogStartup() override { unsetenv("TVL_DISABLE_ANALYTICS"); }

  // The catalog lists one release of kCatalogSlug.
  void publish(std::string_view release, std::string_view version) {
    json::Value entry = test::catalog_plugin("10", release, kCatalogSlug, version);
    entry.set("name", std::string(kCatalogSlug) + " adapter");
    auto adapter = test::manifest_adapter(std::string(kCatalogSlug), std::string(version), "Demo Game");
    // One lock covers all three writes, so a request never sees a listing whose release files are
    // not there yet.
    std::lock_guard lock(mu_);
    bodies_[catalog_release_path(release, "adapter.json")] = TVL_MUST(plugins::manifest_text(adapter));
    bodies_[catalog_release_path(release, "SKILL.md")] =
        "---\nname: " + std::string(kCatalogSlug) + "\ndescription: Installs mods.\n---\nUse the pak root.\n";
    // Replaces the listing but keeps the files of earlier releases: after "100" and then "101",
    // the catalog lists 101 alone while the files of 100 can still be fetched.
    bodies_["/api/v1/manager-plugins/games"] = test::catalog_listing({test::catalog_game("1", {entry}, "Demo Game", "")});
  }

  struct Started {
    std::unique_ptr<managed_state::Registry> states = std::make_unique<managed_state::Registry>();
    std::shared_ptr<CatalogWindowEvents> window = std::make_shared<CatalogWindowEvents>();
    std::unique_ptr<Core> core;
    const transaction::FileEngine& engine() const { return *states->get<commands::AppServices>()->file_engine; }
  };

  // Waits for background work before returning, so the start-up update has ended and tests can
  // check its events and rows at once. On failure core stays null.
  Started start() {
    Started s;
    s.states->manage(std::make_shared<events::Emitter>(s.window));
    auto core = startup(env_, Environment{data_root()}, *s.states, options_);
    EXPECT_TRUE(core.has_value()) << core.error().debug();
    if (core) s.core = std::move(*core);
    env_.wait_for_blocking_work();
    return s;
  }
  void stop(Started& s) {
    env_.wait_for_blocking_work();
    s.core.reset();
  }
  fs::path data_root() const { return home_ / ".local/share/com.brennix.tvl"; }
  // Counts a message over all log files of the data folder. Call it after stop(), as queued lines
  // are written out when the core goes. The count covers each start made in this home so far.
  std::size_t warnings(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data_root() / "logs")) {
      std::string log = test::read_file(e.path());
      for (std::size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
    }
    return n;
  }
  // Leaves version 1.0.0 installed from the catalog and the core stopped. An ASSERT in here ends
  // just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void install_first_release() {
    publish("100", "1.0.0");
    auto s = start();
    ASSERT_TRUE(s.core);
    manager_catalog::CatalogClient client({*options_.catalog_origin, options_.catalog_test_ca_file});
    auto seen = TVL_MUST(manager_catalog::preview(client, s.engine(), "10", "100"));
    // Installing takes the hashes seen in the preview, so the preview has to come first.
    TVL_ASSERT_OK(manager_catalog::install(client, s.engine(), "10", "100", seen.hashes, {}));
    stop(s);
  }

  // The mutex and the map are declared before catalog_, so the server is destroyed first and its
  // handler cannot outlive what it uses.
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  test::TempDir tmp_;
  fs::path home_;
  test::TestEnv env_;
  test::HttpServer collector_;
  test::HttpServer catalog_{test::HttpServer::Options{.tls = true}};
  Options options_;
};

TEST_F(CatalogStartup, WithoutInstalledCatalogPackagesTheCatalogIsNotAsked) {
  // A release is on offer, so the absence of requests comes from having nothing installed and not
  // from an empty catalog.
  publish("100", "1.0.0");
  auto s = start();
  stop(s);
  EXPECT_EQ(catalog_.request_count(), 0u);
}

TEST_F(CatalogStartup, AStrictlyNewerReleaseIsInstalledAndAnnouncedOnce) {
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  publish("101", "1.1.0");
  auto s = start();
  auto events = s.window->named("plugin://catalog-updated");
  ASSERT_EQ(events.size(), 1u);
  // The payload is JSON, which is why the slug arrives with its quotes.
  EXPECT_EQ(events[0].second, "\"demo-game\"");
  {
    auto conn = s.engine().db().conn();
    // Exactly one committed update transaction; the first installation is recorded under another
    // kind, so it does not add to the count.
    EXPECT_EQ(TVL_MUST(conn->query_row<std::int64_t>(
                  "SELECT COUNT(*) FROM file_transactions WHERE kind='catalog_plugin_update' AND status='committed'")),
              1);
    EXPECT_EQ(TVL_MUST(conn->query_row<std::string>("SELECT version FROM plugins WHERE slug='demo-game'")), "1.1.0");
  }
  stop(s);
}

TEST_F(CatalogStartup, AnUnreachableCatalogLeavesOneWarning) {
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  // Nothing is expected to listen on this loopback port, so the connection fails quickly. The
  // installed package is what makes start-up ask the catalog at all.
  options_.catalog_origin = "https://127.0.0.1:1";
  auto s = start();
  stop(s);
  EXPECT_EQ(warnings("could not check for catalog adapter updates"), 1u);
  EXPECT_TRUE(s.window->named("plugin://catalog-updated").empty());
}

// The run's client stopped (the exit), before the run or while a release
// file trickles in: the run ends Cancelled within its deadline, the package
// stays at its version, nothing is announced and no package line is logged.
TEST_F(CatalogStartup, AStoppedRunAppliesNothing) {
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  std::atomic<bool> sent{false};
  // This route takes the place of the stored body for the adapter file of release 101, so that
  // download can be held open.
  catalog_.route(catalog_release_path("101", "adapter.json"), [&sent](test::HttpExchange& ex) {
    if (!ex.head(200, {{"Content-Type", "application/json"}})) return;
    sent = true;
    // Sends one space every 100 ms. The body never completes, and the loop ends once a write or a
    // pause reports failure, as when the client has gone.
    while (ex.write(" ") && ex.pause(std::chrono::milliseconds(100))) {
    }
  });
  struct Case {
    const char* name;
    bool stop_first;  // else stopped once the release file is in flight
  };
  for (const Case c : {Case{"stopped before", true}, Case{"stopped during a transfer", false}}) {
    SCOPED_TRACE(c.name);
    // Start-up's own run finds nothing newer; the release comes after it.
    publish("100", "1.0.0");
    auto s = start();
    publish("101", "1.1.0");
    // Cleared for each case, or the second could take an earlier transfer for its own and cancel
    // too soon.
    sent = false;
    runtime::CancellationToken exit;
    if (c.stop_first) exit.cancel();
    manager_catalog::CatalogClient client({*options_.catalog_origin, options_.catalog_test_ca_file}, exit);
    std::vector<std::string> updated;
    // Runs on its own thread so that this one can cancel during the transfer and time how long the
    // run takes to end.
    auto run = std::async(std::launch::async, [&] {
      return manager_catalog::update_installed_at_startup(client, s.engine(),
                                                          [&](const std::string& slug) { updated.push_back(slug); });
    });
    if (!c.stop_first) {
      EXPECT_TRUE(test::wait_until([&] { return sent.load(); }));
      exit.cancel();
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THAT(run.get(), test::IsErrorKind(error::Kind::Cancelled));
    EXPECT_TRUE(updated.empty());
    {
      auto conn = s.engine().db().conn();
      EXPECT_EQ(TVL_MUST(conn->query_row<std::string>("SELECT version FROM plugins WHERE slug='demo-game'")), "1.0.0");
    }
    stop(s);
    // The files also hold the lines of earlier starts, so zero here covers the cases run so far.
    EXPECT_EQ(warnings("启动时更新云插件失败"), 0u);
  }
}

}  // namespace
}  // namespace tvl::app
