#pragma once
// tvl::transaction engine: `FileEngine` and its plan, apply and rollback
// API.
//
// Owns the path guard, plan building, plan storage, review and approval,
// retention locations, journal preparation and decoding, the engine's fixed
// row queries, applying an approved plan (`apply_file_ops`; each entry is
// carried out as identity-checked renames journaled before they run; runs
// of entries that only add new files and folders go in batches whose
// payloads are flushed together and whose renames one durable journal
// write records before the first of them runs), the
// journal writer `save_journal`, rollback from the journal
// (`rollback_desktop_transaction`, `rollback_locked`), the dry run before
// undoing a committed transaction (`validate_committed_rollback`) and
// start-up recovery (`recover_interrupted`). Nothing is deleted or
// overwritten in place.
//
// Participants. Subsystems above the engine take part through the
// `Participant` interface (participant.h), registered at start-up: checks
// before an apply and before a committed rollback, work inside the database
// transaction of a final status, reactions after it. The engine calls them
// in registration order and knows none of them.
//
// Archive entries. The compress and extract operations need the archive
// layer, which sits beside this module and depends on it, so the engine
// reaches it only through the `ArchiveOps` it is constructed with
// (archive_ops.h: source fingerprints at plan building and before apply,
// the output staged at execution, the output fingerprint of the rollback
// content check). Without one, an approved plan holding an archive entry is
// refused before anything is written (Unsupported "归档操作尚不支持: <op>").
//
// The machine. Free space (the plans' disk budget) and the clock of every
// stored time stamp come from the `env::Env` the engine is constructed with,
// which outlives it and every copy.
//
// Locks, in the order they are taken: a subsystem's own lock (owned above
// the engine), then `write_lock()`, then the database mutex (innermost,
// held for one statement or one short transaction, never while a file is
// hashed or moved). Participants are called with the write lock held (see
// participant.h). `plan_file_ops` and `require_review` take the write lock
// themselves; `build_plan_with_sources` and `build_locked_library_plan`
// expect the caller to hold it; `get_plan` and `approve_plan` take only the
// database mutex (approval is a compare-and-set in SQL, so two concurrent
// approvals succeed once). The write lock is not re-entrant: never take it
// twice on one thread. The list of this process's live runs has a mutex of
// its own, taken alone to add or drop a run and held outside the database
// mutex by `awaiting_recovery_count`.
//
// Threads: everything here is synchronous and blocking (file hashing,
// SQLite); call it from the blocking pool, never from the window thread.
// Applying a plan runs parts of its work on short-lived helper threads of
// its own: the space check and the journal's preparation beside the
// pre-flight, the payloads of the next batch while the status is stored or
// the previous batch is finished, the fingerprints, copies and hashes of
// large files and the flushes of a batch. All are joined before the step
// that needs them and before apply returns; they take no lock but the
// database mutex (only to read the registered roots when they could not be
// pinned) and write neither the database nor the journal. Once a large
// plan has committed, its log copy and the release of what the apply held
// run on the runtime's blocking pool, after apply has returned.
// `FileEngine` handles may be copied freely and used from several threads;
// copies share the database, the paths, the environment, the archive
// operations, the participants, the plugin MCP change handler and the
// organizer signal, and copy the `local_agent_authority` flag.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::db {
class Connection;
class Db;
}  // namespace tvl::db

namespace tvl::env {
class Env;
}

namespace tvl::runtime {
class Notify;
}

namespace tvl::storage {
class AppPaths;
}

