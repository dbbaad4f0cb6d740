#include "games/skills/reconcile.h"

#include <algorithm>
#include <map>

#include "files/transaction/write_lock.h"
#include "games/skills/lock.h"
#include "games/skills/skills_impl.h"
#include "games/skills/verify.h"
#include "platform/util/util.h"

namespace tvl::skills {
namespace {

constexpr std::string_view kRecordJson = "SELECT record_json FROM skills_deployments WHERE transaction_id=?1";
constexpr std::string_view kRegister =
    "INSERT INTO skills(name,description,location,source,enabled,created_at) SELECT ?1,?2,?3,'external',?4,?5 "
    "WHERE NOT EXISTS(SELECT 1 FROM plugins WHERE slug=?1) AND NOT EXISTS(SELECT 1 FROM active_plugin_deployments p "
    "JOIN file_transactions f ON f.id=p.transaction_id WHERE p.slug=?1 AND f.status NOT IN ('rolled_back','failed')) "
    "ON CONFLICT(name) DO UPDATE SET description=excluded.description,enabled=excluded.enabled "
    "WHERE skills.source='external' AND skills.location=excluded.location";

using Rows = std::vector<DeploymentRow>;

// The newest committed install among `rows` (newest first) whose verified
// record carries exactly `sha256`.
Result<std::optional<std::string>> committed_in(const transaction::FileEngine& engine, const Rows& rows,
                                                std::string_view name, std::string_view sha256) {
  for (const auto& row : rows) {
    if (row.name != name || row.status != "committed") continue;
    auto record = record_for(engine, row);
    if (!record) continue;
    if (record->action == SkillAction::Install && record->content.sha256 == sha256)
      return std::optional<std::string>(row.transaction_id);
  }
  return std::optional<std::string>{};
}

// The row's record as stored, not yet proven against its plan.
Result<DeploymentRecord> stored_record(const transaction::FileEngine& engine, const DeploymentRow& row) {
  const std::string text =
      TVL_TRY(engine.db().conn()->query_row<std::string>(kRecordJson, row.transaction_id));
  return json::from_text<DeploymentRecord>(text);
}

enum class Outcome { Registered, Removed, Quiet };

// The committed uninstall that took the file away, proven by its trash
// payload holding exactly the recorded text.
Result<Outcome> confirm_uninstall(const transaction::FileEngine& engine, const Rows& rows, std::string_view name) {
  const auto& paths = engine.paths();
  bool ever_committed = false;
  for (const auto& row : rows) {
    if (row.status != "committed") continue;
    ever_committed = true;
    // The trash binding is proven before the record as a whole, so that a
    // trash item or manifest changed since the uninstall is reported as such
    // rather than as a missing uninstall.
    auto stored = stored_record(engine, row);
    if (!stored || stored->action != SkillAction::Uninstall) continue;
    const fs::path payload = TVL_TRY(trash_payload(engine.db(), paths, row, *stored));
    auto record = record_for(engine, row);
    if (!record) continue;
    const std::string text = TVL_TRY(read_text(paths, payload, false));
    const Content removed = TVL_TRY(Content::make(name, text));
    if (removed.sha256 == record->content.sha256) return Outcome::Removed;
  }
  if (!ever_committed) return Outcome::Quiet;
  return fail(AppError::not_found("Skill 文件不存在且没有匹配的已提交卸载"));
}

Result<void> register_file(const transaction::FileEngine& engine, const Rows& rows, std::string_view name,
                           const fs::path& place) {
  const auto& paths = engine.paths();
  const Content content = TVL_TRY(read_standalone(paths, name));
  const auto proven = TVL_TRY(committed_in(engine, rows, name, content.sha256));
  if (!proven) return fail(AppError::conflict("磁盘 Skill 不匹配任何已提交、完整验证的部署"));
  const auto meta = TVL_TRY(content.validate(name));
  // The wanted state is that of the name's newest deployment, whatever it
  // became: the user's switch survives reinstalls and untrusted runs.
  const bool wanted = rows.front().desired_enabled;
  const std::string now = util::timestamp(engine.env());
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
  const auto changed =
      TVL_TRY(conn->execute(kRegister, name, meta.description, detail::path_text(place), wanted, now));
  if (changed != 1) return fail(AppError::conflict("Skill 注册发生来源冲突"));
  return tx.commit();
}

// One name's steps; an error makes the name untrusted.
Result<Outcome> reconcile_name(const transaction::FileEngine& engine, const Rows& rows, std::string_view name) {
  const auto& paths = engine.paths();
  TVL_TRY(standalone_owner(engine.db(), paths, name));
  if (std::any_of(rows.begin(), rows.end(), [](const DeploymentRow& r) { return r.pending(); }))
    return fail(AppError::conflict("Skill 文件事务待恢复，拒绝使用中间状态"));
  const fs::path place = TVL_TRY(location(paths, name));
  if (TVL_TRY(absent(paths, place))) return confirm_uninstall(engine, rows, name);
  TVL_TRY(register_file(engine, rows, name, place));
  return Outcome::Registered;
}

}  // namespace

Result<DeploymentRecord> record_for(const transaction::FileEngine& engine, const DeploymentRow& row) {
  const auto record = TVL_TRY(stored_record(engine, row));
  const auto plan = TVL_TRY(engine.get_plan(row.transaction_id));
  TVL_TRY(verify_plan(engine, row, record, plan));
  return record;
}

Result<std::optional<std::string>> committed_content(const transaction::FileEngine& engine, std::string_view name,
                                                     std::string_view sha256) {
  const auto rows = TVL_TRY(deployment_rows(engine.db()));
  return committed_in(engine, rows, name, sha256);
}

Result<ReconcileReport> reconcile_locked(const transaction::FileEngine& engine) {
  const auto all = TVL_TRY(deployment_rows(engine.db()));
  // Names in byte order, each with its rows newest first.
  std::map<std::string, Rows> by_name;
  for (const auto& row : all) by_name[row.name].push_back(row);

  ReconcileReport report;
  for (const auto& [name, rows] : by_name) {
    auto outcome = reconcile_name(engine, rows, name);
    if (outcome && *outcome == Outcome::Registered) {
      report.registered.push_back(name);
      continue;
    }
    if (outcome && *outcome == Outcome::Removed) {
      if (TVL_TRY(disable(engine.db(), engine.paths(), name))) report.disabled.push_back(name);
      report.removed.push_back(name);
      continue;
    }
    // Untrusted, or never installed at all: the row (if the name is still
    // ours) goes off either way; only the untrusted get an issue.
    if (standalone_owner(engine.db(), engine.paths(), name)) {
      if (TVL_TRY(disable(engine.db(), engine.paths(), name))) report.disabled.push_back(name);
    }
    if (!outcome) report.issues.push_back(SkillIssue{name, std::string(kUnverifiedSkill), outcome.error().display()});
  }
  return report;
}

Result<ReconcileReport> reconcile_deployments(const transaction::FileEngine& engine) {
  auto skills_guard = skills_lock();
  auto write_guard = transaction::write_lock();
  return reconcile_locked(engine);
}

}  // namespace tvl::skills
