// Copy layers of installs and the shared-install rollback judgement, over
// installs applied by the real engine into a real manager.db.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "engine_fixture.h"
#include "test_support.h"
#include "files/transaction_install_history/transaction_install_history.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::transaction::install_history {
namespace {

// Applies installs through a real engine, then asks which copy layers an install's records
// describe and whether its transaction may be rolled back when other installs share its paths.
// World::install plans, approves, applies and records one copy transaction and returns the
// matching manifest, so a test starts from records that agree and then spoils one of them or lays
// installs over each other. The order of install calls is the order of the layers on disk. Each
// case gets a World of its own, so edited rows and files do not carry over. The constant is the
// refusal expected when the records do not line up.
const std::string kIncomplete = "安装清单、复制计划与事务日志无法对应";

namespace rows = test::rows;

// One data folder, one game and the installs applied into it.
class World : public test::EngineWorld {
 public:
  // World is a plain object created inside test bodies, so gtest runs no SetUp for it and the
  // constructor calls set_up itself.
  World() : EngineWorld({.free_space = test::FreeSpace::Actual}) { set_up(); }

  const fs::path& game() const { return game_; }

  // Applies an install of `files` (game-relative path -> content) as one
  // committed copy transaction of game_1 and records it as install `id`.
  InstalledMod install(const std::string& id, const std::map<std::string, std::string>& files) {
    std::vector<FileOp> ops;
    // The map iterates in path order, not in the order the caller wrote: x.esp and data/y.dds
    // become operations with data/y.dds first.
    for (const auto& [rel, content] : files) {
      // The install id is part of the source path, so two installs of the same relative path keep
      // separate payloads.
      const fs::path src = engine_->paths().staging() / id / rel;
      fs::create_directories(src.parent_path());
      test::write_file(src, content);
      ops.push_back(FileOp::copy(src, game_ / rel));
    }
    auto plan = engine_->plan_file_ops(ops, "install " + id);
    TVL_EXPECT_OK(plan);
    EXPECT_TRUE(engine_->approve_plan(plan->id));
    auto applied = engine_->apply_file_ops(plan->id);
    TVL_EXPECT_OK(applied);
    // The planning call was given no game, so the row is tied to game_1 here. Without it the
    // transaction would not agree with the manifest below, and install_copy_layers refuses a
    // transaction of another game.
    run("UPDATE file_transactions SET game_id='game_1' WHERE id=?1", plan->id);
    TVL_EXPECT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = plan->id}));
    transactions_[id] = plan->id;
    InstalledMod mod{id, "game_1", "enabled", {}};
    // The manifest is taken from the plan, so both agree by construction. `before` is what the
    // plan found at the destination: nothing for a first install of f.esp, A's fingerprint when b
    // is planned over it.
    for (const auto& e : plan->entries)
      mod.files.push_back(InstalledFile{e.operation.dst, e.source->sha256, e.source->size, e.before});
    return mod;
  }

  // An id that was never installed yields an empty string rather than an error.
  const std::string& transaction_of(const std::string& install_id) { return transactions_[install_id]; }

  // Replaces the file at `rel` by hand with a new file of the same content.
  void replace_by_hand(const std::string& rel) {
    const fs::path p = game_ / rel;
    const std::string content = test::read_file(p);
    // Written elsewhere and renamed over the target, not written in place: the path then holds a
    // different file with equal bytes, so a comparison of content alone would notice nothing.
    test::write_file(base_ / "hand", content);
    fs::rename(base_ / "hand", p);
  }

 private:
  // Install id to the id of the transaction that applied it.
  std::map<std::string, std::string> transactions_;
};

// An empty `others` means that no other install shares the path.
InstallFileInspection owned(const fs::path& path, std::vector<std::string> others = {}) {
  return InstallFileInspection{path, "owned", std::move(others)};
}

TEST(InstallHistory, AnInstallSharingNothingIsItsOwnTransaction) {
  World w;
  auto a = w.install("a", {{"x.esp", "A"}, {"data/y.dds", "YY"}});
  auto layers = install_copy_layers(w.engine(), a, Validation::RollbackDryRuns);
  TVL_ASSERT_OK(layers);
  EXPECT_EQ(layers->transaction_id, w.transaction_of("a"));
  ASSERT_EQ(layers->layers.size(), 2u);
  std::string key = (w.game() / "x.esp").string();
  // Mirrors the built-in path key, which folds case. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(layers->layers.contains(key));
  const auto& layer = layers->layers.at(key);
  EXPECT_EQ(layer.output_content, (Fingerprint{"file", 1, util::sha256_bytes("A")}));
  // Nothing stood at x.esp before this install, so the layer has neither a retained original nor
  // replaced content.
  EXPECT_FALSE(layer.retained_identity);
  EXPECT_FALSE(layer.replaced_content);

  const std::vector inspections{owned(w.game() / "x.esp"), owned(w.game() / "data" / "y.dds")};
  // With no other installs to weigh, the verdict is simply the install's own transaction.
  auto verdict = shared_install_rollback(w.engine(), a, inspections, {});
  TVL_ASSERT_OK(verdict);
  EXPECT_EQ(*verdict, w.transaction_of("a"));
}