namespace tvl::transaction {

class ArchiveOps;
class Participant;
namespace detail {
class GuardMemo;
class HeldContents;
}

// Room kept free on a volume beyond the bytes a plan writes there: one
// file-system block per entry, for the metadata of every file it creates.
inline constexpr std::uint64_t kPlanEntrySpaceMargin = 4096;

// Which of the path guard's rules a path must pass.
enum class PathRules : std::uint8_t {
  // All of them: what user plans and the file tools may touch.
  Guarded,
  // Only containment in the allowed roots: the manager's own plans (trash,
  // snapshots) and the engine's own retention places.
  Internal,
};

// Who asks to apply or roll back: the desktop's own operations (the plugin
// operation applies, the transaction history rolls back) or anyone else.
enum class Authority : std::uint8_t { Plain, Desktop };

// How an undo treats what it cannot put back: Strict stops there; Salvage
// (start-up recovery) leaves it in place, records it and goes on.
enum class UndoMode : std::uint8_t { Strict, Salvage };

// The status and kind of a stored transaction.
struct TransactionState {
  TransactionStatus status = TransactionStatus::Planned;
  PlanKind kind = PlanKind::Files;
};
struct RollbackRow {
  TransactionStatus status = TransactionStatus::Planned;
  PlanKind kind = PlanKind::Files;
  std::string journal_json;
};

class FileEngine {
 public:
  using McpChangeHandler = std::function<void(const std::string& slug)>;

  // A handle with no MCP change handler, a new organizer signal and the
  // authority flag off. `env` must outlive the engine and all its copies;
  // without `archive_ops` the built-in archive checks apply (archive_ops.h).
  FileEngine(db::Db db, storage::AppPaths paths, const env::Env& env,
             std::shared_ptr<const ArchiveOps> archive_ops = nullptr);

  const db::Db& db() const;
  const storage::AppPaths& paths() const;
  const env::Env& env() const;
  // The archive operations, or null when none were given.
  const ArchiveOps* archive_ops() const;
  bool local_agent_authority() const { return local_agent_authority_; }
  // A copy with the flag set as given (the agent tool layer turns it on only
  // for the in-app agent's own file tools).
  FileEngine with_local_agent_authority(bool on) const;

  // Appends a participant to the list all copies share (start-up, before
  // the first apply; a call made meanwhile counts from the next check on).
  // Its place in the list is its place in every sequence of calls.
  void add_participant(std::shared_ptr<const Participant> participant) const;

  // Installs the plugin MCP change handler once for all copies; a second
  // call is a program defect and aborts.
  void set_plugin_mcp_change_handler(McpChangeHandler handler) const;
  // The handler, or an empty function before it is installed.
  McpChangeHandler plugin_mcp_change_handler() const;
  // Signalled after a commit whose participants report an installed mod;
  // the organizer waits on it.
  const std::shared_ptr<runtime::Notify>& organizer_signal() const;

  // -- roots and guards --

  // Registered game roots and user management roots (distinct; no order).
  Result<std::vector<fs::path>> roots() const;

  // The path guard: resolves `path` inside the allowed roots and refuses
  // retention directories, the mod library, manager-internal folders,
  // unfinished or quarantined payloads, registered game roots and their
  // ancestors (PathRules::Internal skips these), all with Denied texts.
  static Result<fs::path> guard_with_roots(const storage::AppPaths& paths, bool local_agent_authority,
                                           const fs::path& path, PathRules rules,
                                           std::span<const fs::path> roots);

  // The read guard of the file tools: guard_file_path with the registered
  // roots, outside paths allowed exactly with the authority flag.
  Result<fs::path> resolve_file_path(const fs::path& path) const;

  // The path when it still resolves to itself through the guard; else
  // Conflict "计划路径的链接或父目录已改变: {path}".
  Result<fs::path> stable_path(const fs::path& path, PathRules rules) const;

  // stable_path under PathRules::Internal for the many paths of one run that
  // holds the write lock, remembered as a plan's paths are: a folder that
  // passed serves the plain names inside it with one lstat each. Whatever the
  // shortcut does not pass takes stable_path, whose refusal is reported.
  class StablePaths {
   public:
    explicit StablePaths(const FileEngine& engine);
    ~StablePaths();
    StablePaths(const StablePaths&) = delete;
    StablePaths& operator=(const StablePaths&) = delete;
    Result<void> check(const fs::path& path);
    // The same for a path the caller then reads as a regular file through
    // an open that follows no link, which proves the name itself: only its
    // folder is judged here. A caller whose reading fails asks stable_path
    // (not this memo, which counts the path as passed) for the refusal to
    // report first.
    Result<void> check_read(const fs::path& path);

