// Records in a real manager.db: the verified load with its receipt cap,
// listing around a damaged row, the guarded transition, the pending guard,
// start-up recovery, creation and the duplicate check.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/logging/logging.h"
#include "publication_world.h"
#include "publishing/manager_publication/creation.h"
#include "publishing/manager_publication/records.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::manager_publication {
namespace {

using error::Kind;
using test::IsError;
using test::kStale;

// The log lines written while the capture lived.
class LogCapture {
 public:
  LogCapture() : guard_(logging::init(dir_.path())) {}
  // Two layers have to hold: initialisation succeeded, and it returned a writer. The inner value
  // can be empty when another logger is already installed.
  bool installed() const { return guard_ && *guard_; }
  std::string lines() {
    // Flushing comes first because lines still held by the writer would be missing from the files
    // read next.
    if (installed()) (**guard_).flush();
    std::string out;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) out += test::read_file(file.path());
    return out;
  }

 private:
  // The directory is declared before the guard, so it exists when logging starts and is removed
  // only after the writer has been destroyed.
  test::TempDir dir_;
  Result<std::optional<logging::WriterGuard>> guard_;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Records : public test::PublicationWorld {
 protected:
  // Previews of one package that differ in their digest.
  PublicationPreview preview(std::string tag, std::optional<std::int64_t> release = std::nullopt) {
    // The tag is part of the digested content, so two tags give two publications of the same slug
    // and version, while equal tags give the same digest.
    return test::v1_preview("demo", test::draft_source(), {std::move(tag)}, test::test_site(), release);
  }
  Result<PublicationRecord> get(const std::string& id) { return manager_publication::get_publication(db(), id, test::test_site()); }
};

TEST_F(Records, IdsOfAnotherFormAreRefusedBeforeAnyQuery) {
  const std::string hex(32, 'a');
  // The cases are 31 digits, 33 digits, an uppercase digit, a prefix with one wrong letter, and
  // another prefix. The refusal must be Invalid, which sets them apart from a well-formed id that
  // finds no row.
  for (const std::string& id : {"manager_publish_" + hex.substr(1), "manager_publish_" + hex + "a",
                               "manager_publish_" + hex.substr(1) + "A", "manager_publisx_" + hex, "publish_" + hex}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(get(id), IsError(Kind::Invalid, "管理器插件发布记录 ID 无效"));
    EXPECT_EQ(get(id).error().presentation().key, "publication.manager_id_invalid");
  }
  // This id has the right form, so it gets past the check and reaches the query; the answer
  // changes from invalid to not found.
  EXPECT_THAT(get("manager_publish_" + hex), IsError(Kind::NotFound, "管理器插件发布记录"));
  EXPECT_EQ(get("manager_publish_" + hex).error().presentation().key, "publication.manager_record_not_found");
}

TEST_F(Records, RowsThatDisagreeWithTheirPreviewFailToLoad) {
  const auto p = preview("a");
  struct Case {
    const char* name;
    std::string state;
    bool approved;
    bool receipt;
    std::string edit;  // SQL run on the row, ?1 its id
  };
  // Each case breaks one rule: approval or receipt against the state, a column against the
  // preview, or the receipt against the version. The edits use SQL because the regular functions
  // would not store such rows. The added space in the tags case turns a known member into an
  // unknown one.
  const std::vector<Case> cases = {
      {"pending without approval", "pending", false, false, ""},
      {"completed without receipt", "completed", true, false, ""},
      {"intended with a receipt", "intended", true, true, ""},
      {"approval of another digest", "intended", true, false,
       "UPDATE manager_publications SET approved_digest='" + std::string(64, 'f') + "' WHERE id=?1"},
      {"digest column", "intended", false, false,
       "UPDATE manager_publications SET digest='" + std::string(64, 'f') + "' WHERE id=?1"},
      {"version column", "intended", false, false, "UPDATE manager_publications SET version='2.0.0' WHERE id=?1"},
      {"target column", "intended", false, false, "UPDATE manager_publications SET target_plugin_id=4 WHERE id=?1"},
      {"preview with an unknown member", "intended", false, false,
       "UPDATE manager_publications SET preview_json=replace(preview_json,'\"tags\"','\"tags \"') WHERE id=?1"},
      {"receipt of another version", "completed", true, true,
       "UPDATE manager_publications SET remote_json=replace(remote_json,'1.0.0','1.0.1') WHERE id=?1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = insert(p, c.state, c.approved,
                           c.receipt ? std::optional<PublishedPlugin>(test::receipt_for(p)) : std::nullopt);
    if (!c.edit.empty()) run(c.edit, id);
    // The defects share one error, so a caller learns that the record cannot be used but not which
    // rule it broke.
    EXPECT_THAT(get(id), IsError(Kind::Conflict, std::string(kStale)));
    run("DELETE FROM manager_publications WHERE id=?1", id);
  }
  // The same rows as they should be load.
  EXPECT_TRUE(get(insert(p, "completed", true, test::receipt_for(p))));
  // A pending row needs its approval but no receipt. Loading the sound rows shows that the
  // failures above come from the defects and not from how the rows are inserted.
  EXPECT_TRUE(get(insert(p, "pending", true)));
}

TEST_F(Records, AReceiptOverTheCapIsRefusedWithoutBeingRead) {
  const auto p = preview("a");
  const auto id = insert(p, "completed", true, test::receipt_for(p));
  // Padded inside an ignored member to an exact byte length; "é" makes the
  // cap count bytes, not characters.
  const auto receipt = TVL_MUST(json::to_text(test::receipt_for(p)));
  // The closing brace is dropped, the pad member opened, and the final two bytes kept for the
  // quote and brace. The number of x's is bytes - head.size() - 2, so the total is exactly the
  // requested length.
  const auto padded = [&](std::size_t bytes) {
    std::string head = receipt.substr(0, receipt.size() - 1) + R"(,"pad":"é)";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  };
  // 524288 bytes is exactly the cap and still loads; one byte more is refused. As "é" takes two
  // bytes, the longer text has at most 524288 characters and would pass if characters were
  // counted.
  run("UPDATE manager_publications SET remote_json=?2 WHERE id=?1", id, padded(524288));
  EXPECT_TRUE(get(id));
  run("UPDATE manager_publications SET remote_json=?2 WHERE id=?1", id, padded(524289));
  EXPECT_THAT(get(id), IsError(Kind::Conflict, std::string(kStale)));
}

TEST_F(Records, AnEditedRowIsLeftOutOfItsPageWithOneWarningAndStillAnswersItsError) {
  LogCapture log;
  ASSERT_TRUE(log.installed()) << "another logger is installed";
  const auto first = insert(preview("first"), "intended", false);
  const auto bad = insert(preview("middle"), "intended", false);
  const auto last = insert(preview("last"), "intended", false);
  // Edited from outside, by the sqlite3 shell on the live file.
  const auto edited = test::run_shell("sqlite3 '" + layout().database().string() +
                                      "' \"UPDATE manager_publications SET preview_json=replace(preview_json,'middle','muddle') "
                                      "WHERE id='" + bad + "'\"");
  // Without this check a failed shell command would leave the row intact and only show up as a
  // third record in the page. The edited preview is still valid JSON, but its content no longer
  // matches the stored digest.
  ASSERT_EQ(edited.status, 0);
  TVL_ASSIGN_OR_FAIL(auto page, manager_publication::list_publications(db(), std::nullopt, test::test_site()));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, last);
  EXPECT_EQ(page[1].id, first);
  // The log is read before the damaged record is requested directly, so the one line counted here
  // comes from listing.
  EXPECT_EQ(occurrences(log.lines(), bad), 1u);
  EXPECT_THAT(get(bad), IsError(Kind::Conflict, std::string(kStale)));

