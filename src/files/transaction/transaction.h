#pragma once
// tvl::transaction — the file transaction engine, plan side: what a reviewed
// file plan is, which paths it may touch, how it is stored and approved,
// what its write-ahead journal looks like, where displaced objects are
// parked, and how files and trees are fingerprinted and re-checked.
//
// Owns:
//  * the records `FileOp` (JSON tagged by "op"), `Fingerprint`,
//    `PlannedEntry`, `FilePlan`, `JournalEntry`, `JournalRename`,
//    `ActiveJournal`, `CopyLayer`, and the trash and snapshot manifest
//    records `TrashItem` and `Snapshot`, with their one JSON form (snake_case
//    keys in a fixed order; stored rows are read by JSON path elsewhere, so
//    the key names are a storage format);
//  * fingerprints (`fingerprint_checked`, `check_fingerprint`) and the
//    identity helpers (`require_identity`, `ownership_conflict`,
//    `create_parent`, `has_path_overlap`);
//  * the process-wide write lock (`write_lock`), under which plans are
//    built, stored, applied and rolled back one at a time;
//  * `FileEngine`: the path guard, plan building, plan storage, review and
//    approval, retention locations, journal preparation and decoding, and
//    the engine's fixed row queries.
//
//  * applying an approved plan (`apply_file_ops`), each entry carried out
//    as identity-checked renames journaled before they run
//    (`execute_entry`, `record_rename`), the journal writers
//    (`save_journal`, `save_entry`) with the commit hooks of `EngineHooks`,
//    rollback from the journal (`rollback_desktop_transaction`,
//    `rollback_locked`), the dry run before undoing a committed transaction
//    (`validate_committed_rollback`) and start-up recovery
//    (`recover_interrupted`). Nothing is deleted or overwritten in place.
//
// Archive entries. The compress and extract operations need the archive
// layer (format detection, the tree rules, 7-Zip), which sits beside this
// module and depends on it, so the engine reaches it only through three
// seams of `EngineHooks`: `archive_source_fingerprint` (plan building and
// the re-check before apply), `stage_archive_output` (building the output in
// the entry's private staging directory at execution) and
// `archive_output_fingerprint` (the rollback content check). The module
// transaction_archive fills all three (`archive_ops::install_engine_hooks`);
// the shell installs them at start-up. Without `stage_archive_output` an
// approved plan holding an archive entry is refused before anything is
// written (Unsupported "归档操作尚不支持: <op>").
//
// Locks, in the order they are taken: the skills lock or the plugin
// workflow lock (owned elsewhere), then `write_lock()`, then the database
// mutex (innermost, held for one statement or one short transaction, never
// while a file is hashed or moved). `plan_file_ops` and `require_review`
// take the write lock themselves; `build_plan_with_sources` and
// `build_locked_library_plan` expect the caller to hold it; `get_plan` and
// `approve_plan` take only the database mutex (approval is a compare-and-set
// in SQL, so two concurrent approvals succeed once). The write lock is not
// re-entrant: never take it twice on one thread.
//
// Threads: everything here is synchronous and blocking (file hashing,
// SQLite); call it from the blocking pool, never from the window thread.
// Applying a plan of large files reads their fingerprints, and flushes
// large copies, on short-lived helper threads of its own, all joined
// before the step that needs them and before apply returns; they take no
// lock and touch neither the database nor the journal.
// `FileEngine` handles may be copied freely and used from several threads;
// copies share the database, the paths, the hooks, the plugin MCP change
// handler and the organizer signal, and copy the `local_agent_authority`
// flag.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/db.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/storage/storage.h"

namespace tvl::runtime {
class Notify;
}

namespace tvl::transaction {

namespace fs = std::filesystem;

// ---- Records -----------------------------------------------------------------

// The six operations, in declaration order (also the order of their "op"
// texts: copy, move, mkdir, write_text, compress, extract).
enum class Op : std::uint8_t { Copy, Move, Mkdir, WriteText, Compress, Extract };
std::span<const std::string_view> json_variants(Op);
std::string_view op_name(Op op);

// One file operation. Only the fields of its variant are meaningful: copy,
// move, compress and extract use `src` and `dst`; mkdir uses `dst`;
// write_text uses `dst` and `content`. The constructors below leave the
// other fields empty, and equality compares only the variant's fields.
struct FileOp {
  Op op = Op::Mkdir;
  fs::path src;
  fs::path dst;
  std::string content;

