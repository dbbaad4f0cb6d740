/*
 * Turns two texts into a draft through scratch copies and a stored file plan, and later checks
 * that plan, scratch and draft folder still agree. plan_write_draft makes a fresh id, the scratch
 * files, the plan and then the plugin_drafts row; the plan's id, kept there as
 * write_transaction_id, links the draft to the file_transactions row whose status decides how
 * readers treat it. get_draft and list_drafts share one column order, decoded by draft_row.
 * Listing and validation rebuild the draft path from id and slug and compare it with the stored
 * one instead of relying on the row.
 */
#include "publishing/plugin_workflow/drafts.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <tuple>

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "platform/logging/logging.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/copy_plan.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"

namespace tvl::plugin_workflow {
namespace {

constexpr std::string_view kLog = "tvl::plugin_workflow";
// Five of the six columns that draft_row decodes by position. Each query appends its own sixth,
// the finish time, so a change here must be matched in the Row tuple and in both queries.
constexpr std::string_view kDraftColumns =
    "SELECT d.id,d.slug,d.path,d.write_transaction_id,d.created_at,";

// Writes a new file (never an existing one) and makes it durable.
Result<void> write_new_file(const fs::path& path, std::string_view text) {
  auto fd = TVL_TRY(safe_fs::platform::create_new(path));
  TVL_TRY(util::write_all(fd.get(), text, path.string()));
  TVL_TRY(safe_fs::platform::sync(fd.get()));
  return {};
}

Result<void> create_scratch(const transaction::FileEngine& engine, const fs::path& scratch,
                            const std::string& adapter_json, const std::string& skill_markdown) {
  // Scoped to this function: the lock must be free again before plan_write_draft calls
  // plan_file_ops, which takes it itself.
  const auto guard = transaction::write_lock();
  const fs::path parent = scratch.parent_path();
  // Checked before anything is created, so that a refused path makes no folders, and again below,
  // once the folders really exist.
  TVL_TRY(checked_path(engine, parent));
  TVL_TRY(safe_fs::platform::create_dir_all(parent));
  TVL_TRY(checked_path(engine, parent));
  // Without parents, so that an existing scratch folder is an error.
  if (::mkdir(scratch.c_str(), 0777) != 0)
    return std::unexpected(AppError::io_errno(errno, error::op("mkdir", scratch)));
  // Holds pointers because the elements of an initializer list are copies, and the texts may be
  // 262144 and 131072 bytes long.
  for (const auto& [name, text] : {std::pair<std::string_view, const std::string*>{"adapter.json", &adapter_json},
                                   {"SKILL.md", &skill_markdown}}) {
    const fs::path file = TVL_TRY(checked_path(engine, scratch / std::string(name)));
    TVL_TRY(write_new_file(file, *text));
  }
  return {};
}

std::optional<std::chrono::system_clock::time_point> modified_at(const transaction::FileEngine& engine,
                                                                 const fs::path& file) {
  if (!checked_path(engine, file)) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symlink under one of these names counts as not regular and
  // gives no time.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

void json_write(json::Writer& w, const DraftInfo& v) {
  w.begin_object()
      .field("id", v.id)
      .field("slug", v.slug)
      .field("path", paths::display_path(v.path))
      .field("writeTransactionId", v.write_transaction_id)
      .field("createdAt", v.created_at)
      .field("updatedAt", v.updated_at)
      .end_object();
}

void json_write(json::Writer& w, const WorkflowIssue& v) {
  w.begin_object().field("code", v.code).field("message", v.message).end_object();
}

void json_write(json::Writer& w, const DraftPreview& v) {
  w.begin_object().field("draft", v.draft).field("plan", v.plan).end_object();
}

void json_write(json::Writer& w, const DraftValidation& v) {
  w.begin_object()
      .field("draft", v.draft)
      .field("transactionStatus", v.transaction_status)
      .field("valid", v.valid)
      .field("package", v.package)
      .field("hashes", v.hashes)
      .field("issues", v.issues)
      .field("warnings", v.warnings)
      .end_object();
}

AppError draft_unavailable() {
  return AppError::conflict("插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿")
      .keyed("plugin.draft_unavailable", {});
}

// EXISTS returns one row whether or not it finds a match, so an id that was never stored passes
// here. In validate_inner, get_draft has already turned such an id into NotFound.
Result<void> ensure_draft_not_deleted(db::Connection& conn, std::string_view draft_id) {
  const bool deleted = TVL_TRY(
      conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM unavailable_plugin_drafts WHERE draft_id=?1)", draft_id));
  if (deleted) return std::unexpected(draft_unavailable());
  return {};
}

void fail_planned(const transaction::FileEngine& engine, const std::string& plan_id, const AppError& why) {
  auto conn = engine.db().conn();
  // The status condition makes this a no-op for a plan that has moved past 'planned'. Zero changed
  // rows are not an error and are not logged.
  auto r = conn->execute(
      "UPDATE file_transactions SET status='failed',finished_at=?2,error=?3 WHERE id=?1 AND status='planned'",
      plan_id, util::now(), why.display());
  if (!r) TVL_WARN(kLog, {{"plan", plan_id}, {"error", r.error().display()}}, "plugin plan not marked failed");
}

Result<DraftPreview> plan_write_draft(const transaction::FileEngine& engine, std::string_view slug,
                                      std::string adapter_json, std::string skill_markdown) {
  // Sizes are bytes, not characters, and the limit itself is allowed: an adapter.json of 262144
  // bytes passes, one of 262145 is refused.
  if (adapter_json.size() > kMaxAdapterBytes || skill_markdown.size() > kMaxSkillBytes)
    return std::unexpected(invalid("适配包草稿超过大小限制（adapter.json 最多 262144 字节，SKILL.md 最多 131072 字节）")
                               .keyed("plugin.draft_too_large", {}));
  // Held until the return, so that list_drafts and other holders of this lock cannot run between
  // the stored plan and the insertion of its row.
  const auto workflow = workflow_lock();
  TVL_TRY(external_slug(engine, slug));
  const std::string id = util::new_id("draft");
  const fs::path draft_dir = TVL_TRY(draft_path(engine, id, slug));
  {
    // lstat makes even a dangling symlink at the target count as existing.
    struct stat st {};
    // fault: the draft's id was made new just above
    if (::lstat(draft_dir.c_str(), &st) == 0) return std::unexpected(AppError::conflict("草稿目标已存在"));
  }
  const fs::path scratch = TVL_TRY(scratch_path(engine, id));
  if (!scratch.has_parent_path()) return std::unexpected(invalid("scratch 没有父目录"));  // fault: always below staging
  TVL_TRY(create_scratch(engine, scratch, adapter_json, skill_markdown));

  const std::array ops = {
      transaction::FileOp::copy(scratch / "adapter.json", draft_dir / "adapter.json"),
      transaction::FileOp::copy(scratch / "SKILL.md", draft_dir / "SKILL.md"),
  };
  const auto planned =
      TVL_TRY(engine.plan_file_ops(ops, error::NativeMessage::make("plan.draft_write", {{"slug", std::string(slug)}})));
  // Everything that can fail once the plan is stored sits in this lambda. TVL_TRY then leaves only
  // the lambda, and each error passes through the single fail_planned call below.
  auto finish = [&]() -> Result<DraftPreview> {
    auto plan = TVL_TRY(engine.require_review(planned.id));
    // Moves the texts out, so this must come after create_scratch has written them, and finish can
    // run only once.
    const auto content = Content::make(std::move(adapter_json), std::move(skill_markdown));
    TVL_TRY(verify_copy_plan(plan, plan.id, scratch, draft_dir, content, true));
    DraftInfo draft{id, std::string(slug), draft_dir, plan.id, util::now(), std::nullopt};
    {
      // The connection is released when the scope or the lambda ends, so after a failed insert
      // fail_planned can take its own.
      auto conn = engine.db().conn();
      TVL_TRY(conn->execute(
          "INSERT INTO plugin_drafts(id,slug,path,write_transaction_id,created_at) VALUES(?1,?2,?3,?4,?5)", draft.id,
          draft.slug, paths::display_path(draft.path), draft.write_transaction_id, draft.created_at));
    }
    return DraftPreview{std::move(draft), std::move(plan)};
  };
  auto preview = finish();
  if (!preview) fail_planned(engine, planned.id, preview.error());
  return preview;
}

Result<DraftInfo> draft_row(const db::Statement& row) {
  using Row = std::tuple<std::string, std::string, std::string, std::string, std::string, std::optional<std::string>>;
  auto [id, slug, path, txn, created, finished] = TVL_TRY(row.row<Row>());
  return DraftInfo{std::move(id), std::move(slug), fs::path(std::move(path)), std::move(txn), std::move(created),
                   std::move(finished)};
}

Result<DraftInfo> get_draft(const transaction::FileEngine& engine, std::string_view draft_id) {
  auto conn = engine.db().conn();
  // The LEFT JOIN keeps a draft whose transaction row is absent. The CASE has no ELSE, so it gives
  // NULL unless the write is committed: a plan ended by fail_planned has a finished_at, yet its
  // draft still reads as having no update time.
  auto st = TVL_TRY(conn->prepare(std::string(kDraftColumns) +
                                  "CASE WHEN f.status='committed' THEN f.finished_at END FROM plugin_drafts d "
                                  "LEFT JOIN file_transactions f ON f.id=d.write_transaction_id WHERE d.id=?1"));
  TVL_TRY(st.bind_all(draft_id));
  if (!TVL_TRY(st.step()))
    return std::unexpected(AppError::not_found("插件草稿: " + std::string(draft_id))
                               .keyed("plugin.draft_not_found", {{"id", std::string(draft_id)}}));
  return draft_row(st);
}

Result<std::vector<DraftInfo>> list_drafts(const transaction::FileEngine& engine) {
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  std::vector<DraftInfo> drafts;
  {
    // All rows are collected before a file is looked at, so the connection is not held during the
    // file checks below.
    auto conn = engine.db().conn();
    // The inner join can use finished_at directly, since only committed writes pass the WHERE.
    // When two drafts share a created_at, rowid puts the later insertion first.
    auto st = TVL_TRY(conn->prepare(
        std::string(kDraftColumns) +
        "f.finished_at FROM plugin_drafts d JOIN file_transactions f ON f.id=d.write_transaction_id "
        "WHERE f.status='committed' AND NOT EXISTS(SELECT 1 FROM unavailable_plugin_drafts u WHERE u.draft_id=d.id) "
        "ORDER BY d.created_at DESC,d.rowid DESC"));
    while (TVL_TRY(st.step())) drafts.push_back(TVL_TRY(draft_row(st)));
  }
  for (auto& draft : drafts) {
    const auto expected = TVL_TRY(draft_path(engine, draft.id, draft.slug));
    // fault: the row's path is written from its id and slug
    if (expected != draft.path) return std::unexpected(AppError::denied("草稿记录路径与 ID 不一致"));
    set_draft_update_time(engine, draft);
  }
  return drafts;
}

void set_draft_update_time(const transaction::FileEngine& engine, DraftInfo& draft) {
  // Starts from the commit time, which may be absent, and only moves forward. With a commit at
  // 10:00:05, adapter.json modified at 10:00:04 and SKILL.md at 11:30:00, the result is 11:30:00.
  std::optional<std::chrono::system_clock::time_point> latest = recorded_time(draft.updated_at);
  for (const char* name : {"adapter.json", "SKILL.md"}) {
    const auto at = modified_at(engine, draft.path / name);
    if (at && (!latest || *at > *latest)) latest = at;
  }
  draft.updated_at = latest ? std::optional<std::string>(util::format_timestamp(*latest)) : std::nullopt;
}

Result<DraftValidation> validate_draft(const transaction::FileEngine& engine, std::string_view draft_id) {
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  return validate_inner(engine, draft_id);
}

Result<DraftValidation> validate_inner(const transaction::FileEngine& engine, std::string_view draft_id) {
  auto draft = TVL_TRY(get_draft(engine, draft_id));
  {
    // Own scope, so the connection is given back before transaction_status and the checks go to
    // the database again.
    auto conn = engine.db().conn();
    TVL_TRY(ensure_draft_not_deleted(*conn, draft.id));
  }
  auto status = TVL_TRY(transaction_status(engine.db(), draft.write_transaction_id));
  DraftValidation out;
  out.transaction_status = std::move(status);
  out.warnings.emplace_back(kDraftWarning);

  // Errors above this point leave validate_inner as errors. Inside the lambda TVL_TRY ends only
  // the checks, and the failure becomes the result's issue.
  auto checks = [&]() -> Result<void> {
    TVL_TRY(external_slug(engine, draft.slug));
    // Not wrapped in TVL_TRY: a path that cannot be built and one that differs from the row give
    // the same refusal.
    auto expected = draft_path(engine, draft.id, draft.slug);
    if (!expected || *expected != draft.path)
      return std::unexpected(AppError::denied("草稿路径与登记 ID/slug 不一致").keyed("plugin.draft_path_mismatch", {}));
    // Must precede the reads below, because the draft folder is filled only when the write plan is
    // applied.
    if (out.transaction_status != "committed")
      return std::unexpected(AppError::conflict("草稿写入事务尚未提交或已回滚").keyed("plugin.draft_not_written", {}));
    set_draft_update_time(engine, draft);
    const auto plan = TVL_TRY(engine.get_plan(draft.write_transaction_id));
    const auto scratch = TVL_TRY(scratch_path(engine, draft.id));
    const auto [adapter, skill] =
        TVL_TRY(package_copy_entries(plan, draft.write_transaction_id, scratch, draft.path, true));
    if (!adapter.source || adapter.source->kind != "file" || !skill.source || skill.source->kind != "file")
      return std::unexpected(invalid("草稿计划缺少文件源快照"));  // fault: a draft's plan copies two files
    // The limits are the sizes the plan recorded for its sources, not the general caps: a file
    // recorded at 1200 bytes is read with a limit of 1200.
    auto content = TVL_TRY(read_content_with_limits(engine, draft.path, adapter.source->size, skill.source->size));
    // The same comparison as at planning time, but with content read back from the draft folder
    // instead of the texts handed in.
    TVL_TRY(verify_copy_plan(plan, draft.write_transaction_id, scratch, draft.path, content, true));
    out.package = TVL_TRY(content.package(draft.slug));
    out.hashes = content.hashes;
    return {};
  };
  auto passed = checks();
  // Moved only now, because the checks use the draft by reference and refresh its update time.
  out.draft = std::move(draft);
  if (passed) {
    out.valid = true;
  } else {
    out.package.reset();
    out.hashes.reset();
    out.issues.push_back({"invalid_draft", passed.error().display()});
    out.refusal = passed.error().presentation();
  }
  return out;
}

}  // namespace tvl::plugin_workflow