   private:
    const FileEngine* engine_;
    std::unique_ptr<detail::GuardMemo> memo_;
  };

  // A copy whose roots() answers from one reading of the registered roots.
  // Used only for stretches that hold the write lock and call no participant
  // (of apply, rollback and planning), since every change to the roots is
  // made under that lock; the path guard still checks each root on disk
  // every time.
  Result<FileEngine> with_pinned_roots() const;

  // True when a target (or a copy, move, compress or extract source) lies
  // inside none of the managed roots.
  Result<bool> has_external_paths(std::span<const PlannedEntry> entries) const;

  // -- plans --

  // Builds a plan from the operations; stores nothing. The caller holds
  // write_lock(). `sources` (library installs only) maps each permitted
  // source path to a text the builder does not read. `read_sources`, when
  // it holds one element per operation: the fingerprint the caller
  // itself just took, under the write lock, of that copy's or move's
  // source, which the plan then carries instead of reading the source again
  // (apply still compares every source with it before anything changes);
  // one of kind "file" also stands for the guard's lstat of the source's
  // name (a regular file reached without a link), its folder guarded as
  // always.
  Result<FilePlan> build_plan_with_sources(std::span<const FileOp> ops, const std::string& summary, PathRules rules,
                                           const std::map<fs::path, std::string>* sources = nullptr,
                                           std::span<const std::optional<Fingerprint>> read_sources = {}) const;
  // The generic planning entry: takes the write lock, builds, stores as
  // "files" (or "local_agent_files" with review required) and returns the
  // stored plan.
  Result<FilePlan> plan_file_ops(std::span<const FileOp> ops, const std::string& summary) const;
  // The same with a catalog summary, kept keyed beside its zh-CN text.
  Result<FilePlan> plan_file_ops(std::span<const FileOp> ops, const error::NativeMessage& summary) const;
  // The same for a caller that holds write_lock(), with `read_sources` as
  // for build_plan_with_sources: what the caller proved under that lock
  // (a file it wrote and hashed itself, unchanged since, is not read again).
  Result<FilePlan> plan_file_ops_locked(std::span<const FileOp> ops, const error::NativeMessage& summary,
                                        std::span<const std::optional<Fingerprint>> read_sources) const;
  // Builds a library-install plan on a copy without the authority; the
  // caller holds the write lock and stores it as "library_install".
  // `read_sources` as for build_plan_with_sources: the fingerprints of the
  // verified sources the caller proved under the same lock.
  Result<FilePlan> build_locked_library_plan(std::span<const FileOp> ops, const std::string& summary,
                                             const std::map<fs::path, std::string>& sources,
                                             std::span<const std::optional<Fingerprint>> read_sources = {}) const;

  // The free-space test of a plan: per target volume, the bytes the plan
  // writes there plus kPlanEntrySpaceMargin per entry must fit the volume's
  // DiskBudget (Invalid "磁盘空间不足：需要 {} 字节，可用 {} 字节"). Run by
  // plan building and again by apply.
  Result<void> check_plan_space(const FilePlan& plan) const;

  // Stores the plan as a "planned" transaction of `kind`, on a connection
  // the caller has locked (Json or Db errors).
  static Result<void> persist_plan_kind(db::Connection& conn, const FilePlan& plan, PlanKind kind);
  // The same, handing back the text stored (the plan's compact JSON, as
  // json::to_text writes it), for a caller that answers with the plan as
  // stored instead of writing it again.
  static Result<std::string> persist_plan_kind_text(db::Connection& conn, const FilePlan& plan, PlanKind kind);
  // Kind "internal" for PathRules::Internal, "files" for Guarded.
  static Result<void> persist_plan(db::Connection& conn, const FilePlan& plan, PathRules rules);

