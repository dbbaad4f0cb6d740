// Legacy records: verified at every read, one damaged row neither hides the
// others nor stops start-up, and reconciled results settle a record that has
// not changed meanwhile.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/logging/logging.h"
#include "publish_world.h"
#include "publishing/plugin_publish/component.h"
#include "publishing/plugin_publish/recovery.h"

namespace tvl::plugin_publish {
namespace {

using error::Kind;
using test::IsError;
using ::testing::HasSubstr;

// The log lines written while the capture lived.
class LogCapture {
 public:
  LogCapture() : guard_(logging::init(dir_.path())) {}
  // The result may hold an error or an empty optional; either way no writer belongs to this
  // capture, and counting log lines would prove nothing.
  bool installed() const { return guard_ && *guard_; }
  // Flushes first so that buffered lines reach the files. The directory is read in no fixed order,
  // so the joined text is good for counting but not for checking the order of lines.
  std::string lines() {
    if (installed()) (**guard_).flush();
    std::string out;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) out += test::read_file(file.path());
    return out;
  }

 private:
  // Must be declared before `guard_`: the guard is initialised from this directory's path, and
  // destruction in reverse order ends the logger before the directory object goes.
  test::TempDir dir_;
  Result<std::optional<logging::WriterGuard>> guard_;
};

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Records : public test::PublishWorld {
 protected:
  // The title is part of what is digested, so tests that store several rows pass a different title
  // for each to keep their digests apart.
  PublicationPreview preview(std::string title = "Demo adapter") {
    auto meta = test::listing();
    meta.title = std::move(title);
    return preview_of("demo", test::draft_source(), meta);
  }
  Result<PublicationRecord> get(const std::string& id) { return get_publication(engine().db(), id, test::test_site()); }
  std::int64_t events_of(const std::string& id) {
    return query<std::int64_t>("SELECT count(*) FROM plugin_publication_events WHERE publication_id=?1", id);
  }
};

// The row has no approval, step, file or work. All four must appear as explicit nulls in their
// usual places instead of being dropped from the JSON.
TEST_F(Records, AStoredRecordLoadsAndItsJsonCarriesNullsForWhatIsAbsent) {
  const auto id = store(preview(), "intended", "prepared", std::nullopt, std::nullopt, std::nullopt, false);
  TVL_ASSIGN_OR_FAIL(auto record, get(id));
  EXPECT_EQ(record.state, PublicationState::Intended);
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(record));
  EXPECT_THAT(text, HasSubstr(R"("approvedDigest":null,"state":"intended","phase":"prepared","lastStep":null,"fileId":null,"workId":null,"createdAt":"2024-01-01T00:00:00.000Z")"));
}

