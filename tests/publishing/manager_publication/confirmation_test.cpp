// The automatic flow's reads of the catalog against the maker site's
// stand-in: the account's one plugin of a slug over pages, the historical
// version floor in a real manager.db, and the confirmation of an uncertain
// send, with the key in a real encrypted credential store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "maker_world.h"
#include "publishing/manager_publication/confirmation.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/manager_publication_remote/remote.h"
#include "result_matchers.h"

namespace tvl::manager_publication::automatic {
namespace {

using error::Kind;
using test::IsError;
using test::kUnavailable;

// Fixture for one record under test: unknown_record stores a send whose outcome is open, account
// scripts what the catalog shows, start serves it and connects, and confirm asks whether the two
// agree. The connection exists only after start, so confirm and owned_slug need a start that
// succeeded.
class Confirmation : public test::MakerWorld {
 protected:
  // Hides the base method and calls it first for a new peer, since that sets the site_ used by
  // connect. The old transport is dropped before its peer is replaced. If connecting fails,
  // transport_ stays null, which is why tests assert it before use.
  void start(const std::string& options) {
    transport_.reset();
    MakerWorld::start(options);
    auto connected = remote::Transport::connect(*settings_, token_, site_);
    TVL_EXPECT_OK(connected);
    if (connected) transport_ = std::make_unique<remote::Transport>(std::move(*connected));
  }
  // An unknown record of the automatic flow bound to the configured key.
  PublicationRecord unknown_record() {
    // The binding is computed from kMakerKey, so the record still refers to that key after a test
    // stores another one.
    const auto p = test::v2_preview("demo", test::draft_source(), std::nullopt, "0.9.0", test::test_site(), binding());
    return TVL_MUST(manager_publication::get_publication(db(), insert(p, "unknown"), test::test_site()));
  }
  // An empty `tags` falls back to the plugin's own tags in account_with, and an empty `skill` to
  // the record's second file.
  static std::string account(const PublishedPlugin& plugin, const PublicationPreview& p,
                             std::vector<std::string> tags, std::string skill = {}) {
    return test::account_with(plugin, p.files, std::move(tags), skill);
  }
  Result<std::optional<PublicationRecord>> confirm(const PublicationRecord& r) {
    return confirm_with(engine(), *settings_, *transport_, r, token_, test::test_site());
  }

