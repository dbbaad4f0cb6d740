// The agent runtime inside the real start-up: a second start over a
// database that a crash left with a running turn announces it to the
// window of its conversation, desktop notifications follow the interface
// language, and a runtime that cannot be built stops the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent_notifications/notifications.h"
#include "adapter_fixture.h"
#include "agent/runtime/runtime.h"
#include "agent/tools/tool.h"
#include "mcp/agent_attachment/conversion.h"
#include "games/game_actions/conflicts.h"
#include "http_server.h"
#include "mcp/runtime/search_runtime.h"
#include "mods/http_cache/http_cache.h"
#include "mods/web_search/search.h"
#include "ipc/commands/app_services.h"
#include "platform/events/events.h"
#include "platform/logging/logging.h"
#include "publishing/manager_catalog/client.h"
#include "publishing/plugin_workflow/draft_cleanup/cleanup.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/install.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "result_matchers.h"
#include "rows.h"
#include "shell/app/app.h"
#include "store/app_locale/app_locale.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::app {
namespace {

namespace fs = std::filesystem;
using agent::agent_notifications::Notification;

// What the windows would receive.
class WindowEvents final : public events::Sink {
 public:
  // The lock lets a test read the list while another thread may still be delivering. Pairs are
  // kept in delivery order, which the crash test compares exactly.
  void deliver(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    seen_.push_back({name, payload});
  }
  // Returns a copy made under the lock, so a caller can loop over it while later deliveries grow
  // the original.
  std::vector<std::pair<std::string, std::string>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Records each notification instead of showing it, and can be told to report failure as a desktop
// without a notification service would.
class Notifications final : public agent::agent_notifications::NotificationService {
 public:
  explicit Notifications(bool fail) : fail_(fail) {}
  // The notification is recorded before the failure is returned, so a test with a failing service
  // can still wait for the attempt to appear in shown(). The method is const, hence the mutable
  // mutex and vector.
  Result<void> show(const Notification& n) const override {
    std::lock_guard lock(mu_);
    shown_.push_back(n);
    if (fail_) return std::unexpected(AppError::other("no notification daemon"));
    return {};
  }
  std::vector<Notification> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  bool fail_;
  mutable std::mutex mu_;
  mutable std::vector<Notification> shown_;
};

// One home; each start gets a fresh registry with the shell's two services.
class AgentStartup : public ::testing::Test {
 protected:
  // home_ is built from tmp_, so tmp_ has to stay declared before it. The canonical form resolves
  // symbolic links, so paths built from home_ have one spelling.
  AgentStartup() : home_(fs::canonical(tmp_.path())) {
    // Analytics stays off, so that the start-up tests still see the
    // process's first start.
    EXPECT_EQ(setenv("TVL_DISABLE_ANALYTICS", "1", 1), 0);
    env_.set_home(home_);
    options_.analytics_collector = collector_.url("/");
    options_.analytics_app_key = "T-VL-0123456789";
    options_.start_updater = false;
  }
  // The variable belongs to the whole process, so it is removed here to keep it from leaking into
  // tests that run after this fixture.
  ~AgentStartup() override { unsetenv("TVL_DISABLE_ANALYTICS"); }

  // Everything one start produced. Members are destroyed in reverse order, so the core goes before
  // the registry it was started over. A default outcome means success; start() overwrites it on
  // failure.
  struct Started {
    std::unique_ptr<managed_state::Registry> states = std::make_unique<managed_state::Registry>();
    std::shared_ptr<WindowEvents> window = std::make_shared<WindowEvents>();
    std::shared_ptr<Notifications> notifications;
    std::unique_ptr<Core> core;
    Result<void> outcome;

    // Follows both pointers unchecked, so call it after a successful outcome. The reference is
    // good for as long as the registry keeps the services.
    const db::Db& db() const { return *states->get<commands::AppServices>()->db; }
    // Gives null when no runtime was registered, which is what the failed-start test looks for.
    std::shared_ptr<agent::runtime::AgentRuntime> agent() const { return states->get<agent::runtime::AgentRuntime>(); }
  };