  // The stored plan (any status). A "local_agent_files" plan is invisible
  // without the authority: NotFound carrying the id, as for a missing id.
  Result<FilePlan> get_plan(const std::string& id) const;

  // What the caller's own readings of the sources of the plan `plan_id`
  // saw, one element per entry (none where a reading is not held, see
  // HeldReading), kept in memory beside that plan while it is the one kept
  // for its apply (a large plan, the last stored). The apply's pre-flight
  // then takes a move's or copy's source whose status still matches as
  // read, instead of reading it again (a copy's payload is still compared
  // with the plan's fingerprint as it is made).
  using SourceReadings = std::shared_ptr<const std::vector<std::optional<HeldReading>>>;
  static void keep_source_readings(const std::string& plan_id, std::vector<std::optional<HeldReading>> readings);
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
  Result<FileEngine> for_transaction(PlanKind kind) const;

  // Every retention place other features must leave alone: each root's
  // ".tvl-retained", then each journal's undo, source and overwrite parks,
  // then every other ".tvl-retained" those lie in (another volume's, an
  // outside folder's).
  Result<std::vector<fs::path>> retained_paths() const;

  // Answers, path by path, whether a path lies at or under one of the places
  // retained_paths lists, without listing them: the roots' ".tvl-retained"
  // are compared directly, and only a path inside another folder of that
  // name, or inside a transaction's folder in the data folder's "backups",
  // has the journals that could park there read. One check serves one
  // planning run (what it learnt of a folder is kept); the caller holds the
  // write lock, so no journal it asked about changes meanwhile.
  class RetentionCheck {
   public:
    Result<bool> holds(const fs::path& path);

   private:
    friend class FileEngine;
    RetentionCheck(const FileEngine& engine, std::vector<fs::path> folders)
        : engine_(&engine), folders_(std::move(folders)) {}
    Result<bool> parking_folder(const fs::path& folder);
    Result<bool> parked_in_backups(const fs::path& place);
    const FileEngine* engine_;
    std::vector<fs::path> folders_;  // the registered roots' ".tvl-retained"
    std::map<std::string, bool> known_;  // other folders already asked about
  };
  // A check over the roots registered now.
  Result<RetentionCheck> retention_check() const;

  // -- row queries --

  // Transactions awaiting recovery (applying, rolling_back, recovery_failed).
  Result<std::int64_t> interrupted_count() const;
  // The same without the ones an apply or a rollback of this process is
  // running right now: what a caller that has not taken the write lock
  // asks, since a run under way is no recovery to wait for.
  Result<std::int64_t> awaiting_recovery_count() const;
  // Their ids, newest first (start-up recovery).
  Result<std::vector<std::string>> interrupted_ids() const;
  // Status and kind of a transaction (no row: Db no-row error; a status or
  // kind text that names none: Db "Invalid column value: …").
  Result<TransactionState> transaction_state(const std::string& id) const;
  // Status, kind and journal text for rollback (errors as transaction_state).
  Result<RollbackRow> rollback_row(const std::string& id) const;
  // True when a trash item of the transaction was purged, or an item the
  // transaction restored from the trash.
  Result<bool> has_purged_trash(const std::string& transaction_id) const;

  // -- asked by the layers above instead of the engine's tables and folders
  //    (engine_queries.cpp) --

  // The folders in the registered roots' ".tvl-retained" where the undo of
  // a change set aside what it took back (the user's own copies, which
  // nothing removes), by the change's id: each that holds anything, of a
  // change that ended rolled back or not fully undone. Read without
  // following a link.
  Result<std::map<std::string, std::vector<fs::path>>> set_aside_folders() const;
  // Retires a plan that never ran, as a feature's cancel ends one: planned
  // or approved, with nothing of it journaled, it ends failed with `why` as
  // its error and the time it ended. Answers the status the plan has
  // afterwards: Failed (now or before), or the one that kept it as it was
  // (rolled back, or that of a plan that ran or runs), for the caller to
  // judge. The caller holds the write lock, so that no apply starts
  // meanwhile; an id without a row is the Db no-row error.
  Result<TransactionStatus> retire_unapplied(const std::string& id, std::string_view why) const;