  // The cursor itself is excluded and the page continues with older records. The damaged row lies
  // between the two and is skipped here as well.
  TVL_ASSIGN_OR_FAIL(auto older, manager_publication::list_publications(db(), last, test::test_site()));
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].id, first);
  TVL_ASSIGN_OR_FAIL(auto oldest, manager_publication::list_publications(db(), first, test::test_site()));
  EXPECT_TRUE(oldest.empty());
  // A well-formed cursor that matches no record gives an empty page and no error.
  TVL_ASSIGN_OR_FAIL(auto none, manager_publication::list_publications(db(), "manager_publish_" + std::string(32, 'f'), test::test_site()));
  EXPECT_TRUE(none.empty());
}

TEST_F(Records, OfTwoFlowsThatReadOnePendingRecordOnlyTheFirstOutcomeIsStored) {
  const auto p = preview("a");
  const auto id = insert(p, "pending");
  // This copy stands for what both flows read. A transition goes through only while the stored row
  // still matches the copy it is given.
  const auto seen = TVL_MUST(get(id));
  TVL_ASSIGN_OR_FAIL(auto done, transition(engine(), seen, "completed", test::receipt_for(p), test::test_site()));
  EXPECT_EQ(done.state, PublicationState::Completed);
  EXPECT_EQ(done.remote, test::receipt_for(p));
  // Pending to unknown would be a valid step by itself. It is refused because the row is already
  // completed, and a late failure must not overwrite a stored success.
  EXPECT_THAT(transition(engine(), seen, "unknown", std::nullopt, test::test_site()),
              IsError(Kind::Conflict, std::string(kStale)));
  EXPECT_EQ(state_of(id), "completed");
  // An armed guard dropped afterwards leaves the completed record alone.
  { UnknownOnDrop guard(db(), id); }
  EXPECT_EQ(state_of(id), "completed");
}

