#pragma once
// Skill listing, reading and inspection: which skills exist and whether each
// may be used, and one skill with its text. Both bring the registries up to
// date first, then answer the seven system skills (in table order) before
// the registry rows (by name); a registry row is trusted only after
// inspection proves it a valid plugin or standalone skill, and the problem
// of one row is that row's issue, never the listing's failure.
//
// Seam: the plugin workflow's reconciliation of adapter-package deployments
// (`plugin_workflow::reconcile_deployments`) runs first; the plugin workflow
// sits above this store and hands it in as a `PluginReconcile`. An empty one
// reconciles nothing: without the workflow no package deployment can have
// changed, and inspection checks every plugin skill against its package on
// disk in any case.
//
// Locks: the skills lock for the whole operation; the plugin reconciliation
// takes its own locks and the write lock and releases them; then the write
// lock to the end (a system skill's lookup takes only the skills lock);
// the database mutex per statement, never across a file read. Blocking;
// call from the blocking pool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/skills/records.h"

namespace tvl::skills {

// Filled by the plugin workflow; takes its own locks and the write lock.
using PluginReconcile = std::function<Result<void>(const transaction::FileEngine&)>;

// Seven system skills first, then every registry row that is not named like
// one, inspected.
Result<std::vector<SkillInfo>> list_skills(const transaction::FileEngine& engine, const PluginReconcile& plugins);

// One skill with its whole text. Invalid for a name that breaks the slug
// rule (before any reconciliation), NotFound (the name) without a row,
// Denied carrying the issues of an invalid row, presented under the key of
// the failed check.
Result<SkillDetail> get_skill(const transaction::FileEngine& engine, std::string_view name,
                              const PluginReconcile& plugins);

struct Inspection {
  SkillInfo info;
  std::optional<std::string> markdown;  // only for a valid row
  // The failed check of an invalid row, so that its refusal keeps its key.
  std::optional<AppError> failure;
};

// The registry row checked as a plugin skill (a `plugins` row of its name)
// or a standalone skill. Never fails: the first failed check's display text
// is the row's only issue. The caller holds the skills lock and the write
// lock.
Inspection inspect(const transaction::FileEngine& engine, SkillInfo row);

}  // namespace tvl::skills
