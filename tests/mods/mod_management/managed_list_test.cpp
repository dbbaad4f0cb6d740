// The managed-mod list: hiding plans, records and archives, and bringing
// live installs back, over the file engine's real database.
#include <gtest/gtest.h>

#include <map>

#include "engine_fixture.h"
#include "mods/mod_management/install_status.h"
#include "mods/mod_management/managed_list.h"
#include "mods/mod_management/visibility.h"
#include "result_matchers.h"
#include "rows.h"

namespace {

namespace mm = tvl::mod_management;
namespace rows = tvl::test::rows;
using tvl::Result;
using tvl::error::Kind;
using tvl::test::IsError;
using tvl::test::IsErrorKind;

// Stands in for the installs module: the stored status is rewritten from
// the derived status, listing reads the effective status, and inspection
// answers what the test set.
class TestInstalls final : public mm::InstallRecords {
 public:
  // Opens its own transaction around reconcile_from. A failed step returns before the commit, so a
  // status rewrite is not committed without the membership step that follows it.
  Result<void> reconcile(const tvl::transaction::FileEngine& engine) const override {
    auto conn = engine.db().conn();
    auto txn = TVL_TRY(conn->begin());
    TVL_TRY(reconcile_from(*conn));
    return txn.commit();
  }
  // Works on the caller's connection and begins no transaction, so it can run inside one the
  // caller already holds. Installs without a linked transaction keep their stored status, as there
  // is nothing to derive one from.
  Result<void> reconcile_from(tvl::db::Connection& conn) const override {
    TVL_TRY(conn.execute("UPDATE installs SET status=(" + mm::derived_status_sql() +
                         ") WHERE EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id)"));
    return mm::restore_membership(conn);
  }
  // The status comes from the effective-status expression and not straight from the stored column.
  // Newest installs come first, and a game without installs gives an empty list.
  Result<std::vector<mm::ListedInstall>> read_installs(const tvl::transaction::FileEngine& engine,
                                                       std::string_view game_id) const override {
    auto conn = engine.db().conn();
    auto rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::string>>(
        "SELECT id," + mm::effective_status_sql() + " FROM installs WHERE game_id=?1 ORDER BY installed_at DESC",
        game_id)));
    std::vector<mm::ListedInstall> out;
    for (auto& [id, status] : rows) out.push_back({id, status, "null"});
    return out;
  }
  // An id without a prepared verdict is answered as not found, so a test must fill verdicts before
  // it previews or removes a reviewed record.
  Result<mm::InstallVerdict> inspect_install(const tvl::transaction::FileEngine&,
                                             std::string_view install_id) const override {
    auto it = verdicts.find(std::string(install_id));
    if (it == verdicts.end()) return std::unexpected(tvl::AppError::not_found("安装"));
    return it->second;
  }
  std::map<std::string, mm::InstallVerdict> verdicts;
};

// Builds installs, uninstalls and archives as bare database rows for game_1, then calls the real
// managed-list functions on them. Row ids follow from the install id: "i1" gives transaction
// "t_i1", uninstall "u_i1" and trash item "trash_i1", and the tests rely on these names in their
// own SQL.
class ManagedList : public tvl::test::EngineFixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base only leaves the base's own SetUp. The wrapper makes this one
    // stop as well, before it uses the database.
    ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
    auto conn = db().conn();
    TVL_ASSERT_OK(conn->execute("INSERT INTO mod_library_categories(key,directory) VALUES ('c','C')"));
  }

  // An install made by a transaction of `status`, optionally from an archive.
  void install(const std::string& id, const std::string& status, std::optional<std::string> archive = std::nullopt) {
    // This metadata is what ties an install to its archive: "a1" gives {"libraryEntryId":"a1"}.
    // The id is pasted in unescaped, so test ids must not contain quotes or backslashes.
    const std::string metadata = archive ? R"({"libraryEntryId":")" + *archive + R"("})" : "{}";
    TVL_ASSERT_OK(rows::insert_file_transaction(
        db(), {.id = "t_" + id, .status = status, .game_id = "game_1", .journal_json = "[]"}));
    TVL_ASSERT_OK(rows::insert_install(db(), {.id = id, .game_id = "game_1", .metadata_json = metadata}));
    // The link row comes last because it names both rows inserted above.
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = "t_" + id}));
  }
  // Adds a second, committed transaction to the install and leaves the first one and the install
  // row as they are. The trash item belongs to that second transaction, which lets a test play a
  // restore from the trash.
  void uninstall(const std::string& id) {
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "u_" + id, .status = "committed", .game_id = "game_1"}));
    TVL_ASSERT_OK(rows::insert_install_transaction(
        db(), {.install_id = id, .transaction_id = "u_" + id, .action = "uninstall"}));
    TVL_ASSERT_OK(rows::insert_trash_item(
        db(), {.id = "trash_" + id, .original_path = "/x/" + id, .trash_path = "/t/" + id, .transaction_id = "u_" + id}));
  }
  // Inserts a ready entry owned by game_1 in the category from SetUp. Its paths derive from the
  // id, "a1/a" and "a1/p" for "a1", and no file is written, so hiding an archive has to work from
  // the rows alone.
  void archive(const std::string& id) {
    auto conn = db().conn();
    TVL_ASSERT_OK(conn->execute(
        "INSERT INTO mod_library_entries(id,category_key,game_name,game_name_key,game_id,name,filename,"
        "archive_relative_path,payload_relative_path,size,sha256,source_id,version,integrity_verified,created_at,"
        "state) VALUES (?1,'c','G','g','game_1','n','f.zip',?1||'/a',?1||'/p',1,'00','local','1',1,'t','ready')",
        id));
  }
  // The kinds stored here are "install" and "archive". A removed plan is found under "install",
  // since a plan is an install that has not run.
  bool hidden(const std::string& kind, const std::string& id) {
    auto conn = db().conn();
    return conn
        ->query_row<bool>("SELECT EXISTS(SELECT 1 FROM removed_mod_items WHERE game_id='game_1' AND kind=?1 AND "
                          "item_id=?2)",
                          kind, id)
        .value_or(false);
  }
  Result<void> remove(mm::Target::Kind kind, const std::string& id,
                      std::optional<std::string_view> approved = std::nullopt) {
    return mm::remove_inner(engine(), installs_, "game_1", mm::Target{kind, id}, approved);
  }
  // If the listing fails, the expectation records it and an empty list is returned, so the
  // caller's comparison still runs without reading a missing value.
  std::vector<std::string> visible() {
    auto listed = mm::visible_installs(engine(), installs_, "game_1");
    EXPECT_TRUE(listed);
    std::vector<std::string> ids;
    if (listed)
      for (const auto& i : *listed) ids.push_back(i.id);
    return ids;
  }
  TestInstalls installs_;
};

