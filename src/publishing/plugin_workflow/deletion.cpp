/*
 * Recycles a plugin draft by moving its folder into the trash as a planned file transaction. The
 * stored draft row, the plan that once wrote the draft and the folder on disk must first agree;
 * then a one-move plan is built, checked and stored together with the trash item and the deletion
 * row. Approval and the move itself follow only after that commit. Both entry points end in
 * `recycle_draft_locked`, and the workflow lock and write lock must be held throughout, so that
 * the checks still hold when the move runs.
 */
#include "publishing/plugin_workflow/deletion.h"

#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <string>

#include "base/paths/paths.h"
#include "files/trash/trash.h"
#include "publishing/plugin_workflow/copy_plan.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"

namespace tvl::plugin_workflow {

Result<void> delete_confirmed_draft(const transaction::FileEngine& engine, std::string_view draft_id) {
  // Checked before the locks, so a malformed id is refused without waiting for other work.
  TVL_TRY(validate_draft_id(draft_id));
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  return recycle_draft_locked(engine, draft_id, write, false);
}

Result<void> recycle_draft_locked(const transaction::FileEngine& engine, std::string_view draft_id,
                                  const transaction::WriteGuard&, bool automatic) {
  const auto draft = TVL_TRY(get_draft(engine, draft_id));
  {
    // The block gives the connection back before the next steps, which go to the database through
    // the engine themselves.
    auto conn = engine.db().conn();
    TVL_TRY(ensure_draft_not_deleted(*conn, draft.id));
  }
  if (TVL_TRY(transaction_status(engine.db(), draft.write_transaction_id)) != "committed")
    return std::unexpected(AppError::conflict("只能删除已提交的插件草稿").keyed("plugin.draft_delete_uncommitted", {}));
  const auto dir = TVL_TRY(draft_path(engine, draft.id, draft.slug));
  // The path is derived again from id and slug and must equal the stored one, so a wrong path in
  // the row cannot send another folder to the trash.
  if (!paths::same_path(dir, draft.path))
    return std::unexpected(AppError::denied("草稿路径与登记 ID/slug 不一致").keyed("plugin.draft_path_mismatch", {}));
  const auto write_plan = TVL_TRY(engine.get_plan(draft.write_transaction_id));
  const auto scratch = TVL_TRY(scratch_path(engine, draft.id));
  // The final `true` demands that the draft's own write plan found no files at its destinations.
  // Only the paths are compared here, so a draft edited later can still be deleted by the user.
  TVL_TRY(package_copy_entries(write_plan, draft.write_transaction_id, scratch, dir, true));
  {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return std::unexpected(
            AppError::not_found("插件草稿目录不存在，无法移入回收站").keyed("plugin.draft_folder_missing", {}));
      return std::unexpected(AppError::io_errno(errno, error::op("lstat", dir)));
    }
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(AppError::denied("草稿路径不是普通目录").keyed("plugin.draft_not_folder", {}));
  }
  TVL_TRY(engine.paths().stable_directory(engine.paths().trash()));

  trash::TrashRequest request;
  request.paths = {paths::display_path(dir)};
  request.reason = (automatic ? "自动清理已用完的 Agent 插件草稿 " : "删除插件草稿 ") + draft.id;
  auto items = TVL_TRY(trash::prepare_trash(engine, request));
  // fault: one path given, one trash item made
  if (items.size() != 1) return std::unexpected(invalid("插件草稿删除必须对应唯一的回收站项"));
  const transaction::FileOp move = items.front().op;
  const auto summary = error::NativeMessage::make("plan.draft_to_trash", {{"slug", draft.slug}, {"id", draft.id}});
  auto plan = TVL_TRY(engine.build_plan_with_sources(std::span(&move, 1), summary.message,
                                                     transaction::PathRules::Internal));
  // The plan was built with the plain text; the structured message is attached before the plan is
  // stored.
  plan.summary_message = summary;
  // fault: one move given, one plan entry made
  if (plan.entries.size() != 1) return std::unexpected(invalid("插件草稿删除必须对应唯一的移动操作"));
  const auto& entry = plan.entries.front();
  const fs::path payload = items.front().op.dst;
  // The plan reflects the disk at the time it was built. `before` must be empty, as the place in
  // the trash has to be free, and the source must be a folder; anything else means that something
  // changed after the checks above.
  if (entry.operation.op != transaction::Op::Move || !paths::same_path(entry.operation.src, dir) ||
      !paths::same_path(entry.operation.dst, payload) || !plan.requires_review || entry.before || !entry.source ||
      entry.source->kind != "dir")
    return std::unexpected(
        AppError::conflict("草稿或回收站路径已改变，不能移动草稿").keyed("plugin.draft_move_changed", {}));
  if (automatic) {
    // Only the automatic cleanup compares the contents: nobody asked for this deletion, so an
    // edited draft is kept.
    const auto validation = TVL_TRY(validate_inner(engine, draft.id));
    if (!validation.valid)
      return std::unexpected(
          AppError::conflict("草稿内容与已审查的原文不符，已保留").keyed("plugin.draft_kept_changed", {}));
  }
  const std::string item_id = items.front().item.id;

  // The lambda gathers every early return in `stored`, so one place below can undo the trash
  // folder. It also ends the transaction and releases the connection before the engine applies the
  // plan.
  auto stored = [&]() -> Result<void> {
    auto conn = engine.db().conn();
    auto tx = TVL_TRY(conn->begin());
    TVL_TRY(transaction::FileEngine::persist_plan_kind(*conn, plan, transaction::PlanKind::Internal));
    TVL_TRY(trash::record_prepared(engine, *conn, plan.id, items));
    TVL_TRY(conn->execute("INSERT INTO plugin_draft_deletions(draft_id,transaction_id,trash_item_id) VALUES(?1,?2,?3)",
                          draft.id, plan.id, item_id));
    return tx.commit();
  }();
  if (!stored) {
    // The rows are gone with the transaction; so must the item's folder.
    trash::discard_trash_entries(engine.paths(), items);
    return std::unexpected(std::move(stored).error());
  }
  // From here on the rows are committed. If approving or applying fails, they stay, and the status
  // of the plan decides whether the draft counts as deleted.
  TVL_TRY(engine.approve_plan(plan.id));
  TVL_TRY(engine.apply_with_authority(plan.id, transaction::Authority::Plain));
  return {};
}

}  // namespace tvl::plugin_workflow
