// Listing the trash, planning restores, the apply-time restore check and
// the purge.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/paths/paths.h"
#include "platform/safe_fs/safe_fs.h"
#include "files/trash/trash.h"
#include "files/trash/trash_impl.h"
#include "platform/util/util.h"
#include "files/transaction/write_lock.h"

namespace tvl::trash {

using transaction::FileEngine;
using transaction::FileOp;
using transaction::FilePlan;

namespace {

constexpr std::string_view kListing =
    "SELECT t.id,t.original_path,t.trash_path,t.size,t.is_dir,t.game_id,t.label,t.reason,t.created_at,"
    "t.transaction_id,\n"
    "        (SELECT f.finished_at FROM trash_restore_links l JOIN file_transactions f ON f.id=l.transaction_id "
    "WHERE l.item_id=t.id AND f.status='committed' LIMIT 1),\n"
    "        EXISTS(SELECT 1 FROM install_replacements r WHERE r.transaction_id=t.transaction_id),\n"
    "        f.status='partly_rolled_back' OR EXISTS(SELECT 1 FROM trash_restore_links l JOIN file_transactions k "
    "ON k.id=l.transaction_id WHERE l.item_id=t.id AND k.status='partly_rolled_back')\n"
    "        FROM trash_items t JOIN file_transactions f ON f.id=t.transaction_id\n"
    "        WHERE f.status IN ('committed','partly_rolled_back')\n"
    "        AND NOT EXISTS(SELECT 1 FROM trash_purges p WHERE p.item_id=t.id AND p.status='done') ORDER BY "
    "t.created_at DESC";

constexpr std::string_view kUninstallClaim =
    "SELECT install_id FROM install_transactions WHERE transaction_id=?1 AND action='uninstall'";

constexpr std::string_view kRestoreClaims =
    "SELECT a.install_id,t.original_path FROM trash_restore_links r\n"
    "             JOIN trash_items t ON t.id=r.item_id\n"
    "             JOIN install_transactions a ON a.transaction_id=t.transaction_id AND a.action='uninstall'\n"
    "             JOIN file_transactions u ON u.id=a.transaction_id AND u.status='committed'\n"
    "             WHERE r.transaction_id=?1";

constexpr std::string_view kPurgePending =
    "INSERT INTO trash_purges(item_id,status,confirmed_at) VALUES (?1,'pending',?2) ON CONFLICT(item_id) DO UPDATE "
    "SET status='pending'";
constexpr std::string_view kPurgeDone = "UPDATE trash_purges SET status='done',finished_at=?2 WHERE item_id=?1";

Result<TrashItem> listed_item(const db::Statement& st) {
  TrashItem item;
  item.id = TVL_TRY(st.get<std::string>(0));
  item.original_path = TVL_TRY(st.get<std::string>(1));
  item.trash_path = TVL_TRY(st.get<std::string>(2));
  const auto size = TVL_TRY(st.get<std::int64_t>(3));
  if (size < 0) return fail(AppError::db(error::SqliteError{0, 0, "Invalid column type: negative size"}));
  item.size = static_cast<std::uint64_t>(size);
  item.is_dir = TVL_TRY(st.get<bool>(4));
  item.game_id = TVL_TRY(st.get<std::optional<std::string>>(5));
  item.label = TVL_TRY(st.get<std::string>(6));
  item.reason = TVL_TRY(st.get<std::string>(7));
  item.created_at = TVL_TRY(st.get<std::string>(8));
  item.transaction_id = TVL_TRY(st.get<std::string>(9));
  item.restored_at = TVL_TRY(st.get<std::optional<std::string>>(10));
  item.restore_requires_rollback = TVL_TRY(st.get<bool>(11));
  item.kept_for_rollback = TVL_TRY(st.get<bool>(12));
  return item;
}

// Ids are used as directory names under the trash: only the form the trash
// itself makes can name a directory that is certainly its own.
bool well_formed_id(std::string_view id) {
  if (id.size() < 6 || !id.starts_with("trash_")) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

AppError os_error(int err, std::string_view call, const fs::path& path) {
  return AppError::io_errno(
      err, error::op(call, path),
      fmt::format("{}: {}", std::error_code(err, std::system_category()).message(), paths::display_path(path)))
      .about(path);
}

// Opens the item directory `name` inside the open trash directory without
// following links and proves it is the directory the checks saw; nothing when
// it is gone since the checks (nothing left to delete).
Result<std::optional<safe_fs::Fd>> open_item_directory(int trash_fd, const fs::path& dir, const std::string& name,
                                                       const safe_fs::FileIdentity& expected) {
  const int fd = ::openat(trash_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<safe_fs::Fd>();
    if (err == ENOTDIR || err == ELOOP) return fail(safe_fs::wrong_identity(dir));
    return fail(os_error(err, "openat", dir));
  }
  safe_fs::Fd item(fd);
  const auto opened = TVL_TRY(safe_fs::platform::identity_of(item.get()));
  if (!opened || *opened != expected) return fail(safe_fs::wrong_identity(dir));
  return std::optional<safe_fs::Fd>(std::move(item));
}

// Removes the item directory `name` inside the open trash directory: opened
// without following links, proven to be the directory the checks saw, emptied
// through descriptor-relative unlinks and then removed from its parent. A
// link planted anywhere inside is unlinked itself, never followed.
Result<void> remove_item_directory(int trash_fd, const fs::path& dir, const std::string& name,
                                   const safe_fs::FileIdentity& expected) {
  auto opened_item = TVL_TRY(open_item_directory(trash_fd, dir, name, expected));
  if (!opened_item) return {};
  safe_fs::Fd item = std::move(*opened_item);
  TVL_TRY(safe_fs::remove_tree_contents(item.get()));
  const auto last = TVL_TRY(safe_fs::platform::identity_at(trash_fd, name));
  if (!last || *last != expected) return fail(safe_fs::wrong_identity(dir));
  if (::unlinkat(trash_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(os_error(errno, "unlinkat", dir));
  return {};
}

// Nothing may have appeared where the checks found no item directory.
Result<void> require_still_absent(int trash_fd, const fs::path& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(trash_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(safe_fs::wrong_identity(dir));
  if (errno != ENOENT) return fail(os_error(errno, "fstatat", dir));
  return {};
}

}  // namespace

// ---- listing ---------------------------------------------------------------------------

Result<std::vector<TrashItem>> list_trash(const FileEngine& engine, Restored restored) {
  std::vector<TrashItem> items;
  {
    auto conn = engine.db().conn();
    auto st = TVL_TRY(conn->prepare(kListing));
    while (TVL_TRY(st.step())) items.push_back(TVL_TRY(listed_item(st)));
  }
  // The query marks the items of a change not fully undone; what each is
  // to that change now is the engine's to say, from where its bytes are.
  std::vector<FileEngine::TrashQuery> asked;
  std::vector<TrashItem*> marked;
  for (auto& item : items)
    if (item.kept_for_rollback) {
      asked.push_back({item.id, item.transaction_id, item.trash_path});
      marked.push_back(&item);
    }
  const auto needs = TVL_TRY(engine.trash_needs(asked));
  for (std::size_t k = 0; k < marked.size(); ++k) {
    marked[k]->kept_for_rollback = needs[k] == FileEngine::TrashNeed::Kept;
    marked[k]->returned_by_undo = needs[k] == FileEngine::TrashNeed::Returned;
  }
  std::vector<TrashItem> out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (restored == Restored::Exclude && (item.restored_at || item.returned_by_undo)) continue;
    item.exists = detail::exists_following_links(item.trash_path);
    out.push_back(std::move(item));
  }
  return out;
}

// ---- restore -----------------------------------------------------------------------------

Result<FilePlan> plan_restore(const FileEngine& engine, std::span<const std::string> ids, Overwrite overwrite,
                              const OwnershipChecks& checks) {
  auto guard = transaction::write_lock();
  const auto listed = TVL_TRY(list_trash(engine, Restored::Exclude));
  std::vector<const TrashItem*> chosen;
  chosen.reserve(ids.size());
  for (const auto& id : ids) {
    const TrashItem* found = nullptr;
    for (const auto& item : listed)
      if (item.id == id) {
        found = &item;
        break;
      }
    if (!found) return fail(AppError::not_found(id).keyed("trash.item_gone", {}));
    chosen.push_back(found);
  }
  for (const auto* item : chosen)
    if (item->restore_requires_rollback)
      return fail(AppError::denied("这些文件属于模组替换事务，请通过回滚替换事务恢复旧文件"));
  // What a change not fully undone still needs goes back through that
  // change's rollback, never around it.
  for (const auto* item : chosen)
    if (item->kept_for_rollback) {
      const std::string path = paths::display_path(item->original_path);
      return fail(AppError::conflict(fmt::format("此项目属于一个未完全撤销的更改，请先完成该更改的回滚: {}", path))
                      .keyed("trash.restore_kept_for_rollback", {{"path", path}}));
    }

  const auto& layout = engine.paths();
  const auto roots = TVL_TRY(engine.roots());
  const std::vector<fs::path> trash_root{layout.trash()};
  std::vector<FileOp> ops;
  std::vector<fs::path> destinations;
  ops.reserve(chosen.size());
  destinations.reserve(chosen.size());
  for (const auto* item : chosen) {
    const fs::path payload(item->trash_path);
    TVL_TRY(paths::ensure_within(payload, trash_root));
    const fs::path destination = TVL_TRY(layout.guard_file_path(fs::path(item->original_path), roots, false));
    if (detail::exists_following_links(destination) && overwrite == Overwrite::Refuse)
      return fail(AppError::conflict(fmt::format("目标已存在: {}", paths::display_path(destination)))
                      .keyed("files.target_exists", {{"path", paths::display_path(destination)}}));
    ops.push_back(FileOp::move(payload, destination));
    destinations.push_back(destination);
  }

  std::vector<OwnershipClaim> claims;
  {
    auto conn = engine.db().conn();
    auto st = TVL_TRY(conn->prepare(kUninstallClaim));
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      st.reset();
      TVL_TRY(st.bind(1, chosen[i]->transaction_id));
      if (TVL_TRY(st.step())) claims.push_back(OwnershipClaim{TVL_TRY(st.get<std::string>(0)), destinations[i]});
    }
  }
  if (checks.validate_trash_restore_ownership)
    TVL_TRY(checks.validate_trash_restore_ownership(engine, destinations, claims));

  const auto summary = error::NativeMessage::make("plan.trash_restore");
  FilePlan plan = TVL_TRY(engine.build_plan_with_sources(ops, summary.message, transaction::PathRules::Internal, nullptr));
  plan.summary_message = summary;
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(FileEngine::persist_plan_kind(*conn, plan, transaction::PlanKind::Internal));
  for (const auto& id : ids)
    TVL_TRY(conn->execute("INSERT INTO trash_restore_links (item_id,transaction_id) VALUES (?1,?2)", id, plan.id));
  TVL_TRY(tx.commit());
  return plan;
}

Result<void> validate_restore_apply(const FileEngine& engine, const FilePlan& plan, const OwnershipChecks& checks) {
  const fs::path trash = engine.paths().trash();
  std::vector<fs::path> destinations;
  for (const auto& e : plan.entries)
    if (e.operation.op == transaction::Op::Move && detail::inside(e.operation.src, trash))
      destinations.push_back(e.operation.dst);
  if (destinations.empty()) return {};

  std::vector<OwnershipClaim> claims;
  {
    auto conn = engine.db().conn();
    auto rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::string>>(kRestoreClaims, plan.id)));
    claims.reserve(rows.size());
    for (auto& [install, path] : rows) claims.push_back(OwnershipClaim{std::move(install), fs::path(path)});
  }
  if (checks.validate_trash_restore_ownership)
    TVL_TRY(checks.validate_trash_restore_ownership(engine, destinations, claims));
  return {};
}

// ---- purge -------------------------------------------------------------------------------

namespace {

// Where a purge moves the directories it is about to delete, inside the
// trash, before it marks them done: taking a directory out of its place is
// the deletion's one atomic step, and the unlinks follow the done marks. A
// purge stopped before its done marks leaves directories here whose items
// are still listed; one stopped after them leaves what was already taken
// off the list. `settle_holding` tells the two apart.
constexpr const char* kPurging = ".purging";

// One accepted item of a purge.
struct Accepted {
  const TrashItem* item;
  fs::path dir;
  std::optional<safe_fs::FileIdentity> identity;  // none: no directory there
  bool had_record = false;                        // a purge record before this purge
  bool payload_present = false;
  bool held = false;  // moved into the holding folder
};

std::uint64_t add_size(std::uint64_t total, std::uint64_t size) {
  return size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + size;
}

using StepObserver = std::function<void(PurgeStep, const std::string&)>;

std::atomic<const StepObserver*>& step_probe() {
  static std::atomic<const StepObserver*> slot{nullptr};
  return slot;
}

void reached(PurgeStep step, const std::string& id) {
  if (const auto* observe = step_probe().load(std::memory_order_acquire)) (*observe)(step, id);
}

// Removes the entry `name` of the open directory `dir` and everything in
// it, never following a link.
Result<void> remove_entry(int dir, const std::string& name, const fs::path& shown) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    safe_fs::Fd child(fd);
    TVL_TRY(safe_fs::remove_tree_contents(child.get()));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(os_error(errno, "unlinkat", shown));
    return {};
  }
  if (errno == ENOENT) return {};
  if (errno != ENOTDIR && errno != ELOOP) return fail(os_error(errno, "openat", shown));
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno, "unlinkat", shown));
  return {};
}

