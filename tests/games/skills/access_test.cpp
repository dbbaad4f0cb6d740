/*
 * Exercises the low-level helpers for skill files and their rows against a temporary layout and
 * database from SkillWorld. Paths go through a guard that refuses escapes and links, readers
 * accept a folder with its one skill file, and the database helpers switch rows off, list
 * deployments and look up trash items. The tests build a state step by step and often undo a step,
 * so that the next refusal has a single cause. Where one error kind covers several causes, the
 * exact message tells them apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "games/skills/access.h"
#include "skill_world.h"

namespace {

namespace fs = std::filesystem;
namespace skills = tvl::skills;
using tvl::error::Kind;
using tvl::test::IsError;
using tvl::test::IsErrorKind;
using tvl::test::skill_text;

using SkillAccess = tvl::test::SkillWorld;

TEST_F(SkillAccess, ThePathGuardRefusesEscapesAndLinks) {
  const fs::path root = layout().root();
  // Nothing below "new" exists yet, and the guard still returns the path unchanged, so it can be
  // asked before the folders are created.
  TVL_ASSIGN_OR_FAIL(auto fresh, skills::checked_path(layout(), root / "skills" / "new" / "deeper" / "SKILL.md"));
  EXPECT_EQ(fresh, root / "skills" / "new" / "deeper" / "SKILL.md");

  fs::create_directories(root / "skills" / "real");
  // The target lies inside the root as well, so the refusal below is due to the link itself and
  // not to where it leads.
  fs::create_directory_symlink(root / "skills" / "real", root / "skills" / "linked");
  struct Case {
    const char* label;
    fs::path path;
    Kind kind;
  };
  // The first path would resolve to a place inside the root, but ".." is refused as written. A
  // link gives Denied, the other three PathEscape.
  const Case cases[] = {
      {"dot-dot inside the root", root / "skills" / ".." / "skills" / "x", Kind::PathEscape},
      {"outside", base_ / "elsewhere" / "SKILL.md", Kind::PathEscape},
      {"relative", fs::path("skills/x/SKILL.md"), Kind::PathEscape},
      {"link inside the root", root / "skills" / "linked" / "SKILL.md", Kind::Denied},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_THAT(skills::checked_path(layout(), k.path), IsErrorKind(k.kind));
  }
  EXPECT_THAT(skills::checked_path(layout(), root / "skills" / "linked" / "SKILL.md"),
              IsError(Kind::Denied, "拒绝 Skill 路径中的符号链接"));
}

TEST_F(SkillAccess, ScratchPathsTakeOnlyWellFormedOperationIds) {
  // A valid id is "skill_" followed by 32 lower-case hex digits. The loop below varies one
  // property at a time: case, 31 or 33 digits, and the prefix.
  const std::string hex(32, 'a');
  TVL_ASSIGN_OR_FAIL(auto scratch, skills::scratch_path(layout(), "skill_" + hex, "demo"));
  EXPECT_EQ(scratch, layout().staging() / "skill-scratch" / ("skill_" + hex) / "demo" / "SKILL.md");
  for (const std::string& id : {"skill_" + std::string(32, 'A'), "skill_" + std::string(31, 'a'),
                               "skill_" + std::string(33, 'a'), "skilx_" + hex, "trash_" + hex}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(skills::scratch_path(layout(), id, "demo"), IsError(Kind::Invalid, "Skill 操作 ID 无效"));
  }
  // With a valid id the name is still held to the slug rule, under which the device name nul is
  // reserved.
  EXPECT_THAT(skills::scratch_path(layout(), "skill_" + hex, "nul"), IsErrorKind(Kind::Invalid));
}

TEST_F(SkillAccess, ReadersRefuseWhatIsNotASingleReadOnlySkillFile) {
  tvl::test::write_file(skill_file("demo"), skill_text("demo"));
  TVL_ASSIGN_OR_FAIL(auto content, skills::read_standalone(layout(), "demo"));
  EXPECT_EQ(content.markdown, skill_text("demo"));

  // Mode 0654 gives execute permission to the group and not to the owner, so a check of the
  // owner's bit alone would miss it.
  chmod(skill_file("demo"), 0654);
  EXPECT_THAT(skills::read_text(layout(), skill_file("demo"), false),
              IsError(Kind::Denied, "不接受带执行权限的 Skill 资产"));
  // Restored so that the next refusal comes from the extra folder and not from the mode.
  chmod(skill_file("demo"), 0644);

  // An empty folder next to SKILL.md is enough for a refusal; it need not hold a file.
  fs::create_directories(skill_file("demo").parent_path() / "assets");
  EXPECT_THAT(skills::read_standalone(layout(), "demo"),
              IsError(Kind::Denied, "Skill 目录含未声明资产；仅接受规定的声明文件"));
  fs::remove(skill_file("demo").parent_path() / "assets");

  EXPECT_THAT(skills::read_text(layout(), skill_file("demo").parent_path(), false),
              IsError(Kind::Invalid, "Skill/适配文件须为普通文件"));
  // One byte over the manifest limit is refused with the flag set and read without it, so the flag
  // selects the smaller of two limits.
  const fs::path big = layout().root() / "skills" / "big.json";
  tvl::test::write_file(big, std::string(skills::kManifestLimit + 1, 'x'));
  EXPECT_THAT(skills::read_text(layout(), big, true), IsError(Kind::Invalid, "文本文件超过读取上限"));
  TVL_EXPECT_OK(skills::read_text(layout(), big, false));

  tvl::test::write_file(layout().root() / "skills" / "plain", "x");
  EXPECT_THAT(skills::read_standalone(layout(), "plain"), IsError(Kind::Invalid, "Skill 所在位置不是普通目录"));
}

// Follows one folder through its states: missing and empty both count as absent, and any entry,
// even one not named SKILL.md, ends that. A plain file in the folder's place is an error, not a
// yes or no.
TEST_F(SkillAccess, AbsentMeansAMissingOrEmptyFolder) {
  TVL_ASSIGN_OR_FAIL(bool missing, skills::absent(layout(), skill_file("demo")));
  EXPECT_TRUE(missing);
  fs::create_directories(skill_file("demo").parent_path());
  TVL_ASSIGN_OR_FAIL(bool empty, skills::absent(layout(), skill_file("demo")));
  EXPECT_TRUE(empty);
  tvl::test::write_file(skill_file("demo").parent_path() / "other", "x");
  TVL_ASSIGN_OR_FAIL(bool full, skills::absent(layout(), skill_file("demo")));
  EXPECT_FALSE(full);
  tvl::test::write_file(layout().root() / "skills" / "file", "x");
  EXPECT_THAT(skills::absent(layout(), skill_file("file")), IsError(Kind::Invalid, "Skill 目录被普通文件替换"));
}

// The result tells whether a row was changed. Four rows must be left alone: one already off, one
// from another source, one whose path is not the standard place, and a name without a row. A
// second call for demo finds it off and returns false.
TEST_F(SkillAccess, DisableSwitchesOnlyAnEnabledStandaloneRowOnce) {
  insert_skill_row("demo", skill_file("demo"), "external");
  insert_skill_row("off", skill_file("off"), "external", false);
  insert_skill_row("legacy", skill_file("legacy"), "builtin");
  insert_skill_row("moved", layout().root() / "elsewhere" / "SKILL.md", "external");
  for (const char* name : {"off", "legacy", "moved", "none"}) {
    SCOPED_TRACE(name);
    TVL_ASSIGN_OR_FAIL(bool changed, skills::disable(db(), layout(), name));
    EXPECT_FALSE(changed);
  }
  TVL_ASSIGN_OR_FAIL(bool first, skills::disable(db(), layout(), "demo"));
  EXPECT_TRUE(first);
  TVL_ASSIGN_OR_FAIL(bool second, skills::disable(db(), layout(), "demo"));
  EXPECT_FALSE(second);
}

TEST_F(SkillAccess, DeploymentRowsComeNewestFirstWithTheirStatus) {
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_a','files','committed','{}','t')");
  run("INSERT INTO skills_deployments(transaction_id,name,record_json,install_path,desired_enabled,created_at) "
      "VALUES('txn_a','demo','{}','/x',1,'t')");
  // The second deployment names a transaction that does not exist, which foreign keys would
  // refuse. They are switched back on before the query runs.
  run("PRAGMA foreign_keys=OFF");
  run("INSERT INTO skills_deployments(transaction_id,name,record_json,install_path,desired_enabled,created_at) "
      "VALUES('txn_gone','demo','{}','/x',0,'t')");
  run("PRAGMA foreign_keys=ON");
  TVL_ASSIGN_OR_FAIL(auto rows, skills::deployment_rows(db()));
  ASSERT_EQ(rows.size(), 2u);
  // A deployment without its transaction is still listed, with the status "missing". Both rows
  // have the same created_at, so the time alone does not settle their order.
  EXPECT_EQ(rows[0], (skills::DeploymentRow{"txn_gone", "demo", "/x", false, "missing"}));
  EXPECT_EQ(rows[1], (skills::DeploymentRow{"txn_a", "demo", "/x", true, "committed"}));
}

// The count is checked before the id. No item gives the count error, one item with a malformed id
// gives the id error, and adding a well-formed second item brings the count error back, although
// the malformed one is still there.
TEST_F(SkillAccess, ATrashBindingNeedsExactlyOneStandardItem) {
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_t','internal','planned','{}','t')");
  const fs::path place = skill_file("demo");
  EXPECT_THAT(skills::trash_binding(db(), layout(), "txn_t", place, 1),
              IsError(Kind::Invalid, "Skill 卸载必须绑定单个标准回收站项目"));
  TVL_ASSERT_OK(tvl::test::rows::insert_trash_item(
      db(), {.id = "trash_bad", .original_path = place, .trash_path = "/t", .size = 1, .is_dir = false,
             .transaction_id = "txn_t", .label = "SKILL.md", .reason = "r"}));
  EXPECT_THAT(skills::trash_binding(db(), layout(), "txn_t", place, 1), IsError(Kind::Invalid, "Skill 回收站 ID 无效"));
  TVL_ASSERT_OK(tvl::test::rows::insert_trash_item(
      db(), {.id = "trash_" + std::string(32, 'b'), .original_path = place, .trash_path = "/t", .size = 1,
             .is_dir = false, .transaction_id = "txn_t", .label = "SKILL.md", .reason = "r"}));
  EXPECT_THAT(skills::trash_binding(db(), layout(), "txn_t", place, 1),
              IsError(Kind::Invalid, "Skill 卸载必须绑定单个标准回收站项目"));
}

}  // namespace
