/*
 * Switches one skill on or off while holding the skills lock for the whole call. A system skill
 * only gets its preference stored. Any other skill is reconciled with its deployments and
 * inspected first, and its switch is then written in one transaction.
 */
#include "games/skills/enabling.h"

#include "files/transaction/write_lock.h"
#include "games/plugins/plugins.h"
#include "games/skills/access.h"
#include "games/skills/lock.h"
#include "games/skills/reconcile.h"
#include "games/skills/skills_impl.h"
#include "games/skills/system.h"

namespace tvl::skills {
namespace {

constexpr std::string_view kSystemPreference =
    "INSERT INTO system_skill_preferences(name,enabled) VALUES (?1,?2)\n"
    "ON CONFLICT(name) DO UPDATE SET enabled=excluded.enabled";
constexpr std::string_view kPluginUsable = "SELECT enabled<>0 AND validated<>0 FROM plugins WHERE slug=?1";
constexpr std::string_view kNameTaken =
    "SELECT EXISTS(SELECT 1 FROM plugins WHERE slug=?1) OR EXISTS(SELECT 1 FROM active_plugin_deployments p "
    "JOIN file_transactions f ON f.id=p.transaction_id WHERE p.slug=?1 AND f.status NOT IN ('rolled_back','failed'))";
constexpr std::string_view kWanted = "UPDATE skills_deployments SET desired_enabled=?2 WHERE name=?1";
// Source and location are matched so that the switch reaches only the row that was inspected.
constexpr std::string_view kSwitch = "UPDATE skills SET enabled=?4 WHERE name=?1 AND source=?2 AND location=?3";

}  // namespace

Result<SkillInfo> set_enabled(const transaction::FileEngine& engine, std::string_view name, bool enabled,
                              const PluginReconcile& plugins) {
  auto skills_guard = skills_lock();
  TVL_TRY(plugins::validate_slug(name));
  if (const SystemSkill* entry = system_skill(name)) {
    // The info is built before the preference is stored, so a failure here leaves the database
    // unchanged.
    SkillInfo info = TVL_TRY(SystemSkill::info(*entry, enabled));
    TVL_TRY(engine.db().conn()->execute(kSystemPreference, name, enabled));
    return info;
  }

  // The guard lives until the function returns, and the row is read only after reconciling, so it
  // reflects the reconciled state.
  auto write_guard = TVL_TRY(detail::reconciled(engine, plugins));
  auto row = TVL_TRY(registry_row(engine.db(), name));
  if (!row) return fail(AppError::not_found(std::string(name)).keyed("skill.not_found", {{"name", std::string(name)}}));
  SkillInfo info = inspect(engine, std::move(*row)).info;
  // Switching off is always allowed for a skill whose origin is known, so
  // that a broken skill can be silenced; switching on needs a valid one.
  if (info.kind == SkillKind::Unknown || (enabled && !info.valid))
    return fail(AppError::denied("不能切换来源未知的 Skill 或启用未验证文档"));
  if (info.kind == SkillKind::Plugin) {
    const bool usable = TVL_TRY(engine.db().conn()->query_row<bool>(kPluginUsable, name));
    if (!usable && enabled) return fail(AppError::denied("插件未启用或未验证，不能启用关联 Skill"));
  }

  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
  if (info.kind == SkillKind::Standalone) {
    // Asked inside the transaction, together with the updates that depend on the answer.
    if (TVL_TRY(conn->query_row<bool>(kNameTaken, name))) return fail(AppError::conflict("Skill 名称被插件部署占用"));
    // Stores the user's choice in the deployment rows of the name; changing none means that no
    // deployment owns this skill.
    if (TVL_TRY(conn->execute(kWanted, name, enabled)) == 0)
      return fail(AppError::denied("独立 Skill 缺少部署所有权"));
  }
  const auto switched =
      TVL_TRY(conn->execute(kSwitch, name, info.source, detail::path_text(info.location), enabled));
  // This return comes before the commit, so the wanted state is committed only together with
  // exactly one switched registry row.
  if (switched != 1) return fail(AppError::conflict("Skill 来源在切换时已改变"));
  TVL_TRY(tx.commit());
  info.enabled = enabled;
  return info;
}

}  // namespace tvl::skills
