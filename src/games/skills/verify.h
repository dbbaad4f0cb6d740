#pragma once
// Skill plan persistence and verification: the one place a standalone
// skill's deployment record becomes a reviewed file transaction, and the one
// check that ties a deployment record, its row and its file plan together.
//
// A plan and its deployment row are stored in one database transaction, so
// that no skill plan exists without the row the store reads it by (and no
// prepared trash item without its plan).
//
// Locks: `persist_plan` runs under the caller's skills lock and takes the
// file engine's write lock itself (the caller must not hold it), then the
// database mutex for the storing transaction; while that transaction is open
// it reads back the trash manifest it has just written, the one file read
// made under the database mutex. `verify_plan` takes only the database
// mutex, statement by statement, under either lock arrangement. Blocking.

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/skills/access.h"
#include "games/skills/records.h"

namespace tvl::skills {

// The one review warning every preview carries.
inline constexpr std::string_view kReviewWarning =
    "只校验声明结构与文件完整性，不证明指令可信或兼容；需人工审查，绝不自动执行正文。";

// Plans the record's install (a copy of its scratch file to the skill file,
// kind "files") or uninstall (a move of the skill file into a new trash item,
// kind "internal", the record's `trash` bound to that item), both requiring
// review; verifies the plan, tests the name's ownership again, and stores the
// plan, the trash item and the deployment row together. On any failure
// nothing is stored and the new trash item's folder is removed.
Result<SkillPreview> persist_plan(const transaction::FileEngine& engine, std::string_view name,
                                  DeploymentRecord record, bool desired_enabled);

// Succeeds only when `plan` is the reviewed single-entry plan that `record`
// and `row` describe: Invalid "Skill 部署必须是要求审查的单文件事务", Denied
// "Skill 部署记录位置不匹配", Conflict "Skill 原文不匹配批准计划的源指纹",
// Invalid "Skill 卸载不是到标准回收站的无覆盖移动", Invalid
// "Skill 安装不能携带卸载回收站凭据", Invalid
// "Skill 安装不是指定 scratch 到固定位置的复制", Invalid "禁止覆盖无归属 Skill 文件",
// Conflict "Skill 覆盖前快照不匹配", Invalid "Skill 旧版本来源记录不匹配", or the
// content, path, trash-binding and database errors met on the way.
Result<void> verify_plan(const transaction::FileEngine& engine, const DeploymentRow& row,
                         const DeploymentRecord& record, const transaction::FilePlan& plan);

}  // namespace tvl::skills
