// Planning, listing and restoring snapshots of game roots.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "platform/env/env.h"
#include "platform/runtime/shared_work.h"
#include "files/snapshot/snapshot.h"
#include "files/snapshot/snapshot_impl.h"
#include "platform/util/util.h"
#include "files/transaction/write_lock.h"

namespace tvl::snapshot {

namespace {

using transaction::FileEngine;
using transaction::FileOp;
using transaction::FilePlan;
using transaction::HeldReading;
using transaction::Op;

constexpr std::string_view kListing =
    "SELECT s.path FROM snapshots s JOIN snapshot_transactions l ON l.snapshot_id=s.id "
    "JOIN file_transactions f ON f.id=l.transaction_id WHERE s.game_id=?1 AND f.status='committed' "
    "ORDER BY s.created_at DESC";

AppError type_conflict(const fs::path& relative) {
  return AppError::conflict(fmt::format("快照路径类型冲突: {}", paths::display_path(relative)))
      .keyed("snapshot.type_conflict", {{"path", paths::display_path(relative)}});
}

// True when some key of `map` lies strictly below `path`. Descendants sort
// directly after their ancestor in component order, so the first key after
// `path` decides.
bool has_descendant(const FileMap& map, const fs::path& path) {
  auto it = map.upper_bound(path);
  return it != map.end() && paths::starts_with(it->first, path);
}

// True when `path` is in `set` or lies below a member.
bool at_or_under(const std::set<fs::path, transaction::ComponentLess>& set, const fs::path& path) {
  // Most restores move nothing aside: no prefix is built for each entry then.
  if (set.empty()) return false;
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (set.contains(prefix)) return true;
  }
  return false;
}

bool same_operation(const FileOp& planned, const FileOp& requested) {
  if (planned.op != requested.op) return false;
  if (!paths::same_path(planned.dst, requested.dst)) return false;
  if (requested.op == Op::Mkdir) return true;
  return paths::same_path(planned.src, requested.src);
}


// The backups volume must hold the copies, one block per entry for their
// metadata and one for the manifest, above the volume's reserve.
Result<void> check_backup_space(const FileEngine& engine, const Inventory& inventory) {
  std::uint64_t bytes = 0;
  for (const auto& [relative, fingerprint] : inventory.files) {
    (void)relative;
    const std::uint64_t sum = bytes + fingerprint.size;
    bytes = sum < bytes ? UINT64_MAX : sum;
  }
  const std::uint64_t entries = inventory.files.size() + 1;
  const std::uint64_t overhead =
      entries > UINT64_MAX / kSnapshotEntryOverhead ? UINT64_MAX : entries * kSnapshotEntryOverhead;
  const std::uint64_t needed = bytes + overhead < bytes ? UINT64_MAX : bytes + overhead;
  auto budget = TVL_TRY(safe_fs::DiskBudget::open(engine.paths().backups(), engine.env()));
  return budget.require(needed);
}

// Verifies the stored copy `stored` against the manifest's fingerprint; a
// file's reading, when `read` holds it, was made already (and what it saw
// went to `held`).
Result<void> verify_stored_copy(const storage::AppPaths& layout, const fs::path& stored, const Fingerprint& recorded,
                                safe_fs::platform::DirCache& dirs, const InventoryProbe& probe,
                                std::optional<Result<Fingerprint>>& read, std::optional<HeldReading>& held) {
  const AppError mismatch =
      AppError::conflict(fmt::format("快照文件校验失败: {}", paths::display_path(stored)))
          .keyed("snapshot.file_check_failed", {{"path", paths::display_path(stored)}});
  if (recorded.kind == "dir") {
    const DirectoryState first = TVL_TRY(directory_state(layout, stored));
    {
      auto reader = TVL_TRY(safe_fs::platform::directory_entries(stored, first.identity));
      if (auto item = reader.next()) {
        if (!*item) return fail(std::move(*item).error());
        return fail(mismatch);
      }
    }
    const DirectoryState second = TVL_TRY(directory_state(layout, stored));
    if (!(first == second) || !(recorded == empty_directory_fingerprint())) return fail(mismatch);
    return {};
  }
  if (recorded.kind == "file") {
    if (!read) read.emplace(regular_fingerprint(dirs, stored, probe, &held));
    const Fingerprint now = TVL_TRY(std::move(*read));
    if (!(now == recorded)) return fail(mismatch);
    return {};
  }
  return fail(mismatch);
}

// From this many stored files their readings are made side by side: hashing
// them is most of what planning a restore spends its time on.
constexpr std::size_t kSharedReadFiles = 16;
constexpr std::size_t kReadThreads = 4;

// A stored copy that passed its path checks, waiting for its verification.
struct StoredCopy {
  const fs::path* relative = nullptr;
  const Fingerprint* recorded = nullptr;
  fs::path target;
  fs::path stored;
  std::optional<Result<Fingerprint>> read;
  // What the reading saw of the stored file, where the memo's rule holds it.
  std::optional<HeldReading> held;
};

// Reads the stored files of `copies` into their slots, on a few threads
// (each through folders it holds itself) when there are many.
void read_stored_files(std::vector<StoredCopy>& copies, const InventoryProbe& probe) {
  std::vector<StoredCopy*> files;
  for (auto& copy : copies)
    if (copy.recorded->kind == "file") files.push_back(&copy);
  const std::size_t threads = std::min(runtime::hardware_threads(), kReadThreads);
  if (files.size() < kSharedReadFiles || threads < 2) return;
  std::atomic<std::size_t> next{0};
  runtime::run_shared(threads, [&] {
    safe_fs::platform::DirCache dirs;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
      files[i]->read.emplace(regular_fingerprint(dirs, files[i]->stored, probe, &files[i]->held));
  });
}

}  // namespace

