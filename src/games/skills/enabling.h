#pragma once
// Enabling and disabling skills. A system skill's switch is its row of
// `system_skill_preferences`; a plugin skill's is the `enabled` column of its
// registry row (switched on only while its package is enabled and
// validated); a standalone skill's is the wanted state of every deployment
// row of the name together with its registry row, in one database
// transaction, so that the choice survives reinstalls and reconciliations.
//
// Locks: the skills lock for the whole switch; for other than system skills
// the plugin reconciliation (its own locks), then the write lock to the end;
// the database mutex per statement and for the switching transaction.
// Blocking; call from the blocking pool.

#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/skills/listing.h"
#include "games/skills/records.h"

namespace tvl::skills {

// The switched skill as inspected, with `enabled` as asked. Denied
// "不能切换来源未知的 Skill 或启用未验证文档" for a row of unknown kind or for
// enabling an invalid one; Denied "插件未启用或未验证，不能启用关联 Skill";
// Conflict "Skill 名称被插件部署占用"; Denied "独立 Skill 缺少部署所有权";
// Conflict "Skill 来源在切换时已改变". A refused switch changes nothing.
Result<SkillInfo> set_enabled(const transaction::FileEngine& engine, std::string_view name, bool enabled,
                              const PluginReconcile& plugins);

}  // namespace tvl::skills
