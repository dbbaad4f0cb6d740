// The commands of the game details page through the headless driver: mod
// tags, log reading and diagnosis, launching and opening, binding, removal
// and conflicts. The driver's "manager.db" holds adapter packages (one
// declaring real log files and mod types whose roots are absent, one the
// Fabric analyzer reads), games bound to them, a game whose launch program
// is a script in its root, one with only a Steam app id, and the plans,
// approvals and triggers each case needs; a capturing collector receives
// the analytics and the driver's opener lines record what was opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adapter_fixture.h"
#include "chat_script.h"
#include "driver_fixture.h"
#include "files/transaction/records.h"
#include "games/plugins/plugins.h"
#include "http_server.h"
#include "memory_secret_store.h"
#include "store/settings/settings.h"
#include "test_env.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;
namespace chat = test::chat;
using namespace std::chrono_literals;

// The package game_a is bound to: one declared log that exists, and mod
// types over two game roots that do not ("Data" and "Mods").
plugins::GameAdapter logs_adapter() {
  // Three mod types share two roots: pak and esp both use "data", extra uses "mods". The
  // open_game_location test relies on this overlap to see that a root shared by two types is
  // reported once.
  auto a = test::manifest_adapter("testgame");
  a.install_roots.push_back({"mods", plugins::RootKind::Game, "Mods", {plugins::Platform::Linux}, {}, ""});
  a.mod_types = {{"pak", "Pak", "data", {"pak"}, ""},
                 {"esp", "Plugin", "data", {"esp"}, ""},
                 {"extra", "Extra", "mods", {"zip"}, ""}};
  // One rule for each mod type, all copied from the base adapter's first rule, which must exist.
  // The copies are made before the assignment replaces the vector, so reading from it on the
  // right-hand side is well defined.
  a.archive_rules = {a.archive_rules[0], a.archive_rules[0], a.archive_rules[0]};
  a.archive_rules[1].mod_type = "esp";
  a.archive_rules[2].mod_type = "extra";
  // Relative to the game root. SetUp writes this very file under game_a, so read_logs finds
  // something to return.
  a.log_paths = {{"game", "logs/game.log", {plugins::Platform::Linux}}};
  return a;
}
// The package game_b is bound to: the Fabric analyzer's own game and log.
plugins::GameAdapter fabric_adapter() {
  auto a = test::manifest_adapter("minecraft-java");
  a.log_paths = {{"game", "logs/latest.log", {plugins::Platform::Linux}}};
  return a;
}