  // Runs start-up over the fixture's home. Each call uses the same data folder, so a second start
  // opens the database the first one left behind. A failure is stored in outcome rather than
  // asserted, because one test expects it.
  Started start(bool failing_notifications = false) {
    Started s;
    s.notifications = std::make_shared<Notifications>(failing_notifications);
    // The window and notification services are registered before startup() runs, since recovery
    // already sends events during start-up and they would otherwise miss the recorder.
    s.states->manage(std::make_shared<events::Emitter>(s.window));
    // The conversion to the interface pointer makes the interface the registered type. The
    // registry is asked by type, so registering the test class itself would hide it from a lookup
    // by interface.
    s.states->manage(std::shared_ptr<agent::agent_notifications::NotificationService>(s.notifications));
    auto core = startup(env_, Environment{home_ / ".local/share/com.brennix.tvl"}, *s.states, options_);
    if (core) {
      s.core = std::move(*core);
    } else {
      s.outcome = std::unexpected(core.error());
    }
    return s;
  }

  // Waits for background work first, so that work still using the core ends before the core is
  // destroyed. Tests that read the log do so after this call.
  void stop(Started& s) {
    env_.wait_for_blocking_work();
    s.core.reset();
  }

  // Declared first and therefore destroyed last, so the folder outlives the members below that
  // work in it.
  test::TempDir tmp_;
  fs::path home_;
  test::TestEnv env_;
  test::HttpServer collector_;  // were analytics on, it would report here
  Options options_;
};

TEST_F(AgentStartup, ACrashedTurnIsAnnouncedToItsConversationsWindowOnly) {
  {
    auto first = start();
    TVL_ASSERT_OK(first.outcome);
    const auto& db = first.db();
    // The language must be stored before the second start, because recovery writes its message
    // during that start. The Chinese reason text expected below depends on it.
    TVL_ASSERT_OK(app_locale::store_choice(db, "zh-CN"));
    // conv_b has no turn and no approvals. It is there to show that recovery sends nothing to an
    // uninvolved conversation.
    for (const char* id : {"conv_a", "conv_b"}) TVL_ASSERT_OK(test::rows::insert_conversation(db, {.id = id}));
    TVL_ASSERT_OK(test::rows::insert_agent_turn(db, {.id = "turn_t", .conversation_id = "conv_a"}));
    TVL_ASSERT_OK(test::rows::insert_approval(db, {.id = "appr_1", .conversation_id = "conv_a", .status = "pending"}));
    TVL_ASSERT_OK(test::rows::insert_approval(db, {.id = "appr_2", .conversation_id = "conv_a", .status = "pending"}));
    // This approval belongs to no conversation. Recovery must still cancel it in the database, but
    // has no window to tell, so its id may not appear in any agent event.
    TVL_ASSERT_OK(test::rows::insert_approval(db, {.id = "appr_outside", .status = "pending"}));
    stop(first);
  }

  auto second = start();
  TVL_ASSERT_OK(second.outcome);
  ASSERT_TRUE(second.agent());
  // The game-conflict resolution finds the agent's approvals.
  EXPECT_TRUE(second.states->get<game_actions::ApprovalRejecter>());
  ASSERT_TRUE(second.states->get<commands::AppServices>()->connections);

  std::vector<std::string> names;
  std::vector<std::string> payloads;
  for (const auto& [name, payload] : second.window->seen()) {
    // Start-up may send other events as well; the exact comparisons below concern just the agent
    // channels.
    if (!name.starts_with("agent://")) continue;
    names.push_back(name);
    auto value = json::parse(payload);
    TVL_ASSERT_OK(value);
    EXPECT_EQ(value->find("turnId")->as_string(), "turn_t");
    EXPECT_TRUE(value->find("messageId")->is_null());
    // Canonical text gives each payload one fixed spelling, so kind and payload can be compared as
    // a single string.
    payloads.push_back(value->find("kind")->as_string() + " " + *json::to_canonical_text(*value->find("payload")));
    EXPECT_EQ(payload.find("appr_outside"), std::string::npos);
  }
  // Two cancelled approvals and one end of turn make three events, all for conv_a. The list below
  // also fixes their order: the approvals are resolved before the turn is reported done.
  EXPECT_EQ(names, std::vector<std::string>(3, "agent://conv_a"));
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"(approval-resolved {"approvalId":"appr_1","status":"cancelled"})",
                          R"(approval-resolved {"approvalId":"appr_2","status":"cancelled"})",
                          R"(done {"reason":"应用已重启。请先检查文件事务恢复结果，再继续。","status":"interrupted"})",
                      }));
  {
    auto conn = second.db().conn();
    auto statuses = conn->query_all<std::string>("SELECT status FROM approvals ORDER BY id");
    TVL_ASSERT_OK(statuses);
    // Three rows, including appr_outside, which was cancelled without an announcement.
    EXPECT_EQ(*statuses, std::vector<std::string>(3, "cancelled"));
  }
  // An interrupted turn notifies nobody.
  EXPECT_TRUE(second.notifications->shown().empty());
  stop(second);
}