// The shape of the ID is checked before the lookup: 31 characters or a capital letter after the
// prefix give Invalid, while a well-formed ID without a row gives NotFound.
TEST_F(Records, IdsAlteredPreviewsDigestsAndStateTextsAreRefused) {
  EXPECT_THAT(get("publish_" + std::string(31, 'a')), IsError(Kind::Invalid, "Publication/provenance ID is invalid"));
  EXPECT_THAT(get("publish_" + std::string(31, 'a') + "A"), IsError(Kind::Invalid, "Publication/provenance ID is invalid"));
  EXPECT_THAT(get("publish_" + std::string(32, 'a')), IsError(Kind::NotFound, "Publication record"));
  // The window names the publication that is gone, in its language.
  const auto gone = get("publish_" + std::string(32, 'a')).error().presentation();
  EXPECT_EQ(gone.key, "publication.record_not_found");
  EXPECT_EQ(gone.args, (std::map<std::string, std::string>{{"id", "publish_" + std::string(32, 'a')}}));
  EXPECT_EQ(get("publish_" + std::string(31, 'a')).error().presentation().key, "publication.id_invalid");

  const auto altered = store(preview(), "intended", "prepared", std::nullopt);
  // The archive name edited, and the digest column made to match the edit.
  run("UPDATE plugin_publications SET preview_json=replace(preview_json,'demo-1.0.0.zip','demo-2.0.0.zip') WHERE id=?1", altered);
  // The update touches `preview_json` alone; both digest columns keep the values `store` wrote.
  // The refusal names the altered preview, which tells this case from the plain digest mismatch
  // below.
  EXPECT_THAT(get(altered), IsError(Kind::Conflict, "Stored publication preview, destination, archive or digest was altered"));

  // Stored without approval, so the approved digest is NULL and the changed `digest` column is the
  // one thing that can disagree with the intact preview.
  const auto digest = store(preview("Second"), "intended", "prepared", std::nullopt, std::nullopt, std::nullopt, false);
  run("UPDATE plugin_publications SET digest='x' WHERE id=?1", digest);
  EXPECT_THAT(get(digest), IsError(Kind::Conflict, "Stored publication digest differs"));

  // State texts are matched with their case. The error has the Json kind because the text is
  // refused as an unknown enum variant, before any rule about states applies.
  const auto cased = store(preview("Third"), "Intended", "prepared", std::nullopt);
  EXPECT_THAT(get(cased), IsError(Kind::Json, HasSubstr("unknown variant `Intended`")));

  // Another endpoint than the one this build talks to.
  const auto elsewhere = store(preview("Fourth"), "intended", "prepared", std::nullopt);
  // The row itself is intact and was built for the test site. Passing another endpoint is enough
  // to have it refused, so a record cannot be carried over to a different destination.
  EXPECT_THAT(get_publication(engine().db(), elsewhere, {"https://other.example/api/v1/mcp"}),
              IsError(Kind::Conflict, "Stored publication preview, destination, archive or digest was altered"));
}

TEST_F(Records, OnlyTheAllowedCombinationsOfStatePhaseStepAndIdsLoad) {
  struct Case {
    std::string_view state, phase;
    std::optional<std::string> step;
    std::optional<std::int64_t> file, work;
    bool approved;
    bool ok;
  };
  // Some rows differ from a neighbour in one respect. `partPutPending` is refused as "intended"
  // but loads as "unknown"; "completed" loads only once work 9 is there; `createUploadPending`
  // must not have a file ID yet, while `startUploadPending` without one is refused. The last row
  // pairs a publishing phase with the step before it. A prepared record loads with or without
  // approval.
  const Case cases[] = {
      {"intended", "prepared", std::nullopt, std::nullopt, std::nullopt, false, true},
      {"intended", "prepared", std::nullopt, std::nullopt, std::nullopt, true, true},
      {"intended", "uploadCreated", "createUpload", 5, std::nullopt, false, false},
      {"intended", "partPutPending", "putPart", 5, std::nullopt, true, false},
      {"unknown", "partPutPending", "putPart", 5, std::nullopt, true, true},
      {"completed", "completed", "publishWork", 5, std::nullopt, true, false},
      {"completed", "completed", "publishWork", 5, 9, true, true},
      {"pending", "createUploadPending", "createUpload", 5, std::nullopt, true, false},
      {"pending", "createUploadPending", "createUpload", std::nullopt, std::nullopt, true, true},
      {"error", "startUploadPending", "startUpload", std::nullopt, std::nullopt, true, false},
      {"intended", "awaitingScan", "completeUpload", 5, std::nullopt, true, true},
      {"unknown", "publishWorkPending", "completeUpload", 5, std::nullopt, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter goes into the title, so each case gets a preview, and therefore a digest, of its
    // own.
    const auto id = store(preview("Case " + std::to_string(n++)), c.state, c.phase, c.step, c.file, c.work, c.approved);
    SCOPED_TRACE(std::string(c.state) + " " + std::string(c.phase));
    if (c.ok) TVL_EXPECT_OK(get(id));
    else EXPECT_THAT(get(id), IsError(Kind::Conflict, "Stored publication state, phase, consent or remote IDs are inconsistent"));
  }
}

TEST_F(Records, ADamagedRecordIsLeftOutOfItsPageWithAWarningButStillAnswersItsError) {
  LogCapture log;
  ASSERT_TRUE(log.installed()) << "another logger is installed";
  const auto first = store(preview("First"), "intended", "prepared", std::nullopt);
  const auto bad = store(preview("Bad one"), "intended", "prepared", std::nullopt);
  const auto last = store(preview("Last"), "intended", "prepared", std::nullopt);
  // Edits the title inside the stored JSON only, so the preview no longer agrees with its digest.
  // The row stays between the two good ones.
  run("UPDATE plugin_publications SET preview_json=replace(preview_json,'Bad one','Bad two') WHERE id=?1", bad);
  TVL_ASSIGN_OR_FAIL(auto page, list_publications(engine().db(), std::nullopt, test::test_site()));
  ASSERT_EQ(page.size(), 2u);
  // The page runs from the newest record to the oldest, and the damaged row leaves no gap or
  // placeholder in it.
  EXPECT_EQ(page[0].id, last);
  EXPECT_EQ(page[1].id, first);
  EXPECT_THAT(get(bad), IsError(Kind::Conflict, ::testing::_));
  // Counted after both the listing and the direct read, so the two together may log the ID only
  // once: reading the record by its ID answers with the error and adds no line of its own.
  EXPECT_EQ(occurrences(log.lines(), bad), 1u);

  // The cursor is the ID of the last record already seen and is itself excluded. The damaged row
  // is passed over on this page as well, which leaves only the first record.
  TVL_ASSIGN_OR_FAIL(auto older, list_publications(engine().db(), last, test::test_site()));
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].id, first);
  // A well-formed cursor that matches no row gives an empty page, neither an error nor the first
  // page again.
  TVL_ASSIGN_OR_FAIL(auto none, list_publications(engine().db(), "publish_" + std::string(32, 'f'), test::test_site()));
  EXPECT_TRUE(none.empty());
}