  // -- journal writer (callers hold the write lock) --

  // Writes status, journal and summary rows in one database transaction; a
  // finished status ("committed", "rolled_back") stores the full journal and
  // runs every participant's `at_finish` inside it, then, once it has
  // committed, every `after_finish`, the organizer signal and the MCP change
  // handler as the merged report asks.
  Result<void> save_journal(const std::string& id, TransactionStatus status,
                            const std::vector<JournalEntry>& records) const;

  // -- applying --

  // Takes the write lock and applies an approved plan (Authority::Plain).
  // With `text`, the plan's JSON goes there when the plan applied is the
  // one kept from its storing, whose stored text is exactly its JSON (left
  // empty otherwise): an answer of the plan need not write it again.
  Result<FilePlan> apply_file_ops(const std::string& id, std::string* text = nullptr) const;
  // The gate and the apply; the caller holds the write lock. The desktop
  // plugin kinds need Authority::Desktop, every other kind Plain.
  Result<FilePlan> apply_with_authority(const std::string& id, Authority authority,
                                        std::string* text = nullptr) const;
  // The body of applying on the transaction's handle: every participant's
  // check_apply in order, then the pre-flight and the entries.
  Result<FilePlan> apply_approved(const std::string& id, PlanKind kind, std::string* text = nullptr) const;

  // -- rollback --

  // Takes the write lock and rolls back with Authority::Desktop.
  Result<void> rollback_desktop_transaction(const std::string& id) const;
  // The gatekeeper; the caller holds the write lock. The desktop plugin
  // kinds need Authority::Desktop.
  Result<void> rollback_with_authority(const std::string& id, Authority authority) const;
  // What that gatekeeper tells a desktop rollback of `id` pressed now before
  // any participant's check or dry run reads a file: none where it goes on
  // to those checks (a committed change not undone yet, or one whose undo
  // stopped midway, which its rollback finishes), else its refusal: no
  // record, never carried out, a trash item deleted for good, every object
  // it moved back where it was already (read from the disk, usually one
  // object), or rolled back already ("transaction.already_rolled_back",
  // which the gatekeeper itself answers as done, for recovery). What the
  // pages offer is this answer; a press may still be refused by the checks.
  Result<std::optional<AppError>> rollback_refusal(const std::string& id) const;
  // The undo itself from the journal; the caller holds the write lock.
  // Folders that objects return into and that were removed since are made
  // again (below a managed root, no link followed). Once every entry is
  // undone, what the transaction parked of its own making goes: the work
  // directories, the placed copies now at their undo places (archive
  // outputs excepted) and the checked backup copies; originals stay.
  Result<void> rollback_locked(const std::string& id, std::vector<JournalEntry>& records) const;

