#pragma once
// Private to the transaction module: the changes applied after a change not
// fully undone that stand in the way of finishing its rollback, and the
// refusal that names them in the order in which rolling them back works.
// later_changes.cpp says what counts.
//
// Locks: the caller holds write_lock(); the database is read under its own
// statement's lock. Threads: synchronous and blocking.

#include <filesystem>
#include <span>
#include <string>

#include "base/error/error.h"
#include "files/transaction/engine.h"

namespace tvl::transaction::detail {

// Refuses ("transaction.finish_held_by_later", or
// "transaction.finish_held_by_later_chain" when more than one change must
// go first) where a change applied after `id` holds one of `touched` (the
// paths in the game roots the rest of its undo may change), a folder above
// one or a path below one. Succeeds when none does.
Result<void> refuse_if_held_by_later(const FileEngine& engine, const std::string& id,
                                     std::span<const std::filesystem::path> touched);

}  // namespace tvl::transaction::detail
