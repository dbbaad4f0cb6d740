// Sending an approved publication to the maker site's stand-in over real
// committed drafts, the records in a real manager.db and the key in a real
// encrypted store: one call per send, the outcome recorded by what the
// answer proves, an uncertain one confirmed and never sent again, and
// nothing claimed or sent for a record that may not go.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "maker_world.h"
#include "publishing/manager_publication/account.h"
#include "publishing/manager_publication/approval.h"
#include "publishing/manager_publication/creation.h"
#include "publishing/manager_publication/publishing.h"
#include "publishing/manager_publication_remote/remote.h"
#include "result_matchers.h"

namespace tvl::manager_publication {
namespace {

using error::Kind;
using test::IsError;
using test::kStale;
using test::kUnavailable;
using namespace std::chrono_literals;

constexpr std::string_view kOwnership = "Brennix插件归属或最新版本已更改，请重新预览";
// The answer for an approved record that is already pending, unknown or error. Even a failed send
// needs a new record.
constexpr std::string_view kNoResend = "此发布不能重复发送，请打开发布记录查看状态";

// Each preview made here carries binding(), which ties it to the key configured at that moment; a
// key replaced later makes the send fail.
class Publishing : public test::MakerWorld {
 protected:
  // A preview of the current flow bound to the configured key, for `site`.
  PublicationPreview preview(const std::string& slug, const plugin_publish::PublicationSource& source,
                             std::optional<std::int64_t> release = std::nullopt,
                             const plugin_publish::MakerSite& site = test::test_site()) {
    return test::v2_preview(slug, source, release, "0.9.0", site, binding());
  }
  // The account's plugin a release of `p` replaces.
  static PublishedPlugin owned_for(const PublicationPreview& p) {
    // Release id 40 and version 0.9.0 repeat what v2_preview writes into the snapshot and the
    // remote version of a release. The three must be changed together, or the ownership check
    // refuses the send. The 7 counts only when the preview is a first release, since a release
    // brings its own id.
    auto owned = test::receipt_for(p, 7, 40);
    owned.version = "0.9.0";
    return owned;
  }
  // Creates the record and approves it with the preview's own digest, leaving it "intended" and
  // ready to send. The site must be the one the preview was built for.
  PublicationRecord approved_record(const PublicationPreview& p) {
    const auto created = TVL_MUST(create(db(), p, site_));
    return TVL_MUST(approve_publication(engine(), created.id, p.digest, site_));
  }
  Result<PublicationRecord> publish(const PublicationRecord& r, const SendLimits& limits = {}) {
    // Passes the digest of the record's own preview, so it always asks for what the record holds.
    // A test of a differing digest has to call publish_approved itself.
    return publish_approved(r.id, r.preview.digest, engine(), *settings_, token_, site_, limits);
  }
  // The arguments of the one logged call of `tool`.
  json::Value arguments_of(std::string_view tool) {
    const auto lines = logged("call " + std::string(tool) + " ");
    EXPECT_EQ(lines.size(), 1u) << tool;
    if (lines.empty()) return {};
    // The line reads "call ", the tool, a blank and the JSON. The offset is the five characters of
    // "call ", the blank and the tool's length: 28 for a name of 22 characters.
    return TVL_MUST(json::parse(lines[0].substr(6 + tool.size())));
  }

