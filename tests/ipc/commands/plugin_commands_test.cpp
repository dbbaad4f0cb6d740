// The plugin, publication and catalog commands through the real command
// table over a real data folder: the file engine with the trash's and the
// workflow's participants, apply_plan for drafts and deployments, a
// capturing analytics state, the MCP change handler the shell installs
// (counted here), legacy publication rows as the old flow stored them, and
// a loopback HTTPS catalog whose files the test changes between requests,
// and the maker site's stand-in (the MCP SDK's server with a scripted
// account) for the account's own plugins.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine_services.h"
#include "agent/runtime/runtime.h"
#include "catalog_fixture.h"
#include "catalog_server.h"
#include "headless_client.h"
#include "http_server.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/shell_services.h"
#include "mcp_peer.h"
#include "memory_secret_store.h"
#include "publishing/manager_catalog/client.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/plugin_publish/preview.h"
#include "publication_world.h"
#include "result_matchers.h"
#include "test_env.h"

namespace tvl::commands {
namespace {

// Every event the commands queue, in order.
class CapturingAnalytics final : public Analytics {
 public:
  // The interface declares this method const, so the mutex and the list are mutable. The lock lets
  // commands on different threads queue events while a test reads them.
  void track(std::string_view event) const override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event);
  }
  bool enabled() const override { return true; }
  // Hands out a copy made under the lock, so a test compares a fixed list even if another event is
  // queued meanwhile.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> events_;
};

// The loopback catalog, serving one release of the slug the test names.
class CatalogStandIn : public test::Catalog {
 public:
  // Publishes the two package files first and the listing that names them last. The listing holds
  // one game with this one entry, and both the entry and the manifest say version 1.0.0, so the
  // two descriptions of the release agree.
  void release(std::string_view plugin_id, std::string_view release_id, const std::string& slug, std::string skill) {
    json::Value entry = test::catalog_plugin(plugin_id, release_id, slug, "1.0.0");
    entry.set("name", slug + " adapter");
    set(file_path(release_id, "adapter.json"), test::package_manifest(slug, "1.0.0"));
    set(file_path(release_id, "SKILL.md"), std::move(skill));
    set(std::string(manager_catalog::kGamesPath), test::catalog_listing({test::catalog_game("1", {entry}, "Demo Game", "")}));
  }
};

class PluginCommands : public test::PublicationWorld {
 protected:
  // Commands are registered while the registry is still empty. The dispatcher shares the registry
  // with the fixture, so what SetUp adds later is there by the time a test makes its first call.
  PluginCommands() : dispatcher(states, nullptr, nullptr) { register_commands(dispatcher); }

  void SetUp() override {
    // Has to come first, since the lines below already use the engine, the database and the layout
    // of the base world.
    PublicationWorld::SetUp();
    // As the shell's handler: it is called with the slug of a package whose
    // servers changed.
    engine().set_plugin_mcp_change_handler([this](const std::string& slug) {
      // The handler runs wherever the engine calls it, so it takes the same lock as changes().
      std::lock_guard lock(mu);
      mcp_changes.push_back(slug);
    });
    // The runtime takes this object over. A test that needs an API key writes it through a second
    // Settings over the same database and secret store.
    settings::Settings settings(db(), secrets, env_);
    auto runtime = agent::runtime::AgentRuntime::with_runtime(engine(), std::move(settings), nullptr, nullptr, {});
    TVL_ASSERT_OK(runtime);
    states->manage(std::make_shared<agent::runtime::AgentRuntime>(std::move(*runtime)));
    states->manage(test_world::engine_services(&env_, db(), layout(), engine()));
    // The type argument is spelled out so that the collector is registered as the Analytics
    // interface; deduction would register it as CapturingAnalytics.
    states->manage<Analytics>(analytics);
    // The registry and the fixture share this object, so a test can still change site->endpoint
    // after SetUp.
    states->manage(site);
    states->manage(std::make_shared<manager_catalog::CatalogOptions>(catalog.options()));
  }

  // Returns the raw reply, for tests that compare the exact JSON text or expect either outcome.
  Reply call(const std::string& command, const std::string& payload = "{}") {
    return call_inline(dispatcher, command, payload);
  }
  // A failed call is recorded but does not stop the test. The caller then gets the parsed error,
  // or an empty value if the text is no JSON, and the readers below accept both.
  json::Value ok(const std::string& command, const std::string& payload = "{}") {
    auto r = call(command, payload);
    EXPECT_TRUE(r.ok) << command << " " << payload << ": " << r.json;
    auto value = json::parse(r.json);
    return value ? std::move(*value) : json::Value();
  }
  // The error object's message and key.
  std::pair<std::string, std::string> failure(const std::string& command, const std::string& payload) {
    auto r = call(command, payload);
    EXPECT_FALSE(r.ok) << command << " " << payload << ": " << r.json;
    return failure_of(r);
  }
  // A refusal by an operation is an object with a message and perhaps a key. A refusal of the
  // arguments is a bare JSON string; for that the raw text comes back with its quotes still on and
  // the key is empty, so comparisons must quote the expected text too.
  static std::pair<std::string, std::string> failure_of(const Reply& r) {
    auto value = json::parse(r.json);
    if (!value || !value->is_object()) return {r.json, ""};
    const auto* message = value->find("message");
    const auto* key = value->find("key");
    return {message && message->is_string() ? message->as_string() : r.json,
            key && key->is_string() ? key->as_string() : ""};
  }