  static FileOp copy(fs::path src, fs::path dst) { return {Op::Copy, std::move(src), std::move(dst), {}}; }
  static FileOp move(fs::path src, fs::path dst) { return {Op::Move, std::move(src), std::move(dst), {}}; }
  static FileOp mkdir(fs::path dst) { return {Op::Mkdir, {}, std::move(dst), {}}; }
  static FileOp write_text(fs::path dst, std::string content) {
    return {Op::WriteText, {}, std::move(dst), std::move(content)};
  }
  static FileOp compress(fs::path src, fs::path dst) { return {Op::Compress, std::move(src), std::move(dst), {}}; }
  static FileOp extract(fs::path src, fs::path dst) { return {Op::Extract, std::move(src), std::move(dst), {}}; }

  // Copy, move, compress and extract have a source path.
  bool has_source() const { return op == Op::Copy || op == Op::Move || op == Op::Compress || op == Op::Extract; }
  bool is_archive() const { return op == Op::Compress || op == Op::Extract; }
  friend bool operator==(const FileOp& a, const FileOp& b);
};
// {"op": …, then the variant's keys}; reading accepts "op" anywhere and
// ignores keys of other variants and unknown keys.
Result<void> json_read(json::Node in, FileOp& out);
void json_write(json::Writer& w, const FileOp& op);

// The identity of a file ("file": length and content digest) or a directory
// ("dir": total file size and the tree digest) at one moment.
struct Fingerprint {
  std::string kind;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Fingerprint&) const = default;
};
Result<void> json_read(json::Node in, Fingerprint& out);
void json_write(json::Writer& w, const Fingerprint& f);

struct PlannedEntry {
  FileOp operation;
  std::optional<Fingerprint> before;  // the target at plan time; none: absent
  std::optional<Fingerprint> source;  // the source at plan time (write_text: the text)
  std::string impact;                 // "overwrite", "move" or "add"
  bool operator==(const PlannedEntry&) const = default;
};
Result<void> json_read(json::Node in, PlannedEntry& out);
void json_write(json::Writer& w, const PlannedEntry& e);

struct FilePlan {
  std::string id;  // "txn_" + 32 hex digits; the transaction's id
  std::string summary;
  std::vector<PlannedEntry> entries;
  std::uint64_t total_bytes = 0;
  std::string created_at;
  bool requires_review = false;
  bool operator==(const FilePlan&) const = default;
};
Result<void> json_read(json::Node in, FilePlan& out);
void json_write(json::Writer& w, const FilePlan& p);

// One rename the engine performed for a journal entry.
struct JournalRename {
  fs::path from;
  fs::path to;
  safe_fs::FileIdentity identity;
  std::optional<fs::path> retain_at;  // undo parks the object here instead of moving it back
  bool empty_dir_only = false;        // a directory the engine created empty
  std::optional<Fingerprint> expected_content;
  bool operator==(const JournalRename&) const = default;

  // The rename with `expected_content` replaced by a copy of `content`.
  JournalRename with_content(const Fingerprint& content) const;
};
Result<void> json_read(json::Node in, JournalRename& out);
void json_write(json::Writer& w, const JournalRename& r);

struct CopyLayer;

// The write-ahead record of one plan entry.
struct JournalEntry {
  PlannedEntry entry;
  fs::path backup;  // <data>/backups/<txn>/<i>.original
  fs::path undo;    // retention location of the target, "<i>-undone"
  std::optional<fs::path> source_park;     // moves: "<i>-source"
  std::optional<fs::path> overwrite_park;  // entries with `before`: "<i>-original"
  std::vector<fs::path> created_dirs;      // missing ancestors of the target, nearest first
  std::string state = "pending";           // pending, intent, done, undone
  std::optional<std::vector<JournalRename>> renames = std::vector<JournalRename>{};
  bool operator==(const JournalEntry&) const = default;