TEST_F(Records, ATransitionThatWouldBreakARuleStoresNothing) {
  const auto p = preview("a");
  const auto id = insert(p, "pending");
  const auto seen = TVL_MUST(get(id));
  auto other = test::receipt_for(p);
  other.version = "1.0.1";
  // The receipt names version 1.0.1 while the approved preview has 1.0.0. The two attempts after
  // it fail for a missing receipt on completed and for a receipt on error.
  EXPECT_THAT(transition(engine(), seen, "completed", other, test::test_site()),
              IsError(Kind::Conflict, std::string(kStale)));
  EXPECT_THAT(transition(engine(), seen, "completed", std::nullopt, test::test_site()),
              IsError(Kind::Conflict, std::string(kStale)));
  EXPECT_THAT(transition(engine(), seen, "error", test::receipt_for(p), test::test_site()),
              IsError(Kind::Conflict, std::string(kStale)));
  // A state name that does not exist comes back as a database error, unlike the stale-record
  // conflict of the attempts before it.
  EXPECT_THAT(transition(engine(), seen, "lost", std::nullopt, test::test_site()), test::IsErrorKind(Kind::Db));
  // The whole record is compared, not just its state, so a partly stored attempt would be noticed.
  // It also shows that the same copy stayed valid through all four refusals.
  EXPECT_EQ(TVL_MUST(get(id)), seen);
  // An armed guard turns a pending record unknown; a disarmed one does not.
  {
    UnknownOnDrop guard(db(), id);
    guard.disarm();
  }
  EXPECT_EQ(state_of(id), "pending");
  { UnknownOnDrop guard(db(), id); }
  // The guard acts when its scope ends, so a flow that leaves early, without disarming it, cannot
  // leave its record pending.
  EXPECT_EQ(state_of(id), "unknown");
}

TEST_F(Records, StartUpRecoveryTurnsPendingRecordsUnknownAndLeavesOthersAsTheyWere) {
  const auto pending = insert(preview("a"), "pending");
  const auto intended = insert(preview("b"), "intended", false);
  const auto before = updated_at(intended);
  TVL_ASSIGN_OR_FAIL(auto changed, manager_publication::recover_pending_publications(db()));
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(state_of(pending), "unknown");
  // Inserted rows carry this fixed time, so a different value shows that recovery also renewed the
  // time of the row it changed.
  EXPECT_NE(updated_at(pending), "2024-01-02T00:00:00.000Z");
  EXPECT_EQ(state_of(intended), "intended");
  EXPECT_EQ(updated_at(intended), before);
  // The recovered row still passes the verified load, so its approval and preview remain
  // consistent with the new state.
  EXPECT_TRUE(get(pending));
}