void json_write(json::Writer& w, const PlannedSnapshot& p) {
  w.begin_array().value(p.snapshot);
  if (p.plan_text.empty()) w.value(p.plan);
  else w.raw(p.plan_text);
  w.end_array();
}

// ---- checks --------------------------------------------------------------------

// Only the registered folder is needed, read from the games table the file
// engine already reads its roots from; an unknown id is what the database
// says: no row.
Result<std::string> registered_path(db::Connection& conn, const std::string& game_id) {
  auto root = TVL_TRY(conn.query_optional<std::string>("SELECT root_path FROM games WHERE id=?1", game_id));
  if (!root) return fail(db::no_rows_error());
  return std::move(*root);
}

Result<fs::path> registered_root(const FileEngine& engine, const std::string& game_id) {
  std::string text;
  {
    auto conn = engine.db().conn();
    text = TVL_TRY(registered_path(*conn, game_id));
  }
  const fs::path root(text);
  if (!root.is_absolute() || paths::overlaps(root, engine.paths().root()))
    return fail(AppError::denied("快照根必须是绝对路径，且与管理器数据目录不能互相包含"));
  TVL_TRY(engine.paths().stable_directory(root));
  TVL_TRY(engine.stable_path(root, transaction::PathRules::Internal));
  return root;
}

Result<void> check_backup_path(const FileEngine& engine, const fs::path& path) {
  if (!paths::starts_with(path, engine.paths().backups()))
    return fail(AppError::path_escape(paths::display_path(path)));
  TVL_TRY(engine.stable_path(path, transaction::PathRules::Internal));
  return {};
}

namespace {

// check_backup_path for the many stored copies of one restore, whose folders
// pass the guard once. A stored file is read next through an open that
// follows no link, which proves its name: only its folder is judged here,
// and a failed reading asks the whole check first.
Result<void> check_backup_path(const FileEngine& engine, FileEngine::StablePaths& stable, const fs::path& path,
                               bool read_next) {
  if (!paths::starts_with(path, engine.paths().backups()))
    return fail(AppError::path_escape(paths::display_path(path)));
  return read_next ? stable.check_read(path) : stable.check(path);
}

}  // namespace

Result<void> validate_relative(const fs::path& relative) {
  if (!paths::is_utf8(relative.native())) return fail(AppError::invalid("快照路径必须是有效的 UTF-8"));
  const std::string joined_text = TVL_TRY(paths::safe_relative(relative.native()));
  // The usual path comes back as it was: equal texts have equal components,
  // and no path need be split to say so.
  if (joined_text == relative.native()) return {};
  const fs::path joined(joined_text);
  // Compare components exactly: a separator doubled or a trailing one would
  // still be the same path, anything safe_join rewrites is not.
  auto a = joined.begin();
  auto b = relative.begin();
  for (; a != joined.end() && b != relative.end(); ++a, ++b)
    if (*a != *b) break;
  if (a != joined.end() || b != relative.end())
    return fail(AppError::invalid(fmt::format("快照路径在恢复时会被改写: {}", paths::display_path(relative)))
                    .keyed("snapshot.path_rewritten", {{"path", paths::display_path(relative)}}));
  return {};
}