  runtime::CancellationToken token_;
  std::unique_ptr<remote::Transport> transport_;
};

TEST_F(Confirmation, TagsThatDifferOnlyInLetterCaseOrBlanksConfirmWithTheSecondReceipt) {
  const auto record = unknown_record();
  auto remote = test::receipt_for(record.preview);
  remote.tags = {"DEMO   game", "Tools"};
  auto later = remote;
  // The reason is the only difference between the two receipts, so comparing done->remote shows
  // which of the two was stored.
  later.reason = "reviewed";
  const auto texts = account(remote, record.preview, remote.tags);
  start(R"("account":)" + texts + R"(,"later":)" + account(later, record.preview, later.tags) + R"(,"switchAfter":1)");
  ASSERT_TRUE(transport_);
  TVL_ASSIGN_OR_FAIL(auto done, confirm(record));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, PublicationState::Completed);
  EXPECT_EQ(done->remote, later);
  // Reads the row again, so the confirmation has to be in the database and not just in the
  // returned record.
  EXPECT_EQ(state_of(record.id), "completed");
}

// Each case spoils one piece of evidence. Missing proof is an empty result and not an error, and
// because the row stays unknown, one record serves every case.
TEST_F(Confirmation, WhatTheCatalogDoesNotProveLeavesTheRecordUnknown) {
  const auto record = unknown_record();
  const auto remote = test::receipt_for(record.preview);
  auto released = remote;
  // The texts and tags still match here, so a different release id alone must prevent the
  // confirmation.
  released.release_id += 1;
  auto fewer = remote;
  // Shortens both the listed tags and the stored ones, because the case passes fewer.tags for the
  // texts as well.
  fewer.tags.pop_back();
  struct Case {
    const char* name;
    std::string options;
  };
  const std::vector<Case> cases = {
      {"another release on the second look",
       R"("account":)" + account(remote, record.preview, remote.tags) + R"(,"later":)" +
           account(released, record.preview, released.tags) + R"(,"switchAfter":1)"},
      {"no plugin of the slug", R"("account":{"plugins":[]})"},
      {"one tag missing", R"("account":)" + account(fewer, record.preview, fewer.tags)},
      {"texts with a newline more", R"("account":)" + account(remote, record.preview, remote.tags,
                                                                record.preview.files[1].text + "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options);
    ASSERT_TRUE(transport_);
    TVL_ASSIGN_OR_FAIL(auto none, confirm(record));
    EXPECT_FALSE(none);
    EXPECT_EQ(state_of(record.id), "unknown");
  }
}

TEST_F(Confirmation, AChangedKeyOrARecordInAnotherStateIsNeverConfirmed) {
  const auto record = unknown_record();
  const auto remote = test::receipt_for(record.preview);
  // This account would prove the record, so the refusals below come from the state or the key
  // alone.
  start(R"("account":)" + account(remote, record.preview, remote.tags));
  ASSERT_TRUE(transport_);
  for (const std::string state : {"intended", "pending", "completed", "error"}) {
    auto other = record;
    // Changes just the copy in memory. The stored row remains unknown, as the last check expects.
    other.state = TVL_MUST(json::from_value<PublicationState>(json::Value(state)));
    TVL_ASSIGN_OR_FAIL(auto none, confirm(other));
    EXPECT_FALSE(none) << state;
  }
  // Zero calls show that the state is checked before the catalog is read.
  EXPECT_EQ(calls_of(remote::kListOwn), 0u);
  // The transport was connected with the old key and still works, so the conflict must come from
  // comparing the record's binding with the key now configured.
  TVL_EXPECT_OK(settings_->write_secret(kApiKeySecret, "sk-replaced"));
  EXPECT_THAT(confirm(record), IsError(Kind::Conflict, "Brennix发布凭据已更改，请重新预览"));
  EXPECT_EQ(calls_of(remote::kListOwn), 0u);
  EXPECT_EQ(state_of(record.id), "unknown");
}

TEST_F(Confirmation, TheSlugLookupPagesUntilAShortPageAndFailsClosed) {
  struct Case {
    const char* name;
    std::string account;
    std::size_t calls;
  };
  // A page holds 100 plugins. With 99 the first page is short and ends the search; with 100 it is
  // full, so a second, empty page has to be read.
  const std::vector<Case> cases = {
      {"99 plugins", R"({"generate":99})", 1},
      {"100 plugins", R"({"generate":100})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(R"("account":)" + c.account);
    ASSERT_TRUE(transport_);
    TVL_ASSIGN_OR_FAIL(auto found, owned_slug(*transport_, "gen-42", token_));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 42);
    EXPECT_EQ(calls_of(remote::kListOwn), c.calls);
  }
  // The slug twice, the second time on a later page.
  start(R"("account":{"plugins":[{"id":1000,"releaseId":5,"slug":"gen-150","version":"1.0.0","tags":[],"hidden":false}],"generate":160})");
  // The listed plugin comes first and the generated gen-150 is entry 151, on page two. Stopping at
  // the first match would miss the duplicate.
  EXPECT_THAT(owned_slug(*transport_, "gen-150", token_),
              IsError(Kind::Conflict, "Brennix账号下有多个相同 slug 的插件，请核对后重新预览"));
  // An id seen on an earlier page again (the list shifted).
  start(R"("account":{"plugins":[{"id":150,"releaseId":5,"slug":"early","version":"1.0.0","tags":[],"hidden":false}],"generate":160})");
  // No plugin has the slug "none", so the repeated id 150 alone causes the error. Answering "not
  // found" from a shifted list could hide an existing plugin.
  EXPECT_THAT(owned_slug(*transport_, "none", token_), IsError(Kind::Other, std::string(kUnavailable)));
  // Fifty full pages and still more.
  start(R"("account":{"generate":5001})");
  // 5001 is fifty pages of 100 plus one. gen-1 is on the first page, yet the lookup fails because
  // a later duplicate cannot be ruled out.
  EXPECT_THAT(owned_slug(*transport_, "gen-1", token_), IsError(Kind::Other, std::string(kUnavailable)));
  EXPECT_EQ(calls_of(remote::kListOwn), 50u);
}

TEST_F(Confirmation, TheHistoricalFloorCountsOnlyCompletedReleasesOfThatPlugin) {
  const auto release_of = [](const std::string& version, const std::string& tag, std::int64_t plugin) {
    return test::v1_preview("demo", test::draft_source(), {tag}, test::test_site(), plugin, {}, version);
  };
  PublishedPlugin current;
  current.id = 7;
  current.slug = "demo";
  current.version = "1.1.0";
  TVL_ASSIGN_OR_FAIL(auto none, higher_confirmed_version(db(), current));
  EXPECT_FALSE(none);
  // At or below the remote's version, another state, another plugin: none.
  const auto low = release_of("1.1.0", "a", 7);
  // Equal to the current 1.1.0 and therefore not higher.
  insert(low, "completed", true, test::receipt_for(low, 7));
  const auto pending = release_of("1.5.0", "b", 7);
  // Would raise the floor to 1.5.0 if the state were ignored.
  insert(pending, "pending");
  const auto elsewhere = release_of("1.6.0", "c", 8);
  insert(elsewhere, "completed", true, test::receipt_for(elsewhere, 8));
  const auto other_slug =
      test::v1_preview("other", test::draft_source(), {"d"}, test::test_site(), 7, {}, "1.7.0");
  // Shares id 7 but not the slug, so matching the id alone would wrongly give 1.7.0.
  insert(other_slug, "completed", true, test::receipt_for(other_slug, 7));
  TVL_ASSIGN_OR_FAIL(auto still_none, higher_confirmed_version(db(), current));
  EXPECT_FALSE(still_none);
  // Higher ones: the highest by precedence, not by text.
  for (const auto& [v, tag] : std::vector<std::pair<std::string, std::string>>{{"1.9.0", "d"}, {"1.10.0", "e"}}) {
    const auto p = release_of(v, tag, 7);
    insert(p, "completed", true, test::receipt_for(p, 7));
  }
  TVL_ASSIGN_OR_FAIL(auto floor, higher_confirmed_version(db(), current));
  // As text "1.9.0" sorts after "1.10.0"; compared as numbers, 10 is above 9.
  EXPECT_EQ(floor, "1.10.0");
  // A stored completed version that is no version fails the lookup.
  run("UPDATE manager_publications SET version='1.x' WHERE version='1.9.0'");
  // The valid 1.10.0 row is still there, but the lookup reports the bad row instead of skipping
  // it.
  EXPECT_THAT(higher_confirmed_version(db(), current), IsError(Kind::Invalid, "适配包版本必须符合 SemVer: 1.x"));
}

TEST_F(Confirmation, APinnedConnectionUsesTheProvenKeyAndRefusesAChangedOne) {
  start(R"("echoAuth":false)");
  TVL_ASSIGN_OR_FAIL(auto pinned, connect_bound(binding(), *settings_, token_, site_));
  EXPECT_EQ(pinned.connection().api_key(), test::kMakerKey);
  TVL_EXPECT_OK(settings_->write_secret(kApiKeySecret, "sk-replaced"));
  // The open connection keeps the key it was proven with, even after the settings change.
  EXPECT_EQ(pinned.connection().api_key(), test::kMakerKey);
  // binding() still describes kMakerKey, so a new connection finds a different key configured and
  // is refused.
  EXPECT_THAT(connect_bound(binding(), *settings_, token_, site_),
              IsError(Kind::Conflict, "Brennix发布凭据已更改，请重新预览"));
}

}  // namespace
}  // namespace tvl::manager_publication::automatic