  // Interprets the record of a copy entry that wrote `path`, whose placed
  // file must hold `expected_output`; Conflict
  // "安装清单、复制计划与事务日志无法对应" when the renames do not fit.
  Result<CopyLayer> copy_layer(const fs::path& path, const Fingerprint& expected_output) const;
};
Result<void> json_read(json::Node in, JournalEntry& out);
void json_write(json::Writer& w, const JournalEntry& e);

// The header kept in `journal_json` while the records live in
// `file_transaction_journal`.
struct ActiveJournal {
  std::uint64_t entry_count = 0;
  bool operator==(const ActiveJournal&) const = default;
};
Result<void> json_read(json::Node in, ActiveJournal& out);
void json_write(json::Writer& w, const ActiveJournal& a);

// What one copy entry placed at a path, and what it displaced there.
struct CopyLayer {
  struct Previous {
    safe_fs::FileIdentity identity;
    Fingerprint content;
    bool operator==(const Previous&) const = default;
  };
  safe_fs::FileIdentity identity;
  Fingerprint content;
  std::optional<Previous> previous;
  bool operator==(const CopyLayer&) const = default;
};

// One object moved to the trash (its "manifest.json" and listing form).
struct TrashItem {
  std::string id;  // "trash_" + 32 hex digits
  std::string original_path;
  std::string trash_path;
  std::string transaction_id;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::string> game_id;
  std::string label;
  std::string reason;
  std::string created_at;
  std::optional<std::string> restored_at;
  bool exists = false;
  bool restore_requires_rollback = false;
  bool operator==(const TrashItem&) const = default;
};
Result<void> json_read(json::Node in, TrashItem& out);
void json_write(json::Writer& w, const TrashItem& t);

// Orders relative paths component by component ("a/y" before "a-b").
struct ComponentLess {
  bool operator()(const fs::path& a, const fs::path& b) const;
};

// One snapshot of a game root (its "manifest.json" and listing form).
struct Snapshot {
  std::string id;  // "snapshot_" + 32 hex digits
  std::string game_id;
  std::string label;
  fs::path root_path;
  fs::path path;  // <data>/backups/snapshots/<id>
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::string created_at;
  std::string transaction_id;
  std::map<fs::path, Fingerprint, ComponentLess> files;  // relative path -> fingerprint
  bool operator==(const Snapshot&) const = default;

  // The record with its paths in the form shown to users (unchanged here).
  Snapshot into_user_paths() &&;
};
Result<void> json_read(json::Node in, Snapshot& out);
void json_write(json::Writer& w, const Snapshot& s);
// Reads a "manifest.json" file: a regular file reached without links, proven
// to be the same file before and after it is read.
Result<Snapshot> read_snapshot_manifest(const fs::path& path);

// Compact JSON of a record (stored rows, listings) and pretty JSON
// (two-space indent; manifests). Paths that are not UTF-8 fail the write.
template <typename T>
Result<std::string> to_json(const T& record) {
  return json::to_text(record);
}
template <typename T>
Result<std::string> to_pretty_json(const T& record) {
  return json::to_text(record, json::Style::Pretty);
}
// Reads a record from JSON text; failures are AppError Json.
template <typename T>
Result<T> from_json(std::string_view text) {
  return json::from_text<T>(text);
}

// ---- Views of a plan -----------------------------------------------------------

// Each entry's target, then its source for copy, move, compress and extract.
std::vector<fs::path> entry_paths(const FilePlan& plan);
// The agent file tools' containment test: every target under one of
// `roots`, every move source too, and no copy source in the data folder's
// "downloads" or "staging". No entries: true; entries and no roots: false.
bool plan_within_roots(const FilePlan& plan, std::span<const fs::path> roots, const storage::AppPaths& paths);

// ---- Fingerprints and identity ------------------------------------------------

// Paths ordered component by component (`std::filesystem::path` order), so
// that a path's descendants sort directly after it.
using PathSet = std::set<fs::path>;

