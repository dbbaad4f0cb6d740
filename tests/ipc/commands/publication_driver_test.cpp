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

#include "mcp_peer.h"
#include "plan_driver.h"
#include "publication_world.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "store/encrypted_store/encrypted_store.h"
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
    EXPECT_EQ(refused.value, denied("发布管理器插件需要确认目标和文件原文"));
  }
  EXPECT_EQ(member(record(id), "approvedDigest"), "null");
  // Another preview's digest: the approval's conflict.
  auto other = p;
  other.listing->summary = "Another summary.";
  const auto other_digest = TVL_MUST(other.checked_digest(site_));
  EXPECT_EQ(publish(other_digest, "PUBLISH_PLUGIN").value, conflict(test::kStale));
  EXPECT_EQ(calls_of("publish_manager_plugin"), 0u);

  auto sent = publish(p.digest, "PUBLISH_PLUGIN");
  ASSERT_TRUE(sent.ok) << sent.value;
  const auto done = parsed(sent);
  EXPECT_EQ(member(done, "state"), R"("completed")");
  EXPECT_EQ(member(done, "approvedDigest"), test::json_quote(p.digest));
  EXPECT_EQ(member(done, "remote"), json::to_canonical_text(TVL_MUST(json::to_value(demo_receipt))).value_or(""));
  EXPECT_EQ(calls_of("publish_manager_plugin"), 1u);
  // Completed: the approval refuses it, and nothing goes out again.
  EXPECT_EQ(publish(p.digest, "PUBLISH_PLUGIN").value, conflict(test::kStale));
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
}

}  // namespace
}  // namespace tvl::commands