TEST(Target, JsonForms) {
  using T = mm::Target;
  TVL_ASSIGN_OR_FAIL(auto a, tvl::json::from_text<T>(R"({"id":"x","kind":"plan"})"));
  EXPECT_EQ(a.kind, T::Kind::Plan);
  EXPECT_EQ(a.id, "x");
  // The array form is positional, kind before id, whereas the object form accepts its keys in
  // either order.
  TVL_ASSIGN_OR_FAIL(auto b, tvl::json::from_text<T>(R"(["archive","y"])"));
  EXPECT_EQ(b.kind, T::Kind::Archive);
  // An unknown key, an unknown kind, an id that is not a string and a missing id each fail to
  // parse; no field is skipped or filled with a default.
  for (std::string_view bad : {R"({"kind":"record","id":"x","extra":1})", R"({"kind":"other","id":"x"})",
                               R"({"kind":"record","id":3})", R"({"kind":"record"})"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_THAT(tvl::json::from_text<T>(bad), IsErrorKind(Kind::Json));
  }
}

TEST_F(ManagedList, LiveRecordIsRefusedFinishedRecordIsHiddenAndComesBack) {
  install("i1", "committed");
  // The install's transaction is committed and no uninstall follows it, so the record is still
  // live and may not be hidden.
  EXPECT_THAT(remove(mm::Target::Kind::Record, "i1"), IsError(Kind::Conflict, "请先完成卸载或回滚，再从管理列表删除"));
  uninstall("i1");
  TVL_ASSERT_OK(remove(mm::Target::Kind::Record, "i1"));
  EXPECT_TRUE(hidden("install", "i1"));
  EXPECT_TRUE(visible().empty());
  // The uninstall is restored from the trash: the install is live again.
  {
    // The block ends the use of this connection before the listing below takes its own.
    auto conn = db().conn();
    TVL_ASSERT_OK(conn->execute("UPDATE trash_items SET restored_at='t' WHERE id='trash_i1'"));
    // Only the link to the uninstall goes; the transaction row "u_i1" stays. Without the link, the
    // install's status is derived from "t_i1" alone again.
    TVL_ASSERT_OK(conn->execute("DELETE FROM install_transactions WHERE transaction_id='u_i1'"));
  }
  // The listing comes before the check of the hidden row on purpose: reconciling is what brings a
  // live install back and clears its removal.
  EXPECT_EQ(visible(), std::vector<std::string>{"i1"});
  EXPECT_FALSE(hidden("install", "i1"));
  EXPECT_THAT(remove(mm::Target::Kind::Record, "nope"), IsError(Kind::NotFound, "此游戏没有这条安装记录"));
}

TEST_F(ManagedList, ArchiveHiddenOnlyWithoutLiveInstalls) {
  archive("a1");
  install("i1", "committed", "a1");
  EXPECT_THAT(remove(mm::Target::Kind::Archive, "a1"),
              IsError(Kind::Conflict, "此归档仍有关联安装或待处理计划，请先卸载或取消计划"));
  uninstall("i1");
  TVL_ASSERT_OK(remove(mm::Target::Kind::Archive, "a1"));
  TVL_ASSERT_OK(remove(mm::Target::Kind::Archive, "a1"));  // twice is harmless
  EXPECT_TRUE(hidden("archive", "a1"));
  // Hiding the archive takes the record of its finished install along, though just the archive was
  // named.
  EXPECT_TRUE(hidden("install", "i1"));
  auto conn = db().conn();
  EXPECT_THAT(mm::require_archive_visible(*conn, "game_1", "a1"),
              IsError(Kind::NotFound, "此归档已从游戏的管理列表删除"));
  // Given back before remove() goes through the engine, which does its work on a connection of its
  // own.
  conn.release();
  EXPECT_THAT(remove(mm::Target::Kind::Archive, "other"), IsError(Kind::NotFound, "此游戏没有该归档"));
}

TEST_F(ManagedList, RecordOfTheLastInstallHidesItsArchive) {
  archive("a1");
  install("i1", "committed", "a1");
  install("i2", "committed", "a1");
  uninstall("i1");
  uninstall("i2");
  TVL_ASSERT_OK(remove(mm::Target::Kind::Record, "i1"));
  // Both installs are already uninstalled here, so what keeps the archive listed is the record of
  // i2 that is still shown. Hiding that one as well takes the archive with it.
  EXPECT_FALSE(hidden("archive", "a1"));
  TVL_ASSERT_OK(remove(mm::Target::Kind::Record, "i2"));
  EXPECT_TRUE(hidden("archive", "a1"));
}

TEST_F(ManagedList, PlanIsCancelledUnlessItWaitsForApproval) {
  install("p1", "planned");
  {
    auto conn = db().conn();
    // The approval refers to the plan by transaction id, "t_p1", inside its JSON payload, not by
    // the install id "p1" that remove() is given.
    TVL_ASSERT_OK(conn->execute("INSERT INTO approvals(id,kind,title,payload_json,status,created_at) VALUES "
                                "('ap','plan','t','{\"plan\":{\"id\":\"t_p1\"}}','pending','t')"));
  }
  EXPECT_THAT(remove(mm::Target::Kind::Plan, "p1"),
              IsError(Kind::Conflict, "此计划仍在会话中等待审批，请先在对应会话拒绝，再删除记录"));
  {
    auto conn = db().conn();
    // The approval row remains, but it is no longer pending, and that is enough to let the plan
    // go.
    TVL_ASSERT_OK(conn->execute("UPDATE approvals SET status='rejected'"));
  }
  TVL_ASSERT_OK(remove(mm::Target::Kind::Plan, "p1"));
  EXPECT_TRUE(hidden("install", "p1"));
  auto conn = db().conn();
  // Status and error are joined so one comparison covers both. In SQL a null error would make the
  // whole text null, so a missing message fails here too.
  EXPECT_EQ(conn->query_row<std::string>("SELECT status||'|'||error FROM file_transactions WHERE id='t_p1'").value(),
            "failed|用户取消未执行的安装计划");
  conn.release();
  TVL_ASSERT_OK(remove(mm::Target::Kind::Plan, "p1"));  // already failed: hidden again, untouched
  // The engine reads the cancelled plan as finished: never applied, and
  // nothing for start-up to recover.
  EXPECT_THAT(engine().apply_file_ops("t_p1"), IsError(Kind::Denied, "计划尚未批准，或已执行"));
  TVL_ASSIGN_OR_FAIL(auto recovered, engine().recover_interrupted());
  EXPECT_TRUE(recovered.empty());
}

TEST_F(ManagedList, ReviewedRemovalOfAnInstallWithMissingFiles) {
  install("i1", "committed");
  // The verdict holds the game, the advised action and the reasons against removal. With "inspect"
  // the reasons are joined by "；" into the refusal text.
  installs_.verdicts["i1"] = {"game_1", "inspect", {"文件仍在", "另一原因"}};
  EXPECT_THAT(mm::preview_record_removal(engine(), installs_, "game_1", "i1"),
              IsError(Kind::Conflict, "不能仅删除这条安装记录：文件仍在；另一原因"));
  installs_.verdicts["i1"] = {"game_1", "forget_missing_files", {}};
  TVL_ASSIGN_OR_FAIL(auto preview, mm::preview_record_removal(engine(), installs_, "game_1", "i1"));
  // The stored transaction says "committed", which the status rules present as "enabled". The
  // caller must hand this value back on approval.
  EXPECT_EQ(preview.status, "enabled");
  // An approval given for another status is refused and changes nothing, so the next call with the
  // previewed status still succeeds.
  EXPECT_THAT(mm::remove_reviewed_record(engine(), installs_, "game_1", "i1", "uninstalled"),
              IsError(Kind::Conflict, "安装状态与批准时不符，请重新核对"));
  TVL_ASSERT_OK(mm::remove_reviewed_record(engine(), installs_, "game_1", "i1", preview.status));
  EXPECT_TRUE(hidden("install", "i1"));
  auto conn = db().conn();
  // The install row is kept and marked instead of deleted, and no uninstall transaction was needed
  // to hide it.
  EXPECT_EQ(conn->query_row<std::string>("SELECT status FROM installs WHERE id='i1'").value(), "removed_missing");
}

}  // namespace
