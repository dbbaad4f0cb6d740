// Installed-file evidence over a real database and game folder: counts,
// sample issues, the budgets, and the checks before a managed pass.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "games/games/games.h"
#include "mods/install_file_evidence/evidence.h"
#include "platform/runtime/cancellation.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"

namespace {

namespace fs = std::filesystem;
namespace ev = tvl::install_file_evidence;
namespace rows = tvl::test::rows;
using tvl::error::Kind;
using tvl::test::IsError;

class Evidence : public tvl::test::EngineFixture {
 protected:
  // Writes the files (relative name -> content) under the game folder and
  // records an enabled install of them whose manifest holds `sha` when
  // given, the content's digest otherwise.
  void install(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
               const std::map<std::string, std::string>& sha = {}) {
    // Entries keep the order of `files`, which the tests rely on when they compare issues. Paths
    // are written in full, though evidence reports them relative to the game folder.
    std::string json = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [name, content] = files[i];
      tvl::test::write_file(game_ / name, content);
      // An override changes the digest alone; the recorded size is still that of the real content,
      // so such a file can't be judged from its size.
      const std::string digest = sha.contains(name) ? sha.at(name) : tvl::util::sha256_bytes(content);
      json += fmt::format(R"({}{{"path":"{}","sha256":"{}","size":{}}})", i ? "," : "", (game_ / name).string(), digest,
                          content.size());
    }
    json += "]";
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_" + id, .status = "committed", .game_id = "game_1"}));
    TVL_ASSERT_OK(rows::insert_install(db(), {.id = id, .files_json = json, .status = "planned",
                                              .install_root = game_.string()}));
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = "t_" + id}));
  }
  // Each call gives a pass with its own untouched file and byte budgets.
  ev::FileEvidencePass pass() {
    auto game = TVL_MUST(tvl::games::get_game(db(), "game_1"));
    return TVL_MUST(ev::FileEvidencePass::create(engine(), game));
  }
};

TEST_F(Evidence, UnchangedDeletedAndTruncatedFiles) {
  install("i", {{"a.txt", "aaa"}, {"d/b.txt", "bbb"}, {"c.txt", "ccc"}});
  // The managed check makes its own pass, so the budget measured on `p` further down doesn't
  // include these three files.
  TVL_ASSIGN_OR_FAIL(auto all, ev::verify_managed_install(engine(), "game_1", "i", tvl::runtime::CancellationToken()));
  EXPECT_EQ(all.evidence.status, ev::EvidenceStatus::Matched);
  EXPECT_EQ(all.evidence.matched, 3u);
  EXPECT_TRUE(all.evidence.issues.empty());
  EXPECT_EQ(TVL_MUST(tvl::json::to_text(all)),
            R"({"gameId":"game_1","installId":"i","evidence":{"status":"matched","matched":3,"modified":0,)"
            R"("missing":0,"unverified":0,"limitReached":false,"issues":[]}})");

  fs::remove(game_ / "d/b.txt");
  // One byte where the manifest says three, so the size alone shows that the file was modified.
  tvl::test::write_file(game_ / "c.txt", "c");
  auto p = pass();
  TVL_ASSIGN_OR_FAIL(auto changed, p.verify("i"));
  EXPECT_EQ(changed.status, ev::EvidenceStatus::Mismatch);
  EXPECT_EQ(changed.missing, 1u);
  EXPECT_EQ(changed.modified, 1u);
  ASSERT_EQ(changed.issues.size(), 2u);
  // Issues follow the manifest, not the alphabet or the kind of fault: d/b.txt was recorded before
  // c.txt.
  EXPECT_EQ(changed.issues[0].path, "d/b.txt");
  EXPECT_EQ(changed.issues[0].state, ev::FileState::Missing);
  EXPECT_EQ(changed.issues[1].path, "c.txt");
  // The truncated file was decided from its size: only a.txt was hashed.
  EXPECT_EQ(p.bytes_left(), ev::kPassBytes - 3);
}