  // Shared by the calls of a test. Once cancelled it stays so, and a test that cancels it has to
  // assign a new one before the next send.
  runtime::CancellationToken token_;
};

TEST_F(Publishing, AnApprovedPublicationGoesOutOnceWithThePreviewsTextsAndStoresTheReceipt) {
  struct Case {
    const char* slug;
    std::optional<std::int64_t> release;
    std::string_view tool;
    std::string_view other_tool;
  };
  for (const auto& c : std::vector<Case>{{"first-demo", std::nullopt, remote::kPublishPlugin, remote::kPublishRelease},
                                         {"release-demo", 7, remote::kPublishRelease, remote::kPublishPlugin}}) {
    SCOPED_TRACE(c.slug);
    const auto source = committed_source(c.slug);
    // This preview serves only to derive the receipt and the account that start needs. The record
    // gets a second preview built after start for site_; the receipt is the same for both because
    // it takes nothing from the destination.
    const auto draft = preview(c.slug, source, c.release);
    const auto receipt = test::receipt_for(draft, 7, 41);
    // A first release needs an account that does not own the slug, a release one that holds the
    // plugin at exactly the version and release id being replaced.
    const std::string account = c.release ? test::account_of({owned_for(draft)}) : test::account_of({});
    start(R"("receipt":)" + TVL_MUST(json::to_text(receipt)) + R"(,"account":)" + account);
    const auto record = approved_record(preview(c.slug, source, c.release, site_));

    TVL_ASSIGN_OR_FAIL(auto done, publish(record));
    EXPECT_EQ(done.state, PublicationState::Completed);
    EXPECT_EQ(done.remote, receipt);
    EXPECT_EQ(state_of(record.id), "completed");
    EXPECT_EQ(calls_of(c.other_tool), 0u);
    EXPECT_EQ(calls_of(remote::kListOwn), 1u) << "the ownership lookup only: no confirmation";
    const auto args = arguments_of(c.tool);
    ASSERT_TRUE(args.is_object());
    // The order of the file pair decides the argument: the first file goes out as "adapter", the
    // second as "skill". Swapping the pair would send each text under the wrong name.
    EXPECT_EQ(args.find("adapter")->as_string(), record.preview.files[0].text);
    EXPECT_EQ(args.find("skill")->as_string(), record.preview.files[1].text);
    EXPECT_EQ(TVL_MUST(json::from_value<std::vector<std::string>>(*args.find("tags"))), record.preview.tags);
    if (c.release) {
      ASSERT_NE(args.find("plugin_id"), nullptr);
      EXPECT_EQ(TVL_MUST(json::from_value<std::int64_t>(*args.find("plugin_id"))), *c.release);
    } else {
      EXPECT_EQ(args.find("plugin_id"), nullptr);
    }
  }
}

TEST_F(Publishing, AConnectionLostAfterTheCallIsSettledByTheAccountAndNeverSentAgain) {
  // Accepted, then the connection dropped: unknown, and the account, which
  // shows the plugin from the second list on, confirms it.
  const auto source = committed_source("dropped");
  const auto receipt = test::receipt_for(preview("dropped", source));
  // The publish call is carried out but its answer is lost. The first list, used for the ownership
  // check, still shows the old account, or the first release would be refused; later lists show
  // the new plugin.
  start(R"("dropAfter":["publish_manager_plugin"],"switchAfter":1,"later":)" +
        test::account_with(receipt, test::package_files("dropped")));
  const auto record = approved_record(preview("dropped", source, std::nullopt, site_));
  TVL_ASSIGN_OR_FAIL(auto done, publish(record, SendLimits{5s}));
  EXPECT_EQ(done.state, PublicationState::Completed);
  EXPECT_EQ(done.remote, receipt);
  EXPECT_EQ(calls_of(remote::kPublishPlugin), 1u);
  // One list for the ownership check and two during the confirmation. The texts are fetched once,
  // since a matching entry in the list is not taken as proof alone.
  EXPECT_EQ(calls_of(remote::kListOwn), 3u);
  EXPECT_EQ(calls_of(remote::kOwnTexts), 1u);

  // The same, with every answer slower than the confirmation may take: the
  // record stays unknown although the account would have proven it.
  const auto slow_source = committed_source("slow");
  const auto slow_receipt = test::receipt_for(preview("slow", slow_source));
  // Each answer takes 400 ms while the send below allows 100 ms for the confirmation. The limit
  // does not cover the ownership check or the publish call, which are just as slow and still go
  // through.
  start(R"("dropAfter":["publish_manager_plugin"],"delayMs":400,"switchAfter":1,"later":)" +
        test::account_with(slow_receipt, test::package_files("slow")));
  const auto slow = approved_record(preview("slow", slow_source, std::nullopt, site_));
  TVL_ASSIGN_OR_FAIL(auto unknown, publish(slow, SendLimits{100ms}));
  EXPECT_EQ(unknown.state, PublicationState::Unknown);
  EXPECT_EQ(state_of(slow.id), "unknown");
  EXPECT_EQ(calls_of(remote::kPublishPlugin), 1u);
  // The confirmation ran out of time before it reached the texts. An unknown state is returned as
  // a normal result, not as an error.
  EXPECT_EQ(calls_of(remote::kOwnTexts), 0u);
}

// `plugin` as the catalog writes it when it has no name or no reason for
// it: those members null.
std::string with_nulls(const PublishedPlugin& plugin, bool name, bool reason) {
  auto text = TVL_MUST(json::to_text(plugin));
  // Works only on a member that is empty, which is why the receipt, named "Demo adapter", is
  // passed with name false. A fatal assertion leaves just this lambda, so a member that is not
  // found fails the test while the unchanged text is still returned.
  const auto null_out = [&text](std::string_view member) {
    const std::string written = fmt::format(R"("{}":"")", member);
    const auto at = text.find(written);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, written.size(), fmt::format(R"("{}":null)", member));
  };
  if (name) null_out("name");
  if (reason) null_out("reason");
  return text;
}

TEST_F(Publishing, ANullNameOrReasonOfTheCatalogReadsAsEmptyInTheListingTheConfirmationAndTheReceipt) {
  const auto source = committed_source("nulls");
  const auto draft = preview("nulls", source);
  // Another plugin of the account with neither name nor reason.
  PublishedPlugin nameless;
  nameless.id = 3;
  nameless.release_id = 30;
  nameless.slug = "nameless";
  nameless.version = "2.0.0";
  const auto receipt = test::receipt_for(draft, 7, 41);
  const auto stored = test::stored_texts(receipt, test::package_files("nulls"), receipt.tags);
  // The nameless plugin is in the account from the start, so the ownership check has to read its
  // nulls before anything is sent. It has another slug and so does not block the first release.
  const std::string before = R"({"plugins":[)" + with_nulls(nameless, true, true) + R"(],"texts":{}})";
  const std::string after = R"({"plugins":[)" + with_nulls(nameless, true, true) + "," +
                            with_nulls(receipt, false, true) + R"(],"texts":)" + TVL_MUST(json::to_text(stored)) + "}";

  // The listing of the account.
  start(R"("account":)" + before);
  {
    const auto transport = TVL_MUST(remote::Transport::connect(*settings_, token_, site_));
    TVL_ASSIGN_OR_FAIL(auto page, own_page(transport, token_, 20, 0));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0], nameless);
  }

  // A send answered with a receipt whose reason is null completes.
  start(R"("account":)" + before + R"(,"receipt":)" + with_nulls(receipt, false, true));
  const auto record = approved_record(preview("nulls", source, std::nullopt, site_));
  TVL_ASSIGN_OR_FAIL(auto done, publish(record));
  EXPECT_EQ(done.state, PublicationState::Completed);
  EXPECT_EQ(done.remote, receipt);
  EXPECT_EQ(calls_of(remote::kListOwn), 1u) << "no confirmation was needed";

  // A send whose answer was lost is confirmed by the account, which shows
  // the plugin with a null reason beside the nameless one.
  run("DELETE FROM manager_publications");
  start(R"("dropAfter":["publish_manager_plugin"],"account":)" + before + R"(,"switchAfter":1,"later":)" + after);
  const auto dropped = approved_record(preview("nulls", source, std::nullopt, site_));
  TVL_ASSIGN_OR_FAIL(auto confirmed, publish(dropped, SendLimits{5s}));
  EXPECT_EQ(confirmed.state, PublicationState::Completed);
  EXPECT_EQ(confirmed.remote, receipt);
  EXPECT_EQ(calls_of(remote::kPublishPlugin), 1u);
  EXPECT_EQ(calls_of(remote::kOwnTexts), 1u);
}