// Fixture around a headless driver process and a second connection to its database. SetUp seeds
// the common rows and files without starting the driver; a test adds its own rows, calls run(),
// then sends commands and checks replies, rows, opened targets or reported events.
class GameActionCommands : public DriverTest {
 protected:
  void SetUp() override {
    collector_.route("/api/v0/events", test::HttpServer::text(200, "{}"));
    ASSERT_NO_FATAL_FAILURE(prepare());
    // The test's own connection to the file the driver uses. It seeds rows before the start and
    // later reads what the commands stored, independently of their replies.
    auto opened = db::Db::open(driver.database());
    ASSERT_TRUE(opened) << opened.error().debug();
    db_.emplace(std::move(*opened));
    for (const auto& adapter : {logs_adapter(), fabric_adapter()}) {
      // Checked before storing, so that a mistake in the fixture's adapter fails here and not as a
      // puzzling command error later.
      TVL_ASSERT_OK(adapter.validate());
      TVL_ASSERT_OK(test::rows::insert_plugin(*db_, {.slug = adapter.slug,
                                                      .name = adapter.name,
                                                      .game_name = adapter.name,
                                                      .version = adapter.version,
                                                      .enabled = true,
                                                      .validated = true,
                                                      .adapter_json = TVL_MUST(plugins::manifest_text(adapter))}));
    }
    // These rows already come from prepare(). An UPDATE that matches no row also succeeds, so a
    // renamed game would only show up later, as an unbound one.
    sql("UPDATE games SET adapter_slug='testgame',adapter_version='1.0.0',platform='linux' WHERE id='game_a'");
    sql("UPDATE games SET adapter_slug='minecraft-java',adapter_version='1.0.0',platform='linux' WHERE id='game_b'");
    // The file named after the adapter is the disk marker that binding looks for. The binding test
    // depends on which game has which marker.
    test::write_file(root("game_a") / "testgame.exe", "");
    test::write_file(root("game_a") / "logs" / "game.log", "started\nloaded 3 paks\n");
    test::write_file(root("game_b") / "minecraft-java.exe", "");
    test::write_file(root("game_b") / "logs" / "latest.log",
                     "[12:00:00] [main/INFO] (FabricLoader/GameProvider) Loading Minecraft 1.20.1 with Fabric Loader "
                     "0.15.11\n[12:00:00] [main/INFO] (FabricLoader) Loading 1 mod:\n\t- example 1.0.0\n");

    // game_c starts a script of its root; game_d has only a Steam app id;
    // game_e has neither.
    for (std::string_view id : {"game_c", "game_d", "game_e"}) {
      // All three carry testgame's marker and none has minecraft-java's, so game_c can be bound to
      // the first adapter and is refused the second.
      test::write_file(root(id) / "testgame.exe", "");
      TVL_ASSERT_OK(test::rows::insert_game(
          *db_, {.id = std::string(id), .name = std::string(id), .slug = std::string(id), .root_path = root(id)}));
    }
    const auto script = root("game_c") / "start.sh";
    // The marker's absolute path is written into the script, so the file appears only if the
    // script really ran, whatever its working directory.
    test::write_file(script, "#!/bin/sh\necho ran > \"" + marker().string() + "\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    sql(R"(UPDATE games SET metadata_json=?1 WHERE id='game_c')",
        fmt::format(R"({{"launchPath":{}}})", test::json_quote(script.string())));
    sql("UPDATE games SET steam_app_id='620' WHERE id='game_d'");
  }
  // Ends the driver while the HTTP servers are still alive: they are members, destroyed only after
  // TearDown, so the final flush of analytics still has a receiver.
  void TearDown() override { driver.finish(); }

  // Called by each test after its own seeding, because start-up already acts on stored rows. The
  // options are copied so that the collector's address can be set whatever the caller passed.
  void run(const test::HeadlessClient::Options& extra = {}) {
    auto options = extra;
    options.analytics_collector = collector_.url("/");
    ASSERT_NO_FATAL_FAILURE(start(options));
  }

  // Canonical because the driver reports resolved paths. If the temporary folder lies behind a
  // link, comparing the opened target with an unresolved path would fail.
  fs::path root(std::string_view id) const { return fs::canonical(driver.home()) / "games" / id; }
  fs::path marker() const { return fs::canonical(driver.home()) / "launched.txt"; }

  template <typename... A>
  void sql(std::string_view statement, const A&... args) {
    TVL_ASSERT_OK(db_->conn()->execute(statement, args...));
  }
  // Reads a single text column, which is why the counts in the queries are joined with ''. A
  // failed query comes back as its error in parentheses, so the comparison fails and prints the
  // reason.
  std::string one(std::string_view query) {
    auto r = db_->conn()->query_row<std::string>(query);
    return r ? *r : "(" + r.error().debug() + ")";
  }

