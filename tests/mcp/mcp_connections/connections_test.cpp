// The MCP connection registry against the SDK's servers: starts, revokes,
// plugin invalidation and the start-up restoration.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/mcp_connections/connections.h"
#include "mcp_fixture.h"
#include "mcp_peer.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::mcp::mcp_connections {
namespace {

using client::ServerConfig;
using tvl::test::IsError;
using Kind = tvl::error::Kind;

// A server table that records which servers were read, and how many
// starts overlapped.
class CountingTable : public tvl::test::MemoryServerTable {
 public:
  // Only the first read of an id counts. Later reads of the same server during its start leave the
  // order and the running count alone, so running_ rises once per server. With four first reads
  // and no finished() between them the maximum becomes 4; one finished() and a fifth server bring
  // the count back to 4, not 5.
  Result<ServerConfig> get(std::string_view id) const override {
    {
      std::lock_guard lock(mu_);
      if (!seen_.contains(std::string(id))) {
        seen_.insert(std::string(id));
        order_.push_back(std::string(id));
        max_running_ = std::max(max_running_, ++running_);
      }
    }
    return MemoryServerTable::get(id);
  }
  // Must be called once for each server counted by get(), or running_ drifts and the recorded
  // maximum means nothing. The restoration test calls it from the progress callback.
  void finished() const {
    std::lock_guard lock(mu_);
    --running_;
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  // Guards the four fields below. They are mutable because get() is const in the interface and
  // still has to record.
  mutable std::mutex mu_;
  mutable std::set<std::string> seen_;
  mutable std::vector<std::string> order_;
  mutable int running_ = 0, max_running_ = 0;
};

// The registry is declared before the connections and so outlives them. The connections sit in an
// optional so that a test can replace them together with a new table.
class ConnectionsTest : public ::testing::Test {
 protected:
  ConnectionsTest() {
    table = std::make_shared<CountingTable>();
    table->storage_root = world.dir.path();
    connections.emplace(table);
  }
  // Stores the configuration and returns an equal copy. A start compares what it is given with the
  // stored row, so tests provoke a mismatch by changing just one of the two.
  ServerConfig stdio(std::string id, const std::string& mode = "tools", const std::string& options = "{}") {
    ServerConfig c;
    c.id = std::move(id);
    c.name = c.id;
    c.transport = client::McpTransport::Stdio;
    c.enabled = true;
    c.command = tvl::test::node_program();
    c.args = tvl::test::mcp_stdio_args(mode, options);
    table->put(c);
    return c;
  }
  // Hands back the client along with the info, which lets a test watch the session or kill its
  // child process.
  Result<std::pair<ConnectionInfo, client::McpClient>> user_start(const ServerConfig& c) {
    return connections->start(*world.settings, registry, c, StartOrigin::user_confirmed(true));
  }
  // Polls because a child may take a moment to exit. It looks at the children of the whole test
  // process, so a server left running by any connection makes it fail.
  bool no_children() { return tvl::test::wait_until([] { return tvl::test::child_processes().empty(); }); }

