// Version replacement over a real database and game folder: when an install
// may be replaced, and which plans replace it exactly.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "mods/install_replacement/replacement.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"

namespace {

namespace fs = std::filesystem;
namespace rep = tvl::install::replacement;
namespace rows = tvl::test::rows;
using tvl::artifacts::DownloadOrigin;
using tvl::error::Kind;
using tvl::test::IsError;
using tvl::transaction::FileOp;
using tvl::transaction::Fingerprint;
using tvl::transaction::PlannedEntry;

// Puts an installed mod with two files on disk and in the database, loads it as the version to be
// replaced, and hands plans to inspect_plan(). A plan can be inspected only after load() has
// accepted the old install. exact_plan() is the accepted baseline, and each refusal case changes
// one thing in a new copy of it and compares the conflict message. Recorded hashes and planned
// fingerprints both come from print(), so they agree until a case breaks one.
const DownloadOrigin kV1{.artifact_id = "a1", .source_id = "modrinth", .project_id = "p", .version_id = "v1"};
// Same source and project as the install made in SetUp, with another version, which is what load()
// asks of a new download.
const DownloadOrigin kV2{.artifact_id = "a2", .source_id = "modrinth", .project_id = "p", .version_id = "v2"};

// Size and digest come from the same bytes, so print("a") equals what add_install() records for
// a.esp.
Fingerprint print(std::string_view content) {
  return {"file", content.size(), tvl::util::sha256_bytes(content)};
}

class Replacement : public tvl::test::EngineFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
    root_ = game_ / "Data";
    // The contents have to stay "a" and "b": the default manifest in add_install() records size 1
    // and the hashes of exactly these strings.
    tvl::test::write_file(root_ / "a.esp", "a");
    tvl::test::write_file(root_ / "b.esp", "b");
    add_install("old", "committed", R"({"sourceId":"modrinth","projectId":"p","versionId":"v1","artifactId":"a1"})");
  }

  // Without files, the manifest lists a.esp and b.esp. Passing "[]" records an install that owns
  // no file, so it can clash with another by project but not by path.
  void add_install(const std::string& id, const std::string& txn_status, const std::string& origin,
                   const std::string& mod_type = "plugin", std::optional<std::string> files = std::nullopt) {
    const std::string a = (root_ / "a.esp").string(), b = (root_ / "b.esp").string();
    const std::string manifest =
        files ? *files
              : R"([{"path":")" + a + R"(","sha256":")" + print("a").sha256 + R"(","size":1},{"path":")" + b +
                    R"(","sha256":")" + print("b").sha256 + R"(","size":1}])";
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_" + id, .status = txn_status, .game_id = "game_1"}));
    TVL_ASSERT_OK(rows::insert_install(db(), {.id = id,
                                              .name = "Mod " + id,
                                              .files_json = manifest,
                                              .metadata_json = R"({"downloadOrigin":)" + origin +
                                                               R"(,"modType":")" + mod_type + R"("})",
                                              .status = "planned",
                                              .install_root = root_.string()}));
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = "t_" + id}));
  }

  // Asks for the install "old", with defaults that match its stored row, so a test that changes
  // one argument knows what caused the refusal.
  tvl::Result<rep::Replacement> load(const std::optional<DownloadOrigin>& origin = kV2,
                                     std::string_view mod_type = "plugin") {
    return rep::Replacement::load(engine(), "old", "game_1", root_, mod_type, origin);
  }

  // Overwrites a.esp, trashes b.esp, adds c.esp.
  std::vector<PlannedEntry> exact_plan() {
    const auto trash = layout().trash() / "trash_x" / "payload";
    // Each entry holds the operation, what stood at the destination before, the fingerprint of the
    // source and a word for the change. The order counts, because the refusal cases pick entries
    // by index: 0 trashes b.esp, 1 overwrites a.esp, 2 adds c.esp. Together 0 and 1 account for
    // both files of the old manifest.
    return {
        {FileOp::move(root_ / "b.esp", trash), std::nullopt, print("b"), "move"},
        {FileOp::copy(base_ / "new" / "a.esp", root_ / "a.esp"), print("a"), print("A2"), "overwrite"},
        {FileOp::copy(base_ / "new" / "c.esp", root_ / "c.esp"), std::nullopt, print("C2"), "add"},
    };
  }

  fs::path root_;
};