Result<void> confirm_registration(db::Connection& conn, const std::string& game_id, const fs::path& root) {
  const std::string now = TVL_TRY(registered_path(conn, game_id));
  if (!paths::same_path(fs::path(now), root))
    return fail(AppError::conflict("游戏登记目录已改变，请重新生成快照计划"));
  return {};
}

namespace {

// Requested steps held column by column, the form the engine's builder takes
// them in, so that none is copied on its way there; beside them what the
// planning's reading saw of each source, where the memo's rule holds it,
// for the engine's apply (FileEngine::keep_source_readings).
struct Steps {
  std::vector<FileOp> ops;
  std::vector<std::optional<Fingerprint>> before;
  std::vector<std::optional<Fingerprint>> source;
  std::vector<std::optional<HeldReading>> held;

  void reserve(std::size_t n) {
    ops.reserve(n);
    before.reserve(n);
    source.reserve(n);
    held.reserve(n);
  }
  void add(FileOp op, std::optional<Fingerprint> was, std::optional<Fingerprint> from,
           std::optional<HeldReading> seen = std::nullopt) {
    ops.push_back(std::move(op));
    before.push_back(std::move(was));
    source.push_back(std::move(from));
    held.push_back(seen);
  }
  std::size_t size() const { return ops.size(); }
};

Result<FilePlan> checked_steps(const FileEngine& engine, const Steps& steps, const error::NativeMessage& summary) {
  // The sources' fingerprints were read by the caller a moment ago under the
  // same write lock; the plan carries them rather than reading every file a
  // second time, and apply compares each source with them again.
  FilePlan plan = TVL_TRY(
      engine.build_plan_with_sources(steps.ops, summary.message, transaction::PathRules::Internal, nullptr, steps.source));
  plan.summary_message = summary;
  // fault: the plan is built from these steps, one entry each
  if (plan.entries.size() != steps.size()) return fail(AppError::conflict("快照计划与扫描结果不一致"));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& entry = plan.entries[i];
    if (!same_operation(entry.operation, steps.ops[i]) || entry.before != steps.before[i] ||
        entry.source != steps.source[i])
      return fail(changed(steps.ops[i].dst));
  }
  return plan;
}

}  // namespace

Result<FilePlan> checked_plan(const FileEngine& engine, std::span<const CheckedOp> steps,
                              const error::NativeMessage& summary) {
  Steps split;
  split.reserve(steps.size());
  for (const auto& step : steps) split.add(step.operation, step.before, step.source);
  return checked_steps(engine, split, summary);
}

// ---- create --------------------------------------------------------------------

namespace {

// What `inventory`'s walk saw of the file at `relative`, where it is held.
std::optional<HeldReading> held_of(const Inventory& inventory, const fs::path& relative) {
  auto it = inventory.held.find(relative.native());
  if (it == inventory.held.end()) return std::nullopt;
  return it->second;
}

// The walk leaves out what the engine retains.
Inventory::Excluded excluded_by(FileEngine::RetentionCheck& retained) {
  return [&retained](const fs::path& path) { return retained.holds(path); };
}

}  // namespace