  // A draft written and applied through the commands; its id.
  std::string committed(const std::string& slug, const std::string& adapter, const std::string& skill) {
    // adapterJson and skillMarkdown are strings inside the payload, so the manifest, itself JSON,
    // is quoted once more.
    auto preview = ok("write_plugin_draft", fmt::format(R"({{"slug":{},"adapterJson":{},"skillMarkdown":{}}})",
                                                        test::json_quote(slug), test::json_quote(adapter),
                                                        test::json_quote(skill)));
    ok("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plan_id(preview))));
    // The id is taken from the preview made before the plan was applied; applying does not change
    // it.
    return text(at(preview, "draft"), "id");
  }
  // A committed draft installed through the commands.
  void installed_package(const std::string& slug, const std::string& adapter) {
    // Two plans are applied in turn: the draft's, without which install_plugin refuses, and then
    // the deployment's, which puts the package in place.
    const auto draft = committed(slug, adapter, test::package_skill(slug));
    auto deployment = ok("install_plugin", fmt::format(R"({{"draftId":"{}"}})", draft));
    ok("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plan_id(deployment))));
  }
  // Gives a null value for a missing member or a non-object, so lookups can be nested without
  // checks, as in at(at(first, "plan"), "requires_review"). The null is static because the result
  // is a reference. Otherwise the result refers into v, which must stay alive while it is used.
  static const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value none;
    const auto* found = v.is_object() ? v.find(key) : nullptr;
    return found ? *found : none;
  }
  // Gives an empty list for anything but an array. A test that goes on to index the result
  // therefore checks the size with ASSERT first.
  static const std::vector<json::Value>& items_of(const json::Value& v) {
    static const std::vector<json::Value> none;
    return v.is_array() ? v.items() : none;
  }
  // "true", "false", or "absent" for anything else.
  static std::string flag(const json::Value& v) { return v.is_bool() ? (v.as_bool() ? "true" : "false") : "absent"; }
  // Keeps a member written as null apart from one left out: the first reads "null", the second
  // "absent". at() cannot tell them apart, as it returns null for both.
  static std::string member_text(const json::Value& v, std::string_view key) {
    const auto* found = v.is_object() ? v.find(key) : nullptr;
    return found ? json::to_text(*found).value_or("?") : "absent";
  }
  // A missing member and one that is not a string both read as empty, so a wrong type shows up as
  // a failed comparison.
  static std::string text(const json::Value& v, std::string_view key) {
    const auto* found = v.is_object() ? v.find(key) : nullptr;
    return found && found->is_string() ? found->as_string() : std::string();
  }
  // Reads plan.id of a preview. It is empty if there is no plan, and apply_plan is then called
  // with an empty id and fails inside ok().
  static std::string plan_id(const json::Value& preview) {
    const auto* plan = preview.is_object() ? preview.find("plan") : nullptr;
    return plan ? text(*plan, "id") : std::string();
  }
  // Keeps the order of the answer, so tests can compare order as well as content.
  std::vector<std::string> slugs_listed() {
    std::vector<std::string> out;
    auto list = ok("list_plugins");
    for (const auto& p : items_of(list)) out.push_back(text(p, "slug"));
    return out;
  }
  std::vector<std::string> draft_ids_listed() {
    std::vector<std::string> out;
    auto list = ok("list_plugin_drafts");
    for (const auto& d : items_of(list)) out.push_back(text(d, "id"));
    return out;
  }
  // Counts calls of the handler and not distinct slugs. Tests compare it with a count taken
  // earlier.
  std::size_t changes() {
    std::lock_guard lock(mu);
    return mcp_changes.size();
  }

  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  // The maker site the records name; a test may point it at its peer.
  std::shared_ptr<plugin_publish::MakerSite> site = std::make_shared<plugin_publish::MakerSite>(test::test_site());
  // The fixture keeps the concrete type, since events() is not part of the interface the commands
  // see.
  std::shared_ptr<CapturingAnalytics> analytics = std::make_shared<CapturingAnalytics>();
  CatalogStandIn catalog;
  // Guards mcp_changes.
  std::mutex mu;
  std::vector<std::string> mcp_changes;
  // Must stand before dispatcher: members are built in the order of declaration, and the
  // constructor passes states to the dispatcher.
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher;
};

TEST_F(PluginCommands, ADraftIsListedOnlyOnceItsReviewedPlanIsApplied) {
  const auto adapter = test::package_manifest("demo");
  const auto skill = test::package_skill("demo");
  // Sent twice below without a change, to show that equal content still makes two drafts.
  const auto payload = fmt::format(R"({{"slug":"demo","adapterJson":{},"skillMarkdown":{}}})", test::json_quote(adapter),
                                   test::json_quote(skill));
  auto first = ok("write_plugin_draft", payload);
  EXPECT_EQ(flag(at(at(first, "plan"), "requires_review")), "true");
  // The plan and the write transaction are one and the same record, so the draft can be traced to
  // its plan by this id.
  EXPECT_EQ(text(at(first, "draft"), "writeTransactionId"), plan_id(first));
  // While the draft is only planned it carries no update time.
  EXPECT_TRUE(at(at(first, "draft"), "updatedAt").is_null());
  EXPECT_TRUE(draft_ids_listed().empty()) << "planned, not written";

  // A planned draft is reported as data, and cannot be installed.
  const auto planned = text(at(first, "draft"), "id");
  // The call itself succeeds; the verdict lies in its answer. An unknown draft id, by contrast, is
  // an error of the call.
  auto verdict = ok("validate_plugin", fmt::format(R"({{"draftId":"{}"}})", planned));
  EXPECT_EQ(text(verdict, "transactionStatus"), "planned");
  EXPECT_EQ(flag(at(verdict, "valid")), "false");
  EXPECT_TRUE(at(verdict, "package").is_null());
  EXPECT_TRUE(at(verdict, "hashes").is_null());
  ASSERT_EQ(items_of(at(verdict, "issues")).size(), 1u);
  EXPECT_EQ(text(items_of(at(verdict, "issues"))[0], "code"), "invalid_draft");
  const auto issue = text(items_of(at(verdict, "issues"))[0], "message");
  // Installing refuses for the very reason validation gave, so the expected text is built from the
  // issue's message behind the prefix for invalid input.
  EXPECT_EQ(failure("install_plugin", fmt::format(R"({{"draftId":"{}"}})", planned)).first, "无效输入: " + issue);

  ok("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id(first)));
  // The same slug and content get a new id and a new path, so the second write cannot replace the
  // first draft's files.
  auto second = ok("write_plugin_draft", payload);
  EXPECT_NE(text(at(second, "draft"), "id"), planned);
  EXPECT_NE(text(at(second, "draft"), "path"), text(at(first, "draft"), "path"));
  ok("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id(second)));
  EXPECT_EQ(draft_ids_listed(), (std::vector<std::string>{text(at(second, "draft"), "id"), planned})) << "newest first";

  // The same id that was invalid while planned now passes, with hashes of both files, because its
  // plan has been applied in between.
  auto valid = ok("validate_plugin", fmt::format(R"({{"draftId":"{}"}})", planned));
  EXPECT_EQ(flag(at(valid, "valid")), "true");
  EXPECT_FALSE(text(at(valid, "hashes"), "adapterSha256").empty());
  EXPECT_FALSE(text(at(valid, "hashes"), "skillSha256").empty());
  EXPECT_EQ(items_of(at(valid, "warnings")).size(), 1u);

  // Deleting moves the committed draft to the trash at once.
  EXPECT_EQ(call("delete_plugin_draft", fmt::format(R"({{"draftId":"{}"}})", planned)).json, "null");
  EXPECT_EQ(draft_ids_listed(), (std::vector<std::string>{text(at(second, "draft"), "id")}));
  // The deletion leaves a row of its own, and no apply_plan was needed for it.
  EXPECT_EQ(count("plugin_draft_deletions"), 1);
}

// Bad input gets the operation's error, or the frame's text, before
// anything is planned.
TEST_F(PluginCommands, BadDraftInputIsRefusedBeforeAnythingIsPlanned) {
  // Quoted here once, because the formats below insert both as ready JSON strings.
  const auto adapter = test::json_quote(test::package_manifest("demo"));
  const auto skill = test::json_quote(test::package_skill("demo"));
  // Well formed, with the prefix and 32 hex digits, so it gets past the format check and fails
  // only in the lookup.
  const auto unknown = "draft_" + std::string(32, 'a');
  struct Case {
    // An empty message means that only the start of the refusal is checked, for arguments of the
    // wrong type.
    std::string command, payload, message;
  };
  // The cases go from the slug and id rules through missing and mistyped arguments to lookups that
  // find nothing. The two malformed draft ids each break one rule: the first has 31 hex digits
  // instead of 32, the second has 32 but in upper case.
  const std::vector<Case> cases = {
      {"write_plugin_draft", fmt::format(R"({{"slug":"Bad Slug","adapterJson":{},"skillMarkdown":{}}})", adapter, skill),
       "无效输入: 无效或保留的适配包 slug: Bad Slug"},
      {"write_plugin_draft",
       fmt::format(R"({{"slug":"system-mod-organize","adapterJson":{},"skillMarkdown":{}}})", adapter, skill),
       "权限被拒绝: 系统 Skill slug 已保留，请使用新 slug"},
      {"remove_installed_plugin", R"({"slug":"system-mod-organize"})", "权限被拒绝: 系统 Skill slug 已保留，请使用新 slug"},
      {"set_plugin_enabled", R"({"slug":"Bad Slug","enabled":false})", "无效输入: 无效或保留的适配包 slug: Bad Slug"},
      {"write_plugin_draft", fmt::format(R"({{"slug":"demo","adapterJson":{}}})", adapter),
       "invalid args `skillMarkdown` for command `write_plugin_draft`: command write_plugin_draft missing required key "
       "skillMarkdown"},
      {"write_plugin_draft", fmt::format(R"({{"slug":7,"adapterJson":{},"skillMarkdown":{}}})", adapter, skill), ""},
      {"delete_plugin_draft", R"({"draftId":"draft_0123456789abcdef0123456789abcde"})", "无效输入: 草稿 ID 格式无效"},
      {"delete_plugin_draft", R"({"draftId":"draft_0123456789ABCDEF0123456789ABCDEF"})", "无效输入: 草稿 ID 格式无效"},
      {"delete_plugin_draft", fmt::format(R"({{"draftId":"{}"}})", unknown), "未找到: 插件草稿: " + unknown},
      {"validate_plugin", fmt::format(R"({{"draftId":"{}"}})", unknown), "未找到: 插件草稿: " + unknown},
      {"install_plugin", fmt::format(R"({{"draftId":"{}"}})", unknown), "未找到: 插件草稿: " + unknown},
      {"set_plugin_enabled", R"({"slug":"nothing","enabled":true})", "未找到: 适配包: nothing"},
      {"set_plugin_enabled", R"({"slug":"nothing","enabled":"yes"})", ""},
      {"remove_installed_plugin", R"({"slug":"nothing"})", "未找到: 适配包: nothing"},
      {"get_game_adapter", R"({"gameId":"game_x"})", "未找到: 游戏: game_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    auto r = call(c.command, c.payload);
    EXPECT_FALSE(r.ok) << r.json;
    if (c.message.empty()) {
      // The text begins with a quote because the whole reply is a JSON string and not an error
      // object.
      EXPECT_TRUE(r.json.starts_with("\"invalid args `")) << r.json;
    } else {
      auto [message, key] = failure_of(r);
      // Refused arguments come back from failure_of with their quotes, so the expected text is
      // quoted as well; the message of an operation is compared as it stands.
      EXPECT_EQ(message, c.message.starts_with("invalid args") ? test::json_quote(c.message) : c.message);
    }
  }
  // Checked once after all cases, so a single row from any of them fails the test.
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_EQ(count("plugin_drafts"), 0);
}

TEST_F(PluginCommands, APackageIsListedOnceDeployedAndRemovedOnlyWhenNoGameIsBound) {
  // The third argument gives the package an MCP server, which the listing below shows as "Tools of
  // demo".
  const auto draft = committed("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  auto deployment = ok("install_plugin", fmt::format(R"({{"draftId":"{}"}})", draft));
  EXPECT_EQ(text(deployment, "slug"), "demo");
  EXPECT_EQ(text(deployment, "version"), "1.0.0");
  EXPECT_TRUE(slugs_listed().empty()) << "planned, not deployed";
  EXPECT_TRUE(analytics->events().empty()) << "planning reports nothing";

  ok("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id(deployment)));
  // Two plans have been applied by now, the draft's and the deployment's, and only the second
  // queued an event.
  EXPECT_EQ(analytics->events(), std::vector<std::string>{"plugin_installed"});
  auto listed = ok("list_plugins");
  ASSERT_EQ(items_of(listed).size(), 1u);
  EXPECT_EQ(text(items_of(listed)[0], "slug"), "demo");
  EXPECT_EQ(json::to_text(at(items_of(listed)[0], "mcpServerNames")).value_or(""), R"(["Tools of demo"])");

  // The game exists but has no package bound, which has a key of its own; a game that does not
  // exist gets the not-found message of the bad input test.
  auto [message, key] = failure("get_game_adapter", R"({"gameId":"game_1"})");
  EXPECT_EQ(key, "game.no_adapter");
  EXPECT_EQ(message, "未找到: 游戏尚未绑定适配包");
  // Binds the package directly in the table, so the test depends on the stored column and on no
  // other command.
  run("UPDATE games SET adapter_slug='demo' WHERE id='game_1'");
  auto manifest = call("get_game_adapter", R"({"gameId":"game_1"})");
  ASSERT_TRUE(manifest.ok) << manifest.json;
  // Compared as raw text because the order of the members matters here: schemaVersion comes first.
  EXPECT_TRUE(manifest.json.starts_with(R"({"schemaVersion":1,)")) << manifest.json;
  EXPECT_NE(manifest.json.find(R"("slug":"demo")"), std::string::npos);

  // The refusal names the bound game, here "G", so the user can find what to unbind.
  EXPECT_EQ(failure("remove_installed_plugin", R"({"slug":"demo"})").first,
            "冲突: 「G」仍绑定此适配包，请先在「游戏库 → 对应游戏更多操作 → 选择适配包 → 移除适配包」解绑后重试");
  EXPECT_TRUE(std::filesystem::exists(installed("demo") / "adapter.json")) << "nothing moved";
  run("UPDATE games SET adapter_slug=NULL WHERE id='game_1'");
  auto receipt = ok("remove_installed_plugin", R"({"slug":"demo"})");
  // The receipt holds the transaction id and nothing else.
  EXPECT_EQ(receipt.members().size(), 1u);
  // Removal takes effect within the call: its transaction is committed already, with no plan left
  // to approve.
  EXPECT_EQ(status_of(text(receipt, "transactionId")), "committed");
  EXPECT_TRUE(slugs_listed().empty());
  EXPECT_FALSE(std::filesystem::exists(installed("demo")));
}

TEST_F(PluginCommands, SwitchingAPackageOffRevokesItsServersAndOnChangesNoServer) {
  installed_package("demo", test::package_manifest("demo", "1.0.0", "tools"));
  // A package without servers, to compare with the one that has them.
  installed_package("plain", test::package_manifest("plain"));
  // The server must be on before the package is switched off, or there would be nothing to revoke
  // and the check of the column would prove nothing.
  run("UPDATE mcp_servers SET enabled=1");
  // Taken after both installs, so calls of the handler made while installing do not count.
  const auto before = changes();

  auto off = ok("set_plugin_enabled", R"({"slug":"demo","enabled":false})");
  EXPECT_EQ(text(off, "slug"), "demo");
  EXPECT_EQ(flag(at(off, "enabled")), "false");
  EXPECT_EQ(changes(), before + 1);
  // Only demo brought a server, so the query reads a single row.
  EXPECT_FALSE(query<bool>("SELECT enabled FROM mcp_servers"));

  auto on = ok("set_plugin_enabled", R"({"slug":"demo","enabled":true})");
  EXPECT_EQ(flag(at(on, "enabled")), "true");
  // The server stays revoked after the package is back on; the handler is not called a second
  // time.
  EXPECT_EQ(changes(), before + 1) << "switching on changes no server";

  auto listed = ok("list_plugins");
  for (const auto& p : items_of(listed)) {
    SCOPED_TRACE(text(p, "slug"));
    EXPECT_EQ(flag(at(p, "validated")), "true");
    // The member is left out for a package without servers rather than written as an empty list.
    EXPECT_EQ(p.find("mcpServerNames") != nullptr, text(p, "slug") == "demo");
  }

  // A package whose files no longer prove it is listed, not validated,
  // without its update time and cover.
  test::write_file(installed("plain") / "SKILL.md", test::package_skill("plain", "Edited on disk."));
  for (const auto& p : items_of(ok("list_plugins"))) {
    if (text(p, "slug") != "plain") continue;
    EXPECT_EQ(flag(at(p, "validated")), "false");
    // Both members are still written, with null as their value, while mcpServerNames below is
    // missing altogether.
    EXPECT_EQ(member_text(p, "updatedAt"), "null");
    EXPECT_EQ(member_text(p, "coverUrl"), "null");
    EXPECT_EQ(p.find("mcpServerNames"), nullptr);
  }
  // The edited package fails its validation but does not drop out of the list.
  EXPECT_EQ(slugs_listed().size(), 2u);
}

TEST_F(PluginCommands, LegacyPublicationsPageByOneHundredNewestFirst) {
  std::vector<std::string> ids;
  // One more than a page holds, so exactly one record is left for the second page.
  for (int i = 0; i < 101; ++i) {
    auto meta = test::listing();
    // Gives every record a listing text of its own.
    meta.description += " #" + std::to_string(i);
    ids.push_back(store(preview_of("demo", test::draft_source(), meta), "completed", "completed", "publishWork", 4, 8));
  }
  auto first = ok("list_plugin_publications");
  ASSERT_EQ(items_of(first).size(), 100u);
  EXPECT_EQ(text(items_of(first)[0], "id"), ids[100]);
  // The newest is ids[100] and the page holds 100, so it ends at ids[1]; ids[0] is what remains.
  EXPECT_EQ(text(items_of(first)[99], "id"), ids[1]);
  // The cursor is exclusive: asking before ids[1] returns ids[0] alone and does not repeat ids[1].
  auto rest = ok("list_plugin_publications", fmt::format(R"({{"before":"{}"}})", ids[1]));
  ASSERT_EQ(items_of(rest).size(), 1u);
  EXPECT_EQ(text(items_of(rest)[0], "id"), ids[0]);
  // An unknown cursor gives an empty page, not an error and not the first page again; null in its
  // place counts as no cursor.
  EXPECT_EQ(call("list_plugin_publications", R"({"before":"publish_nothing"})").json, "[]");
  EXPECT_EQ(items_of(ok("list_plugin_publications", R"({"before":null})")).size(), 100u);

  auto one = call("get_plugin_publication", fmt::format(R"({{"id":"{}"}})", ids[0]));
  ASSERT_TRUE(one.ok) << one.json;
  // Reading one record gives the same text, byte for byte, as its entry in the list.
  EXPECT_EQ(one.json, json::to_text(items_of(rest)[0]).value_or(""));
  EXPECT_FALSE(call("get_plugin_publication", R"({"id":"publish_nothing"})").ok);

  // A completed record is in no reconcilable position: no key, no request.
  EXPECT_EQ(call("reconcile_plugin_publication", fmt::format(R"({{"id":"{}"}})", ids[0])).json, R"("unconfirmed")");
  // An open one needs the key from the runtime's settings, before any
  // connection.
  auto meta = test::listing();
  // Keeps this listing apart from the 101 stored above.
  meta.description += " open";
  const auto open = store(preview_of("demo", test::draft_source(), meta), "unknown", "publishWorkPending", "publishWork", 7);
  // No test key has been written here, so the call stops at the missing key.
  EXPECT_EQ(failure("reconcile_plugin_publication", fmt::format(R"({{"id":"{}"}})", open)).first,
            "权限被拒绝: 请先在设置中配置 Brennix API Key");
  EXPECT_EQ(call("reconcile_plugin_publication", "{}").json,
            test::json_quote("invalid args `id` for command `reconcile_plugin_publication`: command "
                             "reconcile_plugin_publication missing required key id"));
}

TEST_F(PluginCommands, CatalogPublicationsPageByFiftyNewestFirst) {
  EXPECT_EQ(call("list_manager_publications").json, "[]");
  std::vector<std::string> ids;
  // 51 records against a page of 50, each under its own slug from pkg-0 to pkg-50.
  for (int i = 0; i < 51; ++i) ids.push_back(insert(test::v1_preview("pkg-" + std::to_string(i), test::draft_source()), "intended"));
  auto first = ok("list_manager_publications");
  ASSERT_EQ(items_of(first).size(), 50u);
  EXPECT_EQ(text(items_of(first)[0], "id"), ids[50]);
  EXPECT_EQ(text(items_of(first)[49], "id"), ids[1]);
  EXPECT_EQ(member_text(items_of(first)[0], "remote"), "null") << "always written";
  auto rest = ok("list_manager_publications", fmt::format(R"({{"before":"{}"}})", ids[1]));
  ASSERT_EQ(items_of(rest).size(), 1u);
  EXPECT_EQ(text(items_of(rest)[0], "id"), ids[0]);
  // Well formed but not stored. As a cursor it gives an empty page, and as an id it is not found,
  // while the short id "manager_publish_0" is refused for its form.
  const std::string nobody = "manager_publish_" + std::string(32, '0');
  EXPECT_EQ(call("list_manager_publications", fmt::format(R"({{"before":"{}"}})", nobody)).json, "[]");

  auto one = call("get_manager_publication", fmt::format(R"({{"id":"{}"}})", ids[0]));
  ASSERT_TRUE(one.ok) << one.json;
  // As with the legacy records, the single answer equals the list entry exactly.
  EXPECT_EQ(one.json, json::to_text(items_of(rest)[0]).value_or(""));
  EXPECT_EQ(failure("get_manager_publication", R"({"id":"manager_publish_0"})").first,
            "无效输入: 管理器插件发布记录 ID 无效");
  EXPECT_EQ(failure("get_manager_publication", fmt::format(R"({{"id":"{}"}})", nobody)).first, "未找到: 管理器插件发布记录");
}

TEST_F(PluginCommands, TheAccountsPluginsComeFromTheMakerSiteWithinThePageBounds) {
  test::TempDir dir;
  const auto log = dir.path() / "peer.log";
  // Left without "reason" on purpose for the comparison below, which shows that the command writes
  // that member itself.
  const std::string plugin = R"({"id":3,"releaseId":103,"slug":"c","version":"1.0.0","tags":["a"],"hidden":false,"name":"N"})";
  test::McpHttpPeer peer("maker", fmt::format(R"({{"log":{},"account":{{"plugins":[{}]}},"answers":{{}}}})",
                                              test::json_quote(log.string()), plugin));
  // Changes the object the registry already holds, so the commands talk to the peer from here on.
  site->endpoint = fmt::format("http://127.0.0.1:{}/api/v1/mcp", peer.port());
  // The key has to be stored before the first call, as the account's plugins are asked for under
  // it.
  TVL_ASSERT_OK(settings::Settings(db(), secrets, env_).write_secret(manager_publication::automatic::kApiKeySecret,
                                                                     "test-key-0123456789"));
  // The stand-in's log: one line per HTTP request, one per tool call.
  const auto logged = [&](std::string_view prefix) {
    std::vector<std::string> out;
    // The peer may not have written anything yet; no file counts as no lines.
    if (!std::filesystem::exists(log)) return out;
    std::istringstream lines(test::read_file(log));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  };
  const auto calls = [&] { return logged("call "); };

  auto page = call("list_my_manager_plugins");
  ASSERT_TRUE(page.ok) << page.json;
  // Every member written, "reason" too.
  EXPECT_EQ(page.json, "[" + plugin.substr(0, plugin.size() - 1) + R"(,"reason":""}])");
  // Without arguments the command sends its defaults, limit 20 and offset 0.
  EXPECT_EQ(calls(), std::vector<std::string>{R"(call list_my_manager_plugins {"limit":20,"offset":0})"});
  // The upper ends of both ranges pass: 100 for the limit and 4294967295, the largest unsigned
  // 32-bit number, for the offset.
  EXPECT_TRUE(call("list_my_manager_plugins", R"({"limit":100,"offset":4294967295})").ok);
  EXPECT_TRUE(call("list_my_manager_plugins", R"({"limit":null,"offset":null})").ok);
  // An empty prefix matches every line, so this counts requests and tool calls together.
  const auto asked = logged("").size();

  // Both are valid numbers but lie just outside 1 to 100, so the command refuses them with a
  // message of its own.
  for (const auto* bad : {R"({"limit":0})", R"({"limit":101})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure("list_my_manager_plugins", bad).first, "无效输入: 每页可查询 1–100 个插件");
  }
  // These fail earlier, when the arguments are read: a negative number, one past the 32-bit range,
  // a string and a fraction do not fit the declared type.
  for (const auto* mistyped : {R"({"limit":-1})", R"({"limit":4294967296})", R"({"offset":"0"})", R"({"limit":1.5})"}) {
    SCOPED_TRACE(mistyped);
    EXPECT_TRUE(call("list_my_manager_plugins", mistyped).json.starts_with("\"invalid args `"));
  }
  EXPECT_EQ(logged("").size(), asked) << "the stand-in saw no request of the refused calls";
}

TEST_F(PluginCommands, TheCatalogRoadInstallsExactlyThePreviewedFiles) {
  // The marked block at the end of the skill text carries the description for the catalog.
  const std::string skill = test::package_skill("cloud") +
                            "\n\n<!-- tvl-publication-display:v2 -->\n\nShown on the catalog.\n"
                            "<!-- /tvl-publication-display:v2 -->\n";
  catalog.release("10", "100", "cloud", skill);

  auto games = ok("list_manager_plugin_games");
  ASSERT_EQ(items_of(at(games, "games")).size(), 1u);
  EXPECT_EQ(text(items_of(at(games, "games"))[0], "name"), "Demo Game");
  // The query is matched without regard to case and to the spaces around it, so "  DEMO " finds
  // "Demo Game".
  EXPECT_EQ(items_of(at(ok("list_manager_plugin_games", R"({"query":"  DEMO "})"), "games")).size(), 1u);
  EXPECT_TRUE(items_of(at(ok("list_manager_plugin_games", R"({"query":"nothing like it"})"), "games")).empty());
  auto display = ok("get_manager_plugin_display", R"({"releaseId":"100"})");
  // The description is the text between the two markers, without the markers and the blank line.
  EXPECT_EQ(text(display, "description"), "Shown on the catalog.");

  // Ids outside the plain decimal form never reach the catalog.
  const auto seen = catalog.requests();
  // A leading zero, a sign, zero itself and letters are all refused, and the request count taken
  // before must not move.
  for (const auto* id : {"01", "+1", "0", "abc"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failure("preview_manager_plugin", fmt::format(R"({{"pluginId":"{}","releaseId":"100"}})", id)).first,
              "无效输入: 云插件 ID 与版本 ID 必须是正整数");
  }
  EXPECT_EQ(catalog.requests(), seen);

  auto preview = ok("preview_manager_plugin", R"({"pluginId":"10","releaseId":"100"})");
  EXPECT_EQ(text(at(preview, "plugin"), "slug"), "cloud");
  // The preview's hashes are passed back to the install unchanged; they tie the install to the
  // files that were shown.
  const auto hashes = json::to_text(at(preview, "hashes")).value_or("");
  const auto install = fmt::format(R"({{"pluginId":"10","releaseId":"100","hashes":{}}})", hashes);
  EXPECT_TRUE(call("install_manager_plugin", R"({"pluginId":"10","releaseId":"100"})").json.find("missing required key hashes") != std::string::npos);

  // Files changed since the preview: the catalog's conflict, nothing written.
  catalog.set(CatalogStandIn::file_path("100", "SKILL.md"), test::package_skill("cloud", "Changed after the preview."));
  // The skill file no longer has the hash from the preview, so the install stops before it records
  // a transaction or queues an event.
  EXPECT_EQ(failure("install_manager_plugin", install).first, "冲突: 云插件文件与预览不一致，请重新预览后安装");
  EXPECT_TRUE(slugs_listed().empty());
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_TRUE(analytics->events().empty());

  // With the first text back in place the old hashes hold again, so the same payload is accepted
  // without a new preview.
  catalog.set(CatalogStandIn::file_path("100", "SKILL.md"), skill);
  // Unlike install_plugin, this installs within the call and returns no plan; the package is
  // listed straight after.
  EXPECT_EQ(call("install_manager_plugin", install).json, "null");
  EXPECT_EQ(slugs_listed(), std::vector<std::string>{"cloud"});
  EXPECT_EQ(analytics->events(), std::vector<std::string>{"plugin_installed"});
  // A second install is the workflow's conflict and reports nothing.
  EXPECT_TRUE(failure("install_manager_plugin", install).first.starts_with("冲突: cloud 已安装 1.0.0"));
  EXPECT_EQ(analytics->events().size(), 1u);
}

TEST_F(PluginCommands, ACatalogImportOnlyPlansItsDraft) {
  catalog.release("10", "100", "cloud", test::package_skill("cloud"));
  // The answer joins the catalog preview, the id of the future draft and the plan that will write
  // it.
  auto imported = ok("prepare_manager_plugin_import", R"({"pluginId":"10","releaseId":"100"})");
  const auto draft = text(imported, "draftId");
  EXPECT_TRUE(draft.starts_with("draft_")) << draft;
  EXPECT_EQ(text(at(at(imported, "preview"), "plugin"), "slug"), "cloud");
  EXPECT_EQ(flag(at(at(imported, "plan"), "requires_review")), "true");
  // The id is known already, but the draft is listed only after its plan has been applied.
  EXPECT_TRUE(draft_ids_listed().empty());
  ok("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id(imported)));
  EXPECT_EQ(draft_ids_listed(), std::vector<std::string>{draft});
  // The catalog serves only release 100, so 999 cannot be imported.
  EXPECT_FALSE(call("prepare_manager_plugin_import", R"({"pluginId":"10","releaseId":"999"})").ok);
}

// Each name registered once, async, in the order of the command list: the
// legacy and the catalog publications, the catalog and the draft and
// package group one after the other once the file plans are done, a game's
// adapter and the plugin list just before the application group.
TEST(PluginCommandOrder, NamesStandInTableOrder) {
  // Holds the tasks the dispatcher hands over, so the test decides when they run.
  std::vector<std::function<void()>> queued;
  // The commands that take no state run when their task does: their
  // catalog is a closed loopback port.
  auto states = std::make_shared<StateRegistry>();
  states->manage(std::make_shared<manager_catalog::CatalogOptions>(manager_catalog::CatalogOptions{"https://127.0.0.1:1"}));
  Dispatcher dispatcher(states, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, nullptr);
  register_commands(dispatcher);
  const auto names = dispatcher.names();
  const auto position = [&](const std::string& name) {
    // A name registered twice, or not at all, fails here and is named in the message; a missing
    // one would otherwise get the position past the end.
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // The first and last names belong to neighbouring groups and only mark where this one begins and
  // ends.
  const std::vector<std::string> ordered = {
      "plan_file_ops",         "reconcile_plugin_publication", "get_plugin_publication", "list_plugin_publications",
      "list_my_manager_plugins", "reconcile_manager_publication", "mark_manager_publication_unpublished",
      "publish_manager_publication",
      "prepare_auto_manager_publication", "get_manager_publication", "list_manager_publications",
      "install_manager_plugin", "prepare_manager_plugin_import", "get_manager_plugin_display",
      "preview_manager_plugin", "list_manager_plugin_games",    "install_plugin",         "validate_plugin",
      "delete_plugin_draft",   "list_plugin_drafts",           "write_plugin_draft",     "remove_installed_plugin",
      "set_plugin_enabled",    "get_game_adapter",             "list_plugins",           "set_onboarding_completed"};
  // Compares each name with the one before it. Other commands may stand in between; only the
  // relative order is fixed.
  for (std::size_t i = 1; i < ordered.size(); ++i)
    EXPECT_LT(position(ordered[i - 1]), position(ordered[i])) << ordered[i];

  // Async: none answers before its task runs.
  for (std::size_t i = 1; i + 1 < ordered.size(); ++i) {
    bool answered = false;
    Invocation inv;
    inv.command = ordered[i];
    inv.resolve = [&answered](Reply) { answered = true; };
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
    EXPECT_FALSE(answered) << ordered[i];
  }
  // One task for each name dispatched: 26 names less the two at the ends, which the loop leaves
  // out, make 24.
  EXPECT_EQ(queued.size(), ordered.size() - 2);
  for (auto& task : queued) task();
}

}  // namespace
}  // namespace tvl::commands