TEST_F(AgentStartup, TheInstallToolsAreRegistered) {
  auto started = start();
  TVL_ASSERT_OK(started.outcome);
  ASSERT_TRUE(started.agent());
  const auto names = started.agent()->tools.names();
  // Checks presence alone and uses EXPECT, so one run names each missing tool. The exact number of
  // tools is checked in a later test.
  for (std::string_view name :
       {"list_mod_library", "match_mod_install", "install_library_mod", "bind_mod_library_entry",
        "forget_uninstalled_mod", "plan_install", "install_mod", "list_installs", "inspect_install", "uninstall_mod",
        "rollback_transaction", "check_modrinth_dependencies", "verify_install_files"})
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  stop(started);
}

TEST_F(AgentStartup, NotificationsSpeakTheInterfaceLanguage) {
  auto started = start();
  TVL_ASSERT_OK(started.outcome);
  // Stored after start-up, so the Japanese text below shows that the language is looked up when a
  // notification is made and not fixed at the start.
  TVL_ASSERT_OK(app_locale::store_choice(started.db(), "ja"));
  TVL_ASSERT_OK(test::rows::insert_conversation(started.db(), {.id = "conv_a"}));
  const auto& events = started.agent()->events;
  // A title that is not a string must not produce a notification, yet the event itself has to be
  // accepted and pushed to the window.
  auto number = json::parse(R"({"title":7})");
  auto question = json::parse(R"({"title":"ask_user"})");
  TVL_ASSERT_OK(events.emit("turn_1", "conv_a", std::nullopt, "approval-request", *number));
  TVL_ASSERT_OK(events.emit("turn_1", "conv_a", std::nullopt, "approval-request", *question));
  ASSERT_TRUE(test::wait_until([&] { return !started.notifications->shown().empty(); }));
  // The wait above ends at the first notification. Letting the remaining work finish gives a wrong
  // second one time to appear before the exact comparison.
  env_.wait_for_blocking_work();
  EXPECT_EQ(started.notifications->shown(), (std::vector<Notification>{{"Tolvane", "エージェントが回答を待っています。"}}));
  // Both still reach the window.
  std::size_t pushed = 0;
  // Adds 1 for each event on the conversation's channel, because the comparison yields a bool.
  // Both approval requests count, so the result is 2 although one notification was shown.
  for (const auto& [name, payload] : started.window->seen()) pushed += name == "agent://conv_a";
  EXPECT_EQ(pushed, 2u);
  stop(started);
}

