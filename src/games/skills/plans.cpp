/*
 * Turns an install or uninstall request into a deployment record and hands it to persist_plan,
 * leaving the live skill file untouched. Both planners reconcile first, then prove by hash that
 * the text on disk belongs to a committed install, and keep that text and its deployment id as the
 * record's previous state. The write guard lives in an inner block so that it is gone before
 * persist_plan takes the lock again, while the skills guard spans both steps.
 */
#include "games/skills/plans.h"

#include "files/transaction/write_lock.h"
#include "games/skills/access.h"
#include "games/skills/lock.h"
#include "games/skills/reconcile.h"
#include "games/skills/verify.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::skills {
namespace {

// The wanted state a new deployment carries: that of the name's newest
// deployment, on when there is none.
Result<bool> desired_state(const db::Db& db, std::string_view name) {
  // The rows come newest first, so the first match is the newest deployment, whatever its status.
  for (const auto& row : TVL_TRY(deployment_rows(db)))
    if (row.name == name) return row.desired_enabled;
  return true;
}

// Writes the new text as the operation's scratch file: a fresh name folder
// and a file made exclusively, so that nothing left by another plan is
// taken over.
Result<void> stage(const storage::AppPaths& paths, std::string_view operation_id, std::string_view name,
                   std::string_view markdown) {
  const fs::path scratch = TVL_TRY(scratch_path(paths, operation_id, name));
  // The scratch path ends in operation folder, name folder and file, so two steps up give the
  // operation folder.
  const fs::path operation_dir = scratch.parent_path().parent_path();
  TVL_TRY(checked_path(paths, operation_dir));
  TVL_TRY(safe_fs::platform::create_dir_all(operation_dir));
  // Checked again because the folders that now exist may differ from what the first check saw.
  TVL_TRY(checked_path(paths, operation_dir));
  TVL_TRY(safe_fs::platform::create_dir(scratch.parent_path()));
  TVL_TRY(checked_path(paths, scratch));
  const safe_fs::Fd file = TVL_TRY(safe_fs::platform::create_new(scratch));
  TVL_TRY(util::write_all(file.get(), markdown, "skill scratch"));
  // Flushed before the plan that refers to this file is stored.
  TVL_TRY(safe_fs::platform::sync(file.get()));
  return {};
}

}  // namespace

Result<SkillPreview> plan_install_skill(const transaction::FileEngine& engine, std::string_view name,
                                        std::string_view markdown) {
  auto skills_guard = skills_lock();
  // Parsed before anything else, so a malformed text is refused without a lookup or a scratch
  // file.
  const Content content = TVL_TRY(Content::make(name, markdown));
  DeploymentRecord record;
  record.operation_id = util::new_id("skill");
  record.action = SkillAction::Install;
  record.content = content;
  bool desired = true;
  {
    auto write_guard = transaction::write_lock();
    const auto& paths = engine.paths();
    TVL_TRY(standalone_owner(engine.db(), paths, name));
    TVL_TRY(reconcile_locked(engine));
    const fs::path place = TVL_TRY(location(paths, name));
    desired = TVL_TRY(desired_state(engine.db(), name));
    // With no file in place, previous stays empty and the record describes a first install.
    if (!TVL_TRY(absent(paths, place))) {
      const Content current = TVL_TRY(read_standalone(paths, name));
      const auto owner = TVL_TRY(committed_content(engine, name, current.sha256));
      if (!owner) return fail(AppError::conflict("不接管未通过此工作流登记的既有文件"));
      record.previous = Previous{*owner, current};
    }
    // Staged last, so that a refused ownership check leaves no scratch file behind.
    TVL_TRY(stage(paths, record.operation_id, name, markdown));
  }
  return persist_plan(engine, name, std::move(record), desired);
}

Result<SkillPreview> plan_uninstall_skill(const transaction::FileEngine& engine, std::string_view name) {
  auto skills_guard = skills_lock();
  DeploymentRecord record;
  bool desired = true;
  {
    auto write_guard = transaction::write_lock();
    const auto& paths = engine.paths();
    // Unlike an install, an uninstall needs the registry row to exist already, and this is tested
    // before reconciliation.
    const auto row = TVL_TRY(standalone_owner(engine.db(), paths, name));
    if (!row) return fail(AppError::not_found(std::string(name)).keyed("skill.not_found", {{"name", std::string(name)}}));
    TVL_TRY(reconcile_locked(engine));
    const Content current = TVL_TRY(read_standalone(paths, name));
    const auto owner = TVL_TRY(committed_content(engine, name, current.sha256));
    if (!owner) return fail(AppError::conflict("不能卸载未验证归属的 Skill"));
    desired = TVL_TRY(desired_state(engine.db(), name));
    // An uninstall brings no new text, so content and previous hold the same one;
    // confirm_uninstall later compares the trash payload with content.
    record.content = current;
    record.previous = Previous{*owner, current};
  }
  record.operation_id = util::new_id("skill");
  record.action = SkillAction::Uninstall;
  return persist_plan(engine, name, std::move(record), desired);
}

}  // namespace tvl::skills