TEST_F(Evidence, ABigManifestStopsAtTheFileBudget) {
  std::vector<std::pair<std::string, std::string>> files;
  // 300 files of one byte each, so the file budget runs out long before the byte budget could.
  for (int i = 0; i < 300; ++i) files.emplace_back(fmt::format("f{:03}.txt", i), "x");
  install("big", files);
  auto p = pass();
  TVL_ASSIGN_OR_FAIL(auto e, p.verify("big"));
  // 256 files are checked and the other 300 - 256 = 44 are counted as unverified, not dropped.
  EXPECT_EQ(e.matched, 256u);
  EXPECT_EQ(e.unverified, 44u);
  EXPECT_TRUE(e.limit_reached);
  // No file was found changed, yet the install can't be called matched while part of it is
  // unchecked.
  EXPECT_EQ(e.status, ev::EvidenceStatus::Unverified);
  EXPECT_EQ(p.files_left(), 0u);
}

TEST_F(Evidence, RefusedEntriesAreUnverifiedAndOnlyKnownPathsAreIssues) {
  // .ENV is refused although its file and digest agree. short.txt is refused for its digest, which
  // has 63 digits where SHA-256 takes 64.
  install("odd", {{".ENV", "k"}, {"short.txt", "s"}, {"ok.txt", "o"}}, {{"short.txt", std::string(63, 'a')}});
  TVL_ASSIGN_OR_FAIL(auto e, pass().verify("odd"));
  EXPECT_EQ(e.unverified, 2u);
  EXPECT_EQ(e.matched, 1u);
  // Both refused entries are counted, but .ENV is left out of the issues, so its path isn't shown.
  ASSERT_EQ(e.issues.size(), 1u);
  EXPECT_EQ(e.issues[0].path, "short.txt");
  EXPECT_EQ(e.status, ev::EvidenceStatus::Unverified);
}

TEST_F(Evidence, TenModifiedFilesGiveFourIssuesInManifestOrder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, std::string> sha;
  for (int i = 0; i < 10; ++i) {
    files.emplace_back(fmt::format("m{}.txt", i), "m");
    // A digest of the right length that doesn't belong to "m". The size still agrees, so each file
    // has to be hashed to be found modified.
    sha[fmt::format("m{}.txt", i)] = std::string(64, 'b');
  }
  install("mod", files, sha);
  TVL_ASSIGN_OR_FAIL(auto e, pass().verify("mod"));
  EXPECT_EQ(e.modified, 10u);
  // The counter covers all ten files, while the issues are a sample that stops at the first four.
  ASSERT_EQ(e.issues.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.issues[i].path, fmt::format("m{}.txt", i));
}

TEST_F(Evidence, TheManagedPassChecksIdsAndPendingWorkFirst) {
  install("i", {{"a.txt", "a"}});
  const tvl::runtime::CancellationToken token;
  // Too long by one byte, holding a control character, and empty: each is refused as malformed,
  // while "nope" below is well formed and merely not found.
  for (const std::string& bad : {std::string(129, 'i'), std::string("in\tstall"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ev::verify_managed_install(engine(), "game_1", bad, token),
                IsError(Kind::Invalid, "游戏或安装记录 ID 无效"));
  }
  EXPECT_THAT(ev::verify_managed_install(engine(), "game_1", "nope", token),
              IsError(Kind::NotFound, "目标游戏没有此安装事务记录"));
  // Install i is still intact here, so the conflict comes from the unrelated pending transaction.
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_rec", .status = "recovery_failed"}));
  EXPECT_THAT(ev::verify_managed_install(engine(), "game_1", "i", token),
              IsError(Kind::Conflict, "有待处理的文件事务，暂不能核验安装文件"));
  // Cleared so that the next refusal comes from the install's own transaction.
  run("DELETE FROM file_transactions WHERE id='t_rec'");
  // install() named the transaction "t_" plus the install id. Rolled back isn't pending work, so
  // this gives a different conflict message.
  run("UPDATE file_transactions SET status='rolled_back' WHERE id='t_i'");
  EXPECT_THAT(ev::verify_managed_install(engine(), "game_1", "i", token),
              IsError(Kind::Conflict, "安装记录不是完整部署状态"));
  // The install is still rolled back, yet the error becomes Cancelled: the token is looked at
  // before the install's state is reported.
  token.cancel();
  EXPECT_THAT(ev::verify_managed_install(engine(), "game_1", "i", token), tvl::test::IsErrorKind(Kind::Cancelled));
}

}  // namespace