TEST_F(Records, CreatingTwiceGivesOneRecordUntilItFailed) {
  const auto p = preview("a");
  TVL_ASSIGN_OR_FAIL(auto first, create(db(), p, test::test_site()));
  EXPECT_EQ(first.state, PublicationState::Intended);
  EXPECT_EQ(first.created_at, first.updated_at);
  TVL_ASSIGN_OR_FAIL(auto again, create(db(), p, test::test_site()));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(count("manager_publications"), 1);
  // The approval is set together with the state, so the row looks like one that was approved and
  // then failed. Such a row no longer stops a new record from being created.
  run("UPDATE manager_publications SET state='error',approved_digest=digest WHERE id=?1", first.id);
  TVL_ASSIGN_OR_FAIL(auto fresh, create(db(), p, test::test_site()));
  EXPECT_NE(fresh.id, first.id);
  EXPECT_EQ(count("manager_publications"), 2);
  // A stored row of the same digest whose preview differs: nothing stored.
  run("UPDATE manager_publications SET preview_json=replace(preview_json,'\"a\"','\"b\"') WHERE id=?1", fresh.id);
  // The digest column still matches, so creation finds this row, but its preview now names tag
  // "b". Reusing it would return other content than was asked for, so creation refuses and the
  // count stays at two.
  EXPECT_THAT(create(db(), p, test::test_site()), IsError(Kind::Conflict, std::string(kStale)));
  EXPECT_EQ(count("manager_publications"), 2);
}

TEST_F(Records, CreationReusesTheNewestRowOfTheDigestThatDidNotFail) {
  const auto p = preview("a");
  insert(p, "intended", false);
  // Of three rows with one digest, the last inserted has failed and is passed over. The unknown
  // row is the newest of the remaining two and wins over the older intended one.
  const auto newest = insert(p, "unknown");
  insert(p, "error");
  TVL_ASSIGN_OR_FAIL(auto reused, create(db(), p, test::test_site()));
  EXPECT_EQ(reused.id, newest);
  EXPECT_EQ(reused.state, PublicationState::Unknown);
  // The fixed insertion time is still there, so reusing a record returns it without touching its
  // row.
  EXPECT_EQ(reused.updated_at, "2024-01-02T00:00:00.000Z");
  EXPECT_EQ(count("manager_publications"), 3);
}

TEST_F(Records, ARecordReadsBackFromItsOwnJsonAndFromTheWiderForms) {
  const auto p = preview("a");
  const auto record = TVL_MUST(get(insert(p, "completed", true, test::receipt_for(p))));
  const auto text = TVL_MUST(json::to_text(record));
  EXPECT_TRUE(text.find(R"("state":"completed")") != std::string::npos);
  EXPECT_EQ(TVL_MUST(json::from_text<PublicationRecord>(text)), record);
  // The state as an object named after it; the approval and receipt left off.
  auto wider = text;
  // The 19 characters replaced are exactly the state member, name and value, so the rest of the
  // text stays valid JSON.
  wider.replace(wider.find(R"("state":"completed")"), 19, R"("state":{"completed":null})");
  EXPECT_EQ(TVL_MUST(json::from_text<PublicationRecord>(wider)).state, PublicationState::Completed);
  const auto intended = TVL_MUST(get(insert(p, "intended", false)));
  auto bare = TVL_MUST(json::to_text(intended));
  // Each member is removed together with its trailing comma. Leaving them out must read the same
  // as null, so the result equals the full record.
  for (const std::string member : {R"("approvedDigest":null,)", R"("remote":null,)"}) {
    bare.erase(bare.find(member), member.size());
  }
  EXPECT_EQ(TVL_MUST(json::from_text<PublicationRecord>(bare)), intended);
  // Omitted optional members are accepted, but an additional one is refused: the closing brace is
  // cut off and a member the record does not know is appended.
  EXPECT_FALSE(json::from_text<PublicationRecord>(text.substr(0, text.size() - 1) + R"(,"phase":"x"})"));
  // The object form of the state allows null as its only content, so a 1 in its place is refused.
  EXPECT_FALSE(json::from_text<PublicationRecord>(
      wider.replace(wider.find(R"({"completed":null})"), 18, R"({"completed":1})")));
}