// Moves the item directory `name` from the open trash into the open holding
// folder after proving it is the directory the checks saw, and proves it
// again where it arrived (a swap meanwhile is moved back and refused).
// False when it is gone since the checks (nothing left to delete).
Result<bool> hold_item_directory(int trash_fd, int holding_fd, const fs::path& dir, const std::string& name,
                                 const safe_fs::FileIdentity& expected) {
  auto opened_item = TVL_TRY(open_item_directory(trash_fd, dir, name, expected));
  if (!opened_item) return false;
  safe_fs::Fd item = std::move(*opened_item);
  if (::renameat(trash_fd, name.c_str(), holding_fd, name.c_str()) != 0) return fail(os_error(errno, "renameat", dir));
  const auto arrived = TVL_TRY(safe_fs::platform::identity_at(holding_fd, name));
  if (!arrived || *arrived != expected) {
    (void)::renameat(holding_fd, name.c_str(), trash_fd, name.c_str());
    return fail(safe_fs::wrong_identity(dir));
  }
  return true;
}

// Puts every held directory back where it was, for the item-by-item road.
Result<void> unhold(int trash_fd, int holding_fd, std::span<Accepted> accepted) {
  for (auto& a : accepted) {
    if (!a.held) continue;
    const std::string& name = a.item->id;
    if (::renameat(holding_fd, name.c_str(), trash_fd, name.c_str()) != 0) return fail(os_error(errno, "renameat", a.dir));
    a.held = false;
  }
  return {};
}