// The fingerprint of what is at `path`: none when nothing is there; a
// regular file's length and SHA-256; a directory's total file size and the
// digest of the compact records ["<relative path>", {kind,size,sha256}] of
// every entry, sorted component by component. Links and special files are
// refused (Denied "不支持链接或特殊文件: {path}" at the path,
// "目录包含链接或特殊文件: {path}" inside). With `refuse_protected`, an entry
// named like the credential key file or ".tvl-retained" anywhere in the tree
// is refused (Denied "目录含受保护的 .env 文件或事务保留目录"): a key file
// must never move unseen inside a directory. Reads only.
Result<std::optional<Fingerprint>> fingerprint_checked(const fs::path& path, bool refuse_protected);

// Succeeds when the path (fingerprinted without the protected-names check)
// still matches `expected` (none: still absent); else Conflict
// "事务文件内容已变化: {path}".
Result<void> check_fingerprint(const fs::path& path, const std::optional<Fingerprint>& expected);

// The identity of the entry at `path`; nothing there (or its parent gone):
// ownership_conflict(path).
Result<safe_fs::FileIdentity> require_identity(const fs::path& path);

// Conflict "不能确认事务文件的身份，已保留原位等待恢复: {path}".
AppError ownership_conflict(const fs::path& path);

// The parent directory of `path`, created when missing, opened from "/"
// without links. A path without parent: PathEscape carrying the path.
Result<safe_fs::Fd> create_parent(const fs::path& path);

// True when `set` holds the path, one of its ancestors or a descendant.
bool has_path_overlap(const PathSet& set, const fs::path& path);

// ---- The write lock -------------------------------------------------------------

using WriteGuard = std::unique_lock<std::mutex>;

// Blocks until the process-wide file-change lock is free and returns its
// guard. C++ mutexes carry no poison: a holder that failed leaves it usable.
WriteGuard write_lock();
// The guard when the lock is free right now, else none.
std::optional<WriteGuard> try_write_lock();
// The same lock as a type-erased guard, the shape the self-updater's
// `app_update::FileChangeLock` and storage relocation's
// `RelocationHooks::lock_file_changes` take: `&transaction::shared_write_lock`.
std::shared_ptr<void> shared_write_lock();

// ---- Archive checks used by plan building ---------------------------------------

// The rest of this namespace (member-name and format rules, the file and
// tree fingerprints, output staging) is the module transaction_archive.
namespace archive_ops {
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
}  // namespace archive_ops

// ---- Hooks of other subsystems ---------------------------------------------------

class FileEngine;

// The output of a compress or extract entry, built inside the entry's
// staging directory and not yet moved to its destination.
struct StagedOutput {
  fs::path path;            // "payload.7z", "payload.zip" or the "payload" tree
  Fingerprint fingerprint;  // recorded as the content expected at the destination
};

// Callbacks that subsystems above the engine install at start-up. Every one
// is optional; an empty one does nothing (checks pass, hooks return none).
struct EngineHooks {
  using PlanCheck = std::function<Result<void>(const FileEngine&, const FilePlan&)>;

  // The archive layer's source fingerprint of a compress or extract
  // operation (name, format and tree rules of the archive subsystem). Empty:
  // the built-in check (archive name rules, ".zip"/".7z" target for
  // compress, a directory source for compress and a file for extract, and
  // the plain fingerprint; no format detection).
  std::function<Result<Fingerprint>(const storage::AppPaths&, const FileOp&, const fs::path& source,
                                    const fs::path& target, bool detect_format)>
      archive_source_fingerprint;
  // Builds the output of a compress or extract entry inside `staging` (a
  // fresh private directory the engine created for the entry and removes
  // when the entry is finished), proving on the way that the source is
  // still the one fingerprinted at plan time (`source`, the entry's planned
  // source fingerprint). Runs under the write lock. Empty: archive entries
  // cannot be applied (Unsupported "归档操作尚不支持: <op>", before any file
  // changes).
  std::function<Result<StagedOutput>(const storage::AppPaths&, const PlannedEntry&,
                                     const std::optional<Fingerprint>& source,
                                     const safe_fs::platform::StagingDirectory& staging)>
      stage_archive_output;
  // The fingerprint of a written archive output now at `current`, for the
  // rollback content check: the archive file of a compress, the tree of an
  // extract (with `op.dst` as the place the tree counts as living). Empty:
  // fingerprint_checked, which gives the same digest for any tree the
  // archive rules accept.
  std::function<Result<Fingerprint>(const storage::AppPaths&, const FileOp& op, const fs::path& current)>
      archive_output_fingerprint;