TEST_F(Records, StartUpTurnsPendingRecordsUnknownAndLeavesADamagedOneWithAWarning) {
  LogCapture log;
  ASSERT_TRUE(log.installed()) << "another logger is installed";
  // The three rows cover the three outcomes: a pending record that is intact, a pending one that
  // will be damaged, and one that is not pending and must be passed over.
  const auto first = store(preview("First"), "pending", "partPutPending", "putPart", 5);
  const auto second = store(preview("Second"), "pending", "startUploadPending", "startUpload", 6);
  const auto settled = store(preview("Third"), "intended", "uploadReady", "completeUpload", 7);
  run("UPDATE plugin_publications SET preview_json=replace(preview_json,'Second','Altered') WHERE id=?1", second);
  // Joins state, time and preview into one string, so a single comparison after the recovery shows
  // that none of the three moved.
  const auto second_before = query<std::string>("SELECT state||updated_at||preview_json FROM plugin_publications WHERE id=?1", second);

  TVL_ASSIGN_OR_FAIL(auto changed, recover_pending_publications(engine().db(), test::test_site()));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].id, first);
  TVL_ASSIGN_OR_FAIL(auto now, get(first));
  EXPECT_EQ(now.state, PublicationState::Unknown);
  // Only the state changes. The phase, step and file ID stay, since they are what a later
  // reconciliation uses to know which call was left open.
  EXPECT_EQ(now.phase, PublicationPhase::PartPutPending);
  EXPECT_NE(now.updated_at, "2024-01-02T00:00:00.000Z");
  EXPECT_EQ(events_of(first), 1);
  // The event holds the new state beside the old phase, step and file: "unknown",
  // "partPutPending", "putPart" and 5, joined. `work_id` is left out because it is NULL here, and
  // joining a NULL in SQL makes the whole string NULL.
  EXPECT_EQ(query<std::string>("SELECT state||phase||last_step||file_id FROM plugin_publication_events WHERE publication_id=?1", first),
            "unknownpartPutPendingputPart5");
  EXPECT_EQ(query<std::string>("SELECT state||updated_at||preview_json FROM plugin_publications WHERE id=?1", second), second_before);
  EXPECT_EQ(events_of(second), 0);
  // The stored time is still the constant from `store`, so the recovery did not write to the row
  // that was not pending.
  EXPECT_EQ(query<std::string>("SELECT updated_at FROM plugin_publications WHERE id=?1", settled), "2024-01-02T00:00:00.000Z");
  EXPECT_EQ(occurrences(log.lines(), second), 1u);
}

