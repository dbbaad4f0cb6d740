// Reconciling unknown records against the maker site's stand-in: an
// automatic publication by the confirmation over its bound key, an older
// record by the account search of at most five pages, each completed only
// when the account shows exactly what was approved; other states answered
// without a request.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "maker_world.h"
#include "publishing/manager_publication/approval.h"
#include "publishing/manager_publication/creation.h"
#include "publishing/manager_publication/publishing.h"
#include "publishing/manager_publication/reconciliation.h"
#include "publishing/manager_publication_remote/remote.h"
#include "result_matchers.h"

namespace tvl::manager_publication {
namespace {

using error::Kind;
using test::IsError;
using Outcome = ReconciliationOutcome;

// The tests share one pattern: start the test server with JSON members describing its answers,
// insert a record, run the real reconciliation or marking on its id, then compare the stored state
// and the requests seen. Request counts begin anew with each start, so a test that starts the
// server twice counts only the requests since the latest start. Several records of one slug can
// stand side by side because rows are inserted directly, without the duplicate check.
class Reconciliation : public test::MakerWorld {
 protected:
  // The unknown record of `slug` (a version-2 preview bound to the
  // configured key when `automatic`) at site_.
  PublicationRecord unknown(const std::string& slug, bool automatic) {
    // The two preview kinds lead to two ways of proof: a version-2 preview with a binding is
    // settled by the confirmation, a version-1 preview by searching the account.
    const auto p = automatic ? test::v2_preview(slug, test::draft_source(), std::nullopt, "0.9.0", site_, binding())
                             : test::v1_preview(slug, test::draft_source(), {"tools", "Demo"}, site_);
    // The row is read back through the verified load, so a preview that disagrees with its row
    // fails here and not later inside the behaviour being tested.
    return TVL_MUST(manager_publication::get_publication(db(), insert(p, "unknown"), site_));
  }
  // The receipt either kind of preview of `slug` gets, with an id apart
  // from the generated plugins' 1 to N.
  static PublishedPlugin receipt(const std::string& slug, bool automatic) {
    // Site and binding are left out since they do not alter the receipt. The id 1000 lies above
    // the largest generated account used here, which has 500 plugins.
    return test::receipt_for(automatic ? test::v2_preview(slug, test::draft_source())
                                       : test::v1_preview(slug, test::draft_source(), {"tools", "Demo"}),
                             1000);
  }
  // Only the id is handed over, so the stored row decides the outcome. Calling this twice with the
  // same record object therefore shows how a row already completed by the first call is answered.
  Result<Outcome> reconcile(const PublicationRecord& r) {
    return reconcile_publication(engine(), *settings_, r.id, site_);
  }
  Result<PublicationRecord> mark(const PublicationRecord& r) {
    return mark_unpublished(engine(), *settings_, r.id, site_);
  }
  // Both publishing calls are added up, so zero means that neither a new plugin nor a release went
  // out.
  std::size_t sends() const { return calls_of(remote::kPublishPlugin) + calls_of(remote::kPublishRelease); }
};

// Several refusals share the Conflict kind, so the exact text is what tells a wrong state apart
// from a plugin that has already arrived.
constexpr std::string_view kOnlyUnknownFirst = "只有结果不确定的新插件发布可以标记为未发布";
constexpr std::string_view kArrived = "Brennix账号中已有此插件，请先核对结果";

TEST_F(Reconciliation, AFirstSendKilledAfterItsClaimIsFoundAbsentMarkedByTheUserAndThenSentOnce) {
  // A live catalog, empty until a publication reaches it.
  const auto source = committed_source("killed");
  start(R"("live":true,"receipt":)" + TVL_MUST(json::to_text(test::receipt_for(test::v2_preview("killed", source)))));
  // The same preview is used to create, approve, send and prepare again. Its digest stays the same
  // throughout, which is what makes the later creations meet the earlier record.
  const auto p = test::v2_preview("killed", source, std::nullopt, "0.9.0", site_, binding());
  const auto created = TVL_MUST(create(db(), p, site_));
  const auto approved = TVL_MUST(approve_publication(engine(), created.id, p.digest, site_));
  // Claimed, then the process killed before anything went out: the next
  // start finds the record pending and makes it unknown.
  TVL_ASSERT_OK(claim_checked(engine(), approved, std::nullopt,
                              ClaimCredentials{binding(), *settings_, runtime::CancellationToken()}, site_));
  // The count of one proves that the claim had been stored as pending, since recovery changes
  // pending records only.
  EXPECT_EQ(recover_pending_publications(db()), 1);
  const auto stuck = TVL_MUST(manager_publication::get_publication(db(), created.id, site_));
  ASSERT_EQ(stuck.state, PublicationState::Unknown);
  // Stuck: the same content is the same record, which may not go again.
  EXPECT_EQ(TVL_MUST(create(db(), p, site_)).id, stuck.id);
  const runtime::CancellationToken token;
  EXPECT_THAT(publish_approved(stuck.id, p.digest, engine(), *settings_, token, site_),
              IsError(Kind::Conflict, "此发布不能重复发送，请打开发布记录查看状态"));

  // The account is still empty and can be read to its end, so absence is proven. Reconciling only
  // reports this; the record leaves unknown through the separate marking step.
  EXPECT_EQ(reconcile(stuck), Outcome::Absent);
  EXPECT_EQ(state_of(stuck.id), "unknown") << "the answer alone changes nothing";
  TVL_ASSIGN_OR_FAIL(auto marked, mark(stuck));
  EXPECT_EQ(marked.state, PublicationState::Error);
  EXPECT_EQ(marked.remote, std::nullopt);
  EXPECT_EQ(state_of(stuck.id), "error");
  // The first marking moved the record to error, so a second one meets a state that may no longer
  // be marked.
  EXPECT_THAT(mark(stuck), IsError(Kind::Conflict, std::string(kOnlyUnknownFirst)));
  EXPECT_EQ(sends(), 0u);

  // Prepared again, the slug is free: a new record, sent once.
  const auto again = TVL_MUST(create(db(), p, site_));
  // Creation reuses a row of the same digest unless that row failed. Marking the record as error
  // is therefore what allows a new id here, and the new record needs its own approval before it
  // can be sent.
  EXPECT_NE(again.id, stuck.id);
  TVL_ASSERT_OK(approve_publication(engine(), again.id, p.digest, site_));
  TVL_ASSIGN_OR_FAIL(auto sent, publish_approved(again.id, p.digest, engine(), *settings_, token, site_));
  EXPECT_EQ(sent.state, PublicationState::Completed);
  // The server was started once in this test, so the single call covers the stuck record as well
  // as the new one.
  EXPECT_EQ(calls_of(remote::kPublishPlugin), 1u);
  EXPECT_EQ(state_of(stuck.id), "error");
}

TEST_F(Reconciliation, APluginThatArrivedIsConfirmedAndNeverMarked) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic" : "without snapshot");
    const auto slug = std::string(automatic ? "arrived" : "arrived-older");
    const auto remote = receipt(slug, automatic);
    // Another version of the plugin counts as arrived too: it is not proven,
    // but the slug is there.
    auto other_version = remote;
    other_version.version = "1.0.1";
    // The unproven version comes first and the exact receipt second. Each case starts the server
    // with its own account and inserts its own unknown record.
    for (const auto& [shown, outcome] : std::vector<std::pair<PublishedPlugin, Outcome>>{
             {other_version, Outcome::Unconfirmed}, {remote, Outcome::Verified}}) {
      start(R"("account":)" + test::account_with(shown, test::package_files(slug)));
      const auto record = unknown(slug, automatic);
      // Marking has to be tried before reconciling. In the verified case reconciling completes the
      // record, and marking would then be refused for its state and not because the plugin was
      // found.
      EXPECT_THAT(mark(record), IsError(Kind::Conflict, std::string(kArrived)));
      EXPECT_EQ(state_of(record.id), "unknown");
      EXPECT_EQ(reconcile(record), outcome);
      EXPECT_EQ(sends(), 0u);
    }
  }
}