TEST_F(Replacement, LoadRefusesWhatCannotBeReplaced) {
  // The defaults must load first, or the refusals below could come from a broken set-up.
  TVL_ASSERT_OK(load());
  struct Case {
    const char* name;
    std::optional<DownloadOrigin> origin;
    std::string mod_type;
    std::string message;
  };
  // A new artifact is not a new version: a3 still carries v1 and is refused. The Nexus case also
  // differs from the old install in its source, yet the message is about the missing game domain,
  // so that check answers before the one for the same source and project.
  const Case cases[] = {
      {"no new download record", std::nullopt, "plugin", "版本替换需要新旧归档都有精确下载记录"},
      {"another mod type", kV2, "pak", "原版本不再处于可替换状态，或登记游戏、Mod 类型、安装根不一致"},
      {"the same version", DownloadOrigin{.artifact_id = "a3", .source_id = "modrinth", .project_id = "p",
                                          .version_id = "v1"},
       "plugin", "只可替换同一来源和项目的不同精确版本"},
      {"another project", DownloadOrigin{.source_id = "modrinth", .project_id = "q", .version_id = "v2"}, "plugin",
       "只可替换同一来源和项目的不同精确版本"},
      {"an unscoped Nexus id", DownloadOrigin{.source_id = "nexus", .project_id = "12", .version_id = "v2"}, "plugin",
       "旧 Nexus 项目记录缺少游戏域名，不能可靠替换"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(load(c.origin, c.mod_type), IsError(Kind::Conflict, c.message));
  }
}

TEST_F(Replacement, LoadRefusesALegacyOrSharedManifest) {
  // A legacy row without install transactions keeps "installed": not enabled.
  run("DELETE FROM install_transactions");
  run("UPDATE installs SET status='installed'");
  EXPECT_THAT(load(), IsError(Kind::Conflict, "原版本不再处于可替换状态，或登记游戏、Mod 类型、安装根不一致"));
  // Installs and transactions are emptied so that add_install() can write "old" and "t_old" again.
  run("DELETE FROM installs");
  run("DELETE FROM file_transactions");
  const std::string a = (root_ / "a.esp").string();
  // A recorded "before" means that another file stood at a.esp when this install wrote there, so
  // the path is not its alone. load() refuses on that ground although the state, game, type and
  // root all match.
  const std::string before =
      R"([{"path":")" + a + R"(","sha256":"00","size":1,"before":{"kind":"file","size":1,"sha256":"11"}}])";
  add_install("old", "committed", R"({"sourceId":"modrinth","projectId":"p","versionId":"v1","artifactId":"a1"})",
              "plugin", before);
  EXPECT_THAT(load(), IsError(Kind::Conflict, "原版本未独占安装文件，或其清单与登记安装根不符"));
}

TEST_F(Replacement, InspectAcceptsOnlyAnExactReplacement) {
  TVL_ASSIGN_OR_FAIL(auto replacement, load());
  // No new install is recorded yet, so there is no id to exempt and nullopt is passed.
  TVL_EXPECT_OK(replacement.inspect_plan(engine(), exact_plan(), std::nullopt));

  struct Case {
    const char* name;
    std::function<void(std::vector<PlannedEntry>&)> change;
    std::string message;
  };
  const std::string a = (root_ / "a.esp").string(), b = (root_ / "b.esp").string();
  // Dropping entry 0 leaves b.esp of the old manifest unaccounted for. A.ESP differs from a.esp
  // only in case, so it is treated as an alias and not as a new file, and the message keeps the
  // plan's spelling. A fingerprint in before on c.esp means that a file the old install never
  // recorded is in the way. The trash cases fail either on the content of b.esp or on a
  // destination outside the trash.
  const Case cases[] = {
      {"an old file left out", [](auto& p) { p.erase(p.begin()); }, "部分旧版本文件未纳入替换计划"},
      {"an overwritten file changed", [](auto& p) { p[1].before = print("edited"); },
       "目标已被修改、存在未登记文件或路径别名：" + a},
      {"an alias of an old file", [&](auto& p) { p[2].operation.dst = root_ / "A.ESP"; },
       "目标已被修改、存在未登记文件或路径别名：" + (root_ / "A.ESP").string()},
      {"an unrecorded file in the way", [](auto& p) { p[2].before = print("x"); },
       "目标已被修改、存在未登记文件或路径别名：" + (root_ / "c.esp").string()},
      {"a trashed file changed", [](auto& p) { p[0].source = print("edited"); },
       "旧版本文件已修改或不能移入回收站：" + b},
      {"a move out of the trash", [&](auto& p) { p[0].operation.dst = base_ / "elsewhere"; },
       "旧版本文件已修改或不能移入回收站：" + b},
      {"a copy outside the root", [&](auto& p) { p[2].operation.dst = game_ / "c.esp"; }, "替换目标超出原版本的安装根"},
      {"another operation", [&](auto& p) { p.push_back({FileOp::mkdir(root_ / "d"), std::nullopt, std::nullopt, "add"}); },
       "版本替换含未知变更"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change edits the plan in place, so each case starts from a new one; the loaded
    // replacement is shared by all of them.
    auto plan = exact_plan();
    c.change(plan);
    EXPECT_THAT(replacement.inspect_plan(engine(), plan, std::nullopt), IsError(Kind::Conflict, c.message));
  }
}

TEST_F(Replacement, AThirdInstallOfTheProjectRefusesButTheNewOneDoesNot) {
  TVL_ASSIGN_OR_FAIL(auto replacement, load());
  // Its manifest is empty, so the refusal below can come only from the shared project and not from
  // its files.
  add_install("new", "committed", R"({"sourceId":"modrinth","projectId":"p","versionId":"v2","artifactId":"a2"})",
              "plugin", "[]");
  EXPECT_THAT(replacement.inspect_plan(engine(), exact_plan(), std::nullopt),
              IsError(Kind::Conflict, "同一游戏还有此项目的其他安装，请先解决重复版本"));
  // Naming "new" marks it as the install this replacement produces, so it no longer counts as a
  // further copy of the project.
  TVL_EXPECT_OK(replacement.inspect_plan(engine(), exact_plan(), std::string("new")));
}

}  // namespace