Result<PlannedSnapshot> plan_create(const FileEngine& engine, const std::string& game_id, const std::string& label,
                                    const InventoryProbe& probe) {
  auto guard = transaction::write_lock();
  const auto& layout = engine.paths();
  const fs::path root = TVL_TRY(registered_root(engine, game_id));
  auto retained = TVL_TRY(engine.retention_check());
  Inventory inventory = TVL_TRY(Inventory::read(layout, root, excluded_by(retained), probe));

  const std::string id = "snapshot_" + util::uuid_hex();
  const fs::path dir = layout.snapshots() / id;
  const fs::path copies = dir / "files";

  Steps steps;
  steps.reserve(inventory.files.empty() ? 1 : inventory.files.size());
  for (const auto& [relative, fingerprint] : inventory.files) {
    TVL_TRY(validate_relative(relative));
    if (fingerprint.kind == "dir")
      steps.add(FileOp::mkdir(copies / relative), std::nullopt, std::nullopt);
    else
      steps.add(FileOp::copy(root / relative, copies / relative), std::nullopt, fingerprint,
                held_of(inventory, relative));
  }
  if (steps.size() == 0) steps.add(FileOp::mkdir(copies), std::nullopt, std::nullopt);

  TVL_TRY(check_backup_space(engine, inventory));
  FilePlan plan = TVL_TRY(
      checked_steps(engine, steps, error::NativeMessage::make("plan.snapshot_create", {{"label", label}})));
  TVL_TRY(Inventory::confirm_directories(inventory.directories, layout));

  Snapshot snapshot;
  snapshot.id = id;
  snapshot.game_id = game_id;
  snapshot.label = label;
  snapshot.root_path = root;
  snapshot.path = dir;
  for (const auto& [relative, fingerprint] : inventory.files) {
    (void)relative;
    if (fingerprint.kind == "file") ++snapshot.file_count;
    snapshot.total_size += fingerprint.size;
  }
  snapshot.created_at = util::timestamp(engine.env());
  snapshot.transaction_id = plan.id;
  snapshot.files = std::move(inventory.files);

  std::string plan_text;
  {
    auto conn = engine.db().conn();
    auto tx = TVL_TRY(conn->begin());
    TVL_TRY(confirm_registration(*conn, game_id, root));
    const std::string manifest = TVL_TRY(transaction::to_pretty_json(snapshot));
    TVL_TRY(util::atomic_write(dir / "manifest.json", manifest));
    plan_text = TVL_TRY(FileEngine::persist_plan_kind_text(*conn, plan, transaction::PlanKind::Internal));
    TVL_TRY(conn->execute(
        "INSERT INTO snapshots (id,game_id,label,root_path,path,file_count,total_size,kind,created_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,'manual',?8)",
        snapshot.id, snapshot.game_id, snapshot.label, paths::display_path(snapshot.root_path),
        paths::display_path(snapshot.path), snapshot.file_count, snapshot.total_size, snapshot.created_at));
    TVL_TRY(conn->execute("INSERT INTO snapshot_transactions (snapshot_id,transaction_id) VALUES (?1,?2)",
                          snapshot.id, plan.id));
    TVL_TRY(tx.commit());
  }
  FileEngine::keep_source_readings(plan.id, std::move(steps.held));
  return PlannedSnapshot{std::move(snapshot), std::move(plan), std::move(plan_text)};
}

// ---- list ----------------------------------------------------------------------

namespace {

// The snapshot folders of the game's committed snapshots, newest first.
Result<std::vector<std::string>> committed_folders(const FileEngine& engine, const std::string& game_id) {
  auto conn = engine.db().conn();
  return conn->query_all<std::string>(kListing, game_id);
}

// A manifest read from `dir` names that folder and the game asked for.
Result<void> held_to_row(const Snapshot& snapshot, const fs::path& dir, const std::string& game_id) {
  if (!paths::same_path(snapshot.path, dir) || snapshot.game_id != game_id)
    return fail(AppError::conflict("快照清单与登记记录不一致"));
  return {};
}

}  // namespace

Result<std::vector<Snapshot>> list_snapshots(const FileEngine& engine, const std::string& game_id) {
  const std::vector<std::string> rows = TVL_TRY(committed_folders(engine, game_id));
  std::vector<Snapshot> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const fs::path dir(row);
    const fs::path manifest = dir / "manifest.json";
    TVL_TRY(check_backup_path(engine, manifest));
    Snapshot snapshot = TVL_TRY(transaction::read_snapshot_manifest(manifest));
    TVL_TRY(held_to_row(snapshot, dir, game_id));
    out.push_back(std::move(snapshot));
  }
  return out;
}

// ---- restore -------------------------------------------------------------------

