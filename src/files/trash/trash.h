#pragma once
// tvl::trash — the reversible trash: moving paths into it through reviewed
// file plans, listing what it holds, planning restores and purging items on
// an explicit confirmation.
//
// Owns:
//  * the request `TrashRequest` and the in-memory `TrashDraft`; the item
//    record itself is `transaction::TrashItem` (its JSON and manifest form
//    live with the engine's records);
//  * the on-disk items {data}/trash/{id}/"manifest.json" and "payload", and
//    the rows of trash_items, trash_restore_links and trash_purges;
//  * source resolution and the refusals for links, retention places,
//    manager-internal data, registered roots and the "Mods" library;
//  * the apply-time checks of every plan that moves paths into or out of
//    the trash (`validate_apply`, `validate_restore_apply`), which the
//    trash's engine participant (`make_participant`) runs in that order;
//  * the purge, the only operation here that deletes: it works through
//    descriptors only (the trash directory and each item directory opened
//    without following links, identities compared with those seen during the
//    checks, the tree removed with descriptor-relative unlinks), so a link
//    planted inside the trash can never make it delete anything outside.
//
// Seams: the ownership checks of the install subsystem are an
// `OwnershipChecks` value, handed to the participant at start-up and to each
// planner by its caller; an empty check passes.
//
// Locks, in the order they are taken: `plan_trash`, `plan_restore` and
// `purge_trash` take `transaction::write_lock()` for their whole run (the
// caller must not hold it: it is not re-entrant), then the database mutex
// for one statement or one short transaction (innermost). `list_trash`
// takes only the database mutex. `resolve_sources`, `draft_trash`,
// `prepare_trash` and `record_prepared` take no lock of their own: their
// callers hold the write lock, and `record_prepared` runs on the caller's
// locked connection inside its open transaction. The validate functions run
// inside the engine's apply, under the write lock.
//
// `settle_interrupted_purges` runs once at start-up (the shell's trash
// component, in the reconcile phase), under the write lock like a purge.
//
// Threads: everything is synchronous and blocking (hashing, SQLite, file
// moves); call it from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/db.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "store/storage/storage.h"
#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"

namespace tvl::env {
class Env;
}

namespace tvl::trash {

namespace fs = std::filesystem;

using TrashItem = transaction::TrashItem;

// The word the page sends only from its purge confirmation.
inline constexpr std::string_view kPurgeConfirmation = "PURGE_TRASH";
// Ids one purge may name.
inline constexpr std::size_t kMaxPurgeIds = 5000;

// A request to move paths to the trash. JSON: an object {"paths", "game_id",
// "reason"} ("paths" required, others optional, unknown keys ignored,
// duplicates refused) or an array of one to three of those values in order.
struct TrashRequest {
  std::vector<std::string> paths;
  std::optional<std::string> game_id;
  std::string reason;
  bool operator==(const TrashRequest&) const = default;
};
Result<void> json_read(json::Node in, TrashRequest& out);
void json_write(json::Writer& w, const TrashRequest& r);

// An item prepared but not recorded: the move into its payload path and the
// record, whose `transaction_id` is still empty.
struct TrashDraft {
  transaction::FileOp op;
  TrashItem item;
};

// One ownership claim of a restore: the install that uninstalled the item,
// and the path it claims.
struct OwnershipClaim {
  std::string install_id;
  fs::path path;
  bool operator==(const OwnershipClaim&) const = default;
};

// What the install subsystem knows of ownership, as seams. Empty ones pass.
struct OwnershipChecks {
  // install::replacement::verify_unowned_paths: refuses when a path is a
  // file recorded for another live install.
  std::function<Result<void>(const transaction::FileEngine&, std::span<const fs::path> paths)> verify_unowned_paths;
  // install::replacement::validate_trash_restore_ownership: checks restore
  // destinations against the claims of the uninstalls they came from, and
  // every other destination against what live installs own.
  std::function<Result<void>(const transaction::FileEngine&, std::span<const fs::path> destinations,
                             std::span<const OwnershipClaim> claims)>
      validate_trash_restore_ownership;
};

// The trash's engine participant: before every apply, validate_apply and
// then validate_restore_apply with `checks` (each passes a plan that moves
// nothing into, or out of, the trash). Start-up registers it once.
std::shared_ptr<const transaction::Participant> make_participant(OwnershipChecks checks = {});

// ---- Moving paths to the trash ------------------------------------------------

// The canonical form of each path, in order, or the first refusal: Io when
// its own metadata cannot be read, Denied "不能移动符号链接", the path
// guard's refusals, Denied "不能移走事务保留目录", Denied
// "不能移动管理器内部数据或已登记的根目录" (the data folder or an ancestor, a
// registered root or an ancestor, anything in "backups" or "trash", the
// database files). Reads only.
Result<std::vector<fs::path>> resolve_sources(const transaction::FileEngine& engine,
                                              std::span<const std::string> paths);

// One draft per resolved source (paired with the requested texts by
// position): fingerprint, fresh id, payload {data}/trash/{id}/payload, the
// move into it, the item's time stamp from `env`'s clock. A source gone by
// now: NotFound with the requested text. Writes nothing.
Result<std::vector<TrashDraft>> draft_trash(const storage::AppPaths& paths, const env::Env& env,
                                            const TrashRequest& request, std::span<const fs::path> sources);

// resolve_sources, then draft_trash. Takes no lock, writes nothing.
Result<std::vector<TrashDraft>> prepare_trash(const transaction::FileEngine& engine, const TrashRequest& request);

// Sets each draft's transaction_id, writes its "manifest.json" atomically and
// inserts its trash_items row on `conn`, which is the caller's locked
// connection inside the open transaction that stores the plan. The manifests
// are all durable when it returns (one flush for all of them, once the last
// is written). The first failing item, in order, ends it with its error, its
// manifest's before its row's (manifests already written stay, unreferenced;
// with many items, written on helper threads beside the rows, some after it
// may be written too).
Result<void> record_prepared(const transaction::FileEngine& engine, db::Connection& conn,
                             const std::string& transaction_id, std::span<TrashDraft> drafts);

// Removes the folders of prepared items whose plan was not stored after all
// (the database transaction that recorded them rolled back): only the
// manifest `record_prepared` wrote can be in them, since nothing was moved
// yet. Failures are ignored; an unreferenced folder is harmless.
void discard_trash_entries(const storage::AppPaths& paths, std::span<const TrashDraft> drafts);

// The stored plan (kind "internal", summary "移入回收站", status planned) that
// moves every requested path into the trash. Refuses the "Mods" library
// (Denied "不能通过通用回收站移走 Mods 库目录或库文件：{path}") and files of
// other installs (`checks.verify_unowned_paths`). Takes the write lock.
// With `stored`, the plan's text as stored goes there (its compact JSON,
// which an answer can carry as it is instead of writing the plan again).
Result<transaction::FilePlan> plan_trash(const transaction::FileEngine& engine, const TrashRequest& request,
                                         const OwnershipChecks& checks = {}, std::string* stored = nullptr);

// The engine's apply-time check of plans that move paths into the trash:
// uninstalls and install replacements pass; otherwise sources in or around
// "Mods" are refused and the rest must be unowned
// (`checks.verify_unowned_paths`).
Result<void> validate_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                            const OwnershipChecks& checks = {});

