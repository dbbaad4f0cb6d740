#pragma once
// tvl::transaction archive checks: the name and overlap rules that plan
// building applies to compress and extract entries. The rest of
// `archive_ops` (member-name and format rules, the file and tree
// fingerprints, output staging) is the module transaction_archive.
//
// Locks: none. Threads: synchronous and blocking (they look at the disk);
// call them from the blocking pool, never from the window thread.

#include <filesystem>
#include <span>

#include "base/error/error.h"
#include "files/transaction/records.h"

namespace tvl::transaction::archive_ops {

// Denied "归档操作不能访问受保护的路径" when a component (cut at its first
// ":", trailing dots and blanks stripped) is a key file name,
// ".tvl-retained" or "private", ASCII case ignored.
Result<void> validate_names(const fs::path& path);
// validate_names, then Conflict "归档操作的目标必须不存在: {path}" when
// something exists there.
Result<void> require_new_destination(const fs::path& path);
// Conflict "归档的源或目标不能同时被本计划修改" when a compress or extract
// entry's source overlaps any path the plan changes (its own destination
// included), its destination is changed twice, or a proper ancestor or
// descendant of its destination is changed. The changed paths are every
// destination and the source of every move. Plans without archive entries
// always pass.
Result<void> validate_plan_overlaps(std::span<const PlannedEntry> entries);

}  // namespace tvl::transaction::archive_ops