  // Apply-time checks, run by apply in this order before any file changes.
  PlanCheck library_apply;            // install::library::validate_library_apply ("library_install" only)
  PlanCheck install_apply;            // install::replacement::validate_apply
  PlanCheck trash_apply;              // trash::validate_apply
  PlanCheck trash_restore_apply;      // trash::validate_restore_apply
  PlanCheck deployment_source;        // plugin_workflow::validate_deployment_source
  // Rollback checks of a committed transaction.
  std::function<Result<bool>(const FileEngine&, const std::string& transaction_id)> install_rollback;
  std::function<Result<void>(const FileEngine&, const std::string& transaction_id, const std::string& kind)>
      plugin_rollback;
  // Inside the database transaction that commits ("committed"): true when
  // the transaction installed a mod (mod_organization::finalize).
  std::function<Result<bool>(db::Connection&, const std::string& transaction_id)> organization_finalize;
  // Inside the database transaction of a final status: the slug of a
  // package whose MCP servers may have changed
  // (plugin_workflow::desktop::finalize_desktop_transaction).
  std::function<Result<std::optional<std::string>>(const FileEngine&, db::Connection&, const std::string& id,
                                                   const std::string& kind, const std::string& status,
                                                   const std::string& finished_at)>
      desktop_finalize;
  // Usage events (analytics::track), e.g. "mod_installed".
  std::function<void(std::string_view event)> track;

  // Free space of a volume, for the plan's disk budget. Empty: statfs.
  safe_fs::FreeSpace free_space;
};

// Room kept free on a volume beyond the bytes a plan writes there: one
// file-system block per entry, for the metadata of every file it creates.
inline constexpr std::uint64_t kPlanEntrySpaceMargin = 4096;

// ---- The engine ---------------------------------------------------------------
// What apply's pre-flight saw of an entry before anything changed.
struct ApplyEvidence {
  std::optional<safe_fs::FileIdentity> target_identity;  // entries with `before`
  std::optional<safe_fs::FileIdentity> source_identity;  // moves; copies of library installs
};

// Kinds applied and rolled back only through the desktop plugin operation.
inline constexpr std::string_view kKindPluginRemove = "plugin_remove";
inline constexpr std::string_view kKindCatalogPluginInstall = "catalog_plugin_install";
inline constexpr std::string_view kKindCatalogPluginUpdate = "catalog_plugin_update";
bool is_desktop_plugin_kind(std::string_view kind);


// The kinds a stored plan can have.
inline constexpr std::string_view kKindFiles = "files";
inline constexpr std::string_view kKindLocalAgentFiles = "local_agent_files";
inline constexpr std::string_view kKindInternal = "internal";
inline constexpr std::string_view kKindLibraryInstall = "library_install";

// The status and kind of a stored transaction.
struct TransactionState {
  std::string status;
  std::string kind;
};
struct RollbackRow {
  std::string status;
  std::string kind;
  std::string journal_json;
};

class FileEngine {
 public:
  using McpChangeHandler = std::function<void(const std::string& slug)>;

  // A handle with no MCP change handler, a new organizer signal and the
  // authority flag off.
  FileEngine(db::Db db, storage::AppPaths paths, EngineHooks hooks = {});

  const db::Db& db() const;
  const storage::AppPaths& paths() const;
  const EngineHooks& hooks() const;
  bool local_agent_authority() const { return local_agent_authority_; }
  // A copy with the flag set as given (the agent tool layer turns it on only
  // for the in-app agent's own file tools).
  FileEngine with_local_agent_authority(bool on) const;