namespace {

// What identifies a manifest file's text: a file that still shows the same
// device, inode, size and modification and change times has not been
// written since.
using ManifestIdentity = detail::FileStamp;

Result<ManifestIdentity> manifest_identity(int file, const fs::path& path) {
  struct stat st {};
  if (::fstat(file, &st) != 0)
    return fail(AppError::io_errno(errno, error::op("fstat", path), paths::display_path(path)).about(path));
  return safe_fs::FileStamp::of(st);
}

// The manifests a restore has read whole and held to their rows, by path:
// the file's identity then, the snapshot's id and its game. Restoring one
// snapshot checks every committed manifest of the game; one whose file is
// unchanged since it passed needs no parsing again, unless it is the one
// restored from, which is always read whole. Only manifests that passed are
// kept, so a damaged one is read and refused every time.
struct SeenManifest {
  std::string id;
  std::string game_id;
};
using ManifestMemo = detail::StampMemo<SeenManifest, std::size_t{1} << 16>;

ManifestMemo& manifest_memo() {
  static ManifestMemo memo;
  return memo;
}

// The committed snapshot of the game with that id, every committed manifest
// of the game checked as list_snapshots checks it, in its order, with its
// errors; the last one that carries the id is taken, NotFound when none.
Result<Snapshot> committed_snapshot(const FileEngine& engine, const std::string& game_id,
                                    const std::string& snapshot_id) {
  const std::vector<std::string> rows = TVL_TRY(committed_folders(engine, game_id));
  std::optional<Snapshot> chosen;
  for (const auto& row : rows) {
    const fs::path dir(row);
    const fs::path manifest = dir / "manifest.json";
    TVL_TRY(snapshot::check_backup_path(engine, manifest));
    // The file as read_snapshot_manifest proves it: reached without a link
    // and still the file at its path.
    auto file = TVL_TRY(safe_fs::platform::open_regular(manifest));
    TVL_TRY(safe_fs::platform::verify_regular_at(file.get(), manifest));
    const ManifestIdentity before = TVL_TRY(manifest_identity(file.get(), manifest));
    if (auto seen = manifest_memo().find(manifest, before); seen && seen->id != snapshot_id) {
      // The folder it names was held to this same row when it was kept.
      if (seen->game_id != game_id) return fail(AppError::conflict("快照清单与登记记录不一致"));
      continue;
    }
    Snapshot snapshot = TVL_TRY(transaction::read_snapshot_manifest(manifest));
    TVL_TRY(held_to_row(snapshot, dir, game_id));
    // Kept only when the file read is the one held open here, it held still
    // from before the reading to after it, and its last change lies well
    // before now: file times move in clock ticks, so a change made within
    // the tick of an earlier one could otherwise leave all of them as they
    // were.
    const std::int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(engine.env().wall_now().time_since_epoch()).count();
    if (before.changed.tv_sec + detail::kSettledSeconds < now_seconds &&
        safe_fs::platform::verify_regular_at(file.get(), manifest) &&
        TVL_TRY(manifest_identity(file.get(), manifest)) == before)
      manifest_memo().keep(manifest, before, SeenManifest{snapshot.id, snapshot.game_id});
    if (snapshot.id == snapshot_id) chosen = std::move(snapshot);
  }
  if (!chosen) return fail(AppError::not_found(snapshot_id).keyed("snapshot.unknown", {}));
  return std::move(*chosen);
}

}  // namespace