  // The targets the driver was asked to open, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& line : driver.requests()) {
      auto value = parsed(line);
      if (text_of(value, "request") == "open") out.push_back(text_of(value, "target"));
    }
    return out;
  }

  // How often the collector received an event, once the driver has ended
  // (its exit flushes what analytics queued).
  std::size_t reported(std::string_view event) {
    driver.finish();
    std::size_t n = 0;
    const std::string marker = fmt::format(R"("eventName":"{}")", event);
    // Counts occurrences and not requests, since one body may carry several events.
    for (const auto& r : collector_.requests())
      for (auto at = r.body.find(marker); at != std::string::npos; at = r.body.find(marker, at + 1)) ++n;
    return n;
  }

  // The model service: the scripted answers, one per request, and the
  // settings that ask before every tool call that changes something.
  void use_model(std::vector<chat::Answer> answers) {
    script_ = std::make_unique<chat::Script>(std::move(answers));
    model_.route("/v1/chat/completions", script_->handler());
    test::TestEnv env;
    settings::AppSettings app;
    app.base_url = model_.url("/v1");
    app.model = "test-model";
    // Makes the turn stop at an approval before a changing tool runs, which both agent tests wait
    // for.
    app.permission_mode = "request_approval";
    TVL_ASSERT_OK(settings::Settings(*db_, std::make_shared<test::MemorySecretStore>(), env).save(app));
  }
  // Whether the conversation's events hold one of `kind`.
  static std::function<bool(const std::vector<test::HeadlessEvent>&)> seen(const std::string& conversation,
                                                                         std::string_view kind) {
    // Name and marker are built now and captured by value, because the returned predicate is
    // called long after the arguments are gone. The match is on raw payload text, so it depends on
    // "kind" being written without spaces.
    return [name = "agent://" + conversation, m = fmt::format(R"("kind":"{}")", kind)](const auto& events) {
      return std::any_of(events.begin(), events.end(),
                         [&](const auto& e) { return e.name == name && e.payload.find(m) != std::string::npos; });
    };
  }
  // True means only that the turn was accepted. It goes on in the background, so callers wait for
  // its events.
  bool start_turn(const std::string& conversation, std::string_view content) {
    return driver
        .call("start_turn", fmt::format(R"({{"request":{{"conversationId":"{}","content":{}}}}})", conversation,
                                        test::json_quote(content)))
        .ok;
  }

  test::HttpServer collector_;
  test::HttpServer model_;
  std::unique_ptr<chat::Script> script_;
  // Optional because the database's path is known only once prepare() has run.
  std::optional<db::Db> db_;
};