TEST_F(Reconciliation, OnlyAnUnknownFirstPublicationMayBeMarkedAndOnlyAfterAWholeRead) {
  // The account search reads at most five pages: 499 other plugins are the
  // whole account, 500 may not be.
  struct Case {
    const char* name;
    int others;
    Outcome outcome;
    bool marks;
  };
  // A page holds 100 plugins. With 499 the fifth page has 99 entries and shows the end of the
  // list; with 500 it is full, so more could follow and absence is not proven.
  for (const auto& c : std::vector<Case>{{"499 other plugins", 499, Outcome::Absent, true},
                                         {"500 other plugins", 500, Outcome::Unconfirmed, false}}) {
    SCOPED_TRACE(c.name);
    start(R"("account":)" + test::account_of({}, json::Value::object(), c.others));
    const auto record = unknown("elsewhere", false);
    EXPECT_EQ(reconcile(record), c.outcome);
    if (c.marks) {
      TVL_ASSIGN_OR_FAIL(auto marked, mark(record));
      EXPECT_EQ(marked.state, PublicationState::Error);
    } else {
      // An incomplete list gives an error and not a refusal by state: the record could be marked,
      // but the account could not be read far enough to permit it.
      EXPECT_THAT(mark(record), IsError(Kind::Other, std::string(test::kUnavailable)));
      EXPECT_EQ(state_of(record.id), "unknown");
    }
  }

  // Another state or a release: refused before any request.
  start(R"("account":)" + test::account_of({}));
  const auto first = test::v1_preview("other-states", test::draft_source(), {"tools"}, site_);
  // The target plugin id 7 makes this preview a release, which is refused even in the unknown
  // state that a first publication may be marked from.
  const auto release = test::v1_preview("a-release", test::draft_source(), {"tools"}, site_, 7);
  for (const auto& [p, state] : std::vector<std::pair<PublicationPreview, std::string>>{
           {first, "intended"}, {first, "pending"}, {first, "completed"}, {first, "error"}, {release, "unknown"}}) {
    SCOPED_TRACE(p.slug + " " + state);
    // A completed row needs a receipt to pass the verified load, while the other states must be
    // stored without one.
    const auto id = insert(p, state, true, state == "completed" ? std::optional(test::receipt_for(p)) : std::nullopt);
    EXPECT_THAT(mark(TVL_MUST(manager_publication::get_publication(db(), id, site_))),
                IsError(Kind::Conflict, std::string(kOnlyUnknownFirst)));
    EXPECT_EQ(state_of(id), state);
  }
  EXPECT_TRUE(logged().empty()) << "the stand-in saw a request";
}