TEST_F(AgentStartup, ADesktopThatCannotShowLeavesOneDebugLine) {
  const fs::path logs = home_ / ".local/share/com.brennix.tvl/logs";
  auto started = start(/*failing_notifications=*/true);
  TVL_ASSERT_OK(started.outcome);
  // The fixed filter passes info and above; the test lowers it to see the
  // debug line.
  const auto threshold = logging::detail::threshold.load();
  logging::detail::threshold.store(static_cast<std::uint8_t>(logging::Level::Debug));
  TVL_ASSERT_OK(test::rows::insert_conversation(started.db(), {.id = "conv_a"}));
  auto done = json::parse(R"({"status":"done"})");
  // The emit must succeed even though showing the notification fails: a desktop problem may not
  // turn into an error for the turn.
  TVL_ASSERT_OK(started.agent()->events.emit("turn_1", "conv_a", std::nullopt, "done", *done));
  ASSERT_TRUE(test::wait_until([&] { return !started.notifications->shown().empty(); }));
  stop(started);  // the log writer goes last and writes out what is queued
  logging::detail::threshold.store(threshold);

  std::string log;
  for (const auto& entry : fs::directory_iterator(logs)) log += test::read_file(entry.path());
  std::size_t lines = 0;
  // Searching again from one character past the last hit counts each occurrence across the joined
  // log files, so a repeated message would give 2 and fail.
  for (auto at = log.find("native Agent notification unavailable"); at != std::string::npos;
       at = log.find("native Agent notification unavailable", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(AgentStartup, TheFamiliesOfThisBuildAreRegisteredAndPluginChangesReachTheWindow) {
  auto started = start();
  TVL_ASSERT_OK(started.outcome);
  const auto names = started.agent()->tools.names();
  for (const char* name : {"scan_games", "ask_user", "preview_game_identity", "search_game_identity",
                           "list_mod_receipt_folders", "file_received_mod", "read_logs", "diagnose_game", "list_games",
                           "set_game_adapter", "write_plugin_draft", "install_plugin", "search_cloud_plugins",
                           "import_cloud_plugin", "publish_plugin"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // built-in, source, web search, web download, identity, install, received,
  // diagnostic, plugin, catalog, game library, publication
  EXPECT_EQ(names.size(), 12u + 6 + 1 + 1 + 2 + 13 + 2 + 2 + 6 + 3 + 6 + 1);
  // The attachment upload's converter services share the runtime's registry.
  auto converter = started.states->get<agent_attachment::ConverterServices>();
  ASSERT_TRUE(converter);
  // Compares the whole lists, so a converter with its own, differently filled registry would fail
  // here.
  EXPECT_EQ(converter->tools.names(), names);

  // The file engine tells about a changed adapter package; the page reloads
  // its server lists.
  auto handler = started.states->get<commands::AppServices>()->file_engine->plugin_mcp_change_handler();
  ASSERT_TRUE(handler);
  handler("some-adapter");
  const auto seen = started.window->seen();
  // The event carries the JSON text null and not the adapter's name, so the page learns that
  // something changed but not which package.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, std::string>{"mcp://restore-progress", "null"}),
            seen.end());
  stop(started);
}

TEST_F(AgentStartup, ARuntimeThatCannotRecoverStopsTheStart) {
  {
    auto first = start();
    TVL_ASSERT_OK(first.outcome);
    TVL_ASSERT_OK(test::rows::insert_conversation(first.db(), {.id = "conv_a"}));
    // A call left in the running state is what the next start has to recover, and doing so means
    // updating this row.
    TVL_ASSERT_OK(
        test::rows::insert_tool_call(first.db(), {.id = "call_1", .conversation_id = "conv_a", .status = "running"}));
    {
      auto conn = first.db().conn();
      // The trigger makes each later UPDATE on tool_calls fail. It is created after the row is
      // inserted and is stored in the database file, so it still applies in the second start.
      TVL_ASSERT_OK(conn->exec("CREATE TRIGGER refuse BEFORE UPDATE ON tool_calls BEGIN SELECT RAISE(ABORT, "
                               "'refused'); END"));
    }
    stop(first);
  }
  auto second = start();
  ASSERT_FALSE(second.outcome);
  EXPECT_TRUE(second.outcome.error().is(error::Kind::Db)) << second.outcome.error().display();
  // A failed start leaves neither the runtime nor the application services in the registry, so
  // nothing can pick up a half-built core.
  EXPECT_FALSE(second.states->get<agent::runtime::AgentRuntime>());
  EXPECT_FALSE(second.states->get<commands::AppServices>());
}

TEST_F(AgentStartup, StartUpRegistersTheSourceWebAndWebDownloadTools) {
  auto s = start();
  TVL_ASSERT_OK(s.outcome);
  const auto names = s.agent()->tools.names();
  for (auto name : {"search_mods", "list_mod_versions", "resolve_mod", "resolve_modrinth_dependency_graph",
                    "download_mod", "retry_mod_library_download", "web_search", "download_web_mod"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // One HTTP state of the mod sites for the process.
  EXPECT_TRUE(s.states->get<sources::http::cache::HttpState>());
  // One browser runtime of the web search, the runtime archive's, for the
  // agent's tools and the desktop's identity search alike.
  const auto browser = s.states->get<sources::web_search::BrowserRuntime>();
  // The lookup is by the interface; the cast gives null if nothing is registered or if the object
  // behind it is another kind of runtime.
  EXPECT_TRUE(std::dynamic_pointer_cast<mcp::runtime::SearchRuntime>(browser));
  // The catalog the commands ask is the one start-up was given.
  const auto catalog = s.states->get<manager_catalog::CatalogOptions>();
  ASSERT_TRUE(catalog);
  // This fixture leaves catalog_origin unset, so the expected value is the built-in default.
  EXPECT_EQ(catalog->origin, options_.catalog_origin.value_or(std::string(manager_catalog::default_catalog_origin())));
  stop(s);
}

// The plugin workflow's reconciliation reaches the agent's tools: applying a
// deployment plan registers the package, and set_game_adapter (refused
// without the reconciliation) binds a game to it.
TEST_F(AgentStartup, TheAgentsPlanAndBindingToolsReconcilePackageDeployments) {
  auto started = start();
  TVL_ASSERT_OK(started.outcome);
  const auto engine = *started.states->get<commands::AppServices>()->file_engine;
  const std::string slug = "demo";
  const auto manifest = TVL_MUST(plugins::manifest_text(test::manifest_adapter(slug, "1.0.0", "Demo Game")));
  const std::string skill = "---\nname: demo\ndescription: Installs mods.\n---\nUse the pak root.\n";
  // A draft has to exist on disk before it can be installed. This plan is approved and applied
  // directly on the engine, and the installation is planned afterwards from the draft's id.
  TVL_ASSIGN_OR_FAIL(auto draft, plugin_workflow::plan_write_draft(engine, slug, manifest, skill));
  TVL_ASSERT_OK(engine.approve_plan(draft.plan.id));
  TVL_ASSERT_OK(engine.apply_file_ops(draft.plan.id));
  TVL_ASSIGN_OR_FAIL(auto deployment, plugin_workflow::plan_install_plugin(engine, draft.draft.id));

  const auto& tools = started.agent()->tools;
  const agent::tools::ToolContext mcp{.scope = sources::resolutions::ResolutionScope::mcp_session("s"), .engine = engine};
  // Takes a tool through its two steps, prepare and then execute, with the result of the first
  // moved into the second. Arguments are parsed once for each step. An unknown tool, bad JSON or a
  // failed step comes back as the call's error.
  auto call = [&](std::string_view name, const std::string& args) -> Result<json::Value> {
    auto tool = TVL_TRY(tools.get(name));
    auto prepared = TVL_TRY(tool->prepare(mcp, TVL_TRY(json::parse(args))));
    return tool->execute(mcp, TVL_TRY(json::parse(args)), std::move(prepared));
  };
  // No reconciliation is called by hand here, unlike in the next test, so the plugins row read
  // below must come from the tool call itself.
  TVL_ASSERT_OK(call("apply_file_ops", R"({"plan_id":")" + deployment.plan.id + R"("})"));
  {
    auto conn = started.db().conn();
    using Row = std::tuple<std::string, bool>;
    auto row = conn->query_row<Row>("SELECT source,validated FROM plugins WHERE slug='demo'");
    TVL_ASSERT_OK(row);
    EXPECT_EQ(*row, Row("external", true));
  }

  const fs::path root = home_ / "Games" / "Demo";
  test::write_file(root / "demo.exe", "x");
  TVL_ASSERT_OK(test::rows::insert_game(started.db(), {.id = "game_demo", .name = "Demo", .root_path = root}));
  // Depends on the call above: the slug names the package which that call registered.
  TVL_ASSERT_OK(call("set_game_adapter", R"({"slug":"demo","game_id":"game_demo"})"));
  {
    auto conn = started.db().conn();
    // Read as optional because the column can be null, as for a game without an adapter.
    auto bound = conn->query_row<std::optional<std::string>>("SELECT adapter_slug FROM games WHERE id='game_demo'");
    TVL_ASSERT_OK(bound);
    EXPECT_EQ(*bound, std::optional<std::string>("demo"));
  }
  stop(started);
}

// Start-up reconciles the package deployments, logging each issue, and then,
// after a clean recovery, recycles the agent drafts that were used up.
TEST_F(AgentStartup, StartUpReconcilesPackagesAndRecyclesConsumedAgentDrafts) {
  const fs::path data = home_ / ".local/share/com.brennix.tvl";
  fs::path agent_draft;
  {
    auto first = start();
    TVL_ASSERT_OK(first.outcome);
    const auto engine = *first.states->get<commands::AppServices>()->file_engine;
    // Takes a slug through the whole path: write the draft, install from it, then reconcile so
    // that the package is registered. Each plan is approved before it is applied. The draft is
    // returned because the caller needs its id and path.
    auto deploy = [&](const std::string& slug) -> plugin_workflow::DraftPreview {
      const auto manifest = TVL_MUST(plugins::manifest_text(test::manifest_adapter(slug, "1.0.0", "Game")));
      auto draft = TVL_MUST(plugin_workflow::plan_write_draft(
          engine, slug, manifest, "---\nname: " + slug + "\ndescription: Installs mods.\n---\nBody.\n"));
      TVL_MUST(engine.approve_plan(draft.plan.id));
      TVL_MUST(engine.apply_file_ops(draft.plan.id));
      auto deployment = TVL_MUST(plugin_workflow::plan_install_plugin(engine, draft.draft.id));
      TVL_MUST(engine.approve_plan(deployment.plan.id));
      TVL_MUST(engine.apply_file_ops(deployment.plan.id));
      TVL_MUST(plugin_workflow::reconcile_deployments(engine));
      return draft;
    };
    auto used = deploy("demo");
    // Marked while the first core is running, so that the next start finds a draft that is both
    // the agent's and already installed. The draft of "other" is left unmarked.
    TVL_ASSERT_OK(plugin_workflow::draft_cleanup::mark_agent_draft(first.db(), used.draft.id));
    agent_draft = used.draft.path;
    deploy("other");
    // Changing an installed file after registration makes the disk differ from what was
    // registered, which gives the second start an issue to find.
    test::write_file(data / "plugins" / "games" / "other" / "SKILL.md", "edited");
    stop(first);
  }
  auto second = start();
  TVL_ASSERT_OK(second.outcome);
  EXPECT_FALSE(fs::exists(agent_draft));
  {
    auto conn = second.db().conn();
    using Row = std::tuple<bool, bool>;
    auto other = conn->query_row<Row>("SELECT enabled,validated FROM plugins WHERE slug='other'");
    TVL_ASSERT_OK(other);
    // The edited package keeps its row but loses both flags, so it is neither enabled nor
    // validated until someone deals with the change.
    EXPECT_EQ(*other, Row(false, false));
  }
  stop(second);
  // Read after stop(), which writes out the queued log lines; reading earlier could miss the
  // issue.
  std::string log;
  for (const auto& entry : fs::directory_iterator(data / "logs")) log += test::read_file(entry.path());
  EXPECT_NE(log.find("plugin reconciliation"), std::string::npos) << log;
  EXPECT_NE(log.find("unregistered_disk_state"), std::string::npos) << log;
}

}  // namespace
}  // namespace tvl::app