  // A file an undo left where it is, not as before the change: its path in
  // the root, and where the entry's earlier version is parked (none when
  // the engine keeps none there; never `path` itself). `folder`: the undo
  // put the object into the folder at that path of the root, and the
  // engine proved that folder moved away since (the folder it found there
  // in its stead at that step still stands there): the user puts it back, or
  // moves the file from it back to `path`; either way the rollback then
  // finishes. `earlier_missing`: the entry had an earlier version (a file
  // it replaced or moved) and it is nowhere the change keeps it any more;
  // once `path` is empty the rollback settles it as not found.
  struct LeftInPlace {
    fs::path path;
    std::optional<fs::path> kept;
    std::optional<fs::path> folder = std::nullopt;
    bool earlier_missing = false;
    // A place on its way that should be a folder and is now a link or
    // another non-folder: moved away, and the folder put back, it finishes.
    std::optional<fs::path> not_folder = std::nullopt;
    // Where `folder` was found after it went away, and stands still.
    std::optional<fs::path> folder_now = std::nullopt;
  };
  // A transaction whose undo could not put everything back
  // (TransactionStatus::PartlyRolledBack), with the files of its entries
  // that a rollback would leave now (read from the disk as that rollback
  // reads it), each once. A rollback of it (rollback_with_authority)
  // finishes it: before anything moves it is refused naming a later change
  // that holds a path it would touch ("transaction.finish_held_by_later",
  // "…_chain" naming those to roll back first, newest first),
  // by any participant's rollback check, or, while it would still leave
  // files, with those files and what to do next
  // ("transaction.not_fully_undone",
  // "transaction.folder_moved_away").
  // A place of the root whose object an undo put into a folder (or a
  // change placed in one) that was then moved out of the game: settled as
  // gone with that folder.
  struct WentAway {
    fs::path path;
    fs::path folder;
  };
  struct PartlyUndone {
    std::string id;
    std::optional<std::string> game_id;
    std::string summary;
    std::vector<LeftInPlace> left;
    // When the change was planned (RFC 3339), and its summary's keyed form
    // as the plan stored it (JSON text of a NativeMessage; none when the
    // plan kept none), so that a list reads in the user's language.
    std::string created_at;
    std::optional<std::string> summary_message;
    // The places its undo settled as not found: an object it was to put
    // back was nowhere the change keeps and its place was empty.
    std::vector<fs::path> not_found = {};
    // The places whose object went away with a folder moved out of the
    // game, as settled or as the rollback finishing it settles them.
    std::vector<WentAway> went_away = {};
    // What a Finish pressed now is refused with first (check_finish): a
    // later change that holds a path it would touch
    // ("transaction.finish_held_by_later", "…_chain"). None where no later
    // change does.
    std::optional<AppError> held = std::nullopt;
  };
  // The places the undo of a transaction settled as not found (see
  // PartlyUndone::not_found), as recorded, whatever its status now.
  Result<std::vector<fs::path>> not_found_in_undo(const std::string& id) const;
  // The same for every transaction whose undo settled a place as not found,
  // by transaction id: the change's row says so however it ended.
  Result<std::map<std::string, std::vector<fs::path>>> not_found_in_undos() const;
  // The places undos settled as gone with a folder moved away (see
  // WentAway), by transaction id, each with that folder.
  Result<std::map<std::string, std::vector<WentAway>>> went_away_in_undos() const;
  // What a trash item of a change not fully undone is to it now, read from
  // the disk (see trash_needs): the trash lists, restores and purges by it.
  enum class TrashNeed : std::uint8_t {
    // No such change needs the item.
    None,
    // Its bytes are in the trash and such a change still puts them back:
    // kept for that change's rollback, neither restored nor purged alone.
    Kept,
    // Such a change's undo moved its bytes back to their place: they are
    // no longer in the trash (it reads as restored).
    Returned,
    // Its bytes are in the game, and the rollback of such a change (a
    // restore of it) still moves them back into the item: its folder is
    // kept, not purged.
    FolderNeeded,
  };
  // The item of `item_id` whose payload is `payload`, moved into the trash
  // by `transaction_id`.
  struct TrashQuery {
    std::string item_id;
    std::string transaction_id;
    fs::path payload;
  };
  // What each item is now, in the order asked; each such change's journal
  // is read once.
  Result<std::vector<TrashNeed>> trash_needs(std::span<const TrashQuery> items) const;
  // Every such transaction, newest first, of the game when one is given.
  Result<std::vector<PartlyUndone>> partly_rolled_back(const std::optional<std::string>& game_id) const;

