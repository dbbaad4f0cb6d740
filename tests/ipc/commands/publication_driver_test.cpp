// The catalog publication's send and reconciliation end to end:
// tolvane-headless over its own data folder, its maker site pointed at the
// stand-in (the MCP SDK's server with a scripted account), the key saved
// through the commands into the driver's own encrypted store, the draft
// written and applied through the commands, and the records the preparation
// would have stored written into the driver's "manager.db".
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chat_script.h"
#include "mcp_peer.h"
#include "memory_secret_store.h"
#include "plan_driver.h"
#include "publication_world.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/settings/settings.h"
#include "test_env.h"

namespace tvl::commands {
namespace {

namespace mp = manager_publication;

constexpr std::string_view kKey = "sk-driver-0123456789";

class PublicationDriver : public PlanDriverTest {
 protected:
  // The stand-in with `options` (members without braces), then the driver
  // pointed at it, and the key saved.
  void start_with(const std::string& options) {
    peer_.emplace("maker", "{\"log\":" + test::json_quote(log_.string()) + "," + options + "}");
    site_ = plugin_publish::MakerSite{fmt::format("http://127.0.0.1:{}/api/v1/mcp", peer_->port())};
    test::HeadlessClient::Options run;
    run.env.emplace_back("TVL_TEST_MAKER_MCP_ENDPOINT", site_.endpoint);
    ASSERT_NO_FATAL_FAILURE(start(run));
    ok("set_secret", fmt::format(R"({{"key":"{}","value":"{}"}})", mp::automatic::kApiKeySecret, kKey));
  }
  // A draft written and applied through the commands.
  plugin_publish::PublicationSource committed(const std::string& slug) {
    auto preview = ok("write_plugin_draft", fmt::format(R"({{"slug":{},"adapterJson":{},"skillMarkdown":{}}})",
                                                        test::json_quote(slug),
                                                        test::json_quote(test::package_manifest(slug)),
                                                        test::json_quote(test::package_skill(slug))));
    const auto plan = text_of(*preview.find("plan"), "id");
    apply(plan);
    return test::draft_source(text_of(*preview.find("draft"), "id"), plan);
  }
  // The binding of the key under the driver's own credential store.
  std::string binding() {
    auto store = encrypted_store::open(driver.data_dir(), std::nullopt);
    EXPECT_TRUE(store) << store.error().debug();
    auto db = db::Db::open(driver.database());
    EXPECT_TRUE(db);
    if (!store || !db) return {};
    return TVL_MUST(mp::automatic::CredentialBinding::from_key(settings::Settings(*db, *store, env_), kKey));
  }
  std::string insert(const mp::PublicationPreview& p, const std::string& state, bool approved) {
    return test::insert_publication(TVL_MUST(db::Db::open(driver.database())), p, state, approved);
  }
  json::Value record(const std::string& id) {
    return ok("get_manager_publication", fmt::format(R"({{"id":"{}"}})", id));
  }
  std::size_t calls_of(std::string_view tool) const {
    if (!std::filesystem::exists(log_)) return 0;
    const auto text = test::read_file(log_);
    const std::string needle = "call " + std::string(tool) + " ";
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  test::TestEnv env_;
  test::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "peer.log";
  std::optional<test::McpHttpPeer> peer_;
  plugin_publish::MakerSite site_;
};

TEST_F(PublicationDriver, AConfirmedPublicationIsSentOnceAndAnUnknownOneIsSettledFromTheAccount) {
  // The account holds an older publication of another package, stored as
  // approved; a publication of "demo" is answered with its receipt.
  const auto older = test::v1_preview("older", test::draft_source(), {"tools"}, test::test_site());
  const auto older_plugin = test::receipt_for(older, 1000);
  const auto demo_receipt = test::receipt_for(test::v2_preview("demo", test::draft_source()), 7, 41);
  json::Value texts = json::Value::object();
  json::Value stored = json::Value::object();
  stored.add("adapter", json::Value(older.files[0].text));
  stored.add("skill", json::Value(older.files[1].text));
  stored.add("tags", TVL_MUST(json::to_value(older.tags)));
  texts.add("1000", std::move(stored));
  ASSERT_NO_FATAL_FAILURE(start_with(
      fmt::format(R"("receipt":{},"account":{{"plugins":[{}],"texts":{}}})", TVL_MUST(json::to_text(demo_receipt)),
                  TVL_MUST(json::to_text(older_plugin)), TVL_MUST(json::to_text(texts)))));

  const auto p = test::v2_preview("demo", committed("demo"), std::nullopt, "0.9.0", site_, binding());
  const auto id = insert(p, "intended", false);
  const auto publish = [&](std::string_view digest, std::string_view word) {
    return driver.call("publish_manager_publication",
                       fmt::format(R"({{"id":"{}","digest":"{}","confirmation":{}}})", id, digest,
                                   test::json_quote(word)));
  };
  // Anything but the exact word: nothing read, approved or sent.
  for (const auto* word : {"publish_plugin", " PUBLISH_PLUGIN", ""}) {
    SCOPED_TRACE(word);
    auto refused = publish(p.digest, word);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, keyed_error("publication.confirm_texts", "权限被拒绝: 发布管理器插件需要确认目标和文件原文"));
  }
  EXPECT_EQ(member(record(id), "approvedDigest"), "null");
  // Another preview's digest: the approval's conflict.
  auto other = p;
  other.listing->summary = "Another summary.";
  const auto other_digest = TVL_MUST(other.checked_digest(site_));
  EXPECT_EQ(publish(other_digest, "PUBLISH_PLUGIN").value,
            keyed_error("publication.manager_stale", "冲突: " + std::string(test::kStale)));
  EXPECT_EQ(calls_of("publish_manager_plugin"), 0u);

