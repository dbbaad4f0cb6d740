// Install finalization and the start-up backfill of the organization queue,
// over a real database.
#include <gtest/gtest.h>

#include "mods/mod_organization/suggestion.h"
#include "mods/mod_organization/tags.h"
#include "mods/mod_organization_jobs/finalize.h"
#include "mods/mod_organization_jobs/jobs.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/db/db.h"
#include "test_env.h"
#include "test_support.h"

namespace {

namespace jobs = tvl::mod_organization_jobs;
namespace org = tvl::mod_organization;
namespace rows = tvl::test::rows;

// Each test gets a fresh database holding one game, g1, with an English interface locale. The
// locale matters because a staged suggestion is used only when it was written for the current one.
class Finalize : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_locales({"en-US"});
    auto opened = tvl::db::Db::open(dir_ / "manager.db");
    // A fatal failure in SetUp makes gtest skip the test body, so db() never dereferences an empty
    // optional.
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g1", .root_path = dir_ / "g1"}));
  }
  const tvl::db::Db& db() const { return *db_; }

  // An install and the committed transaction that made it.
  void installed(const std::string& id, const std::string& txn, std::string name, std::string metadata,
                 std::string files = "[]", std::string finished = "2026-01-01T00:00:00.000Z") {
    // The link row goes in last because it names both the transaction and the install. The
    // finishing time is a parameter so that a test can make one install later than another.
    TVL_ASSERT_OK(rows::insert_file_transaction(
        db(), {.id = txn, .status = "committed", .game_id = "g1", .finished_at = finished}));
    TVL_ASSERT_OK(rows::insert_install(
        db(), {.id = id, .game_id = "g1", .name = std::move(name), .files_json = files, .metadata_json = metadata}));
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = txn}));
  }

  // False stands both for "nothing taken up" and for an error, but an error also records a failure
  // here. EXPECT_FALSE(finalize(...)) therefore cannot pass on a broken query.
  bool finalize(const std::string& txn) {
    auto conn = db().conn();
    auto r = org::finalize(env_, *conn, txn);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r && *r;
  }

  // Names come back sorted by name_key, so expected lists must use that order and not the order of
  // the suggestion. A failed query yields "<error>" and cannot pass for an install without tags.
  std::vector<std::string> tag_names(const std::string& install) {
    auto conn = db().conn();
    return conn
        ->query_all<std::string>("SELECT t.name FROM install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id "
                                 "WHERE l.install_id=?1 ORDER BY t.name_key",
                                 install)
        .value_or(std::vector<std::string>{"<error>"});
  }
  // The inner optional is a null display_name; a failed query gives "<error>" instead, which keeps
  // the two apart.
  std::optional<std::string> display(const std::string& install) {
    auto conn = db().conn();
    return conn->query_row<std::optional<std::string>>(
                   "SELECT display_name FROM install_organizations WHERE install_id=?1", install)
        .value_or("<error>");
  }
  // A failed query gives -1, a value no count(*) can have, so expecting 0 stays meaningful.
  std::int64_t count(std::string_view sql) {
    auto conn = db().conn();
    return conn->query_row<std::int64_t>(sql).value_or(-1);
  }

  // Members are destroyed in reverse order, so the database object goes before the directory that
  // holds its file.
  tvl::test::TempDir dir_;
  tvl::test::TestEnv env_;
  std::optional<tvl::db::Db> db_;
};

// The JSON is pasted together without escaping: name and locale must not contain quotes or
// backslashes, and tags must already be a JSON array.
std::string staged(std::string_view name, std::string_view tags, std::string_view locale = "en") {
  return R"({"libraryEntryId":"lib1","organization":{"displayName":")" + std::string(name) + R"(","locale":")" +
         std::string(locale) + R"(","tags":)" + std::string(tags) + "}}";
}

// A usable suggestion supplies the name and tags at once, yet a pending job is still queued for
// the install.
TEST_F(Finalize, StagedSuggestionInTheSameLocale) {
  installed("i1", "t1", "bt.zip", staged("Better Trees", R"(["Flora","Visuals"])"));
  EXPECT_TRUE(finalize("t1"));
  EXPECT_EQ(display("i1"), "Better Trees");
  EXPECT_EQ(tag_names("i1"), (std::vector<std::string>{"Flora", "Visuals"}));
  EXPECT_EQ(count("SELECT count(*) FROM mod_organization_jobs WHERE install_id='i1' AND status='pending' AND "
                  "attempts=0 AND ready_at=0 AND locale='en'"),
            1);
  EXPECT_FALSE(finalize("t1"));  // already has its job
}

