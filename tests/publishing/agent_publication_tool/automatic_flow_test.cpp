// publish_plugin over the real publication flow: a committed draft through
// the real plugin workflow and file engine, the maker site as the SDK's
// stand-in answering a matching receipt, records in the real database, and
// one scripted model that both drives the full-trust turn and, asked again
// while the call is prepared, writes the listing. The publication waits
// for the user's own answer: nothing reaches the maker site before it,
// exactly one publish call after an approval, and none after a rejection,
// which leaves the record "intended" and unapproved.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "../agent_plugin_tools/turn_harness.h"
#include "mcp_peer.h"
#include "publishing/agent_publication_tool/publication_tool.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "workflow_world.h"

namespace tvl::agent::publication_tool {
namespace {

using ::testing::Contains;

constexpr std::string_view kMakerKey = "sk-maker-0123456789";
// The model's listing; the manifest's game name ("demo Game") leads the tags.
constexpr std::string_view kListing =
    R"({"title":"Demo adapter","summary":"Installs mods.","description":"Longer text.","tags":["Tools"]})";
constexpr std::string_view kReceipt =
    R"({"id":7,"releaseId":41,"slug":"demo","version":"1.0.0","tags":["demo Game","Tools"],"hidden":false,)"
    R"("name":"Demo adapter","reason":""})";

class RealPublication : public test::WorkflowWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WorkflowWorld::SetUp());
    peer_.emplace("maker", "{\"log\":" + TVL_MUST(json::to_text(json::Value(log_.string()))) +
                               ",\"receipt\":" + std::string(kReceipt) + "}");
    site_ = plugin_publish::MakerSite{"http://127.0.0.1:" + std::to_string(peer_->port()) + "/api/v1/mcp"};
    draft_ = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo")).draft.id;
    ASSERT_FALSE(draft_.empty());
  }

  std::size_t publish_calls() const {
    if (!std::filesystem::exists(log_)) return 0;
    const auto text = test::read_file(log_);
    std::size_t n = 0;
    for (auto at = text.find("call publish_manager_plugin "); at != std::string::npos;
         at = text.find("call publish_manager_plugin ", at + 1))
      ++n;
    return n;
  }
  std::string state() { return query<std::string>("SELECT state FROM manager_publications"); }
  std::optional<std::string> approved_digest() {
    return query<std::optional<std::string>>("SELECT approved_digest FROM manager_publications");
  }

  // One full-trust turn: the model calls publish_plugin for the draft, the
  // preparation asks it for the listing, then it closes the turn. The
  // approval request is answered `approve` after recording what had been
  // sent and stored by then.
  void run(bool approve) {
    test::TurnHarness harness;
    agent::runtime::ToolFamilies families;
    families.publication = [site = site_](const agent::runtime::FamilyContext& c) {
      return register_tools(c.registry, c.settings, automatic_flow(site));
    };
    TVL_ASSERT_OK(harness.start(engine(), std::move(families)));
    const auto& settings = harness.runtime().settings;
    TVL_ASSERT_OK(settings.write_secret(manager_publication::automatic::kApiKeySecret, kMakerKey));
    settings::AppSettings app;
    app.base_url = harness.base_url();
    app.model = "test-model";
    TVL_ASSERT_OK(settings.save(app));

    const std::string call = R"({"draft_id":")" + draft_ + "\"}";
    auto answers = [&](int n) {
      if (n == 0) return test::call_answer("c1", "publish_plugin", TVL_MUST(json::parse(call)));
      if (n == 1) return test::chat::answer(kListing);
      return test::chat::answer("好");
    };
    std::optional<std::size_t> sent_when_asked;
    std::string state_when_asked;
    TVL_ASSERT_OK(harness.run(engine(), agent::policy::PermissionMode::FullTrust, answers, [&](const json::Value&) {
      sent_when_asked = publish_calls();
      state_when_asked = state();
      return approve;
    }));
    EXPECT_THAT(harness.kinds(), Contains("approval-request"));
    EXPECT_EQ(sent_when_asked, 0u) << "nothing goes out before the user's answer";
    EXPECT_EQ(state_when_asked, "intended");
  }

  test::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "maker.log";
  std::optional<test::McpHttpPeer> peer_;
  plugin_publish::MakerSite site_;
  std::string draft_;
};

TEST_F(RealPublication, AnApprovedCallIsSentOnceAndCompleted) {
  run(true);
  EXPECT_EQ(publish_calls(), 1u);
  EXPECT_EQ(state(), "completed");
  const auto digest = query<std::string>("SELECT digest FROM manager_publications");
  EXPECT_EQ(approved_digest(), digest);
  // The tool's stored result is the ordered answer of the sent record.
  const auto result = query<std::string>("SELECT result_json FROM tool_calls WHERE name='publish_plugin'");
  TVL_ASSIGN_OR_FAIL(auto parsed, json::parse(result));
  EXPECT_EQ(parsed.find("state")->as_string(), "completed");
  EXPECT_EQ(parsed.find("previewDigest")->as_string(), digest);
  EXPECT_EQ(TVL_MUST(json::to_canonical_text(*parsed.find("plugin"))),
            TVL_MUST(json::to_canonical_text(TVL_MUST(json::parse(kReceipt)))));
}

TEST_F(RealPublication, ARejectedCallLeavesTheRecordIntendedAndUnapproved) {
  run(false);
  EXPECT_EQ(publish_calls(), 0u);
  EXPECT_EQ(state(), "intended");
  EXPECT_EQ(approved_digest(), std::nullopt);
}

}  // namespace
}  // namespace tvl::agent::publication_tool
