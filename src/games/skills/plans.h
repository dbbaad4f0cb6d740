#pragma once
// Standalone skill install and uninstall plans. A standalone skill is one
// SKILL.md under the data folder's "skills"; it is never written or removed
// directly: each install and uninstall is one reviewed file transaction with
// its deployment row, and only an approved, applied transaction changes the
// disk. An install stages the new text in its scratch file, which the plan
// copies and which must stay unchanged until then; nothing here removes
// scratch files.
//
// Locks: each operation holds the skills lock throughout, and the file
// engine's write lock while ownership is tested, the registry reconciled,
// the current file read and the scratch file written; it releases the write
// lock before storing the plan (verify.h), which takes it again. Blocking;
// call from the blocking pool.

#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/skills/records.h"

namespace tvl::skills {

// The reviewed install of `markdown` as the skill `name`. Over an existing
// file only when a committed install of exactly that text owns it (Conflict
// "不接管未通过此工作流登记的既有文件"); ownership refusals of access.h; Io when
// the scratch folder or file cannot be made.
Result<SkillPreview> plan_install_skill(const transaction::FileEngine& engine, std::string_view name,
                                        std::string_view markdown);

// The reviewed move of the skill file into the trash. NotFound (the name)
// without a registry row; Conflict "不能卸载未验证归属的 Skill" when no
// committed install of the text on disk owns it.
Result<SkillPreview> plan_uninstall_skill(const transaction::FileEngine& engine, std::string_view name);

}  // namespace tvl::skills
