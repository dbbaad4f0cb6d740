#pragma once
// tvl::plugin_workflow deletion: a committed draft is never deleted
// outright; it moves into the trash through a one-entry move plan of kind
// "internal" that the operation approves and applies itself, so the user can
// restore it like any trashed item. The deletion is recorded in
// `plugin_draft_deletions` in the transaction that stores the plan and the
// trash item; a draft counts as deleted only while that plan is committed or
// in progress and its trash item is not restored.
//
// Locks: `delete_confirmed_draft` takes the workflow lock, then the write
// lock; `recycle_draft_locked` expects its caller to hold both (the guard
// proves the write lock) and takes the database mutex per step, never while
// the engine applies. Blocking.

#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"

namespace tvl::plugin_workflow {

// The user's deletion: the id rule first (Invalid "草稿 ID 格式无效"), then
// the recycling with the user's reason.
Result<void> delete_confirmed_draft(const transaction::FileEngine& engine, std::string_view draft_id);

// Moves one committed draft into the trash after proving it is what the
// records say: Conflict "只能删除已提交的插件草稿", Denied
// "草稿路径与登记 ID/slug 不一致", the copy-plan refusals, NotFound
// "插件草稿目录不存在，无法移入回收站", Denied "草稿路径不是普通目录",
// Conflict "草稿或回收站路径已改变，不能移动草稿"; an automatic run also
// keeps a draft edited since its review (Conflict
// "草稿内容与已审查的原文不符，已保留"). A failure while recording leaves no
// row, no plan and no trash folder behind.
Result<void> recycle_draft_locked(const transaction::FileEngine& engine, std::string_view draft_id,
                                  const transaction::WriteGuard& write_guard, bool automatic);

}  // namespace tvl::plugin_workflow