  // Dry run of a committed rollback (RollbackProof::Journal): every object
  // still where the journal says and unchanged, every place it returns to
  // free, and the folder it returns into there or one that may be made again
  // (Conflict "回滚目标被占用: {path}" for a file in its way,
  // "回滚目标的上级目录已不存在: {path}" for one outside every managed root).
  // Reads only.
  Result<void> validate_committed_rollback(std::span<const JournalEntry> records) const;
  // The rest of RollbackProof::Payloads: the undo places free, the backed-up
  // and parked originals unchanged. Reads only.
  Result<void> validate_rollback_payloads(std::span<const JournalEntry> records) const;
  // The object at `current` still has the content the apply left there:
  // the record's expected content, or for the placing rename of a copy the
  // planned source (none expected: passes). Archive outputs are
  // fingerprinted through ArchiveOps::output_fingerprint (without archive
  // operations: the plain fingerprint) after the name check of their
  // destination, and a difference leaves them in place with
  // ownership_conflict(current); other objects fail with check_fingerprint's
  // Conflict.
  Result<void> check_rollback_content(const storage::AppPaths& paths, const JournalEntry& record,
                                      const JournalRename& rename, const fs::path& current) const;

  // -- start-up recovery --

  // Rolls back every interrupted transaction, newest first, with desktop
  // and local-agent authority; the ids rolled back, or the first error.
  // An apply that stopped before its first rename ran (its status, records
  // or renames stored, none performed) is not rolled back but goes back to
  // "planned" with its records and work folders removed, and so does a plan
  // left "approved" (desktop plugin kinds excepted); neither is listed.
  // Recovery never deletes or overwrites a user's object: what it cannot
  // put back (a file the user deleted, replaced or edited, a folder that
  // gained the user's files, a path that now leads through a link) stays
  // where it is, each such path and the reason are recorded (a row of
  // file_transaction_left, once per path, and a line of the transaction's
  // `error`) and logged; where its place is then not as before, the
  // transaction ends "partly_rolled_back" (see PartlyUndone), else
  // "rolled_back" like any other. Only a database failure stops it.
  Result<std::vector<std::string>> recover_interrupted() const;
  // Removes the work directories (and half-written backup copies) that no
  // unfinished transaction names, in the data folder's "backups" and each
  // registered root's ".tvl-retained", and the per-transaction folders left
  // empty. Start-up runs it after recovery; it takes the write lock.
  Result<void> sweep_work_dirs() const;

 private:
  // get_plan, with the readings kept beside the plan when it is the one
  // kept (none otherwise). With `text`, the stored text goes there when the
  // plan is the kept one (its JSON, byte for byte), and is left as it was
  // otherwise.
  Result<FilePlan> get_plan(const std::string& id, SourceReadings* readings, std::string* text = nullptr) const;
  // The caller holds write_lock().
  Result<FilePlan> plan_file_ops_keyed(std::span<const FileOp> ops, const std::string& summary,
                                       std::optional<error::NativeMessage> keyed,
                                       std::span<const std::optional<Fingerprint>> read_sources = {}) const;
  struct Shared;
  // While it lives, its transaction counts as run by this process. Made
  // before the run's row leaves "approved" or "committed" and dropped after
  // its final status, so that an interrupted row seen while it lives is
  // that run's own.
  class LiveRun {
   public:
    LiveRun(std::shared_ptr<Shared> shared, std::string id);
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    ~LiveRun();