TEST_F(Reconciliation, TheAccountShowingTheApprovedPublicationCompletesItAndOneTagMoreDoesNot) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic, by the confirmation" : "without snapshot, by the account search");
    const auto slug = std::string(automatic ? "auto" : "older");
    const auto remote = receipt(slug, automatic);
    auto tagged = remote;
    // One additional tag is the only difference from the approved publication, so this account
    // must not complete the record although slug, version and id agree.
    tagged.tags.push_back("extra");

    start(R"("account":)" + test::account_with(tagged, test::package_files(slug)));
    const auto more = unknown(slug, automatic);
    TVL_ASSIGN_OR_FAIL(auto unconfirmed, reconcile(more));
    EXPECT_EQ(unconfirmed, Outcome::Unconfirmed);
    EXPECT_EQ(state_of(more.id), "unknown");

    start(R"("account":)" + test::account_with(remote, test::package_files(slug)));
    const auto record = unknown(slug, automatic);
    TVL_ASSIGN_OR_FAIL(auto verified, reconcile(record));
    EXPECT_EQ(verified, Outcome::Verified);
    const auto done = TVL_MUST(manager_publication::get_publication(db(), record.id, site_));
    EXPECT_EQ(done.state, PublicationState::Completed);
    // The receipt read from the account is stored with the record, just as if the original answer
    // had arrived.
    EXPECT_EQ(done.remote, remote);
    EXPECT_EQ(calls_of(remote::kOwnTexts), 1u);
    // The small account fits on one page, so the two list calls are the first look and a second
    // one that notices a release changed in the meantime.
    EXPECT_EQ(calls_of(remote::kListOwn), 2u);
    EXPECT_EQ(calls_of(remote::kPublishPlugin) + calls_of(remote::kPublishRelease), 0u);
  }
}

