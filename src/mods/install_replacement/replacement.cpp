/*
 * Decides in two steps whether one install may take the place of another. `load` reads the old
 * record, turns it down at the first mismatch and returns it together with the new origin.
 * `inspect_plan` then walks the planned entries against that record's file list, ticking off old
 * files as copies or moves account for them, and ends with the ownership scan. The old manifest's
 * sizes and hashes are the measure throughout, so a file edited since its install stops the
 * replacement.
 */
#include "mods/install_replacement/replacement.h"

#include <map>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "mods/install_replacement/ownership.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install::replacement {

namespace {

using transaction::Op;

// No fingerprint means no match, and so does a kind other than "file", even when size and hash
// agree.
bool same_content(const std::optional<transaction::Fingerprint>& print, const InstalledFile& file) {
  return print && print->kind == "file" && print->size == file.size && print->sha256 == file.sha256;
}

AppError aliased(const std::filesystem::path& dst) {
  const std::string shown = paths::display_path(dst);
  return conflict(fmt::format("目标已被修改、存在未登记文件或路径别名：{}", shown))
      .keyed("install.replace_target_changed", {{"path", shown}});
}
AppError untrashable(const std::filesystem::path& src) {
  const std::string shown = paths::display_path(src);
  return conflict(fmt::format("旧版本文件已修改或不能移入回收站：{}", shown))
      .keyed("install.replace_old_changed", {{"path", shown}});
}

}  // namespace

std::string mod_type_of(const InstalledMod& install) {
  const json::Value* value = install.metadata.find("modType");
  return value && value->is_string() ? value->as_string() : std::string();
}

// An origin that does not parse comes back as none, just like a null one, so `load` refuses both
// with the same conflict.
std::optional<artifacts::DownloadOrigin> origin_of(const InstalledMod& install) {
  if (install.download_origin.is_null()) return std::nullopt;
  auto read = json::from_value<artifacts::DownloadOrigin>(install.download_origin);
  if (!read) return std::nullopt;
  return *read;
}

Result<Replacement> Replacement::load(const transaction::FileEngine& engine, std::string_view replaced_install_id,
                                      std::string_view game_id, const std::filesystem::path& install_root,
                                      std::string_view mod_type,
                                      const std::optional<artifacts::DownloadOrigin>& origin) {
  InstalledMod previous = TVL_TRY(get_install(engine.db(), replaced_install_id));
  const std::optional<artifacts::DownloadOrigin> old_origin = origin_of(previous);
  if (!origin || !old_origin) return std::unexpected(conflict("版本替换需要新旧归档都有精确下载记录"));
  // Read from the metadata here rather than through `mod_type_of`, whose "" would let a record
  // without a type match an empty `mod_type`.
  const json::Value* type = previous.metadata.find("modType");
  if (previous.status != "enabled" || previous.game_id != game_id ||
      !paths::same_path(std::filesystem::path(previous.install_root), install_root) || !type || !type->is_string() ||
      type->as_string() != mod_type)
    return std::unexpected(conflict("原版本不再处于可替换状态，或登记游戏、Mod 类型、安装根不一致")
                               .keyed("install.replace_not_replaceable", {}));
  // Both origins must pass this before they are compared, so a record without its game domain gets
  // its own message and not the one about a different project.
  if (!scoped_project(*old_origin) || !scoped_project(*origin))
    return std::unexpected(conflict("旧 Nexus 项目记录缺少游戏域名，不能可靠替换"));
  if (!same_project(*old_origin, *origin) || old_origin->version_id == origin->version_id)
    return std::unexpected(conflict("只可替换同一来源和项目的不同精确版本"));
  const std::filesystem::path root(previous.install_root);
  KeySet keys;
  // An install with no files starts as not exclusive, since there would be nothing to replace. One
  // file with a `before`, a path not strictly inside the root, or a key already seen is enough to
  // refuse the whole install.
  bool exclusive = !previous.files.empty();
  for (const auto& file : previous.files) {
    const std::filesystem::path path(file.path);
    if (file.before || !paths::strictly_inside(path, root) || !keys.insert(path_key(path)).second) exclusive = false;
  }
  if (!exclusive) return std::unexpected(conflict("原版本未独占安装文件，或其清单与登记安装根不符"));
  for (const auto& file : previous.files)
    TVL_TRY(engine.stable_path(std::filesystem::path(file.path), transaction::PathRules::Guarded));
  return Replacement{std::move(previous), *origin};
}

Result<void> Replacement::inspect_plan(const transaction::FileEngine& engine,
                                       std::span<const transaction::PlannedEntry> entries,
                                       const std::optional<std::string>& new_install_id) const {
  const std::filesystem::path root(previous.install_root);
  const std::filesystem::path trash = engine.paths().trash();
  // Old files still waiting for a plan entry. Each match removes its file, so one old file cannot
  // be matched twice and whatever remains at the end was forgotten by the plan. With old files a
  // and b, copying onto a and c and moving b to the trash empties the index.
  std::map<std::filesystem::path, const InstalledFile*> index;
  KeySet old_keys;
  for (const auto& file : previous.files) {
    const std::filesystem::path path = std::filesystem::path(file.path).lexically_normal();
    index.emplace(path, &file);
    old_keys.insert(path_key(file.path));
  }
  // Starts from the old keys and gains the copy destinations, so the scan covers vacated paths as
  // well as new ones: a, b and c in the example above.
  KeySet claimed = old_keys;
  for (const auto& entry : entries) {
    const auto& op = entry.operation;
    if (op.op == Op::Copy) {
      TVL_TRY(engine.stable_path(op.dst, transaction::PathRules::Guarded));
      if (!paths::strictly_inside(op.dst, root)) return std::unexpected(conflict("替换目标超出原版本的安装根"));
      auto it = index.find(op.dst.lexically_normal());
      if (it != index.end()) {
        const InstalledFile& file = *it->second;
        index.erase(it);
        if (!same_content(entry.before, file)) return std::unexpected(aliased(op.dst));
      } else if (overlaps(old_keys, path_key(op.dst)) || entry.before) {
        // A destination that is no longer or never was in the index has to be vacant and clear of
        // the old keys, which catches another spelling of an old path.
        return std::unexpected(aliased(op.dst));
      }
      claimed.insert(path_key(op.dst));
    } else if (op.op == Op::Move) {
      auto it = index.find(op.src.lexically_normal());
      if (it == index.end()) return std::unexpected(untrashable(op.src));
      const InstalledFile& file = *it->second;
      index.erase(it);
      // The source must still be the recorded file, the place it moves to must be vacant, and that
      // place must lie under the trash, so no old file is moved elsewhere.
      if (!same_content(entry.source, file) || entry.before || !paths::starts_with(op.dst, trash))
        return std::unexpected(untrashable(op.src));
    } else {
      // fault: the replacement's plan holds only the copies and moves built above
      return std::unexpected(conflict("版本替换含未知变更"));
    }
  }
  if (!index.empty()) return std::unexpected(conflict("部分旧版本文件未纳入替换计划"));
  // The old install and the new one, when it has an id, are left out of the scan, otherwise their
  // own claims on these paths would count as conflicts.
  return verify_ownership(engine, claimed, Exclusions{previous.id, new_install_id},
                          ProjectContext{previous.game_id, origin});
}

}  // namespace tvl::install::replacement
