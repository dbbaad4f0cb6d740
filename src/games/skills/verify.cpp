/*
 * Plans the installation or removal of a standalone skill and checks that a file plan and its
 * deployment record describe the same single operation. Planning takes the write lock, builds the
 * file plan, and then stores plan, trash rows and deployment row in one database transaction. The
 * check runs inside that transaction on the same connection, before the deployment row is
 * inserted. A second entry point runs the same check through an engine's shared database handle.
 */
#include "games/skills/verify.h"

#include <system_error>

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "files/trash/trash.h"
#include "games/skills/skills_impl.h"
#include "platform/util/util.h"

namespace tvl::skills {
namespace {

using transaction::FileOp;
using transaction::FilePlan;
using transaction::Op;

// Looks up by transaction and name together, so a deployment id belonging to another skill does
// not match.
constexpr std::string_view kPreviousRecord =
    "SELECT record_json FROM skills_deployments WHERE transaction_id=?1 AND name=?2";
constexpr std::string_view kInsertDeployment =
    "INSERT INTO skills_deployments(transaction_id,name,record_json,install_path,desired_enabled,created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6)";

// The previous deployment must be the install of exactly the text being
// replaced or removed.
Result<void> previous_record_test(const detail::DbAccess& db, const DeploymentRow& row, const DeploymentRecord& record) {
  // The caller must have made sure that `previous` is set.
  const Previous& previous = *record.previous;
  const std::string text = TVL_TRY(db.with([&](db::Connection& conn) {
    return conn.query_row<std::string>(kPreviousRecord, previous.deployment_id, row.name);
  }));
  const auto earlier = TVL_TRY(json::from_text<DeploymentRecord>(text));
  // An uninstall compares three hashes: if the earlier install stored A, both `previous` and the
  // text being removed must be A. An install replaces A with a new text B, so its own content is
  // left out of the comparison.
  const bool same_text = earlier.action == SkillAction::Install && earlier.content.sha256 == previous.content.sha256 &&
                         (record.action == SkillAction::Install || record.content.sha256 == previous.content.sha256);
  if (!same_text) return fail(invalid("Skill 旧版本来源记录不匹配"));
  return {};
}

}  // namespace

namespace detail {

Result<void> verify_plan(const DbAccess& db, const storage::AppPaths& paths, const DeploymentRow& row,
                         const DeploymentRecord& record, const FilePlan& plan) {
  if (record.schema_version != kDeploymentSchemaVersion || plan.id != row.transaction_id || !plan.requires_review ||
      plan.entries.size() != 1)
    return fail(invalid("Skill 部署必须是要求审查的单文件事务"));
  TVL_TRY(record.content.validate(row.name));
  const fs::path place = TVL_TRY(location(paths, row.name));
  if (!paths::same_path(fs::path(row.install_path), place)) return fail(AppError::denied("Skill 部署记录位置不匹配"));
  const auto& entry = plan.entries.front();
  // A plan entry without a source fingerprint fails here too, since an empty one never matches.
  if (!record.content.matches(entry.source)) return fail(AppError::conflict("Skill 原文不匹配批准计划的源指纹"));

  if (record.action == SkillAction::Uninstall) {
    const fs::path payload = TVL_TRY(trash_payload(db, paths, row, record));
    const auto& op = entry.operation;
    // A set `before` means something already lies at the trash destination, and the move must not
    // overwrite it.
    if (op.op != Op::Move || !paths::same_path(op.src, place) || !paths::same_path(op.dst, payload) || entry.before ||
        !record.previous)
      return fail(invalid("Skill 卸载不是到标准回收站的无覆盖移动"));
    TVL_TRY(record.previous->content.validate(row.name));
    return previous_record_test(db, row, record);
  }

  if (record.trash) return fail(invalid("Skill 安装不能携带卸载回收站凭据"));
  const fs::path scratch = TVL_TRY(scratch_path(paths, record.operation_id, row.name));
  const auto& op = entry.operation;
  if (op.op != Op::Copy || !paths::same_path(op.src, scratch) || !paths::same_path(op.dst, place))
    return fail(invalid("Skill 安装不是指定 scratch 到固定位置的复制"));
  if (!record.previous) {
    // With no earlier deployment on record, a file already at the target has no known owner and is
    // left alone. With one, that file must still hold the recorded text, so a copy edited by hand
    // ends in a conflict.
    if (entry.before) return fail(invalid("禁止覆盖无归属 Skill 文件"));
    return {};
  }
  TVL_TRY(record.previous->content.validate(row.name));
  if (!record.previous->content.matches(entry.before)) return fail(AppError::conflict("Skill 覆盖前快照不匹配"));
  return previous_record_test(db, row, record);
}

}  // namespace detail

Result<void> verify_plan(const transaction::FileEngine& engine, const DeploymentRow& row,
                         const DeploymentRecord& record, const FilePlan& plan) {
  return detail::verify_plan(engine.db(), engine.paths(), row, record, plan);
}

Result<SkillPreview> persist_plan(const transaction::FileEngine& engine, std::string_view name,
                                  DeploymentRecord record, bool desired_enabled) {
  const auto& paths = engine.paths();
  const fs::path place = TVL_TRY(location(paths, name));
  const auto meta = TVL_TRY(record.content.validate(name));
  // Skill plans are the desktop's own reviewed plans whoever asks for them,
  // never the in-app agent's own file plans.
  const transaction::FileEngine plain = engine.with_local_agent_authority(false);

  // Held from before the plan is built until the rows are committed, so that no other holder of
  // this lock can change the files in between.
  auto write_guard = transaction::write_lock();
  FilePlan plan;
  transaction::PlanKind kind = transaction::PlanKind::Files;
  std::vector<trash::TrashDraft> drafts;
  if (record.action == SkillAction::Uninstall) {
    const fs::path trash_dir = TVL_TRY(checked_path(paths, paths.trash()));
    TVL_TRY(paths.stable_directory(trash_dir));
    trash::TrashRequest request;
    request.paths = {detail::path_text(place)};
    request.reason = "卸载独立 Skill " + std::string(name);
    drafts = TVL_TRY(trash::prepare_trash(plain, request));
    std::vector<FileOp> ops;
    for (const auto& draft : drafts) ops.push_back(draft.op);
    const auto summary = error::NativeMessage::make("plan.move_to_trash");
    plan = TVL_TRY(plain.build_plan_with_sources(ops, summary.message, transaction::PathRules::Internal));
    plan.summary_message = summary;
    kind = transaction::PlanKind::Internal;
  } else {
    // The scratch file must already hold the record's text: nothing here writes it, and the check
    // compares its fingerprint with the content.
    const fs::path scratch = TVL_TRY(scratch_path(paths, record.operation_id, name));
    const FileOp ops[] = {FileOp::copy(scratch, place)};
    const auto summary = error::NativeMessage::make("plan.skill_install", {{"name", std::string(name)}});
    plan = TVL_TRY(plain.build_plan_with_sources(ops, summary.message, transaction::PathRules::Guarded));
    plan.summary_message = summary;
  }
  // The check below refuses a plan without this flag.
  plan.requires_review = true;

  // The state text serves only this in-memory row; the insert statement has no column for it.
  DeploymentRow row{plan.id, std::string(name), detail::path_text(place), desired_enabled, "planned"};
  // A lambda, so that a failure at any step inside it comes out in one place, where the prepared
  // trash entries can be discarded.
  auto stored = [&]() -> Result<void> {
    auto conn = engine.db().conn();
    auto tx = TVL_TRY(conn->begin());
    TVL_TRY(transaction::FileEngine::persist_plan_kind(*conn, plan, kind));
    if (record.action == SkillAction::Uninstall) {
      TVL_TRY(trash::record_prepared(plain, *conn, plan.id, drafts));
      // The binding is looked up after the trash rows are recorded and set before the record is
      // turned into JSON, otherwise the stored text would lack it.
      auto bound = TVL_TRY(detail::trash_binding(*conn, paths, plan.id, place, record.content.markdown.size()));
      record.trash = std::move(bound.binding);
    }
    const std::string record_json = TVL_TRY(json::to_text(record));
    // Takes the open connection, because the rows written above are not committed yet.
    TVL_TRY(detail::verify_plan(*conn, paths, row, record, plan));
    // A plugin that took the name since the planning began stops it here.
    TVL_TRY(detail::standalone_owner(*conn, paths, name));
    TVL_TRY(conn->execute(kInsertDeployment, row.transaction_id, row.name, record_json, row.install_path,
                          desired_enabled, util::timestamp(engine.env())));
    return tx.commit();
  }();
  if (!stored) {
    // For an install the list of drafts is empty.
    trash::discard_trash_entries(paths, drafts);
    return fail(std::move(stored).error());
  }
  write_guard.unlock();

  SkillPreview preview;
  preview.name = std::string(name);
  preview.description = meta.description;
  preview.location = place;
  preview.action = record.action;
  preview.sha256 = record.content.sha256;
  preview.plan = std::move(plan);
  preview.warnings = {std::string(kReviewWarning)};
  return preview;
}

}  // namespace tvl::skills