Result<FilePlan> plan_restore(const FileEngine& engine, const std::string& game_id, const std::string& snapshot_id,
                              const InventoryProbe& probe) {
  auto guard = transaction::write_lock();
  const auto& layout = engine.paths();
  const fs::path root = TVL_TRY(registered_root(engine, game_id));

  const Snapshot snapshot = TVL_TRY(committed_snapshot(engine, game_id, snapshot_id));
  if (!paths::same_path(snapshot.root_path, root))
    return fail(AppError::conflict("游戏目录已改变，请先确认快照恢复位置"));

  auto retained = TVL_TRY(engine.retention_check());
  const Inventory current = TVL_TRY(Inventory::read(layout, root, excluded_by(retained), probe));
  const fs::path aside = layout.backups() / util::new_id("snapshot-restore");

  // A file standing where the snapshot needs a directory (or the other way
  // round) cannot be resolved by moves and copies of single entries: refuse
  // it by name before planning anything.
  for (const auto& [relative, fingerprint] : current.files) {
    auto it = snapshot.files.find(relative);
    if (it != snapshot.files.end()) {
      if (it->second.kind != fingerprint.kind) return fail(type_conflict(relative));
    } else if (fingerprint.kind != "dir" && has_descendant(snapshot.files, relative)) {
      return fail(type_conflict(relative));
    }
  }
  for (const auto& [relative, fingerprint] : snapshot.files)
    if (fingerprint.kind != "dir" && has_descendant(current.files, relative)) return fail(type_conflict(relative));

  // The write lock held from here on keeps the registered roots as they are
  // read now: the checks of every stored copy below share one reading.
  const FileEngine pinned = TVL_TRY(engine.with_pinned_roots());
  FileEngine::StablePaths stable(pinned);
  // The stored copies lie in few folders, read through descriptors held.
  safe_fs::platform::DirCache stored_dirs;
  Steps steps;
  steps.reserve(current.files.size() + snapshot.files.size());
  std::set<fs::path, transaction::ComponentLess> moved;
  for (const auto& [relative, fingerprint] : current.files) {
    if (snapshot.files.contains(relative) || has_descendant(snapshot.files, relative)) continue;
    steps.add(FileOp::move(root / relative, aside / relative), std::nullopt, fingerprint, held_of(current, relative));
    moved.insert(relative);
  }

  // Every entry's paths are checked in the snapshot's order before its
  // stored copy is read; the copies that passed are then read (side by side
  // when there are many) and verified in that order again, so that the first
  // failure reported is the one a reading entry by entry meets.
  std::vector<StoredCopy> copies;
  copies.reserve(snapshot.files.size());
  std::optional<AppError> refused;
  const auto check_paths = [&](const fs::path& relative, const Fingerprint& fingerprint) -> Result<void> {
    if (at_or_under(moved, relative)) return fail(AppError::conflict("快照结构与当前目录冲突"));
    TVL_TRY(validate_relative(relative));
    fs::path target = root / relative;
    if (TVL_TRY(retained.holds(target)))
      return fail(AppError::conflict(fmt::format("快照不能恢复到事务保留路径: {}", paths::display_path(relative)))
                      .keyed("snapshot.retained_path", {{"path", paths::display_path(relative)}}));
    fs::path stored = snapshot.path / "files" / relative;
    TVL_TRY(check_backup_path(pinned, stable, stored, fingerprint.kind == "file"));
    copies.push_back(StoredCopy{&relative, &fingerprint, std::move(target), std::move(stored), std::nullopt});
    return {};
  };
  for (const auto& [relative, fingerprint] : snapshot.files) {
    if (auto checked = check_paths(relative, fingerprint); !checked) {
      refused.emplace(std::move(checked).error());
      break;
    }
  }
  read_stored_files(copies, probe);

  for (auto& copy : copies) {
    const fs::path& relative = *copy.relative;
    const Fingerprint& fingerprint = *copy.recorded;
    fs::path& target = copy.target;
    fs::path& stored = copy.stored;
    if (auto verified = verify_stored_copy(layout, stored, fingerprint, stored_dirs, probe, copy.read, copy.held);
        !verified) {
      // A stored file whose path no longer resolves to itself (a link in
      // its place) is refused as the path check refuses it.
      if (fingerprint.kind == "file") TVL_TRY(snapshot::check_backup_path(pinned, stored));
      return fail(std::move(verified).error());
    }

    auto now = current.files.find(relative);
    if (now != current.files.end() && now->second == fingerprint) continue;
    // An empty directory of the snapshot that now holds entries: they are
    // moved aside above, which leaves the directory as it was.
    if (fingerprint.kind == "dir" && has_descendant(current.files, relative)) continue;
    std::optional<Fingerprint> before;
    if (now != current.files.end()) before = now->second;
    // Neither path is needed again: they move into the step.
    if (fingerprint.kind == "dir")
      steps.add(FileOp::mkdir(std::move(target)), std::move(before), std::nullopt);
    else
      steps.add(FileOp::copy(std::move(stored), std::move(target)), std::move(before), fingerprint, copy.held);
  }
  if (refused) return fail(std::move(*refused));
  if (steps.size() == 0) return fail(AppError::conflict("游戏目录已经与此快照一致"));

  FilePlan plan = TVL_TRY(checked_steps(engine, steps,
                                              error::NativeMessage::make("plan.snapshot_restore", {{"label", snapshot.label}})));
  TVL_TRY(Inventory::confirm_directories(current.directories, layout));
  {
    auto conn = engine.db().conn();
    auto tx = TVL_TRY(conn->begin());
    TVL_TRY(confirm_registration(*conn, game_id, root));
    TVL_TRY(FileEngine::persist_plan_kind(*conn, plan, transaction::PlanKind::Internal));
    TVL_TRY(tx.commit());
  }
  FileEngine::keep_source_readings(plan.id, std::move(steps.held));
  return plan;
}

}  // namespace tvl::snapshot