TEST_F(Reconciliation, OnlyAnUnknownRecordReachesTheCatalog) {
  start("");
  const auto p = test::v1_preview("demo", test::draft_source(), {"tools"}, site_);
  struct Case {
    std::string state;
    Outcome outcome;
  };
  // A completed record is answered as verified from its own row. The other three states are
  // answered as unconfirmed, and each state must remain as it was.
  for (const auto& c : std::vector<Case>{{"completed", Outcome::Verified},
                                         {"error", Outcome::Unconfirmed},
                                         {"intended", Outcome::Unconfirmed},
                                         {"pending", Outcome::Unconfirmed}}) {
    SCOPED_TRACE(c.state);
    const auto id = insert(p, c.state, true,
                           c.state == "completed" ? std::optional(test::receipt_for(p)) : std::nullopt);
    EXPECT_EQ(reconcile_publication(engine(), *settings_, id, site_), c.outcome);
    EXPECT_EQ(state_of(id), c.state);
  }
  EXPECT_TRUE(logged().empty()) << "the stand-in saw a request";
  // The id has the right prefix but one digit in place of 32, so its form alone gets it refused.
  EXPECT_THAT(reconcile_publication(engine(), *settings_, "manager_publish_0", site_),
              IsError(Kind::Invalid, "管理器插件发布记录 ID 无效"));
}

TEST_F(Reconciliation, TheSearchReadsFivePagesAtMostAndCountsOnlyACompleteList) {
  const auto remote = receipt("paged", false);
  const auto texts = test::stored_texts(remote, test::package_files("paged"), remote.tags);
  struct Case {
    const char* name;
    int generated;  // after the plugin itself
    Outcome outcome;
    std::size_t lists;
  };
  // The plugin itself adds one to the generated count: 498 + 1 = 499 takes five pages plus the
  // second look, so six lists. 499 + 1 = 500 fills all five pages, and the search stops there
  // without asking for texts.
  for (const auto& c : std::vector<Case>{{"499 plugins", 498, Outcome::Verified, 6},
                                         {"500 plugins", 499, Outcome::Unconfirmed, 5}}) {
    SCOPED_TRACE(c.name);
    start(R"("account":)" + test::account_of({remote}, texts, c.generated));
    const auto record = unknown("paged", false);
    EXPECT_EQ(reconcile(record), c.outcome);
    EXPECT_EQ(calls_of(remote::kListOwn), c.lists);
    EXPECT_EQ(calls_of(remote::kOwnTexts), c.outcome == Outcome::Verified ? 1u : 0u);
  }
}