// The zh-CN suggestion does not fit the English locale, so name and tag come from the local rules
// instead: "Texture Pack.zip" loses its ending and its words give Visuals.
TEST_F(Finalize, StagedInAnotherLocaleIsIgnored) {
  installed("i1", "t1", "Texture Pack.zip", staged("更好的树", R"(["植物"])", "zh-CN"));
  EXPECT_TRUE(finalize("t1"));
  EXPECT_EQ(display("i1"), "Texture Pack");
  EXPECT_EQ(tag_names("i1"), std::vector<std::string>{"Visuals"});
}

// Finalizing still succeeds when the local rules recognise nothing. The install then has no
// display name and no tag at all, not even "Other".
TEST_F(Finalize, NothingMatchesGivesNoTag) {
  installed("i1", "t1", "Qwerty Thing", "{}");
  EXPECT_TRUE(finalize("t1"));
  EXPECT_EQ(display("i1"), std::nullopt);
  EXPECT_TRUE(tag_names("i1").empty());
}

// Tags set by hand on i1 carry over to i2, which has the same game, file name and library entry
// and finished later. The edited mark is carried too, and the staged "Other stuff" tag is dropped.
TEST_F(Finalize, EditedTagsAreInheritedWhateverTheSuggestion) {
  installed("i1", "t1", "bt.zip", staged("Better Trees", R"(["Flora"])"));
  ASSERT_TRUE(finalize("t1"));
  // Passing nullopt as the id creates a new tag; its generated id is what set_mod_tags needs.
  TVL_ASSIGN_OR_FAIL(auto mine, org::save_mod_tag(db(), "g1", std::nullopt, "Mine", "#000000"));
  const std::vector<std::string> ids = {mine.id};
  TVL_ASSERT_OK(org::set_mod_tags(db(), "g1", "i1", ids));
  installed("i2", "t2", "bt.zip", staged("Better Trees 2", R"(["Other stuff"])"), "[]", "2026-02-01T00:00:00.000Z");
  EXPECT_TRUE(finalize("t2"));
  EXPECT_EQ(tag_names("i2"), std::vector<std::string>{"Mine"});
  EXPECT_EQ(count("SELECT tags_edited FROM install_organizations WHERE install_id='i2'"), 1);
}

TEST_F(Finalize, SkillSwitchedOff) {
  {
    // The block ends this connection's life before the helpers below take their own.
    auto conn = db().conn();
    TVL_ASSERT_OK(conn->execute(
        "INSERT INTO system_skill_preferences(name,enabled) VALUES ('system-mod-organize',0)"));
  }
  installed("i1", "t1", "bt.zip", staged("Better Trees", R"(["Flora"])"));
  EXPECT_TRUE(finalize("t1"));
  EXPECT_EQ(display("i1"), std::nullopt);
  EXPECT_TRUE(tag_names("i1").empty());
  // Switching the skill off suppresses the name and tags, but the job row is still written.
  EXPECT_EQ(count("SELECT count(*) FROM mod_organization_jobs"), 1);
}

TEST_F(Finalize, UncommittedTransactionTakesUpNothing) {
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t1", .status = "planned", .game_id = "g1"}));
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "i1", .game_id = "g1"}));
  TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = "i1", .transaction_id = "t1"}));
  EXPECT_FALSE(finalize("t1"));
  EXPECT_EQ(count("SELECT count(*) FROM install_organizations"), 0);
}

// Of the four installs only "live" qualifies: "gone" is uninstalled, "hidden" is listed among the
// removed items, and "named" already has a chosen name and edited tags.
TEST_F(Finalize, InitializeQueuesOnlyEligibleInstallsOnce) {
  // Legacy rows: their stored status is their effective status.
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "live", .game_id = "g1", .name = "A Mod", .status = "enabled"}));
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "gone", .game_id = "g1", .status = "uninstalled"}));
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "hidden", .game_id = "g1", .status = "enabled"}));
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "named", .game_id = "g1", .name = "x", .status = "enabled"}));
  {
    auto conn = db().conn();
    TVL_ASSERT_OK(conn->execute("INSERT INTO removed_mod_items(game_id,kind,item_id) VALUES ('g1','install','hidden')"));
    TVL_ASSERT_OK(conn->execute(
        "INSERT INTO install_organizations(install_id,display_name,tags_edited) VALUES ('named','Chosen Name',1)"));
  }
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  // A total of one, together with one for "live", proves that the other three were passed over.
  EXPECT_EQ(count("SELECT count(*) FROM mod_organization_jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM mod_organization_jobs WHERE install_id='live'"), 1);
  // Initialization can run at every start: an install that has a job does not get a second one.
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  EXPECT_EQ(count("SELECT count(*) FROM mod_organization_jobs"), 1);
}