  tvl::test::McpWorld world;
  std::shared_ptr<CountingTable> table;
  agent::tools::ToolRegistry registry;
  std::optional<McpConnections> connections;
};

TEST_F(ConnectionsTest, AUserStartRegistersToolsAndRemembersTheConsent) {
  auto c = stdio("files");
  TVL_ASSIGN_OR_FAIL(auto started, user_start(c));
  EXPECT_EQ(started.first.server_id, "files");
  ASSERT_EQ(started.first.tools.size(), 8u);
  EXPECT_TRUE(registry.get(client::namespaced_tool_name("files", "echo")).has_value());
  EXPECT_EQ(connections->list(), std::vector<ConnectionInfo>{started.first});
  // Pins the start of the JSON text, including the order of the fields and the mcp__files__ prefix
  // of the tool names.
  EXPECT_TRUE(json::to_text(started.first).value().starts_with(R"({"serverId":"files","tools":["mcp__files__)"));
  EXPECT_TRUE(table->row("files")->digest.has_value());
  // The first connection is still live, so a second start is refused instead of replacing it.
  EXPECT_THAT(user_start(c), IsError(Kind::Conflict, "MCP 正在启动或已连接"));
  TVL_EXPECT_OK(connections->disconnect(registry, "files"));
  EXPECT_TRUE(registry.names().empty());
  EXPECT_TRUE(connections->list().empty());
  // Disconnecting withdraws the consent as well as the tools, so the server would not return at
  // the next launch.
  EXPECT_FALSE(table->row("files")->digest.has_value());
  EXPECT_TRUE(no_children());
  // A second disconnect changes nothing.
  TVL_EXPECT_OK(connections->disconnect(registry, "files"));
}

TEST_F(ConnectionsTest, AClosedConnectionIsRevokedByTheNextStart) {
  auto c = stdio("files");
  TVL_ASSIGN_OR_FAIL(auto started, user_start(c));
  ::kill(started.second.session()->child->pid(), SIGKILL);
  // The kill is noticed asynchronously. Starting before is_closed() turns true could meet a
  // connection that still counts as live and end in a Conflict.
  ASSERT_TRUE(tvl::test::wait_until([&] { return started.second.is_closed(); }));
  // Still listed until something revokes it.
  EXPECT_EQ(connections->list().size(), 1u);
  TVL_ASSIGN_OR_FAIL(auto again, user_start(c));
  EXPECT_EQ(again.first.tools.size(), 8u);
  // Still eight: the dead connection's tools have to leave the registry before the new ones can
  // take the same names.
  EXPECT_EQ(registry.names().size(), 8u);
  TVL_EXPECT_OK(connections->disconnect(registry, "files"));
  EXPECT_TRUE(no_children());
}

TEST_F(ConnectionsTest, ADisconnectDuringListingCancelsTheStart) {
  tvl::test::TempDir logs;
  auto log = logs.path() / "log";
  // The first page hands out the cursor c1 and the request for c1 hangs, which holds the start in
  // the middle of listing tools for as long as the test needs.
  auto c = stdio("slow", "tools",
                 R"({"log":")" + log.string() +
                     R"(","pages":[{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"c1"},{"cursor":"c1","hang":true}]})");
  // Filled by the thread and read only after join(), so it needs no lock.
  std::optional<Result<std::pair<ConnectionInfo, client::McpClient>>> result;
  std::thread t([&] { result = user_start(c); });
  // The log line shows that the server has received the second request. A disconnect sent sooner
  // might find no start to cancel, and a disconnect without a connection simply succeeds.
  ASSERT_TRUE(tvl::test::wait_until([&] { return tvl::test::read_file(log).find("list c1") != std::string::npos; }));
  TVL_EXPECT_OK(connections->disconnect(registry, "slow"));
  t.join();
  EXPECT_THAT(*result, tvl::test::IsErrorKind(Kind::Cancelled));
  EXPECT_TRUE(registry.names().empty());
  EXPECT_TRUE(connections->list().empty());
  EXPECT_TRUE(no_children());
  // A new start afterwards is not disturbed by the old one.
  auto fresh = stdio("slow");
  TVL_ASSIGN_OR_FAIL(auto started, user_start(fresh));
  EXPECT_EQ(started.first.tools.size(), 8u);
  TVL_EXPECT_OK(connections->disconnect(registry, "slow"));
}

// A tool standing in a name the server's tool wants.
struct Placeholder : agent::tools::AgentTool {
  explicit Placeholder(std::string n) : name(std::move(n)) {}
  agent::tools::ToolDefinition definition() const override { return {name, "x", json::Value::object()}; }
  Result<agent::tools::PreparedTool> prepare(const agent::tools::ToolContext&, const json::Value&) const override {
    return agent::tools::PreparedTool{};
  }
  Result<json::Value> execute(const agent::tools::ToolContext&, json::Value, agent::tools::PreparedTool) const override {
    return json::Value();
  }
  // Set by the test to the full namespaced name, so that registering the server's own tool of that
  // name collides.
  std::string name;
};

TEST_F(ConnectionsTest, AFailedRegistrationOrRememberingLeavesNothing) {
  auto c = stdio("files");
  // Occupies one of the eight names the server will ask for. The single name left after the failed
  // start is this placeholder, so none of the other seven tools stayed registered.
  TVL_ASSERT_OK(registry.register_tool(std::make_shared<Placeholder>(client::namespaced_tool_name("files", "secret"))));
  EXPECT_THAT(user_start(c), tvl::test::IsErrorKind(Kind::Conflict));
  EXPECT_EQ(registry.names().size(), 1u);
  EXPECT_TRUE(connections->list().empty());
  EXPECT_TRUE(no_children());
  // Removes the placeholder, so that the next start gets past registration and fails on
  // remembering the consent instead.
  registry.unregister(registry.names());
  table->fail_remember = true;
  EXPECT_THAT(user_start(c), IsError(Kind::Other, "database is broken"));
  EXPECT_TRUE(registry.names().empty());
  EXPECT_TRUE(no_children());
}

TEST_F(ConnectionsTest, StartsCheckTheConfigurationAndTheConsent) {
  auto c = stdio("s");
  auto changed = c;
  // The changed copy is not put in the table, so the start sees arguments that differ from the
  // stored row.
  changed.args.push_back("--x");
  EXPECT_THAT(user_start(changed), IsError(Kind::Conflict, "配置已变化，请重新确认完整连接配置"));
  // The row is enabled but has no digest. A restoration needs the remembered consent, whereas the
  // user's confirmation supplies its own.
  EXPECT_THAT(connections->start(*world.settings, registry, c, StartOrigin::restore()),
              IsError(Kind::Denied, "此 MCP 配置没有自动启动授权，请重新确认"));
  EXPECT_THAT(connections->start(*world.settings, registry, c, StartOrigin::user_confirmed(false)),
              tvl::test::IsErrorKind(Kind::Denied));
  // An attachment start is refused by its consent before anything starts.
  EXPECT_THAT(connections->start(*world.settings, registry, c, StartOrigin::attachment({})),
              IsError(Kind::Denied, "此 MCP 配置没有自动启动授权，请重新确认"));
  // A description edit alone still connects.
  auto described = c;
  described.description = "words";
  TVL_ASSIGN_OR_FAIL(auto started, user_start(described));
  TVL_EXPECT_OK(connections->disconnect(registry, "s"));
}

// The table action's verdict decides whether the live connection goes; its
// failure is the answer, and the connection goes with it (a manual server).
TEST_F(ConnectionsTest, TheTableActionsVerdictDecidesTheConnection) {
  auto c = stdio("files");
  TVL_ASSIGN_OR_FAIL(auto started, user_start(c));
  int ran = 0;
  // Wraps a fixed answer in an action and counts its runs. The answer is captured by value because
  // the action is used after this lambda has returned; ran is captured by reference so that the
  // test sees the count.
  const auto verdict = [&ran](Result<TableChange> answer) {
    return TableAction([&ran, answer] {
      ++ran;
      return answer;
    });
  };
  TVL_EXPECT_OK(connections->revoke("files", verdict(TableChange::Keep), registry));
  EXPECT_EQ(connections->list(), std::vector<ConnectionInfo>{started.first});
  EXPECT_EQ(registry.names().size(), 8u);
  EXPECT_THAT(connections->revoke("files", verdict(std::unexpected(AppError::conflict("busy"))), registry),
              IsError(Kind::Conflict, "busy"));
  EXPECT_TRUE(connections->list().empty());
  EXPECT_TRUE(registry.names().empty());
  EXPECT_TRUE(no_children());
  // The failed action above took the connection down, so a new one is needed before Retire can be
  // tried.
  TVL_ASSERT_OK(user_start(c));
  TVL_EXPECT_OK(connections->revoke("files", verdict(TableChange::Retire), registry));
  EXPECT_TRUE(connections->list().empty());
  // One run each for Keep, the failure and Retire: revoke calls its action exactly once whatever
  // the answer.
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(no_children());
  // The user's start never reaches the desktop's own connection.
  auto local = stdio("tvl_local");
  // The id alone decides: the configuration is stored, enabled and confirmed by the user, and the
  // start is still denied without a child process.
  EXPECT_THAT(connections->connect(*world.settings, registry, local, true),
              IsError(Kind::Denied, "请使用本地工具的启动和停止控件"));
  EXPECT_TRUE(tvl::test::child_processes().empty());
}

TEST_F(ConnectionsTest, ADisabledPluginServerIsEnabledByTheUsersStart) {
  auto c = stdio("plug");
  c.plugin_slug = "pack";
  // The table holds the disabled copy while the start is given the enabled one. That difference is
  // not treated as a changed configuration; the start enables the row with a single set_enabled
  // call.
  auto stored = c;
  stored.enabled = false;
  table->put(stored);
  TVL_ASSIGN_OR_FAIL(auto started, user_start(c));
  EXPECT_TRUE(table->row("plug")->config.enabled);
  EXPECT_EQ(table->set_enabled_calls, 1);
  // A manual removal of a plugin server is refused and keeps it connected.
  auto servers = table;
  // The action's failure leaves this connection alive, whereas the same kind of failure ends the
  // connection of a manual server.
  EXPECT_THAT(connections->revoke("plug", [servers] { return servers->remove("plug"); }, registry),
              IsError(Kind::Denied, "不能手动修改或删除插件工具"));
  EXPECT_EQ(connections->list().size(), 1u);
  // The consent kept: invalidation keeps it; forgotten: it goes.
  connections->invalidate_plugin(registry, "pack");
  EXPECT_EQ(connections->list().size(), 1u);
  connections->invalidate_plugin(registry, "other");
  EXPECT_EQ(connections->list().size(), 1u);
  TVL_ASSERT_OK(table->forget_start("plug"));
  connections->invalidate_plugin(registry, "pack");
  EXPECT_TRUE(connections->list().empty());
  EXPECT_TRUE(registry.names().empty());
  // invalidate_plugin returns nothing to wait on, so the client kept from the start is used to
  // wait for the shutdown before looking for children.
  TVL_EXPECT_OK(started.second.disconnect_and_wait());
  EXPECT_TRUE(no_children());
}

TEST_F(ConnectionsTest, RememberedServersReturnInIdOrderFourAtATime) {
  // Deliberately out of order, so the sorted result below is the registry's or the table's doing.
  // The seventh id, tvl_local, is remembered too but is not restored, which leaves six progress
  // events.
  for (auto id : {"b", "a", "f", "c", "e", "d", "tvl_local"}) {
    stdio(id);
    table->remember(id);
  }
  std::atomic<int> events{0};
  connections->restore_requested(*world.settings, registry, [&] {
    // Progress is reported once per server when its start is over, so this is where the table's
    // running count goes down.
    table->finished();
    ++events;
  });
  EXPECT_EQ(events.load(), 6);
  EXPECT_EQ(table->order(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // An upper bound and not an equality, since quick starts may finish before four of them overlap.
  EXPECT_LE(table->max_running(), 4);
  EXPECT_EQ(connections->list().size(), 6u);
  // Six servers with eight tools each: 6 * 8 = 48.
  EXPECT_EQ(registry.names().size(), 48u);
  for (auto id : {"a", "b", "c", "d", "e", "f"}) TVL_EXPECT_OK(connections->disconnect(registry, id));
  EXPECT_TRUE(no_children());
}

TEST_F(ConnectionsTest, ARestorationThatFailsStillReportsProgress) {
  auto c = stdio("a");
  table->remember("a");
  // Replaces the row after its digest was remembered, which makes the consent for "a" stale while
  // "b" stays valid.
  auto changed = c;
  changed.args.push_back("--changed");
  table->put(changed);  // the remembered digest no longer matches
  stdio("b", "tools");
  table->remember("b");
  int events = 0;
  connections->restore_requested(*world.settings, registry, [&] { ++events; });
  // One event for the refused "a" and one for the connected "b": progress counts finished
  // attempts, not successes.
  EXPECT_EQ(events, 2);
  EXPECT_EQ(connections->list().size(), 1u);
  // When the list of requests can't be read there is nothing to attempt, so the count stays at 2
  // and the connection to "b" is left alone.
  table->fail_startup_requests = true;
  connections->restore_requested(*world.settings, registry, [&] { ++events; });
  EXPECT_EQ(events, 2);
  TVL_EXPECT_OK(connections->disconnect(registry, "b"));
}

// The exit stops a restoration: the starts waiting on servers that never
// answer are abandoned and their children ended (killed after a grace when
// they ignore SIGTERM), the server after them is not tried, and every
// remembered consent stays for the next launch.
TEST_F(ConnectionsTest, AStoppedRestorationAbandonsItsStartsAndKeepsTheConsents) {
  struct Case {
    const char* name;
    const char* ignore_term;
  };
  // The flag is text because it is spliced unquoted into the JSON options below, giving for
  // example {"ignoreTerm":true,"log":"..."}.
  for (const Case c : {Case{"ending on SIGTERM", "false"}, Case{"ignoring SIGTERM", "true"}}) {
    SCOPED_TRACE(c.name);
    tvl::test::TempDir logs;
    const auto log = logs / "servers.log";
    const std::string options =
        std::string(R"({"ignoreTerm":)") + c.ignore_term + R"(,"log":")" + log.string() + R"("})";
    // The servers that have started (and set up their signal handling).
    auto started = [&log] {
      // The file does not exist until a server writes to it, and that counts as zero. Afterwards
      // each newline stands for one started server.
      if (!std::filesystem::exists(log)) return std::size_t{0};
      const std::string text = tvl::test::read_file(log);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    // A new table and registry of connections for each case, because CountingTable remembers the
    // ids it has seen and would not record them a second time.
    table = std::make_shared<CountingTable>();
    table->storage_root = world.dir.path();
    connections.emplace(table);
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
    for (const auto& id : ids) {
      stdio(id, "silent", options);
      table->remember(id);
    }
    tvl::runtime::CancellationToken stop;
    std::atomic<int> events{0};
    std::atomic<bool> done{false};
    // restore_requested blocks until its starts are over, and these servers never answer, so it
    // runs on its own thread while the test cancels it.
    std::thread restoring([&] {
      connections->restore_requested(*world.settings, registry, [&] { ++events; }, stop);
      done = true;
    });
    // Five servers are remembered but four starts run at a time, so the fifth is still waiting
    // when the stop arrives.
    EXPECT_TRUE(tvl::test::wait_until([&] { return started() == 4; }, std::chrono::seconds(30)))
        << "four starts did not reach their handshakes";
    stop.cancel();
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // terminates the process.
    EXPECT_TRUE(tvl::test::wait_until([&] { return done.load(); }, std::chrono::seconds(5)));
    restoring.join();
    // The abandoned starts report progress too; "e" has no start and gives no event.
    EXPECT_EQ(events.load(), 4);
    EXPECT_EQ(table->order(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(connections->list().empty());
    EXPECT_TRUE(no_children());
    // Covers all five ids, both the four abandoned and the one never tried. A disconnect would
    // have cleared the digest.
    for (const auto& id : ids) EXPECT_TRUE(table->row(id)->digest.has_value()) << id;
  }
}

// Quitting while the user's Connect waits on a server that never answers:
// the start is Cancelled, its child ended, and the consent stays as it was:
// none remembered by the start that never finished, and one remembered in
// an earlier run kept.
TEST_F(ConnectionsTest, AUserStartAbandonedAtQuitEndsItsChildAndLeavesTheConsentAsItWas) {
  for (const bool remembered : {false, true}) {
    SCOPED_TRACE(remembered ? "remembered before" : "never remembered");
    tvl::test::TempDir logs;
    const auto log = logs / "server.log";
    const auto c = stdio("slow", "silent", R"({"log":")" + log.string() + R"("})");
    if (remembered) table->remember("slow");
    tvl::runtime::CancellationToken quit;
    std::optional<Result<ConnectionInfo>> outcome;
    std::thread connecting([&] { outcome.emplace(connections->connect(*world.settings, registry, c, true, quit)); });
    // The log file shows that the child is running, so the cancellation arrives during the wait
    // for its answer and not before the launch.
    EXPECT_TRUE(tvl::test::wait_until([&] { return std::filesystem::exists(log); }, std::chrono::seconds(30)))
        << "the server did not start";
    quit.cancel();
    connecting.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THAT(*outcome, tvl::test::IsErrorKind(Kind::Cancelled));
    EXPECT_TRUE(connections->list().empty());
    EXPECT_TRUE(no_children());
    // Holds in both directions: no digest appears when there was none, and an existing one is not
    // removed.
    EXPECT_EQ(table->row("slow")->digest.has_value(), remembered);
  }
}

TEST_F(ConnectionsTest, LocalDisconnectRemovesTheRowAndToleratesItsAbsence) {
  // There is no row and no connection yet, and the call still succeeds.
  TVL_EXPECT_OK(connections->disconnect_local(registry));
  stdio("tvl_local");
  // The server was stored but not started, so removing the row does not depend on a live
  // connection.
  TVL_EXPECT_OK(connections->disconnect_local(registry));
  EXPECT_FALSE(table->row("tvl_local").has_value());
}

}  // namespace
}  // namespace tvl::mcp::mcp_connections