TEST_F(Records, ADatabaseFailureStopsTheRecoveryAndChangesNothing) {
  const auto id = store(preview(), "pending", "partPutPending", "putPart", 5);
  // Makes the insert of the event fail. The record's state must then still be "pending", so the
  // state change and its event stand or fall together. Unlike a damaged row, which is skipped, a
  // database error is returned to the caller.
  run("CREATE TRIGGER refuse BEFORE INSERT ON plugin_publication_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(recover_pending_publications(engine().db(), test::test_site()), IsError(Kind::Db, HasSubstr("refused")));
  EXPECT_EQ(query<std::string>("SELECT state FROM plugin_publications WHERE id=?1", id), "pending");
}

// Makes a record in memory for `apply_finish`, without a database. The digest is not computed from
// the preview, so such a record suits only code that does not verify it. Approval equals the
// digest, so consent holds unless a test takes it away.
PublicationRecord record_at(PublicationState state, PublicationPhase phase, std::optional<PublicationStep> step,
                            std::optional<std::int64_t> file, std::optional<std::int64_t> work = std::nullopt) {
  PublicationRecord r;
  r.preview.digest = std::string(64, 'd');
  r.approved_digest = r.preview.digest;
  r.state = state;
  r.phase = phase;
  r.last_step = step;
  r.file_id = file;
  r.work_id = work;
  return r;
}

// `apply_finish` changes the record in place and answers true when it moved, false when the result
// was already recorded, and an error when the result does not fit.
TEST(ApplyFinish, MovesEachStepFromItsPendingPhaseAndRefusesEveryOtherPosition) {
  using P = PublicationPhase;
  using S = PublicationState;
  using St = PublicationStep;
  struct Case {
    std::string_view what;
    PublicationRecord record;
    St step;
    std::optional<std::int64_t> file, work;
    // Which alternative is held decides the check. The value of the bool is not looked at, and a
    // string literal selects `const char*`, not bool.
    std::variant<std::pair<P, S>, bool, const char*> expect;  // new position, "unchanged", or the error text
  };
  // The first row starts without a file ID and receives 4 from the result. Unknown and Pending
  // both appear as starting states, and Intended appears for the scan wait. The row with file ID 0
  // also has the wrong step and the wrong file, so its message shows that the IDs are tested for
  // being positive before either of those. Repeating a finished publish with the same work 9 is
  // harmless, but work 8 is refused.
  const Case cases[] = {
      {"create upload", record_at(S::Unknown, P::CreateUploadPending, St::CreateUpload, std::nullopt), St::CreateUpload, 4, std::nullopt,
       std::pair{P::UploadCreated, S::Intended}},
      {"complete upload", record_at(S::Pending, P::CompleteUploadPending, St::CompleteUpload, 4), St::CompleteUpload, 4, std::nullopt,
       std::pair{P::UploadReady, S::Intended}},
      {"after the scan", record_at(S::Intended, P::AwaitingScan, St::CompleteUpload, 4), St::CompleteUpload, 4, std::nullopt,
       std::pair{P::UploadReady, S::Intended}},
      {"publish", record_at(S::Unknown, P::PublishWorkPending, St::PublishWork, 4), St::PublishWork, 4, 9,
       std::pair{P::Completed, S::Completed}},
      {"already published, same work", record_at(S::Completed, P::Completed, St::PublishWork, 4, 9), St::PublishWork, 4, 9, false},
      {"already published, other work", record_at(S::Completed, P::Completed, St::PublishWork, 4, 9), St::PublishWork, 4, 8,
       "Remote work identity changed"},
      {"file id 0 first", record_at(S::Unknown, P::PublishWorkPending, St::CompleteUpload, 4), St::PublishWork, 0, 9,
       "Remote IDs must be positive integers"},
      {"other step", record_at(S::Unknown, P::PublishWorkPending, St::PublishWork, 4), St::CompleteUpload, 4, std::nullopt,
       "Remote result is for a different step"},
      {"other file", record_at(S::Unknown, P::PublishWorkPending, St::PublishWork, 4), St::PublishWork, 5, 9,
       "Remote file identity changed"},
      {"publish without work", record_at(S::Unknown, P::PublishWorkPending, St::PublishWork, 4), St::PublishWork, 4, std::nullopt,
       "Remote result IDs do not match the publication step"},
      {"error state", record_at(S::Error, P::PublishWorkPending, St::PublishWork, 4), St::PublishWork, 4, 9,
       "Remote result cannot transition this publication"},
  };
  // Each case is copied because `apply_finish` writes to the record and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    auto r = apply_finish(c.record, c.step, c.file, c.work);
    if (const auto* to = std::get_if<std::pair<P, S>>(&c.expect)) {
      // Needs both a result without error and the value true. The message tells the two failures
      // apart: "unchanged" means the call succeeded but moved nothing.
      ASSERT_TRUE(r && *r) << (r ? "unchanged" : r.error().debug());
      EXPECT_EQ(c.record.phase, to->first);
      EXPECT_EQ(c.record.state, to->second);
      if (c.work) {
        EXPECT_EQ(c.record.work_id, c.work);
      }
    } else if (std::holds_alternative<bool>(c.expect)) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), std::get<const char*>(c.expect));
    }
  }
  // The same position and IDs as the "publish" row, which succeeds; only the approval is gone.
  // This shows that consent is demanded again when a result is recorded, not just before sending.
  auto unapproved = record_at(S::Unknown, P::PublishWorkPending, St::PublishWork, 4);
  unapproved.approved_digest.reset();
  EXPECT_THAT(apply_finish(unapproved, St::PublishWork, 4, 9),
              IsError(Kind::Denied, "Publication requires consent for this exact preview digest"));
}