  auto sent = publish(p.digest, "PUBLISH_PLUGIN");
  ASSERT_TRUE(sent.ok) << sent.value;
  const auto done = parsed(sent);
  EXPECT_EQ(member(done, "state"), R"("completed")");
  EXPECT_EQ(member(done, "approvedDigest"), test::json_quote(p.digest));
  EXPECT_EQ(member(done, "remote"), json::to_canonical_text(TVL_MUST(json::to_value(demo_receipt))).value_or(""));
  EXPECT_EQ(calls_of("publish_manager_plugin"), 1u);
  // Completed: the approval refuses it, and nothing goes out again.
  EXPECT_EQ(publish(p.digest, "PUBLISH_PLUGIN").value,
            keyed_error("publication.manager_stale", "冲突: " + std::string(test::kStale)));
  EXPECT_EQ(calls_of("publish_manager_plugin"), 1u);

  // Reconciliation: the older unknown record is found and completed; a
  // completed one is verified and an error one unconfirmed without a call.
  const auto older_here = test::v1_preview("older", test::draft_source(), {"tools"}, site_);
  const auto unknown = insert(older_here, "unknown", true);
  const auto reconcile = [&](const std::string& which) {
    return driver.call("reconcile_manager_publication", fmt::format(R"({{"id":"{}"}})", which));
  };
  EXPECT_EQ(reconcile(unknown).value, R"("verified")");
  EXPECT_EQ(member(record(unknown), "state"), R"("completed")");
  EXPECT_EQ(calls_of("get_my_manager_plugin_texts"), 1u);
  const auto lists = calls_of("list_my_manager_plugins");
  EXPECT_EQ(reconcile(id).value, R"("verified")");
  EXPECT_EQ(reconcile(insert(older_here, "error", true)).value, R"("unconfirmed")");
  EXPECT_EQ(calls_of("list_my_manager_plugins"), lists);
  EXPECT_EQ(driver.call("reconcile_manager_publication", "{}").value,
            missing_key("reconcile_manager_publication", "id"));

