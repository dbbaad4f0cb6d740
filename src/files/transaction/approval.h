#pragma once
// tvl::transaction approval: taking back the approval of a plan whose apply
// was refused before anything of it ran, so that a passing refusal (too
// little free space, another install still holding a target) leaves the
// plan waiting for review and applicable again, as it was before.
//
// Locks: takes the write lock, then the database mutex for one statement.

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace tvl::transaction {

class FileEngine;

// SQL condition on a file_transactions row whose id is ?1: nothing of the
// plan was ever journaled, so no file of it was touched.
inline constexpr std::string_view kNothingJournaledSql =
    "json_valid(journal_json) AND json_array_length(journal_json)=0 "
    "AND NOT EXISTS(SELECT 1 FROM file_transaction_journal WHERE transaction_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM file_transaction_entries WHERE transaction_id=?1)";

// approved -> planned when nothing of the plan is journaled; true when it
// went back. A plan in any other state (one a check has ended meanwhile,
// one that ran) is left as it is.
Result<bool> withdraw_approval(const FileEngine& engine, const std::string& id);

}  // namespace tvl::transaction