  // Installs the plugin MCP change handler once for all copies; a second
  // call is a program defect and aborts.
  void set_plugin_mcp_change_handler(McpChangeHandler handler) const;
  // The handler, or an empty function before it is installed.
  McpChangeHandler plugin_mcp_change_handler() const;
  // Signalled after a commit that installed a mod; the organizer waits on it.
  const std::shared_ptr<runtime::Notify>& organizer_signal() const;

  // -- roots and guards --

  // Registered game roots and user management roots (distinct; no order).
  Result<std::vector<fs::path>> roots() const;

  // The path guard: resolves `path` inside the allowed roots and refuses
  // retention directories, the mod library, manager-internal folders,
  // unfinished or quarantined payloads, registered game roots and their
  // ancestors (internal plans skip these), all with Denied texts.
  static Result<fs::path> guard_with_roots(const storage::AppPaths& paths, bool local_agent_authority,
                                           const fs::path& path, bool internal,
                                           std::span<const fs::path> roots);

  // The read guard of the file tools: guard_file_path with the registered
  // roots, outside paths allowed exactly with the authority flag.
  Result<fs::path> resolve_file_path(const fs::path& path) const;

  // The path when it still resolves to itself through the guard; else
  // Conflict "计划路径的链接或父目录已改变: {path}".
  Result<fs::path> stable_path(const fs::path& path, bool internal) const;

  // True when a target (or a copy, move, compress or extract source) lies
  // inside none of the managed roots.
  Result<bool> has_external_paths(std::span<const PlannedEntry> entries) const;

  // -- plans --

  // Builds a plan from the operations; stores nothing. The caller holds
  // write_lock(). `sources` (library installs only) maps each permitted
  // source path to a text the builder does not read.
  Result<FilePlan> build_plan_with_sources(std::span<const FileOp> ops, const std::string& summary, bool internal,
                                           const std::map<fs::path, std::string>* sources = nullptr) const;
  // The generic planning entry: takes the write lock, builds, stores as
  // "files" (or "local_agent_files" with review required) and returns the
  // stored plan.
  Result<FilePlan> plan_file_ops(std::span<const FileOp> ops, const std::string& summary) const;
  // Builds a library-install plan on a copy without the authority; the
  // caller holds the write lock and stores it as "library_install".
  Result<FilePlan> build_locked_library_plan(std::span<const FileOp> ops, const std::string& summary,
                                             const std::map<fs::path, std::string>& sources) const;

  // The free-space test of a plan: per target volume, the bytes the plan
  // writes there plus kPlanEntrySpaceMargin per entry must fit the volume's
  // DiskBudget (Invalid "磁盘空间不足：需要 {} 字节，可用 {} 字节"). Run by
  // plan building and again by apply.
  Result<void> check_plan_space(const FilePlan& plan) const;

  // Stores the plan as a "planned" transaction of `kind`, on a connection
  // the caller has locked (Json or Db errors).
  static Result<void> persist_plan_kind(db::Connection& conn, const FilePlan& plan, std::string_view kind);
  // Kind "internal" with the flag, "files" without.
  static Result<void> persist_plan(db::Connection& conn, const FilePlan& plan, bool internal);

  // The stored plan (any status). A "local_agent_files" plan is invisible
  // without the authority: NotFound carrying the id, as for a missing id.
  Result<FilePlan> get_plan(const std::string& id) const;
  // Marks a still planned plan as requiring review (write lock taken);
  // Conflict "只能为尚未批准的计划设置审查要求" otherwise.
  Result<FilePlan> require_review(const std::string& id) const;
  // planned -> approved; Conflict "计划不存在或不再等待审批" otherwise.
  Result<void> approve_plan(const std::string& id) const;

  // -- retention and journal --

  // Where an object displaced from `path` is parked for a transaction:
  // <data>/backups/<txn>/<name> inside the data folder, <root>/.tvl-retained/
  // <txn>/<name> under the deepest registered root (or, when the path's
  // folder is another volume mounted below that root, under the topmost
  // folder of that volume there, since renames cannot cross volumes), the nearest existing
  // ancestor's .tvl-retained outside every root (authority only; without:
  // PathEscape; no ancestor: Invalid "外部路径没有可用的父目录").
  Result<fs::path> retention_location(const fs::path& path, std::string_view transaction_id,
                                      std::string_view name) const;