TEST_F(Records, SettlementCompletesAnUnchangedRecordOnceAndRefusesAChangedOne) {
  const auto id = store(preview(), "unknown", "publishWorkPending", "publishWork", 4);
  // Keep this copy: it is the caller's view of the record before the settlement, and it is used
  // again below once it is out of date.
  TVL_ASSIGN_OR_FAIL(auto read, get(id));
  TVL_ASSIGN_OR_FAIL(auto done, finish_reconciliation(engine(), read, 9, test::test_site()));
  EXPECT_EQ(done.state, PublicationState::Completed);
  EXPECT_EQ(done.work_id, 9);
  EXPECT_EQ(events_of(id), 1);
  // The record handed back equals a fresh read, including its new time, so a caller can go on with
  // it without loading it again.
  EXPECT_EQ(TVL_MUST(get(id)), done);
  // The copy read before the first settlement is stale now: nothing is
  // written twice.
  EXPECT_THAT(finish_reconciliation(engine(), read, 9, test::test_site()),
              IsError(Kind::Conflict, "发布记录已变更，请刷新后重新核对"));
  EXPECT_EQ(events_of(id), 1);
  // `done` matches the stored row, so this refusal is not about staleness: a completed record has
  // no open step left to settle, and the message differs accordingly.
  EXPECT_THAT(finish_reconciliation(engine(), done, 9, test::test_site()),
              IsError(Kind::Conflict, "Publication cannot be reconciled at this phase"));
  const auto other = store(preview("Other"), "unknown", "completeUploadPending", "completeUpload", 5);
  TVL_ASSIGN_OR_FAIL(auto other_read, get(other));
  auto changed = other_read;
  // Only the caller's copy is altered; the row is untouched. A difference in `updated_at` alone is
  // enough to count as changed.
  changed.updated_at = "2020-01-01T00:00:00.000Z";
  EXPECT_THAT(finish_reconciliation(engine(), changed, std::nullopt, test::test_site()),
              IsError(Kind::Conflict, "发布记录已变更，请刷新后重新核对"));
  EXPECT_EQ(events_of(other), 0);
  // The refused attempt above wrote nothing, so the genuine copy still settles. This step yields
  // no work ID, hence the nullopt, and the record goes back to Intended, ready for the next step.
  TVL_ASSIGN_OR_FAIL(auto ready, finish_reconciliation(engine(), other_read, std::nullopt, test::test_site()));
  EXPECT_EQ(ready.phase, PublicationPhase::UploadReady);
  EXPECT_EQ(ready.state, PublicationState::Intended);
}

}  // namespace
}  // namespace tvl::plugin_publish