  // A first publication the whole account does not hold: "absent", and on
  // the user's word marked as not published.
  const auto gone = insert(test::v1_preview("gone", test::draft_source(), {"tools"}, site_), "unknown", true);
  EXPECT_EQ(reconcile(gone).value, R"("absent")");
  auto marked = driver.call("mark_manager_publication_unpublished", fmt::format(R"({{"id":"{}"}})", gone));
  ASSERT_TRUE(marked.ok) << marked.value;
  EXPECT_EQ(member(parsed(marked), "state"), R"("error")");
  EXPECT_EQ(member(record(gone), "state"), R"("error")");
  EXPECT_EQ(driver.call("mark_manager_publication_unpublished", "{}").value,
            missing_key("mark_manager_publication_unpublished", "id"));
}

// The preparation writes the listing with the configured model (the
// scripted service) and stores the record the page reviews; its digest is
// what the page then sends.
TEST_F(PublicationDriver, ACommittedDraftIsPreparedIntendedAndItsDigestIsSent) {
  test::HttpServer model;
  test::chat::Script listing({test::chat::Answer::sse(test::chat::answer(
      R"({"title":"Demo adapter","summary":"Installs mods.","description":"Longer text.","tags":["Tools"]})"))});
  model.route("/v1/chat/completions", listing.handler());
  {
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    settings::AppSettings app;
    app.base_url = model.url("/v1");
    app.model = "listing-model";
    TVL_ASSERT_OK(settings::Settings(*db, std::make_shared<test::MemorySecretStore>(), env_).save(app));
  }
  // The game name of the test manifests leads the tags, then the model's.
  const std::string receipt = R"({"id":7,"releaseId":41,"slug":"demo","version":"1.0.0",)"
                              R"("tags":["demo Game","Tools"],"hidden":false,"name":"Demo adapter","reason":""})";
  ASSERT_NO_FATAL_FAILURE(start_with(R"("receipt":)" + receipt + R"(,"account":{"plugins":[]})"));
  const auto source = committed("demo");
  const auto draft = source.draft()->draft_id;

  // Both sources or neither: refused before anything is read or connected.
  for (const auto& payload : {std::string("{}"), std::string(R"({"draftId":null,"slug":null})"),
                             fmt::format(R"({{"draftId":"{}","slug":"demo"}})", draft)}) {
    SCOPED_TRACE(payload);
    auto refused = driver.call("prepare_auto_manager_publication", payload);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, keyed_error("publication.choose_source", "无效输入: 请选择一个已提交草稿或已安装的插件"));
  }
  EXPECT_EQ(calls_of("list_my_manager_plugins"), 0u);

  const auto prepared = ok("prepare_auto_manager_publication", fmt::format(R"({{"draftId":"{}"}})", draft));
  EXPECT_EQ(member(prepared, "state"), R"("intended")");
  EXPECT_EQ(member(prepared, "approvedDigest"), "null");
  EXPECT_EQ(member(prepared, "remote"), "null");
  const auto& preview = *prepared.find("preview");
  EXPECT_EQ(member(preview, "tags"), R"(["demo Game","Tools"])");
  EXPECT_EQ(member(preview, "destination"), test::json_quote(site_.endpoint));
  EXPECT_EQ(calls_of("publish_manager_plugin"), 0u);
  // Stored as it was answered.
  EXPECT_EQ(TVL_MUST(json::to_canonical_text(record(text_of(prepared, "id")))),
            TVL_MUST(json::to_canonical_text(prepared)));

  auto sent = driver.call("publish_manager_publication",
                          fmt::format(R"({{"id":"{}","digest":"{}","confirmation":"PUBLISH_PLUGIN"}})",
                                      text_of(prepared, "id"), text_of(preview, "digest")));
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_EQ(member(parsed(sent), "state"), R"("completed")");
  EXPECT_EQ(member(parsed(sent), "remote"), json::to_canonical_text(parsed(receipt)).value_or(""));
  EXPECT_EQ(calls_of("publish_manager_plugin"), 1u);
}

}  // namespace
}  // namespace tvl::commands