  // The initial journal of an approved plan: one pending record per entry
  // (write_text content emptied in the copy). Reads only.
  Result<std::vector<JournalEntry>> prepare_journal(const FilePlan& plan, std::string_view transaction_id) const;

  // The records of a stored journal: an "[...]" array, or the
  // {"entry_count": n} header whose records are read from
  // file_transaction_journal (Conflict "文件事务日志条目不一致" /
  // "文件事务日志缺少条目"). The caller holds the connection's lock.
  static Result<std::vector<JournalEntry>> decode_journal(db::Connection& conn, const std::string& transaction_id,
                                                          std::string_view journal_json);

  // The handle that applies or rolls back a plan of `kind`: authority on
  // exactly for "local_agent_files", which needs a handle that has it
  // (Denied "此文件事务只能由桌面 Agent 或本地用户操作").
  Result<FileEngine> for_transaction(std::string_view kind) const;

  // Every retention place other features must leave alone: each root's
  // ".tvl-retained", then each journal's undo, source and overwrite parks,
  // then every other ".tvl-retained" those lie in (another volume's, an
  // outside folder's).
  Result<std::vector<fs::path>> retained_paths() const;

  // -- row queries --

  // Transactions awaiting recovery (applying, rolling_back, recovery_failed).
  Result<std::int64_t> interrupted_count() const;
  // Their ids, newest first (start-up recovery).
  Result<std::vector<std::string>> interrupted_ids() const;
  // Status and kind of a transaction (no row: Db no-row error).
  Result<TransactionState> transaction_state(const std::string& id) const;
  // Status, kind and journal text for rollback (no row: Db no-row error).
  Result<RollbackRow> rollback_row(const std::string& id) const;
  // True when a trash item of the transaction was purged, or an item the
  // transaction restored from the trash.
  Result<bool> has_purged_trash(const std::string& transaction_id) const;

  // -- journal writers (callers hold the write lock) --

  // Writes status, journal and summary rows in one database transaction; a
  // finished status ("committed", "rolled_back") stores the full journal and
  // runs the finalize hooks inside it, then the usage event, the organizer
  // signal and the MCP change handler after it.
  Result<void> save_journal(const std::string& id, std::string_view status,
                            const std::vector<JournalEntry>& records) const;
  // Rewrites one record of an active journal; Conflict "文件事务日志缺少条目"
  // when its row is missing (e.g. the transaction is finished).
  static Result<void> save_entry(db::Connection& conn, const std::string& id, std::size_t index,
                                 const JournalEntry& record);

  // -- executing entries --

  // Appends `rename` to the record, saves it, then performs it without
  // replacing anything and verifies the moved object's identity. Returns
  // false only when `cross_device_ok` and the volumes differ (the rename is
  // removed from the journal again).
  Result<bool> record_rename(const std::string& id, std::size_t index, JournalEntry& record,
                             const JournalRename& rename, bool cross_device_ok) const;
  // Carries out one planned entry as journaled renames, parking what it
  // replaces. On error the entry is left half done for rollback.
  Result<void> execute_entry(const std::string& id, std::size_t index, const PlannedEntry& entry,
                             JournalEntry& record, const ApplyEvidence& evidence) const;
  // The same, handing the clean-up guard of an archive entry's staging
  // directory to `staging` (a guard already there is dropped), so that the
  // caller decides when the directory goes: dropped after the entry, kept
  // (disarmed) when a failed entry could not be rolled back.
  Result<void> execute_entry(const std::string& id, std::size_t index, const PlannedEntry& entry,
                             JournalEntry& record, const ApplyEvidence& evidence,
                             std::optional<safe_fs::StagingCleanup>& staging) const;

  // -- applying --

  // Takes the write lock and applies an approved plan (no desktop authority).
  Result<FilePlan> apply_file_ops(const std::string& id) const;
  // The gate and the apply; the caller holds the write lock.
  Result<FilePlan> apply_with_authority(const std::string& id, bool desktop_plugin_authority) const;
  // The body of applying on the transaction's handle.
  Result<FilePlan> apply_approved(const std::string& id, const std::string& kind) const;