// ---- Listing, restore and purge ---------------------------------------------

// Whether a listing holds the items already restored.
enum class Restored : std::uint8_t { Exclude, Include };

// Items of committed trash plans that are not purged, newest first;
// restored ones only with Restored::Include. Takes the database mutex.
Result<std::vector<TrashItem>> list_trash(const transaction::FileEngine& engine, Restored restored);

// The stored restore plan (kind "internal", summary "还原回收站文件") with one
// move per id from the item's payload back to its original path, and one
// restore link per requested id. NotFound (id) for an id not listed as
// unrestored; Denied "这些文件属于模组替换事务，请通过回滚替换事务恢复旧文件";
// Conflict "目标已存在: {path}" with Overwrite::Refuse; the destinations and
// claims pass `checks.validate_trash_restore_ownership`. Takes the write
// lock.
enum class Overwrite : std::uint8_t { Refuse, Replace };
Result<transaction::FilePlan> plan_restore(const transaction::FileEngine& engine, std::span<const std::string> ids,
                                           Overwrite overwrite, const OwnershipChecks& checks = {});

// The engine's apply-time check of plans that move paths out of the trash:
// the destinations against the ownership claims of the restore links
// (`checks.validate_trash_restore_ownership`).
Result<void> validate_restore_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                                    const OwnershipChecks& checks = {});

// Deletes the items' directories for good and returns the recorded sizes of
// those whose payload was present. Denied "缺少清空回收站确认" (checked before
// any lock); Invalid "清空项目数量应在1至5000之间"; Invalid "清空项目ID重复";
// NotFound (id); PathEscape (trash path) for an item whose directory is not
// its own; every id is checked before anything is deleted. A failure while
// deleting leaves the items before it purged and that item "pending". Takes
// the write lock.
//
// A purge stopped anywhere (a crash, a kill) leaves every item it had not
// taken out of its place listed, pending and purgeable, and what it had
// already taken off the list in the trash's holding folder for
// `settle_interrupted_purges` to delete: nothing listed nowhere.
Result<std::uint64_t> purge_trash(const transaction::FileEngine& engine, const storage::AppPaths& paths,
                                  std::span<const std::string> ids, std::string_view confirmation);

// Start-up: settles what a stopped purge left. The trash's holding folder
// ".purging" (where purges once set directories aside) is emptied: a
// directory whose item is marked done is deleted, one whose item is still
// listed goes back to its place, anything else there is deleted. A pending
// item whose directory is gone had been deleted and is marked done. Takes
// the write lock; nothing to do without a trash folder.
Result<void> settle_interrupted_purges(const transaction::FileEngine& engine);

// Test seam: while one lives, the purge calls `observe` on the purging
// thread at each step of its batch: with `SetAside` once an item's directory
// is in the holding folder (its pending mark committed, its done mark not
// yet), with `Deleted` once a held directory is unlinked (after the done
// marks). A crash test stops the process there. One at a time, made and
// dropped outside a purge; not for production use.
enum class PurgeStep : std::uint8_t { SetAside, Deleted };
class PurgeStepProbe {
 public:
  explicit PurgeStepProbe(std::function<void(PurgeStep step, const std::string& id)> observe);
  ~PurgeStepProbe();
  PurgeStepProbe(const PurgeStepProbe&) = delete;
  PurgeStepProbe& operator=(const PurgeStepProbe&) = delete;
};

}  // namespace tvl::trash