TEST_F(Reconciliation, WhatTheAccountCannotProveLeavesTheRecordUnknown) {
  const auto remote = receipt("vague", false);
  const auto files = test::package_files("vague");
  const auto texts = test::stored_texts(remote, files, remote.tags);
  // The twin keeps the slug under another id, which leaves the search with two candidates for one
  // publication.
  auto twin = remote;
  twin.id = 8;
  // One plugin added in front between the pages: the second page starts
  // with the first page's last plugin.
  auto newcomer = remote;
  newcomer.id = 2000;
  newcomer.slug = "newcomer";
  auto released = remote;
  released.release_id += 1;
  auto newer = remote;
  newer.version = "1.0.1";
  auto crlf = files[1].text;
  // Inserting "\r" moves the newline to at + 1, so the search resumes at at + 2. From "a\nb" with
  // at = 1 comes "a\r\nb", and searching goes on at 3; starting earlier would find the same
  // newline again and never end.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  struct Case {
    const char* name;
    std::string options;
  };
  // In the two-page case, the plugin and 99 generated ones fill the first page, so a second is
  // requested. By then the account holds 101 plugins, and the second page repeats the one that
  // ended the first.
  const std::vector<Case> cases = {
      {"the slug twice", R"("account":)" + test::account_of({remote, twin}, texts)},
      {"one id on two pages", R"("account":)" + test::account_of({remote}, texts, 99) +
                                  R"(,"switchAfter":1,"later":)" + test::account_of({newcomer, remote}, texts, 99)},
      {"texts with other line endings", R"("account":)" + test::account_with(remote, files, {}, crlf)},
      {"another release on the second look", R"("account":)" + test::account_with(remote, files) +
                                                 R"(,"switchAfter":1,"later":)" + test::account_with(released, files)},
      {"another version", R"("account":)" + test::account_with(newer, files)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options);
    const auto record = unknown("vague", false);
    EXPECT_EQ(reconcile(record), Outcome::Unconfirmed);
    EXPECT_EQ(state_of(record.id), "unknown");
  }
}

TEST_F(Reconciliation, AChangedKeyIsRefusedForAnAutomaticRecordAndASettledOneIsVerifiedAgain) {
  const auto remote = receipt("twice", true);
  start(R"("account":)" + test::account_with(remote, test::package_files("twice")));
  const auto record = unknown("twice", true);
  // The record is bound to the key it was previewed with, so replacing the key must stop
  // reconciliation before a request goes out under another credential. Writing the former key back
  // makes the same record usable again.
  TVL_ASSERT_OK(settings_->write_secret(automatic::kApiKeySecret, "sk-replaced"));
  EXPECT_THAT(reconcile(record), IsError(Kind::Conflict, "Brennix发布凭据已更改，请重新预览"));
  EXPECT_TRUE(logged().empty());
  TVL_ASSERT_OK(settings_->write_secret(automatic::kApiKeySecret, test::kMakerKey));
  EXPECT_EQ(reconcile(record), Outcome::Verified);
  // The second call must be answered from the completed record, so the number of logged requests
  // stays where the first call left it.
  const auto asked = logged().size();
  EXPECT_EQ(reconcile(record), Outcome::Verified);
  EXPECT_EQ(logged().size(), asked);
}

TEST_F(Reconciliation, TwoAtOnceCompleteTheRecordOnce) {
  const auto remote = receipt("racing", false);
  start(R"("account":)" + test::account_with(remote, test::package_files("racing")));
  const auto record = unknown("racing", false);
  // Each thread writes its own result, and both are read only after the join, so the results need
  // no lock.
  std::optional<Result<Outcome>> first, second;
  std::thread other([&] { second = reconcile(record); });
  first = reconcile(record);
  other.join();
  int verified = 0;
  for (const auto* r : {&*first, &*second}) {
    if (*r) {
      EXPECT_EQ(**r, Outcome::Verified);
      ++verified;
    } else {
      // The slower call may have read the record while it was still unknown. Its guarded
      // transition then finds the row changed and is refused; had it read the row later, it would
      // have answered verified.
      EXPECT_THAT(*r, IsError(Kind::Conflict, std::string(test::kStale)));
    }
  }
  // Timing decides whether one or both calls report success, so the test asks for at least one and
  // then checks the single stored result.
  EXPECT_GE(verified, 1);
  const auto done = TVL_MUST(manager_publication::get_publication(db(), record.id, site_));
  EXPECT_EQ(done.state, PublicationState::Completed);
  EXPECT_EQ(done.remote, remote);
}

}  // namespace
}  // namespace tvl::manager_publication