TEST_F(Publishing, TheAnswerDecidesTheRecordsState) {
  struct Case {
    const char* name;
    std::string options;
    std::string state;
    std::optional<std::string> error;  // the flow's error, if it fails
    std::size_t lists;                 // 1: no confirmation ran
  };
  const auto draft = preview("answered", test::draft_source());
  auto other_version = test::receipt_for(draft);
  other_version.version = "1.0.1";
  // A refusal the flow recognises proves that nothing was published: the state is error, the user
  // gets a readable text and one list call is made. An unfamiliar refusal and a receipt for 1.0.1
  // instead of 1.0.0 prove nothing either way, so a second list call looks for the plugin, and the
  // record ends unknown without an error.
  const std::vector<Case> cases = {
      {"a refusal of the catalog", R"("refuse":{"publish_manager_plugin":"manager plugin slug or release version already exists"})",
       "error", "插件标识或新版本已存在。请重新预览，确认当前账号的更新权限和远端版本后再发布", 1},
      {"a refusal it does not know", R"("refuse":{"publish_manager_plugin":"quota exceeded"})", "unknown",
       std::nullopt, 2},
      {"a receipt of another version", R"("receipt":)" + TVL_MUST(json::to_text(other_version)), "unknown",
       std::nullopt, 2},
  };
  const auto source = committed_source("answered");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM manager_publications");
    start(c.options);
    const auto record = approved_record(preview("answered", source, std::nullopt, site_));
    auto sent = publish(record);
    if (c.error) {
      EXPECT_THAT(sent, IsError(Kind::Conflict, *c.error));
    } else {
      TVL_EXPECT_OK(sent);
    }
    EXPECT_EQ(state_of(record.id), c.state);
    EXPECT_EQ(calls_of(remote::kPublishPlugin), 1u);
    EXPECT_EQ(calls_of(remote::kListOwn), c.lists);
  }
}