TEST_F(GameActionCommands, TagsOfAGameAndOfItsInstalls) {
  TVL_ASSERT_OK(test::rows::insert_install(*db_, {.id = "inst_a", .game_id = "game_a", .status = "installed"}));
  TVL_ASSERT_OK(test::rows::insert_install(*db_, {.id = "inst_b", .game_id = "game_b", .status = "installed"}));
  ASSERT_NO_FATAL_FAILURE(run());

  // The name is sent with blanks around it and the colour in lower case; the reply must hold the
  // trimmed name and the colour in capitals.
  auto saved = driver.call("save_mod_tag", R"({"gameId":"game_a","name":"  材质  ","color":"#a1b2c3"})");
  ASSERT_TRUE(saved.ok) << saved.value;
  const auto tag = parsed(saved);
  const auto first = text_of(tag, "id");
  EXPECT_TRUE(first.starts_with("tag_")) << first;
  EXPECT_EQ(member(tag, "name"), R"("材质")");
  EXPECT_EQ(member(tag, "color"), R"("#A1B2C3")");
  // A null id creates a new tag, just as leaving the id out does above.
  auto other = driver.call("save_mod_tag", R"({"gameId":"game_a","id":null,"name":"光影","color":"#000000"})");
  ASSERT_TRUE(other.ok) << other.value;
  const auto second = text_of(parsed(other), "id");
  auto listed = driver.call("list_mod_tags", R"({"gameId":"game_a"})");
  EXPECT_EQ(parsed(listed).items().size(), 2u) << listed.value;
  // The list must contain the save's reply word for word, so both commands write a tag in the same
  // form.
  EXPECT_NE(listed.value.find(saved.value), std::string::npos) << listed.value;

  const auto set = [&](std::string_view install, const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + test::json_quote(id);
    return driver.call("set_mod_tags",
                       fmt::format(R"({{"gameId":"game_a","installId":"{}","tagIds":[{}]}})", install, list));
  };
  // The first tag is passed twice. The duplicate is dropped without an error, leaving two rows for
  // three ids.
  auto tagged = set("inst_a", {first, second, first});
  EXPECT_EQ(tagged.value, "null");
  EXPECT_EQ(one("SELECT COUNT(*)||'' FROM install_mod_tags WHERE install_id='inst_a'"), "2");

  // Refusals report nothing and change nothing.
  EXPECT_EQ(set("inst_b", {first}).value, keyed_error("tag.install_gone", "未找到: inst_b"));
  // The same name may be used in another game and gets an id of its own. That id is then refused
  // for inst_a, and the two tags set earlier must survive the refused call.
  auto foreign = driver.call("save_mod_tag", R"({"gameId":"game_b","name":"材质","color":"#111111"})");
  const auto foreign_id = text_of(parsed(foreign), "id");
  EXPECT_EQ(set("inst_a", {foreign_id}).value, keyed_error("tag.gone", "未找到: " + foreign_id));
  EXPECT_EQ(one("SELECT COUNT(*)||'' FROM install_mod_tags WHERE install_id='inst_a'"), "2");
  EXPECT_EQ(one("SELECT COUNT(*)||'' FROM install_mod_tags WHERE install_id='inst_b'"), "0");
  // Three characters with a tab in the middle: the length is within 1 to 48, yet a control
  // character gets the same refusal.
  EXPECT_EQ(driver.call("save_mod_tag", R"({"gameId":"game_a","name":"材\t质","color":"#000000"})").value,
            keyed_error("tag.name_length", "无效输入: 标签名称须为 1–48 个字符"));
  EXPECT_EQ(driver.call("save_mod_tag", R"({"gameId":"game_a","name":"x"})").value, missing_key("save_mod_tag", "color"));

  auto deleted = driver.call("delete_mod_tag", fmt::format(R"({{"gameId":"game_a","id":"{}"}})", first));
  EXPECT_EQ(deleted.value, "null");
  // Deleting a tag also takes it off the installs that carried it, so only the second id is left.
  EXPECT_EQ(one("SELECT group_concat(tag_id) FROM install_mod_tags WHERE install_id='inst_a'"), second);
  EXPECT_EQ(parsed(driver.call("list_mod_tags", R"({"gameId":"game_a"})")).items().size(), 1u);
  // Three saves, one set and one delete succeeded by now, but a single event is expected, so the
  // saves do not each report one.
  EXPECT_EQ(reported("mod_tags_updated"), 1u);
}

TEST_F(GameActionCommands, LogsAndDiagnosesReadWhatTheAdapterDeclares) {
  ASSERT_NO_FATAL_FAILURE(run());
  // Options left out, null and an empty object must all behave alike.
  for (std::string_view options : {"", R"(,"options":null)", R"(,"options":{})"}) {
    SCOPED_TRACE(options);
    auto logs = driver.call("read_logs", fmt::format(R"({{"gameId":"game_a"{}}})", options));
    ASSERT_TRUE(logs.ok) << logs.value;
    const auto report = parsed(logs);
    EXPECT_EQ(member(report, "nextCursor"), "null");
    EXPECT_NE(logs.value.find(R"("text":"loaded 3 paks")"), std::string::npos) << logs.value;
  }
  // Options that do not fit are refused while the arguments are read, so the error is a plain
  // string naming the argument and the command, not an object with a key.
  auto refused = driver.call("read_logs", R"({"gameId":"game_a","options":{"limit":1}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(parsed(refused).as_string().starts_with("invalid args `options` for command `read_logs`: "))
      << refused.value;
  EXPECT_EQ(driver.call("read_logs", R"({"gameId":"game_x"})").value, game_not_found("game_x"));

  // No analyzer finds anything in game_a; the Fabric analyzer registered at
  // start-up reads game_b's log.
  auto plain = driver.call("diagnose_game", R"({"gameId":"game_a"})");
  ASSERT_TRUE(plain.ok) << plain.value;
  const auto diagnosis = parsed(plain);
  // Sections without a finding are left out of the reply altogether, not sent as null: "absent" is
  // what member() gives for a missing key, while a null value would read "null".
  for (std::string_view key : {"fabricStartup", "fabricDisk", "bethesdaPlugins"})
    EXPECT_EQ(member(diagnosis, key), "absent") << key;
  EXPECT_EQ(member(diagnosis, "gameId"), R"("game_a")");
  auto fabric = driver.call("diagnose_game", R"({"gameId":"game_b"})");
  ASSERT_TRUE(fabric.ok) << fabric.value;
  const auto found = parsed(fabric);
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(found.find("fabricStartup"), nullptr) << fabric.value;
  EXPECT_EQ(text_of(*found.find("fabricStartup"), "file"), "logs/latest.log");
}

TEST_F(GameActionCommands, LaunchingAndOpeningGoThroughTheOpener) {
  ASSERT_NO_FATAL_FAILURE(run());
  // Nothing is opened or launched for a refused call.
  auto neither = parsed(driver.call("launch_game", R"({"id":"game_e"})"));
  EXPECT_EQ(text_of(neither, "message"), "尚未设置启动方式，请在“编辑”中选择游戏可执行文件");
  // The target is compared exactly: a capital letter is refused, and so is the leading blank
  // below.
  EXPECT_EQ(driver.call("open_game_location", R"({"id":"game_a","target":"Root"})").value,
            keyed_error("game.open_target_invalid", "无效输入: 打开目录的目标只能是 root 或 mods"));
  // Neither the game nor the target is valid here, and the target's error wins, so it is checked
  // before the game is looked up.
  EXPECT_EQ(driver.call("open_game_location", R"({"id":"game_x","target":" root"})").value,
            keyed_error("game.open_target_invalid", "无效输入: 打开目录的目标只能是 root 或 mods"));
  auto mods = parsed(driver.call("open_game_location", R"({"id":"game_a","target":"mods"})"));
  const auto reasons = text_of(mods, "message");
  const std::string prefix = "无法定位 Mod 目录：";
  ASSERT_NE(reasons.find(prefix), std::string::npos) << reasons;
  // Three mod types over two missing roots give two reasons, hence one separator. A reason for
  // every mod type would give two separators.
  std::size_t joins = 0;
  for (auto at = reasons.find("；"); at != std::string::npos; at = reasons.find("；", at + 1)) ++joins;
  EXPECT_EQ(joins, 1u) << "one reason per distinct root: " << reasons;
  // Checked before any valid call, so that a target opened by one of the refusals cannot hide
  // among the later ones.
  EXPECT_TRUE(opened().empty());

  EXPECT_EQ(driver.call("launch_game", R"({"id":"game_c"})").value, "null");
  // The launch is answered without waiting for the script, so the marker is polled for up to 500
  // times 20 ms, about ten seconds.
  for (int i = 0; i < 500 && !fs::exists(marker()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(marker())) << "the saved script ran";
  EXPECT_EQ(driver.call("launch_game", R"({"id":"game_d"})").value, "null");
  EXPECT_EQ(driver.call("open_game_location", R"({"id":"game_a","target":"root"})").value, "null");
  // The script of game_c is missing from this list: it was started as a program. Only the Steam
  // address and the folder go through the opener, in the order of the calls.
  EXPECT_EQ(opened(), (std::vector<std::string>{"steam://rungameid/620", root("game_a").string()}));
  // One for game_c and one for game_d; the refused launch of game_e does not count.
  EXPECT_EQ(reported("game_launch_requested"), 2u);
}

TEST_F(GameActionCommands, BindingAndUnbindingAnAdapter) {
  ASSERT_NO_FATAL_FAILURE(run());
  auto bound = driver.call("set_game_adapter", R"({"id":"game_c","adapterSlug":"testgame"})");
  ASSERT_TRUE(bound.ok) << bound.value;
  EXPECT_EQ(member(parsed(bound), "id"), R"("game_c")");
  EXPECT_EQ(member(parsed(bound), "adapterSlug"), R"("testgame")");
  EXPECT_EQ(one("SELECT adapter_slug FROM games WHERE id='game_c'"), "testgame");
  auto unbound = driver.call("remove_game_adapter", R"({"id":"game_c"})");
  ASSERT_TRUE(unbound.ok) << unbound.value;
  EXPECT_EQ(member(parsed(unbound), "adapterSlug"), "null");
  // Sent after unbinding, so the row checked next shows that a refused binding leaves the game
  // without an adapter.
  EXPECT_EQ(driver.call("set_game_adapter", R"({"id":"game_c","adapterSlug":"minecraft-java"})").value,
            keyed_error("game.adapter_no_marker", "无效输入: 所选适配包没有任何实际匹配的磁盘标记"));
  // A NULL column would not read as text, so it is turned into "none" first.
  EXPECT_EQ(one("SELECT ifnull(adapter_slug,'none') FROM games WHERE id='game_c'"), "none");
}

// A planned file plan of the game blocks binding and removal until it is
// dismissed; dismissed once, it is gone.
TEST_F(GameActionCommands, APendingPlanBlocksUntilDismissed) {
  const auto target = root("game_c") / "new.txt";
  // Two plans of one game, both stored as planned. plan_ok is approved later to test the
  // confirmation, while plan_c stays as the one that blocks.
  for (const auto& [id, status] : {std::pair{"plan_c", "planned"}, std::pair{"plan_ok", "planned"}}) {
    ::tvl::transaction::FilePlan plan;
    plan.id = id;
    plan.summary = "写入";
    plan.created_at = "t";
    // The plan would create new.txt, which does not exist. Its absence at the end shows that
    // dismissing a plan never carries it out.
    plan.entries.push_back({::tvl::transaction::FileOp::write_text(target, "x"), std::nullopt, std::nullopt, "add"});
    TVL_ASSERT_OK(test::rows::insert_file_transaction(*db_, {.id = id,
                                                            .status = status,
                                                            .game_id = "game_c",
                                                            .plan_json = TVL_MUST(json::to_text(plan)),
                                                            .summary = "写入"}));
  }
  ASSERT_NO_FATAL_FAILURE(run());
  // Approved once the driver runs, as the window approves a plan it applies
  // (start-up returns a plan a crash left approved to planned).
  ASSERT_TRUE(driver.call("list_games").ok);  // answered once start-up is over
  // Written straight to the database, past the driver, so the commands below must take the status
  // from the row and not from memory.
  TVL_ASSERT_OK(db_->conn()->execute("UPDATE file_transactions SET status='approved' WHERE id='plan_ok'"));
  // An approved plan is dismissed only when the user confirmed it.
  EXPECT_EQ(driver.call("resolve_game_conflict", R"({"gameId":"game_c","conflictId":"plan_ok"})").value,
            keyed_error("blocker.approved_unconfirmed", "冲突: 计划已批准，必须明确确认后才能解除"));
  EXPECT_EQ(one("SELECT status FROM file_transactions WHERE id='plan_ok'"), "approved");
  // The same call with the confirmation goes through, which leaves plan_c as the only open plan.
  EXPECT_EQ(driver.call("resolve_game_conflict",
                        R"({"gameId":"game_c","conflictId":"plan_ok","confirmApproved":true})").value,
            "null");
  // plan_c is still open but belongs to game_c. Asked for through game_a it is reported as gone,
  // the same answer as for a plan already handled.
  EXPECT_EQ(driver.call("resolve_game_conflict", R"({"gameId":"game_a","conflictId":"plan_c"})").value,
            keyed_error("blocker.gone", "未找到: 冲突不属于此游戏、已处理或不存在"));
  EXPECT_EQ(driver.call("set_game_adapter", R"({"id":"game_c","adapterSlug":"testgame"})").value,
            keyed_error("adapter.bind_pending", "冲突: 该游戏仍有待审批或待执行的计划，请处理后再选择适配包"));
  EXPECT_EQ(driver.call("remove_game", R"({"id":"game_c"})").value,
            keyed_error("game.remove_plans_pending", "冲突: 该游戏仍有待审批或待执行的计划，请先处理后再移除"));
  // One entry is left: plan_c. The dismissed plan_ok no longer counts as a conflict.
  auto listed = parsed(driver.call("list_game_conflicts", R"({"gameId":"game_c","change":"remove"})"));
  ASSERT_EQ(listed.items().size(), 1u);
  EXPECT_EQ(member(listed.items()[0], "kind"), R"("file_plan")");
  // The kind of change is matched exactly, so the capital letter makes the call fail instead of
  // falling back to a default.
  EXPECT_EQ(driver.call("list_game_conflicts", R"({"gameId":"game_c","change":"Remove"})").ok, false);

  const std::string resolve = R"({"gameId":"game_c","conflictId":"plan_c"})";
  EXPECT_EQ(driver.call("resolve_game_conflict", resolve).value, "null");
  // A dismissed plan is kept as a row with the status "failed"; it is not deleted.
  EXPECT_EQ(one("SELECT status FROM file_transactions WHERE id='plan_c'"), "failed");
  EXPECT_EQ(driver.call("resolve_game_conflict", resolve).value, keyed_error("blocker.gone", "未找到: 冲突不属于此游戏、已处理或不存在"));
  EXPECT_EQ(driver.call("list_game_conflicts", R"({"gameId":"game_c"})").value, "[]");
  EXPECT_FALSE(fs::exists(target));
  // The very binding refused above now succeeds, so the plan was the only thing in its way.
  EXPECT_EQ(member(parsed(driver.call("set_game_adapter", R"({"id":"game_c","adapterSlug":"testgame"})")),
                   "adapterSlug"),
            R"("testgame")");
}

// A removed game leaves the conversations whose workspace held it: one with
// it alone keeps no game, one that shared it keeps the other game.
TEST_F(GameActionCommands, RemovingAGameLeavesItsConversations) {
  // The install makes game_d the game that cannot be removed, as a contrast to game_e.
  TVL_ASSERT_OK(test::rows::insert_install(*db_, {.id = "inst_d", .game_id = "game_d", .status = "installed"}));
  ASSERT_NO_FATAL_FAILURE(run());
  auto alone = parsed(
      driver.call("create_conversation", R"({"title":"a","gameId":"game_e","workspaceGameIds":["game_e"]})"));
  // game_e is both the main game and the first of two in the workspace, so its removal has to
  // change both fields.
  auto shared = parsed(driver.call("create_conversation",
                                   R"({"title":"b","gameId":"game_e","workspaceGameIds":["game_e","game_c"]})"));
  EXPECT_EQ(member(alone, "game_id"), R"("game_e")");
  // What the games list remembered of the game's folder goes with it.
  TVL_ASSERT_OK(db_->conn()->execute(
      "INSERT INTO game_folders(game_id,volume,inode,missing_count,checked_at) VALUES('game_e',1,2,1,'t')"));
  // Neither table is emptied by the test, so the zero expected later can only come from the
  // removal.
  TVL_ASSERT_OK(db_->conn()->execute("INSERT INTO game_folder_missing(game_id,install_id) VALUES('game_e','inst_x')"));

  EXPECT_EQ(driver.call("remove_game", R"({"id":"game_d"})").value,
            R"({"key":"game.remove_has_installs","args":{"count":"1"},"message":"冲突: 该游戏仍有 1 个已安装的 Mod，请先在游戏详情中卸载后再移除"})");
  EXPECT_EQ(driver.call("remove_game", R"({"id":"game_e"})").value, "null");
  // Of the two ids one row remains: game_d was refused, game_e is gone.
  EXPECT_EQ(one("SELECT COUNT(*)||'' FROM games WHERE id IN ('game_d','game_e')"), "1");
  EXPECT_EQ(one("SELECT ((SELECT COUNT(*) FROM game_folders)+(SELECT COUNT(*) FROM game_folder_missing))||''"), "0");
  // Gives a null value when the reply holds no conversation, so the member checks below fail with
  // a readable text instead of on a null pointer.
  const auto get = [&](const json::Value& c) {
    const auto detail = parsed(driver.call("get_conversation", fmt::format(R"({{"id":"{}"}})", text_of(c, "id"))));
    const auto* found = detail.find("conversation");
    return found ? *found : json::Value();
  };
  EXPECT_EQ(member(get(alone), "game_id"), "null");
  // The shared conversation does not lose its main game: it moves to game_c, the one left in the
  // workspace.
  EXPECT_EQ(member(get(shared), "game_id"), R"("game_c")");
  EXPECT_EQ(member(get(shared), "workspace_game_ids"), R"(["game_c"])");
  EXPECT_EQ(driver.call("remove_game", R"({"id":"game_e"})").value, game_not_found("game_e"));
}

// Dismissing an approval a live turn waits on: the rejection reaches the
// turn only once the row says so. With the row's update refused by a
// trigger, the command fails and the turn keeps waiting.
TEST_F(GameActionCommands, ADismissedApprovalReachesItsTurnOnlyOnceStored) {
  // Two answers for two model requests: the first asks for the snapshot and so raises the
  // approval, the second closes the turn after the rejection has been passed back.
  ASSERT_NO_FATAL_FAILURE(
      use_model({chat::Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "call_1", "snapshot_create",
                                                                           R"({"game_id":"game_a","label":"备份"})"))),
                 chat::Answer::sse(chat::answer("好的，不做了。"))}));
  ASSERT_NO_FATAL_FAILURE(run());

  const auto conv = create("快照");
  ASSERT_TRUE(start_turn(conv, "给 game_a 做快照"));
  // Hides the static function of the same name and fixes the conversation, so only this turn's
  // events count.
  const auto seen = [&](std::string_view kind) { return GameActionCommands::seen(conv, kind); };
  // The approval's row is read only after its event has arrived; before that the query could find
  // nothing.
  ASSERT_TRUE(driver.wait_for_events(seen("approval-request"))) << driver.errors();
  const auto approval = one("SELECT id FROM approvals WHERE status='pending'");
  auto conflicts = parsed(driver.call("list_game_conflicts", R"({"gameId":"game_a"})"));
  const auto listed = std::find_if(conflicts.items().begin(), conflicts.items().end(),
                                   [&](const json::Value& c) { return text_of(c, "id") == approval; });
  ASSERT_NE(listed, conflicts.items().end()) << json::to_canonical_text(conflicts).value_or("?");
  EXPECT_EQ(member(*listed, "kind"), R"("approval")");
  const auto resolve = fmt::format(R"({{"gameId":"game_a","conflictId":"{}"}})", approval);
  // Asks the driver which approval the turn is waiting on. Only to be used while one is pending,
  // since the nested lookups are dereferenced unchecked.
  const auto pending = [&] {
    const auto conversations = parsed(driver.call("list_conversations", R"({"archived":false})"));
    for (const auto& c : conversations.items())
      if (text_of(c, "id") == conv) return member(*c.find("agent_status")->find("pending"), "approval_id");
    return std::string("absent");
  };

  // Makes the database itself refuse the change of status. The trigger is stored in the shared
  // file, so it also applies to the driver's connection.
  sql("CREATE TRIGGER refuse_reject BEFORE UPDATE OF status ON approvals BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto failed = driver.call("resolve_game_conflict", resolve);
  EXPECT_FALSE(failed.ok) << failed.value;
  // The trigger's own word must appear in the reply, which proves that the call failed at the
  // update and not at some earlier check.
  EXPECT_NE(failed.value.find("refused"), std::string::npos) << failed.value;
  // Dropped before the retry, which sends exactly the same command and must now succeed.
  sql("DROP TRIGGER refuse_reject");
  EXPECT_EQ(one(fmt::format("SELECT status FROM approvals WHERE id='{}'", approval)), "pending");
  EXPECT_EQ(pending(), test::json_quote(approval)) << "the turn still waits";
  // Together with the two checks above: row still pending, turn still waiting, no event sent. A
  // rejection passed on before the write would show here.
  EXPECT_FALSE(seen("approval-resolved")(driver.events()));

  EXPECT_EQ(driver.call("resolve_game_conflict", resolve).value, "null");
  ASSERT_TRUE(driver.wait_for_events(seen("approval-resolved"))) << driver.errors();
  // The resolved event has been seen, so by now the row must already say rejected.
  EXPECT_EQ(one(fmt::format("SELECT status FROM approvals WHERE id='{}'", approval)), "rejected");
  // The turn ends normally on the second scripted answer, so a dismissal counts as an answer to
  // the turn and does not abort it.
  ASSERT_TRUE(driver.wait_for_events(seen("done"))) << driver.errors();
  EXPECT_EQ(driver.call("resolve_game_conflict", resolve).value, keyed_error("blocker.gone", "未找到: 冲突不属于此游戏、已处理或不存在"));
}

// The agent's approved launch of a Steam game opens its address through the
// same opener as the desktop's.
TEST_F(GameActionCommands, TheAgentsLaunchOpensThroughTheSameOpener) {
  // The tool names its argument game_id, whereas the launch command of the page takes id.
  ASSERT_NO_FATAL_FAILURE(use_model(
      {chat::Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "call_1", "launch_game", R"({"game_id":"game_d"})"))),
       chat::Answer::sse(chat::answer("已启动。"))}));
  ASSERT_NO_FATAL_FAILURE(run());
  const auto conv = create("启动");
  ASSERT_TRUE(start_turn(conv, "启动 game_d"));
  ASSERT_TRUE(driver.wait_for_events(seen(conv, "approval-request"))) << driver.errors();
  const auto approval = one("SELECT id FROM approvals WHERE status='pending'");
  // The turn is waiting for its approval, so nothing may have been opened yet.
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(driver
                .call("respond_approval", fmt::format(R"({{"conversationId":"{}","approvalId":"{}","response":{{"approved":true}}}})",
                                                      conv, approval))
                .value,
            "null");
  ASSERT_TRUE(driver.wait_for_events(seen(conv, "done"))) << driver.errors();
  // Exactly one target, the same address the page's own launch of game_d produces.
  EXPECT_EQ(opened(), std::vector<std::string>{"steam://rungameid/620"});
}

}  // namespace
}  // namespace tvl::commands