  // -- rollback --

  // Takes the write lock and rolls back with desktop authority.
  Result<void> rollback_desktop_transaction(const std::string& id) const;
  // The gatekeeper; the caller holds the write lock.
  Result<void> rollback_with_authority(const std::string& id, bool desktop_authority) const;
  // The undo itself from the journal; the caller holds the write lock.
  // Folders that objects return into and that were removed since are made
  // again (below a managed root, no link followed). Once every entry is
  // undone, what the transaction parked of its own making goes: the work
  // directories, the placed copies now at their undo places (archive
  // outputs excepted) and the checked backup copies; originals stay.
  Result<void> rollback_locked(const std::string& id, std::vector<JournalEntry>& records) const;

  // Dry run of a committed rollback: every object still where the journal
  // says and unchanged, every place it returns to free, and the folder it
  // returns into there or one that may be made again (Conflict
  // "回滚目标被占用: {path}" for a file in its way, "回滚目标的上级目录已不存在:
  // {path}" for one outside every managed root). Reads only.
  Result<void> validate_committed_rollback(std::span<const JournalEntry> records) const;
  // The parked and backed-up copies of an install transaction. Reads only.
  Result<void> validate_install_rollback_payloads(std::span<const JournalEntry> records) const;
  // The object at `current` still has the content the apply left there:
  // the record's expected content, or for the placing rename of a copy the
  // planned source (none expected: passes). Archive outputs are fingerprinted through
  // `archive_output_fingerprint` after the name check of their destination,
  // and a difference leaves them in place with ownership_conflict(current);
  // other objects fail with check_fingerprint's Conflict.
  Result<void> check_rollback_content(const storage::AppPaths& paths, const JournalEntry& record,
                                      const JournalRename& rename, const fs::path& current) const;

  // -- start-up recovery --

  // Rolls back every interrupted transaction, newest first, with desktop
  // and local-agent authority; the ids rolled back, or the first error.
  // Recovery never deletes or overwrites a user's object: what it cannot
  // put back (a file the user deleted, replaced or edited, a folder that
  // gained the user's files, a path that now leads through a link) stays
  // where it is, each such path and the reason are appended as a line to
  // the transaction's `error` and logged, and the transaction ends
  // "rolled_back" like any other. Only a database failure stops it.
  Result<std::vector<std::string>> recover_interrupted() const;
  // Removes the work directories (and half-written backup copies) that no
  // unfinished transaction names, in the data folder's "backups" and each
  // registered root's ".tvl-retained", and the per-transaction folders left
  // empty. Start-up runs it after recovery; it takes the write lock.
  Result<void> sweep_work_dirs() const;

 private:
  struct Shared;
  FileEngine(std::shared_ptr<Shared> shared, bool authority)
      : shared_(std::move(shared)), local_agent_authority_(authority) {}
  // A copy whose roots() answers from one reading of the registered roots.
  // Used only for the stretches of apply and rollback that hold the write
  // lock and call no hook, since every change to the roots is made under
  // that lock; the path guard still checks each root on disk every time.
  Result<FileEngine> with_pinned_roots() const;
  // The gatekeeper of rollback_with_authority; `salvage` (recovery) settles
  // an interrupted transaction as recover_interrupted describes.
  Result<void> rollback_checked(const std::string& id, bool desktop_authority, bool salvage) const;
  // rollback_locked, settling what cannot be put back when `salvage`.
  Result<void> undo_transaction(const std::string& id, std::vector<JournalEntry>& records, bool salvage) const;
  // Appends what recovery left in place, one line per path, to the
  // transaction's error, and logs it.
  Result<void> record_left(const std::string& id, std::span<const std::pair<fs::path, AppError>> left) const;
  std::shared_ptr<Shared> shared_;
  bool local_agent_authority_ = false;
  std::shared_ptr<const std::vector<fs::path>> pinned_roots_;
};

}  // namespace tvl::transaction