TEST_F(Publishing, ARecordThatMayNotGoIsAnsweredWithoutAnyConnection) {
  start("");
  const auto source = committed_source("demo");
  // Completed: returned as stored.
  const auto p = preview("demo", source, std::nullopt, site_);
  const auto done_id = insert(p, "completed", true, test::receipt_for(p));
  const auto stored = TVL_MUST(manager_publication::get_publication(db(), done_id, site_));
  TVL_ASSIGN_OR_FAIL(auto same, publish(stored));
  EXPECT_EQ(same, stored);

  // A version-1 preview, approved.
  const auto v1 = approved_record(test::v1_preview("demo", source, {"tools"}, site_));
  EXPECT_THAT(publish(v1), IsError(Kind::Conflict, "请使用最新流程重新预览此插件发布"));

  // A send already made, whatever came of it.
  for (const std::string state : {"pending", "unknown", "error"}) {
    // The row is approved with its own digest, so the state is what stops the send.
    const auto id = insert(p, state);
    EXPECT_THAT(publish(TVL_MUST(manager_publication::get_publication(db(), id, site_))), IsError(Kind::Conflict, std::string(kNoResend)))
        << state;
  }
  // Another digest than the approved one.
  auto other = p;
  other.listing->summary = "Another summary.";
  // Recomputed so that the row is consistent in itself. Both digests are then valid, and the
  // refusal below comes from asking for p's digest on a record approved with another.
  other.digest = TVL_MUST(other.checked_digest(site_));
  const auto approved_other = insert(other, "intended");
  EXPECT_THAT(publish_approved(approved_other, p.digest, engine(), *settings_, token_, site_),
              IsError(Kind::Conflict, std::string(kStale)));
  // A legacy pixel cover.
  auto pixel = p;
  pixel.listing->cover_png = "iVBORw0KGgo=";
  // The digest accepts a cover of this kind, so such a record can be stored and approved. It is
  // the send that turns it away.
  pixel.digest = TVL_MUST(pixel.checked_digest(site_));
  EXPECT_THAT(publish(TVL_MUST(manager_publication::get_publication(db(), insert(pixel, "intended"), site_))),
              IsError(Kind::Conflict, "这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面"));

  EXPECT_TRUE(logged().empty()) << "the stand-in saw a request";
}

