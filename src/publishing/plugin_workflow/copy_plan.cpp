/*
 * Proves that a stored file plan does exactly what a package deployment or draft may do.
 * `package_copy_entries` checks the plan's shape and finds its two copies by path,
 * `verify_copy_plan` builds on it and compares the recorded sources with the expected texts, and
 * `verify_previous` looks at what the plan found at the destinations. All of it works on
 * fingerprints taken when the plan was built, so it says nothing about changes on disk since then.
 */
#include "publishing/plugin_workflow/copy_plan.h"

#include "base/paths/paths.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/records.h"

namespace tvl::plugin_workflow {
namespace {

using transaction::Fingerprint;
using transaction::PlannedEntry;

// A missing fingerprint never matches, and neither does another kind than "file". The size is
// counted in bytes: the text "{}" needs a recorded size of 2 as well as the right digest.
bool matches(const std::optional<Fingerprint>& print, std::string_view sha256, std::string_view text) {
  return print && print->kind == "file" && print->sha256 == sha256 && print->size == text.size();
}

// Looks for a copy with both paths equal, wherever it stands in the plan; a move between the same
// two paths does not count. The entry is returned as a copy, so it outlives the plan.
Result<PlannedEntry> copy_entry(const transaction::FilePlan& plan, const std::filesystem::path& source,
                                const std::filesystem::path& target, bool new_package) {
  for (const auto& entry : plan.entries) {
    const auto& op = entry.operation;
    if (op.op != transaction::Op::Copy || !paths::same_path(op.src, source) || !paths::same_path(op.dst, target))
      continue;
    // `before` is what the plan found at the destination. For a new package it must be empty,
    // since a value means the copy would replace a file.
    if (new_package && entry.before)
      return std::unexpected(invalid("新草稿不能覆盖既存文件").keyed("plugin.draft_overwrites", {}));
    return entry;
  }
  return std::unexpected(invalid("持久计划包含不匹配的源或目标").keyed("plugin.plan_paths_differ", {}));
}

// An entry writing `target` that found `text` there when the plan was built.
bool found_before(const transaction::FilePlan& plan, const std::filesystem::path& target, std::string_view sha256,
                  std::string_view text) {
  // Only the destination is compared, not the operation or the source, because the question is
  // what stood there before.
  for (const auto& entry : plan.entries)
    if (paths::same_path(entry.operation.dst, target) && matches(entry.before, sha256, text)) return true;
  return false;
}

}  // namespace

Result<std::pair<PlannedEntry, PlannedEntry>> package_copy_entries(const transaction::FilePlan& plan,
                                                                   std::string_view transaction_id,
                                                                   const std::filesystem::path& source_dir,
                                                                   const std::filesystem::path& install_dir,
                                                                   bool new_package) {
  // Exactly two entries, together with the two different copies found below, leaves no room for a
  // further operation hidden in the plan.
  if (plan.id != transaction_id || !plan.requires_review || plan.entries.size() != 2)
    return std::unexpected(invalid("持久计划不是已要求审查的双文件包事务").keyed("plugin.plan_not_package", {}));
  auto adapter = TVL_TRY(copy_entry(plan, source_dir / "adapter.json", install_dir / "adapter.json", new_package));
  auto skill = TVL_TRY(copy_entry(plan, source_dir / "SKILL.md", install_dir / "SKILL.md", new_package));
  return std::pair{std::move(adapter), std::move(skill)};
}

Result<void> verify_copy_plan(const transaction::FilePlan& plan, std::string_view transaction_id,
                              const std::filesystem::path& source_dir, const std::filesystem::path& install_dir,
                              const Content& content, bool new_package) {
  const auto [adapter, skill] =
      TVL_TRY(package_copy_entries(plan, transaction_id, source_dir, install_dir, new_package));
  // The digests are taken from `content` as they stand and are not computed again, so `content`
  // must come from `Content::make` or have passed `Content::package`.
  if (!matches(adapter.source, content.hashes.adapter_sha256, content.adapter_json) ||
      !matches(skill.source, content.hashes.skill_sha256, content.skill_markdown))
    return std::unexpected(AppError::conflict("包哈希与批准计划的源快照不一致").keyed("plugin.plan_hashes_differ", {}));
  return {};
}

Result<void> verify_previous(const transaction::FilePlan& plan, const std::filesystem::path& install_dir,
                             const std::optional<PreviousPackage>& previous) {
  // Without a previous package there is nothing to compare; that the destinations were empty is
  // checked by `copy_entry` when `new_package` is set.
  if (!previous) return {};
  const Content& old = previous->content;
  if (!found_before(plan, install_dir / "adapter.json", old.hashes.adapter_sha256, old.adapter_json) ||
      !found_before(plan, install_dir / "SKILL.md", old.hashes.skill_sha256, old.skill_markdown))
    return std::unexpected(
        AppError::conflict("旧包快照与事务覆盖前哈希不一致").keyed("plugin.old_package_differs", {}));
  return {};
}

}  // namespace tvl::plugin_workflow
