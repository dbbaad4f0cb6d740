// The stored texts of transaction statuses, journal states and plan kinds:
// every value round-trips through its text, the texts are exactly the ones
// rows and journals hold, and a text of no value is refused where it is
// read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::transaction {
namespace {

using ::testing::HasSubstr;
using test::IsError;

// Each text is put to all three readers, and a row fills at most one of the optionals, so a row
// also checks that the other readers refuse a word that is not theirs: "done" must read as
// JournalState::Done and as nullopt for both a status and a plan kind. The loop knows only these
// rows, so a value added to one of the enums needs its own.
TEST(StoredStates, TextRoundTrip) {
  struct Case {
    std::string_view text;
    // An empty optional is an expectation too: that reader must return nullopt for the text.
    std::optional<TransactionStatus> status;
    std::optional<JournalState> journal;
    std::optional<PlanKind> kind;
  } cases[] = {
      {"planned", TransactionStatus::Planned, {}, {}},
      {"approved", TransactionStatus::Approved, {}, {}},
      {"applying", TransactionStatus::Applying, {}, {}},
      {"committed", TransactionStatus::Committed, {}, {}},
      {"rolling_back", TransactionStatus::RollingBack, {}, {}},
      {"rolled_back", TransactionStatus::RolledBack, {}, {}},
      {"recovery_failed", TransactionStatus::RecoveryFailed, {}, {}},
      {"failed", TransactionStatus::Failed, {}, {}},
      {"partly_rolled_back", TransactionStatus::PartlyRolledBack, {}, {}},
      {"pending", {}, JournalState::Pending, {}},
      {"intent", {}, JournalState::Intent, {}},
      {"done", {}, JournalState::Done, {}},
      {"undone", {}, JournalState::Undone, {}},
      {"files", {}, {}, PlanKind::Files},
      {"local_agent_files", {}, {}, PlanKind::LocalAgentFiles},
      {"internal", {}, {}, PlanKind::Internal},
      {"library_install", {}, {}, PlanKind::LibraryInstall},
      {"plugin_remove", {}, {}, PlanKind::PluginRemove},
      {"catalog_plugin_install", {}, {}, PlanKind::CatalogPluginInstall},
      {"catalog_plugin_update", {}, {}, PlanKind::CatalogPluginUpdate},
      // Texts of no value: other case, blanks, a neighbour's word, nothing.
      {"Committed", {}, {}, {}},
      {"done ", {}, {}, {}},
      {"draft", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(transaction_status_from_text(c.text), c.status);
    EXPECT_EQ(journal_state_from_text(c.text), c.journal);
    EXPECT_EQ(plan_kind_from_text(c.text), c.kind);
    // The way back to text is asked only where the row holds a value; "draft" has none, and
    // dereferencing an empty optional is undefined.
    if (c.status) {
      EXPECT_EQ(to_text(*c.status), c.text);
    }
    if (c.journal) {
      EXPECT_EQ(to_text(*c.journal), c.text);
    }
    if (c.kind) {
      EXPECT_EQ(to_text(*c.kind), c.text);
    }
  }
}

// The two groups do not overlap, and together they leave statuses out: Planned, Approved and
// PartlyRolledBack are neither finished nor interrupted. So neither predicate can be written as
// the negation of the other.
TEST(StoredStates, GroupsOfStatusesAndKinds) {
  struct Case {
    TransactionStatus status;
    bool finished;
    bool interrupted;
  } statuses[] = {
      {TransactionStatus::Planned, false, false},     {TransactionStatus::Approved, false, false},
      {TransactionStatus::Applying, false, true},     {TransactionStatus::Committed, true, false},
      {TransactionStatus::RollingBack, false, true},  {TransactionStatus::RolledBack, true, false},
      {TransactionStatus::RecoveryFailed, false, true}, {TransactionStatus::Failed, true, false},
      {TransactionStatus::PartlyRolledBack, false, false},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(std::string(to_text(c.status)));
    EXPECT_EQ(is_finished(c.status), c.finished);
    EXPECT_EQ(is_interrupted(c.status), c.interrupted);
  }
  struct KindCase {
    PlanKind kind;
    // Being an install is not enough: LibraryInstall is false, while the three kinds about plugins
    // are true.
    bool desktop_plugin;
  } kinds[] = {
      {PlanKind::Files, false},
      {PlanKind::LocalAgentFiles, false},
      {PlanKind::Internal, false},
      {PlanKind::LibraryInstall, false},
      {PlanKind::PluginRemove, true},
      {PlanKind::CatalogPluginInstall, true},
      {PlanKind::CatalogPluginUpdate, true},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(std::string(to_text(c.kind)));
    EXPECT_EQ(is_desktop_plugin_kind(c.kind), c.desktop_plugin);
  }
}

// One entry is written to JSON once and only the value of its state is exchanged for each case, so
// a refusal can come from nothing but that field.
TEST(StoredStates, JournalStateIsReadOnlyAsItsText) {
  JournalEntry e;
  e.entry = PlannedEntry{FileOp::mkdir("/g/d"), std::nullopt, std::nullopt, "add"};
  // with_state searches for the text of this state. With another one here, find would return npos
  // and replace would throw std::out_of_range.
  e.state = JournalState::Done;
  auto text = to_json(e);
  TVL_ASSERT_OK(text);
  EXPECT_THAT(*text, HasSubstr(R"("state":"done")"));
  // Takes raw JSON, not a bare word: a string brings its own quotes, so `"undone"` gives
  // `"state":"undone"` and `2` gives `"state":2`. Each call edits a fresh copy, leaving the
  // original for the next case.
  const auto with_state = [&](std::string_view state) {
    std::string s = *text;
    const std::string key = R"("state":"done")";
    s.replace(s.find(key), key.size(), std::string(R"("state":)") + std::string(state));
    return s;
  };
  struct Case {
    const char* name;
    std::string state;
    std::optional<JournalState> read;
    const char* error;  // the start of the refusal
  } cases[] = {
      {"each text", R"("undone")", JournalState::Undone, ""},
      {"an unknown text", R"("finished")", std::nullopt, "unknown variant `finished`"},
      {"the map form of a variant", R"({"done":null})", std::nullopt, "invalid type: map, expected a string"},
      {"a number", "2", std::nullopt, "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = from_json<JournalEntry>(with_state(c.state));
    if (c.read) {
      TVL_ASSERT_OK(back);
      EXPECT_EQ(back->state, *c.read);
    } else {
      // Must stop the test here, since the next line asks for an error that a successful read does
      // not hold.
      ASSERT_FALSE(back);
      EXPECT_TRUE(back.error().detail().starts_with(c.error)) << back.error().detail();
    }
  }
}

// A row whose status or kind names nothing is refused by the engine's row
// readers, not taken for some other status.
TEST(StoredStates, UnknownRowTextsAreRefused) {
  test::TempDir tmp;
  // Resolves links in the temporary path, so the layout and the database are given the same
  // link-free base.
  const fs::path base = fs::canonical(tmp.path());
  auto layout = storage::AppPaths::create(base / "data");
  TVL_ASSERT_OK(layout);
  auto db = db::Db::open(base / "data" / "manager.db");
  TVL_ASSERT_OK(db);
  test::TestEnv env;
  FileEngine engine(*db, *layout, env);
  {
    // The block ends this connection's life before the engine is asked to read the rows.
    auto conn = engine.db().conn();
    // Written as plain SQL because `draft` and `scratch` have no enum value to write them from.
    // Each refused row has just one unknown text, so the error must name that column; `txn_fine`
    // is equally sparse and shows that the other columns are not what gets a row refused.
    TVL_ASSERT_OK(conn->execute(
        "INSERT INTO file_transactions (id,kind,status,plan_json,created_at) VALUES "
        "('txn_status','files','draft','{}','t'),('txn_kind','scratch','approved','{}','t'),"
        "('txn_fine','internal','rolled_back','{}','t')"));
  }
  struct Case {
    const char* id;
    std::string error;  // empty: read
  } cases[] = {
      {"txn_status", "Invalid column value: unknown transaction status `draft`"},
      {"txn_kind", "Invalid column value: unknown plan kind `scratch`"},
      {"txn_fine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Two separate readers are asked about the same row, and both must refuse it with the same
    // message.
    auto state = engine.transaction_state(c.id);
    auto row = engine.rollback_row(c.id);
    if (c.error.empty()) {
      TVL_ASSERT_OK(state);
      TVL_ASSERT_OK(row);
      EXPECT_EQ(state->status, TransactionStatus::RolledBack);
      EXPECT_EQ(state->kind, PlanKind::Internal);
      EXPECT_EQ(row->status, TransactionStatus::RolledBack);
      continue;
    }
    EXPECT_THAT(state, IsError(error::Kind::Db, c.error));
    EXPECT_THAT(row, IsError(error::Kind::Db, c.error));
    // Neither is applied nor rolled back on a guess.
    EXPECT_THAT(engine.apply_file_ops(c.id), IsError(error::Kind::Db, c.error));
    // Runs after the refused apply on the same row: had that call stored a known status over
    // `draft`, this error would no longer name it. For `txn_kind` the status `approved` is a known
    // one, so the kind alone has to stop both calls.
    EXPECT_THAT(engine.rollback_desktop_transaction(c.id), IsError(error::Kind::Db, c.error));
  }
}

}  // namespace
}  // namespace tvl::transaction