TEST_F(Publishing, ChangedOwnershipOrKeyIsRefusedBeforeTheClaim) {
  const auto source = committed_source("owned");
  const auto draft = preview("owned", source);
  // Each of the three copies differs from the expected plugin in one field: version 0.9.1 for
  // 0.9.0, release id 45 for 40, plugin id 8 for 7. One difference is enough for a refusal.
  auto moved_on = owned_for(draft);
  moved_on.version = "0.9.1";
  auto released_again = owned_for(draft);
  released_again.release_id = 45;
  auto other_plugin = owned_for(draft);
  other_plugin.id = 8;
  struct Case {
    const char* name;
    std::optional<std::int64_t> release;
    PublishedPlugin owned;
  };
  const std::vector<Case> cases = {
      {"a first release of a slug the account owns", std::nullopt, owned_for(draft)},
      {"a release whose plugin has a newer version", 7, moved_on},
      {"a release whose plugin has a newer release", 7, released_again},
      {"a release of another plugin", 7, other_plugin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM manager_publications");
    start(R"("account":)" + test::account_of({c.owned}));
    const auto record = approved_record(preview("owned", source, c.release, site_));
    EXPECT_THAT(publish(record), IsError(Kind::Conflict, std::string(kOwnership)));
    // Compares the whole record, not just its state, with the one returned by the approval, so any
    // visible trace of a claim would fail the test.
    EXPECT_EQ(TVL_MUST(manager_publication::get_publication(db(), record.id, site_)), record) << "nothing claimed";
    EXPECT_EQ(calls_of(remote::kPublishPlugin) + calls_of(remote::kPublishRelease), 0u);
  }

  // The key replaced after the approval: no connection is made.
  run("DELETE FROM manager_publications");
  start("");
  const auto record = approved_record(preview("owned", source, std::nullopt, site_));
  // The preview is still bound to the former key. The comparison needs no network, so it stops the
  // send even before the ownership check, as the empty log shows.
  TVL_ASSERT_OK(settings_->write_secret(automatic::kApiKeySecret, "sk-replaced"));
  EXPECT_THAT(publish(record), IsError(Kind::Conflict, "Brennix发布凭据已更改，请重新预览"));
  EXPECT_EQ(state_of(record.id), "intended");
  EXPECT_TRUE(logged().empty());
}

// A catalog whose publish tool answers what the case says and whose list
// is always empty; it keeps the names of the tools called.
class ScriptedRemote final : public Remote {
 public:
  explicit ScriptedRemote(std::function<CallResult()> publish) : publish_(std::move(publish)) {}
  // Notes the tool before answering, so a call that fails is counted too. The empty list lets a
  // first release pass the ownership check and gives a later confirmation nothing to find. Tools
  // other than the list get the scripted answer.
  CallResult call(std::string_view tool, const json::Value&, const runtime::CancellationToken&) const override {
    calls.emplace_back(tool);
    if (tool == remote::kListOwn) return TVL_MUST(json::parse(R"({"items":[]})"));
    return publish_();
  }
  // Mutable because call is const in the interface.
  mutable std::vector<std::string> calls;

 private:
  std::function<CallResult()> publish_;
};

TEST_F(Publishing, AFailureThatCertainlySentNothingIsAnErrorAndNotLookedUp) {
  // The list call here is the ownership check that precedes the send; "no lookup" means that no
  // second one follows the publish call.
  const std::vector<std::string> no_lookup = {std::string(remote::kListOwn), std::string(remote::kPublishPlugin)};
  auto looked_up = no_lookup;
  looked_up.emplace_back(remote::kListOwn);
  struct Case {
    const char* name;
    std::function<CallResult()> answer;
    std::string state;
    bool fails;
    std::vector<std::string> calls;
  };
  // The flag in CallFailure says whether the request certainly never left. With true the record
  // becomes error and the failure is returned. With false the plugin may exist, so the record
  // becomes unknown and the send returns normally.
  const std::vector<Case> cases = {
      {"unsent", [] { return std::unexpected(CallFailure{unavailable(), true}); }, "error", true, no_lookup},
      {"perhaps sent", [] { return std::unexpected(CallFailure{unavailable(), false}); }, "unknown", false,
       looked_up},
      {"cancelled after the claim",
       [this] {
         // Cancels from inside the publish call, when the record is already claimed. The outcome
         // is still recorded as unknown despite the cancelled token, but the confirmation is
         // skipped.
         token_.cancel();
         return std::unexpected(CallFailure{AppError::cancelled(), false});
       },
       "unknown", false, no_lookup},
  };
  const auto source = committed_source("scripted");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM manager_publications");
    // Undoes a cancellation left by an earlier case, which would otherwise carry over into the
    // next send.
    token_ = runtime::CancellationToken();
    const ScriptedRemote remote(c.answer);
    const auto record = approved_record(preview("scripted", source));
    auto sent = automatic::publish_with(engine(), *settings_, remote, record, token_, site_);
    if (c.fails) {
      EXPECT_THAT(sent, IsError(Kind::Other, std::string(kUnavailable)));
    } else {
      TVL_EXPECT_OK(sent);
    }
    EXPECT_EQ(state_of(record.id), c.state);
    // Compares names and order, so a repeated publish call or a lookup in the wrong place fails as
    // well.
    EXPECT_EQ(remote.calls, c.calls);
  }
}

}  // namespace
}  // namespace tvl::manager_publication