// Removes the holding folder and all it holds, descriptor-relative.
Result<void> remove_holding(int trash_fd, const fs::path& trash) {
  return remove_entry(trash_fd, kPurging, trash / kPurging);
}

// Empties and removes the holding folder inside the open trash. A directory
// there whose item is marked done was confirmed, taken off the list and
// never deleted: it is deleted now. One whose item is still listed goes
// back to the item's place (never over anything), to be purged or restored
// like any other; what no item can take back is deleted, every directory
// there having been confirmed for deletion. Whatever else stands at the
// name (a file, a link) is removed itself, never followed.
Result<void> settle_holding(const FileEngine& engine, int trash_fd, const fs::path& trash) {
  const fs::path holding_path = trash / kPurging;
  struct stat st {};
  if (::fstatat(trash_fd, kPurging, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error(errno, "fstatat", holding_path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(trash_fd, kPurging, 0) != 0 && errno != ENOENT)
      return fail(os_error(errno, "unlinkat", holding_path));
    return {};
  }
  const int raw = ::openat(trash_fd, kPurging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return fail(os_error(errno, "openat", holding_path));
  safe_fs::Fd holding(raw);
  std::vector<std::string> names;
  {
    auto reader = TVL_TRY(safe_fs::platform::DirReader::open(holding.get()));
    while (auto entry = reader.next()) names.push_back(TVL_TRY(std::move(*entry)).name);
  }
  std::vector<bool> done(names.size(), false);
  {
    auto conn = engine.db().conn();
    auto st_done =
        TVL_TRY(conn->prepare("SELECT EXISTS(SELECT 1 FROM trash_purges WHERE item_id=?1 AND status='done')"));
    for (std::size_t i = 0; i < names.size(); ++i) {
      TVL_TRY(st_done.bind_all(names[i]));
      (void)TVL_TRY(st_done.step());
      done[i] = TVL_TRY(st_done.get<bool>(0));
      st_done.reset();
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!done[i] && well_formed_id(name)) {
      if (::renameat2(holding.get(), name.c_str(), trash_fd, name.c_str(), RENAME_NOREPLACE) == 0) continue;
      if (errno == ENOENT) continue;
      if (errno != EEXIST) return fail(os_error(errno, "renameat2", holding_path / name));
    }
    TVL_TRY(remove_entry(holding.get(), name, holding_path / name));
  }
  if (::unlinkat(trash_fd, kPurging, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(os_error(errno, "unlinkat", holding_path));
  return {};
}

Result<void> write_marks(const FileEngine& engine, std::span<const Accepted> accepted, std::string_view statement) {
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  auto st = TVL_TRY(conn->prepare(statement));
  const std::string now = util::timestamp(engine.env());
  for (const auto& a : accepted) {
    TVL_TRY(st.bind_all(a.item->id, now));
    TVL_TRY(st.run());
    st.reset();
  }
  TVL_TRY(tx.commit());
  return {};
}

// Which items have a purge record already (pending: a purge that failed).
Result<void> note_records(const FileEngine& engine, std::span<Accepted> accepted) {
  auto conn = engine.db().conn();
  auto had = TVL_TRY(conn->prepare("SELECT EXISTS(SELECT 1 FROM trash_purges WHERE item_id=?1)"));
  for (auto& a : accepted) {
    TVL_TRY(had.bind_all(a.item->id));
    (void)TVL_TRY(had.step());
    a.had_record = TVL_TRY(had.get<bool>(0));
    had.reset();
  }
  return {};
}

// Items the item-by-item road never reached get back the record they had:
// none, for those the batch marked first.
Result<void> unmark_unreached(const FileEngine& engine, std::span<const Accepted> unreached) {
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  auto st = TVL_TRY(conn->prepare("DELETE FROM trash_purges WHERE item_id=?1 AND status='pending'"));
  for (const auto& a : unreached) {
    if (a.had_record) continue;
    TVL_TRY(st.bind_all(a.item->id));
    TVL_TRY(st.run());
    st.reset();
  }
  TVL_TRY(tx.commit());
  return {};
}

// One item after another, each marked pending, deleted and marked done in
// turn: the road taken when the batch meets a fault, so that the items
// before the failing one end purged, the failing one pending and the ones
// after it as they were.
Result<std::uint64_t> purge_one_by_one(const FileEngine& engine, int trash_fd, std::span<const Accepted> accepted) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const Accepted& a = accepted[i];
    const TrashItem& item = *a.item;
    Result<void> done = [&]() -> Result<void> {
      {
        auto conn = engine.db().conn();
        TVL_TRY(conn->execute(kPurgePending, item.id, util::timestamp(engine.env())));
      }
      if (a.identity) TVL_TRY(remove_item_directory(trash_fd, a.dir, item.id, *a.identity));
      else TVL_TRY(require_still_absent(trash_fd, a.dir, item.id));
      auto conn = engine.db().conn();
      TVL_TRY(conn->execute(kPurgeDone, item.id, util::timestamp(engine.env())));
      return {};
    }();
    if (!done) {
      (void)unmark_unreached(engine, accepted.subspan(i + 1));
      return fail(std::move(done).error());
    }
    if (a.payload_present) total = add_size(total, item.size);
  }
  return total;
}

// The proven trash directory, open.
Result<safe_fs::Fd> open_trash(const storage::AppPaths& paths) {
  const fs::path trash = paths.trash();
  TVL_TRY(paths.stable_directory(paths.root()));
  TVL_TRY(paths.stable_directory(trash));
  const auto trash_identity = TVL_TRY(safe_fs::platform::identity(trash));
  if (!trash_identity)
    return fail(AppError::denied(fmt::format("管理器目录已被链接或其他文件替换: {}", paths::display_path(trash)))
                    .keyed("files.app_folder_replaced", {{"path", paths::display_path(trash)}}));
  // Every deletion happens inside the trash directory proven here, held
  // open, so a path swapped after the checks cannot redirect it.
  safe_fs::Fd trash_fd = TVL_TRY(safe_fs::platform::directory(trash, safe_fs::OnMissing::Fail));
  const auto opened = TVL_TRY(safe_fs::platform::identity_of(trash_fd.get()));
  if (!opened || *opened != *trash_identity) return fail(safe_fs::wrong_identity(trash));
  return trash_fd;
}

}  // namespace

PurgeStepProbe::PurgeStepProbe(StepObserver observe) {
  // Kept in a static so that a purge that loaded it mid-drop still calls a
  // live function.
  static StepObserver held;
  held = std::move(observe);
  step_probe().store(&held, std::memory_order_release);
}

PurgeStepProbe::~PurgeStepProbe() { step_probe().store(nullptr, std::memory_order_release); }

namespace {

// An item whose bytes a change not fully undone still puts back, or whose
// folder such a change's undo (of a restore of it) still moves its bytes
// back into, may hold the only copy of files that change left undone: its
// rollback needs it, so it is not deleted while so (as the engine answers
// from where its bytes are now).
Result<void> refuse_if_kept_for_rollback(const FileEngine& engine, const TrashItem& item) {
  const FileEngine::TrashQuery asked{item.id, item.transaction_id, item.trash_path};
  const auto need = TVL_TRY(engine.trash_needs(std::span(&asked, 1))).front();
  if (need != FileEngine::TrashNeed::Kept && need != FileEngine::TrashNeed::FolderNeeded) return {};
  const std::string path = paths::display_path(item.original_path);
  return fail(AppError::conflict(fmt::format("此项目属于一个未完全撤销的更改，回滚完成前不能永久删除: {}", path))
                  .keyed("trash.kept_for_rollback", {{"path", path}}));
}

}  // namespace

Result<std::uint64_t> purge_trash(const FileEngine& engine, const storage::AppPaths& paths,
                                  std::span<const std::string> ids, std::string_view confirmation) {
  if (confirmation != kPurgeConfirmation) return fail(AppError::denied("缺少清空回收站确认"));
  auto guard = transaction::write_lock();

  const fs::path trash = paths.trash();
  const safe_fs::Fd trash_fd = TVL_TRY(open_trash(paths));
  if (ids.empty() || ids.size() > kMaxPurgeIds) return fail(AppError::invalid("清空项目数量应在1至5000之间"));

  // Directories an earlier purge left set aside are back in their places
  // (or gone) before the items are examined.
  TVL_TRY(settle_holding(engine, trash_fd.get(), trash));

  const auto listed = TVL_TRY(list_trash(engine, Restored::Include));
  std::unordered_map<std::string_view, const TrashItem*> by_id;
  by_id.reserve(listed.size());
  for (const auto& item : listed) by_id.try_emplace(item.id, &item);

  std::vector<Accepted> accepted;
  accepted.reserve(ids.size());
  std::set<std::string_view> seen;
  const std::vector<fs::path> trash_root{trash};
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return fail(AppError::invalid("清空项目ID重复"));
    const auto found = by_id.find(id);
    if (found == by_id.end()) return fail(AppError::not_found(id).keyed("trash.item_gone", {}));
    const TrashItem& item = *found->second;
    TVL_TRY(refuse_if_kept_for_rollback(engine, item));
    const fs::path dir = paths.trash_entry(id);
    if (!well_formed_id(id) || fs::path(item.trash_path) != dir / "payload")
      return fail(AppError::path_escape(item.trash_path));
    // A well-formed id names a plain entry of the proven trash: a real
    // directory there, or nothing, resolves to itself. Only what could lead
    // elsewhere is resolved.
    struct stat st {};
    const bool listed_here = ::lstat(dir.c_str(), &st) == 0;
    const int err = listed_here ? 0 : errno;
    if (!(listed_here && S_ISDIR(st.st_mode)) && err != ENOENT) {
      const fs::path resolved = TVL_TRY(paths::ensure_within(dir, trash_root));
      if (!paths::same_path(resolved, dir)) return fail(AppError::path_escape(item.trash_path));
    }
    // The identity seen now is the one the deletion must find again; only a
    // real directory (or nothing) may stand where the item's directory is.
    std::optional<safe_fs::FileIdentity> identity;
    if (listed_here) {
      if (!S_ISDIR(st.st_mode)) return fail(AppError::path_escape(item.trash_path));
      identity = TVL_TRY(safe_fs::platform::identity_at(trash_fd.get(), id));
      if (!identity) return fail(AppError::path_escape(item.trash_path));
    } else if (err != ENOENT) {
      return fail(os_error(err, "lstat", dir));
    }
    accepted.push_back(Accepted{&item, dir, identity});
  }

  for (auto& a : accepted) a.payload_present = detail::exists_following_links(a.item->trash_path);

  // A few commits for the whole batch: every item marked pending, every
  // directory taken out of its place into the holding folder, every item
  // marked done, and only then the unlinks. A purge stopped before the done
  // marks leaves its items pending, listed and purgeable (the start-up
  // settling puts back what it had set aside); one stopped after them
  // leaves in the holding folder only what was taken off the list, which
  // the start-up settling deletes.
  TVL_TRY(note_records(engine, accepted));
  if (!write_marks(engine, accepted, kPurgePending)) return purge_one_by_one(engine, trash_fd.get(), accepted);
  std::optional<safe_fs::Fd> holding;
  Result<void> batch = [&]() -> Result<void> {
    if (::mkdirat(trash_fd.get(), kPurging, 0700) != 0) return fail(os_error(errno, "mkdirat", trash / kPurging));
    const int raw = ::openat(trash_fd.get(), kPurging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return fail(os_error(errno, "openat", trash / kPurging));
    holding.emplace(raw);
    for (auto& a : accepted) {
      if (a.identity) {
        a.held = TVL_TRY(hold_item_directory(trash_fd.get(), holding->get(), a.dir, a.item->id, *a.identity));
        if (a.held) reached(PurgeStep::SetAside, a.item->id);
      } else {
        TVL_TRY(require_still_absent(trash_fd.get(), a.dir, a.item->id));
      }
    }
    return write_marks(engine, accepted, kPurgeDone);
  }();
  if (!batch) {
    // The fault is met again item by item, where it leaves what it always did.
    if (holding) TVL_TRY(unhold(trash_fd.get(), holding->get(), accepted));
    TVL_TRY(remove_holding(trash_fd.get(), trash));
    return purge_one_by_one(engine, trash_fd.get(), accepted);
  }
  for (const auto& a : accepted) {
    if (!a.held) continue;
    TVL_TRY(remove_entry(holding->get(), a.item->id, trash / kPurging / a.item->id));
    reached(PurgeStep::Deleted, a.item->id);
  }
  TVL_TRY(remove_holding(trash_fd.get(), trash));

  std::uint64_t total = 0;
  for (const auto& a : accepted)
    if (a.payload_present) total = add_size(total, a.item->size);
  return total;
}

Result<void> settle_interrupted_purges(const FileEngine& engine) {
  auto guard = transaction::write_lock();
  const storage::AppPaths& paths = engine.paths();
  const fs::path trash = paths.trash();
  {
    struct stat st {};
    if (::lstat(trash.c_str(), &st) != 0 && errno == ENOENT) return {};
  }
  const safe_fs::Fd trash_fd = TVL_TRY(open_trash(paths));
  TVL_TRY(settle_holding(engine, trash_fd.get(), trash));

  // A pending item whose directory is gone was deleted by a purge that
  // stopped before it marked it done: it is purged, and no longer listed.
  std::vector<std::string> pending;
  {
    auto conn = engine.db().conn();
    pending = TVL_TRY(conn->query_all<std::string>("SELECT item_id FROM trash_purges WHERE status='pending'"));
  }
  std::vector<std::string> gone;
  for (const auto& id : pending) {
    if (!well_formed_id(id)) continue;
    struct stat st {};
    if (::fstatat(trash_fd.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return fail(os_error(errno, "fstatat", paths.trash_entry(id)));
    gone.push_back(id);
  }
  if (gone.empty()) return {};
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  auto st = TVL_TRY(conn->prepare(kPurgeDone));
  const std::string now = util::timestamp(engine.env());
  for (const auto& id : gone) {
    TVL_TRY(st.bind_all(id, now));
    TVL_TRY(st.run());
    st.reset();
  }
  TVL_TRY(tx.commit());
  return {};
}

}  // namespace tvl::trash
