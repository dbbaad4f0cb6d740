#pragma once
// tvl::plugin_workflow copy-plan checks: every package the workflow writes
// reaches the disk through a stored, reviewed plan of exactly two copies,
// "adapter.json" and "SKILL.md". Before the workflow trusts such a plan, and
// whenever it relies on it later, these prove it against the package it must
// copy and against the package it replaces.
//
// Pure: they read no file, no row, and take no lock.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "publishing/plugin_workflow/content.h"

namespace tvl::plugin_workflow {

struct PreviousPackage;

// The plan's adapter and skill copies from `source_dir` into `install_dir`:
// Invalid "持久计划不是已要求审查的双文件包事务" unless the plan is
// `transaction_id`, requires review and has two entries; Invalid
// "持久计划包含不匹配的源或目标" when a copy is missing; Invalid
// "新草稿不能覆盖既存文件" for a new package whose destination existed.
Result<std::pair<transaction::PlannedEntry, transaction::PlannedEntry>> package_copy_entries(
    const transaction::FilePlan& plan, std::string_view transaction_id, const std::filesystem::path& source_dir,
    const std::filesystem::path& install_dir, bool new_package);

// The copies' recorded sources are exactly `content`'s texts (kind "file",
// byte size, digest); else Conflict "包哈希与批准计划的源快照不一致".
Result<void> verify_copy_plan(const transaction::FilePlan& plan, std::string_view transaction_id,
                              const std::filesystem::path& source_dir, const std::filesystem::path& install_dir,
                              const Content& content, bool new_package);

// With a previous package, the plan found exactly its two files at the
// destinations when it was built; else Conflict "旧包快照与事务覆盖前哈希不一致".
Result<void> verify_previous(const transaction::FilePlan& plan, const std::filesystem::path& install_dir,
                             const std::optional<PreviousPackage>& previous);

}  // namespace tvl::plugin_workflow