   private:
    std::shared_ptr<Shared> shared_;
    std::string id_;
  };
  FileEngine(std::shared_ptr<Shared> shared, bool authority)
      : shared_(std::move(shared)), local_agent_authority_(authority) {}
  // The gatekeeper of rollback_with_authority; UndoMode::Salvage (recovery)
  // settles an interrupted transaction as recover_interrupted describes.
  Result<void> rollback_checked(const std::string& id, Authority authority, UndoMode mode) const;
  // Its gate, before the participants' checks (see rollback.cpp);
  // `offer`: for rollback_refusal, which reads no records it need not.
  struct RollbackGate;
  Result<RollbackGate> rollback_gate(const std::string& id, Authority authority, UndoMode mode, bool offer) const;
  // save_journal; a finished status stores `journal_json`, when given, as
  // the full journal instead of serializing the records again (it must be
  // their JSON text). An unfinished one takes each record's row from
  // `record_texts` when it holds one text per record (each must be that
  // record's JSON text).
  Result<void> save_journal_text(const std::string& id, TransactionStatus status,
                                 const std::vector<JournalEntry>& records,
                                 std::optional<std::string_view> journal_json,
                                 std::span<const std::string> record_texts = {}) const;
  // Runs `work` on a thread of its own, behind the caller's answer; the
  // engine's last copy asks it to stop (its token) and waits for it as it
  // goes, so work that may take long must end soon once asked.
  void run_behind(std::function<void(std::stop_token)> work) const;
  // rollback_locked, settling what cannot be put back in Salvage mode.
  // `held`: what the dry run's readings of the records' contents saw, and
  // the paths it passed through the guard. `committed_text`: the journal
  // text of a committed transaction as read with its row (taken).
  //
  // In Salvage mode an object it cannot put back is left where it is. When
  // its place is then not as before the change (anything but an engine
  // copy that is simply gone), the entry is not marked undone, nothing the
  // transaction parked is removed, and the transaction ends
  // PartlyRolledBack, with what was left in `left_out`. `letting_go`: the
  // user's Finish, which settles a file in a folder moved away that can no
  // longer be found as gone with it (see detail::LeftRecords).
  Result<void> undo_transaction(const std::string& id, std::vector<JournalEntry>& records, UndoMode mode,
                                detail::HeldContents* held = nullptr, std::string* committed_text = nullptr,
                                std::vector<LeftInPlace>* left_out = nullptr, bool letting_go = false) const;
  // The checks of a rollback that finishes a PartlyRolledBack transaction,
  // before anything moves (see PartlyUndone); `records` as decoded. Reads
  // only.
  Result<void> check_finish(const std::string& id, PlanKind kind, std::span<const JournalEntry> records) const;
  // Its first check, which reads no participant's records: no later change
  // holds a path the undo of `still` (the entries not undone yet) would
  // touch.
  Result<void> check_finish_held(const std::string& id, std::span<const JournalEntry> still) const;
  // One object an undo left in place: its path in the root and why.
  // `folder` and `landed`: the step moved it into the folder at `folder`,
  // and right after it was not at its place: that folder was moved away
  // meanwhile, and the one of identity `landed` stood there instead.
  struct Left {
    fs::path path;
    AppError why;
    std::optional<fs::path> folder = std::nullopt;
    std::optional<safe_fs::FileIdentity> landed = std::nullopt;
    // Where that folder was found then, when the walk could tell: the
    // place a later look finds it at, else it is told gone.
    std::optional<fs::path> now = std::nullopt;
  };
  // Records what an undo left in place in file_transaction_left, each path
  // once (a proof of a moved folder added to a path already recorded), with
  // where the entry's earlier version is kept (`kept`); a path recorded
  // for the first time is also appended as a line to the transaction's
  // error, and logged.
  Result<void> record_left(const std::string& id, std::span<const Left> left,
                           const std::optional<fs::path>& kept) const;
  // Records places an undo settled as not found (see PartlyUndone).
  Result<void> record_not_found(const std::string& id, std::span<const fs::path> places) const;
  // Records places an undo settled as gone with a folder moved away.
  Result<void> record_went_away(const std::string& id, std::span<const WentAway> places) const;
  // Records the folders an undo walk noted before moving into them, each
  // with its identity then (file_transaction_undo_folders), replacing what
  // an earlier walk noted of the same folder.
  Result<void> record_undo_folders(
      const std::string& id,
      std::span<const std::pair<std::string, std::optional<safe_fs::FileIdentity>>> noted) const;
  using Participants = std::vector<std::shared_ptr<const Participant>>;
  // The registered participants as they are now (the list is replaced, never
  // changed, when one is added).
  std::shared_ptr<const Participants> participants() const;
  std::shared_ptr<Shared> shared_;
  bool local_agent_authority_ = false;
  std::shared_ptr<const std::vector<fs::path>> pinned_roots_;
};

}  // namespace tvl::transaction