// Asking for the next job does not claim it, so two calls in a row return the same install. It
// leaves the queue only once it is settled, here by insufficient().
TEST_F(Finalize, SettledJobsAreNotHandedOutAgain) {
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "live", .game_id = "g1", .name = "Better Trees", .status = "enabled"}));
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  TVL_ASSIGN_OR_FAIL(auto job, jobs::next(env_, db()));
  ASSERT_TRUE(job.has_value());
  TVL_ASSIGN_OR_FAIL(auto again, jobs::next(env_, db()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->install_id, job->install_id);
  TVL_ASSERT_OK(jobs::insufficient(env_, db(), *job));
  TVL_ASSIGN_OR_FAIL(auto none, jobs::next(env_, db()));
  EXPECT_FALSE(none.has_value());
  // A job that can no longer be settled is answered false.
  TVL_ASSIGN_OR_FAIL(bool done, jobs::complete(env_, db(), *job, org::OrganizationSuggestion{"Better Trees", {"A"}}));
  EXPECT_FALSE(done);
}

}  // namespace

namespace {

TEST(Stage, LimitsTheSuggestion) {
  tvl::test::TempDir dir;
  tvl::test::TestEnv env;
  env.set_locales({"de-DE"});
  TVL_ASSIGN_OR_FAIL(auto db, tvl::db::Db::open(dir / "manager.db"));
  org::OrganizationSuggestion s{"   ", {}};
  // Of 20 tags, the one at index 2 is 49 characters long and is discarded. The first 16 of the
  // remaining 19 are kept, t0, t1 and t3 to t16, so the limit applies after the overlong tag is
  // gone.
  for (int i = 0; i < 20; ++i) s.tags.push_back(i == 2 ? std::string(49, 'x') : "t" + std::to_string(i));
  tvl::json::Value metadata = tvl::json::Value::object();
  metadata.add("modType", "pak");
  // The suggestion is added beside the keys already in the metadata, under the locale derived from
  // de-DE. The blank name is trimmed to an empty string.
  org::stage(env, db, metadata, s);
  TVL_ASSIGN_OR_FAIL(auto text, tvl::json::to_text(metadata));
  EXPECT_EQ(text,
            R"({"modType":"pak","organization":{"displayName":"","locale":"de","tags":["t0","t1","t3","t4","t5",)"
            R"("t6","t7","t8","t9","t10","t11","t12","t13","t14","t15","t16"]}})");
}

}  // namespace

#include "engine_fixture.h"
#include "files/transaction/participant.h"

namespace {

// The aliases org and rows are still visible here because unnamed namespaces in one translation
// unit are the same namespace.
class FinalizeParticipant : public tvl::test::EngineFixture {};

TEST_F(FinalizeParticipant, ReportsAnInstalledModOnlyForACommit) {
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t1", .status = "committed", .game_id = "game_1"}));
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "i1", .game_id = "game_1", .name = "Better Trees"}));
  TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = "i1", .transaction_id = "t1"}));
  const auto participant = org::make_finalize_participant();
  auto conn = db().conn();
  using tvl::transaction::TransactionStatus;
  // The stored row says committed in both calls, so it is the status passed in that decides: a
  // rollback reports no installed mod.
  TVL_ASSIGN_OR_FAIL(auto rolled_back,
                     participant->at_finish(engine(), *conn, {"t1", {}, TransactionStatus::RolledBack, "t"}));
  EXPECT_FALSE(rolled_back.mod_installed);
  TVL_ASSIGN_OR_FAIL(auto committed,
                     participant->at_finish(engine(), *conn, {"t1", {}, TransactionStatus::Committed, "t"}));
  EXPECT_TRUE(committed.mod_installed);
  // Read through the same connection the participant was given, so its writes are visible whether
  // or not they have been committed.
  EXPECT_EQ(conn->query_row<std::int64_t>("SELECT count(*) FROM mod_organization_jobs WHERE install_id='i1'").value(), 1);
}

}  // namespace