TEST(InstallHistory, SharedPathJudgements) {
  struct Case {
    const char* name;
    // Builds the installs and returns the judged install, its inspections
    // and the other installs; `expected` is the judged install's id or the
    // refusal text.
    std::function<std::tuple<InstalledMod, std::vector<InstallFileInspection>, std::vector<InstalledMod>>(World&)>
        build;
    // A function, because transaction ids and game paths exist only once `build` has run in that
    // World. An accepted case gives the judged install's transaction id.
    std::function<std::string(World&)> expected;
    bool refused;
  } cases[] = {
      {"B overwrote A; judging B with [A]",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         // Planned while A's file is on disk, so b's manifest records A's content as what it
         // replaced. That link is what puts a under b.
         auto b = w.install("b", {{"f.esp", "B"}});
         return std::tuple{b, std::vector{owned(w.game() / "f.esp", {"a"})}, std::vector{a}};
       },
       [](World& w) { return w.transaction_of("b"); }, false},
      {"judging A, whose file is now B's",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         auto b = w.install("b", {{"f.esp", "B"}});
         // The disk holds B's bytes, so a's output is no longer there to be undone, and the
         // refusal names the path.
         return std::tuple{a, std::vector{InstallFileInspection{w.game() / "f.esp", "replaced", {"b"}}},
                           std::vector{b}};
       },
       [](World& w) { return "当前文件与此安装的输出不符：" + (w.game() / "f.esp").string(); }, true},
      {"A, B, C on one path; judging C with [A, B]",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         // g.esp belongs to b alone and is not in c's manifest, so it must not disturb the verdict
         // on c.
         auto b = w.install("b", {{"f.esp", "B"}, {"g.esp", "G"}});
         auto c = w.install("c", {{"f.esp", "C"}});
         return std::tuple{c, std::vector{owned(w.game() / "f.esp", {"a", "b"})}, std::vector{a, b}};
       },
       [](World& w) { return w.transaction_of("c"); }, false},
      {"B's output replaced by hand before C wrote",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         auto b = w.install("b", {{"f.esp", "B"}});
         // Has to happen between b and c. What c replaces then has B's content but is not the file
         // b wrote, so the order of the layers cannot be proved.
         w.replace_by_hand("f.esp");
         auto c = w.install("c", {{"f.esp", "C"}});
         return std::tuple{c, std::vector{owned(w.game() / "f.esp", {"a", "b"})}, std::vector{a, b}};
       },
       [](World& w) { return "无法核实共享文件的覆盖顺序：" + (w.game() / "f.esp").string(); }, true},
      {"another install not fully deployed",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         auto b = w.install("b", {{"f.esp", "B"}});
         // Alters only the struct handed to the judgement; the files and the transaction rows
         // still describe a complete install.
         a.status = "superseded";
         return std::tuple{b, std::vector{owned(w.game() / "f.esp", {"a"})}, std::vector{a}};
       },
       [](World&) { return std::string("共享路径涉及其他游戏或未完整部署的安装"); }, true},
      {"another install of another game",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         auto b = w.install("b", {{"f.esp", "B"}});
         // Again only the struct changes: a's transaction row still says game_1.
         a.game_id = "game_2";
         return std::tuple{b, std::vector{owned(w.game() / "f.esp", {"a"})}, std::vector{a}};
       },
       [](World&) { return std::string("共享路径涉及其他游戏或未完整部署的安装"); }, true},
      {"an inspection names an install that was not passed",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         auto b = w.install("b", {{"f.esp", "B"}});
         // No manifest with the id z is passed, so that claim on the path cannot be matched to a
         // layer.
         return std::tuple{b, std::vector{owned(w.game() / "f.esp", {"a", "z"})}, std::vector{a}};
       },
       [](World&) { return kIncomplete; }, true},
      {"two layers could lie under the same one",
       [](World& w) {
         auto a = w.install("a", {{"f.esp", "A"}});
         auto b = w.install("b", {{"f.esp", "B"}});
         // Passing a twice offers two equal candidates for the layer under b; the verdict is still
         // b's transaction.
         return std::tuple{b, std::vector{owned(w.game() / "f.esp", {"a", "a"})}, std::vector{a, a}};
       },
       [](World& w) { return w.transaction_of("b"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto [install, inspections, others] = c.build(w);
    auto verdict = shared_install_rollback(w.engine(), install, inspections, others);
    if (c.refused) {
      ASSERT_FALSE(verdict);
      // Refusals in this table share the Conflict kind, so only the detail tells them apart.
      EXPECT_EQ(verdict.error().kind(), error::Kind::Conflict);
      EXPECT_EQ(verdict.error().detail(), c.expected(w));
    } else {
      TVL_ASSERT_OK(verdict);
      EXPECT_EQ(*verdict, c.expected(w));
    }
  }
}

TEST(InstallHistory, HistoriesThatDoNotCorrespond) {
  struct Case {
    const char* name;
    // Receives both the World and the manifest, so a case can make either the stored rows or the
    // manifest disagree with the rest.
    std::function<void(World&, InstalledMod&)> spoil;
    Hooks hooks;
    std::string text;
  } cases[] = {
      {"two install transactions",
       [](World& w, InstalledMod&) {
         TVL_EXPECT_OK(rows::insert_file_transaction(w.db(), {.id = "txn_other", .game_id = "game_1"}));
         // The install now has two transactions, so it is no longer clear which one wrote its
         // files.
         TVL_EXPECT_OK(rows::insert_install_transaction(w.db(), {.install_id = "a", .transaction_id = "txn_other"}));
       },
       {}, kIncomplete},
      {"transaction of another game",
       [](World& w, InstalledMod&) {
         w.run("UPDATE file_transactions SET game_id='game_2' WHERE id=?1", w.transaction_of("a"));
       },
       {}, kIncomplete},
      {"transaction not committed",
       [](World& w, InstalledMod&) {
         w.run("UPDATE file_transactions SET status='rolled_back' WHERE id=?1", w.transaction_of("a"));
       },
       {}, kIncomplete},
      {"more manifest files than plan entries",
       [](World& w, InstalledMod& a) { a.files.push_back(InstalledFile{w.game() / "z", "00", 1, std::nullopt}); },
       {}, kIncomplete},
      {"a journal entry left pending",
       [](World& w, InstalledMod&) {
         // Edits the stored JSON as text and so relies on its having no space after the colon. If
         // nothing matched, the journal would stay complete and the case would fail at
         // ASSERT_FALSE.
         w.run("UPDATE file_transactions SET journal_json=replace(journal_json,'\"state\":\"done\"',"
               "'\"state\":\"pending\"') WHERE id=?1",
               w.transaction_of("a"));
       },
       {}, kIncomplete},
      {"manifest content differs from the copied payload",
       [](World&, InstalledMod& a) { a.files[0].sha256 = util::sha256_bytes("other"); }, {}, kIncomplete},
      {"manifest records a replaced file the plan did not",
       [](World&, InstalledMod& a) { a.files[0].before = Fingerprint{"file", 1, util::sha256_bytes("x")}; }, {},
       kIncomplete},
      {"the manifest check refuses",
       [](World&, InstalledMod&) {},
       Hooks{[](const FileEngine&, const InstalledMod&) -> Result<std::map<fs::path, InstalledFile>> {
               // The hook's own error is expected to come back unchanged, not replaced by the
               // general mismatch text.
               return fail(AppError::denied("安装清单包含链接"));
             },
             {}},
       "安装清单包含链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto a = w.install("a", {{"f.esp", "A"}});
    // Runs after the install, because the engine has to apply a consistent plan first.
    c.spoil(w, a);
    // RecordsOnly is enough for these refusals: the mismatches are found without a rollback dry
    // run.
    auto layers = install_copy_layers(w.engine(), a, Validation::RecordsOnly, c.hooks);
    ASSERT_FALSE(layers);
    EXPECT_EQ(layers.error().detail(), c.text);
  }
}

TEST(InstallHistory, ValidationNeedsTheParkedOriginal) {
  World w;
  auto a = w.install("a", {{"f.esp", "A"}});
  auto b = w.install("b", {{"f.esp", "B"}});
  // The original is kept under b's transaction, since b is the install that replaced a file; a
  // found the path empty.
  const fs::path backup = fs::path(w.engine().paths().backups()) / w.transaction_of("b") / "0.original";
  ASSERT_TRUE(fs::exists(backup));
  fs::remove(backup);
  // Still succeeds with the backup gone, which shows that the records are intact and that the
  // refusal below comes from the dry run.
  EXPECT_TRUE(install_copy_layers(w.engine(), b, Validation::RecordsOnly));
  auto validated = install_copy_layers(w.engine(), b, Validation::RollbackDryRuns);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().detail(), "安装备份丢失或已修改，不能回滚");
  // The shared judgement reports the same error, so a missing original blocks it even though the
  // layers themselves line up.
  auto verdict = shared_install_rollback(w.engine(), b, std::vector{owned(w.game() / "f.esp", {"a"})}, std::vector{a});
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().detail(), "安装备份丢失或已修改，不能回滚");
}

TEST(InstallHistory, PathKeysComeFromTheHook) {
  World w;
  auto a = w.install("a", {{"f.esp", "A"}});
  auto b = w.install("b", {{"f.esp", "B"}});
  Hooks hooks;
  // Drops the folder from the key, so two files of the same name would collide; b has just one
  // file.
  hooks.path_key = [](const fs::path& p) { return "key:" + p.filename().string(); };
  auto layers = install_copy_layers(w.engine(), b, Validation::RollbackDryRuns, hooks);
  TVL_ASSERT_OK(layers);
  EXPECT_TRUE(layers->layers.contains("key:f.esp"));
  // The built-in key folds case, so an inspection spelled differently
  // still finds the layer.
  auto verdict = shared_install_rollback(w.engine(), b, std::vector{owned(w.game() / "F.ESP", {"a"})}, std::vector{a});
  TVL_ASSERT_OK(verdict);
  EXPECT_EQ(*verdict, w.transaction_of("b"));
}

}  // namespace
}  // namespace tvl::transaction::install_history
