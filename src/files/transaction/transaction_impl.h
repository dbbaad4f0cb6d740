#pragma once
// Private to the transaction module: helpers shared by its .cpp files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/archive_ops.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::env {
class Env;
}

namespace tvl::storage {
class AppPaths;
}

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::transaction::detail {

// The status or kind a file_transactions row stores; a text that names none
// is a Db error "Invalid column value: unknown … `<text>`".
Result<TransactionStatus> stored_status(std::string_view text);
Result<PlanKind> stored_kind(std::string_view text);

// The source fingerprint of a compress or extract operation when the
// engine has no archive operations: the name rules, a ".zip"/".7z" target for
// compress, a directory source for compress and a file for extract, and the
// plain fingerprint; no format detection.
Result<Fingerprint> builtin_archive_source_fingerprint(const FileOp& op, const fs::path& source,
                                                       const fs::path& target);

// The source fingerprint of a compress or extract operation: the engine's
// archive operations when it has them, else the built-in check.
Result<Fingerprint> archive_source_fingerprint(const FileEngine& engine, const FileOp& op, const fs::path& source,
                                               const fs::path& target, FormatCheck format);

// The refusals PathRules::Guarded adds to a path the guard resolved (see
// FileEngine::guard_with_roots), against the registered roots as resolved
// for it (`real_roots[i]` for the i-th; none where it cannot be resolved).
// Reads nothing from disk.
Result<void> guarded_refusals(const storage::AppPaths& paths, bool local_agent_authority, const fs::path& resolved,
                              std::span<const std::optional<fs::path>> real_roots);
// The data folder's places those refusals compare with, built once for a
// caller that checks many paths; `paths` must outlive it.
struct GuardedPlaces {
  explicit GuardedPlaces(const storage::AppPaths& layout);
  const storage::AppPaths* paths;
  fs::path downloads;
  fs::path staging;
  fs::path mods;
  fs::path plugins;
  fs::path skills;
};
Result<void> guarded_refusals(const GuardedPlaces& places, bool local_agent_authority, const fs::path& resolved,
                              std::span<const std::optional<fs::path>> real_roots);
// FileEngine::guard_with_roots, also handing back (with PathRules::Guarded,
// on success) the registered roots as its refusals resolved them.
Result<fs::path> guard_with_real_roots(const storage::AppPaths& paths, bool local_agent_authority,
                                       const fs::path& path, PathRules rules, std::span<const fs::path> roots,
                                       std::vector<std::optional<fs::path>>* real_roots);
// FileEngine::stable_path, handing back the roots as guard_with_real_roots
// does when `real_roots` is given.
Result<fs::path> stable_path_with_real_roots(const FileEngine& engine, const fs::path& path, PathRules rules,
                                             std::vector<std::optional<fs::path>>* real_roots);
// Conflict "计划路径的链接或父目录已改变: {path}".
AppError unstable_path(const fs::path& path);

// An Io error that does not say where yet, with `path` appended to its text,
// so that a failed step names its path; any other error as it is.
AppError with_path(const AppError& e, const fs::path& path);

// The private work directory of an entry: its `undo` place with ".work".
fs::path work_dir_of(const JournalEntry& record);

// What the engine may remove at a path: only objects of this type.
enum class Owned : std::uint8_t { Directory, File, Any };

// Removes the object at `path` without following any link: a directory with
// everything in it (links inside are unlinked, never followed), a regular
// file by unlinking it. With `expected`, only that very object. Anything
// else there (a link, a special file, another object, another type) stays.
// True when something was removed; a missing path is not an error.
Result<bool> remove_owned(const fs::path& path, Owned type, const std::optional<safe_fs::FileIdentity>& expected);
// The same for the entry `name` of the open folder `dir` (`path` names it).
Result<bool> remove_owned_at(int dir, const std::string& name, const fs::path& path, Owned type,
                             const std::optional<safe_fs::FileIdentity>& expected);

// Removes the directory at `path` if it is empty; anything else stays.
void remove_if_empty(const fs::path& path);

// Removes the work directories of a transaction's entries and the partly
// written backup copies in its backups folder. Runs once the entries are
// finished (committed or undone): nothing there is a user's object.
Result<void> remove_work_dirs(const storage::AppPaths& layout, std::string_view transaction_id,
                              std::span<const JournalEntry> records);

// The per-transaction retention folders the records park into, and the
// ".tvl-retained" folders holding them, removed where they are empty.
void prune_retention(std::span<const JournalEntry> records);

// The plan get_plan keeps for `id` (see engine.cpp), let go once applied.
void forget_kept_plan(const std::string& id);

}  // namespace tvl::transaction::detail