TEST_F(Records, TheDuplicateCheckBlocksOnlyWhatConcernsThisPublication) {
  // The releases all go to plugin 7. The version decides whether they collide, and the tag gives
  // each its own digest.
  const auto release_of = [](const std::string& version, const std::string& tag) {
    return test::v1_preview("demo", test::draft_source(), {tag}, test::test_site(), 7, {}, version);
  };
  // A release of 1.2.0 to plugin 7, which the account holds at 1.0.0.
  const auto release = release_of("1.2.0", "r");
  const auto claimed = TVL_MUST(get(insert(release, "intended")));
  auto owned = test::receipt_for(release, 7);
  owned.version = "1.0.0";
  // The connection lives only as long as the call, so none is held while the test inserts or
  // changes rows between checks.
  const auto check = [&](const std::optional<PublishedPlugin>& o) {
    auto conn = db().conn();
    return check_duplicate(*conn, claimed, o);
  };
  EXPECT_TRUE(check(owned));

  // A completed 1.1.0 does not block it; a completed 1.2.0 to the same
  // plugin does, and without an owned plugin any completed one does.
  const auto old = release_of("1.1.0", "o");
  insert(old, "completed", true, test::receipt_for(old, 7));
  // The completed 1.1.0 and the claimed 1.2.0 go to the same plugin but differ in version, so the
  // earlier release is no duplicate.
  EXPECT_TRUE(check(owned));
  const auto same = release_of("1.2.0", "s");
  const auto done = insert(same, "completed", true, test::receipt_for(same, 7));
  EXPECT_THAT(check(owned), IsError(Kind::Conflict, "该插件的此版本已发布，请重新预览新版本"));
  // Without an owned plugin the check cannot tie completed records to a plugin of this account, so
  // the completed slug alone blocks and the message asks for the ownership to be checked.
  EXPECT_THAT(check(std::nullopt), IsError(Kind::Conflict, "该插件已有发布记录，请重新预览并核对当前账号的插件归属"));
  // The completed 1.2.0 is removed because it would go on blocking; the checks below are then
  // decided by the pending row alone.
  run("DELETE FROM manager_publications WHERE id=?1", done);

  // Another publication of the slug that is running or uncertain blocks.
  const auto pending = insert(release_of("1.0.0", "p"), "pending");
  EXPECT_THAT(check(owned), IsError(Kind::Conflict, "该插件正在发布，请等待本次发布完成"));
  run("UPDATE manager_publications SET state='unknown' WHERE id=?1", pending);
  EXPECT_THAT(check(owned), IsError(Kind::Conflict, "该插件有尚未确认的发布，请打开发布记录查看状态"));
}

TEST_F(Records, SendingNeedsTheApprovedDigestAndAStateThatMaySend) {
  const auto p = preview("a");
  const auto intended = insert(p, "intended", false);
  // The digest passed in is right, but the row holds no approval, so knowing the digest is not
  // enough to send.
  EXPECT_THAT(approved(db(), intended, p.digest, test::test_site()), IsError(Kind::Conflict, std::string(kStale)));
  const auto completed = insert(p, "completed", true, test::receipt_for(p));
  // A completed record passes this step when the digest matches, while a wrong digest is refused
  // even for a completed record.
  EXPECT_TRUE(approved(db(), completed, p.digest, test::test_site()));
  EXPECT_THAT(approved(db(), completed, std::string(64, 'f'), test::test_site()),
              IsError(Kind::Conflict, std::string(kStale)));
  const auto pending = insert(p, "pending");
  // Approval and digest both match here, so it is the pending state alone that prevents a second
  // send.
  EXPECT_THAT(approved(db(), pending, p.digest, test::test_site()),
              IsError(Kind::Conflict, "此发布不能重复发送，请打开发布记录查看状态"));
}

}  // namespace
}  // namespace tvl::manager_publication
