// The dry run of a committed transaction's rollback: every rename it would
// undo checked against what is on disk now (the object, its content, the
// place it goes back to), the kept copies an install's rollback needs, and
// whether another change has undone it already. Nothing here changes
// anything.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/archive_checks.h"
#include "files/transaction/archive_ops.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"
#include "files/transaction/rollback_reads.h"
#include "platform/runtime/shared_work.h"
#include "store/storage/storage.h"
#include "store/db/db.h"
#include "files/transaction/transaction_impl.h"

namespace tvl::transaction {

std::optional<Fingerprint> detail::rollback_expected_content(const JournalEntry& record, const JournalRename& rename) {
  if (rename.expected_content) return rename.expected_content;
  // What a copy placed is known from its plan. A placed copy the user has
  // edited since is theirs now: it must not be moved aside, and a rollback
  // that moved it would later discard it as the engine's own copy.
  if (record.entry.operation.op == Op::Copy && rename.retain_at && !rename.empty_dir_only) return record.entry.source;
  return std::nullopt;
}

Result<void> FileEngine::check_rollback_content(const storage::AppPaths& layout, const JournalEntry& record,
                                                const JournalRename& rename, const fs::path& current) const {
  const FileOp& op = record.entry.operation;
  const std::optional<Fingerprint> expected = detail::rollback_expected_content(record, rename);
  if (!expected) return {};
  if (!op.is_archive()) return check_fingerprint(current, expected);
  TVL_TRY(archive_ops::validate_names(op.dst));
  Fingerprint now;
  if (const ArchiveOps* archive = archive_ops()) {
    now = TVL_TRY(archive->output_fingerprint(layout, op, current));
  } else {
    auto plain = TVL_TRY(fingerprint_checked(current));
    if (!plain) return fail(ownership_conflict(current));
    now = std::move(*plain);
  }
  // A written archive or tree that was edited since stays where it is: the
  // user's changes must not disappear into a retention directory unseen.
  if (now != *expected) return fail(ownership_conflict(current));
  return {};
}

namespace detail {

namespace pf = safe_fs::platform;

RollbackReads::RollbackReads(const FileEngine& engine, pf::DirCache::Proof proof) : engine_(engine), proof_(proof) {
  dirs_.begin_pass();
}

namespace {

// The guard's refusal of `path`, or where a link stands on its way the
// stable-path refusal naming `path` itself: the full guard names where the
// link leads, outside the roots, as stable_path says it of a path that
// resolves inside them.
AppError refusal_of(const fs::path& path, AppError refused) {
  if (auto up = pf::directory(path.parent_path(), safe_fs::OnMissing::Fail); !up) {
    const auto* io = up.error().io_error();
    if (io && (io->code == std::errc::too_many_symbolic_link_levels || io->code == std::errc::not_a_directory))
      return unstable_path(path);
  }
  return refused;
}

}  // namespace

Result<void> RollbackReads::stable(const fs::path& path) {
  auto checked = guarded_->check(engine_, path, PathRules::Internal);
  if (checked) return {};
  return fail(refusal_of(path, std::move(checked).error()));
}

Result<void> RollbackReads::guard_unheld(const fs::path& path) {
  auto guarded = engine_.stable_path(path, PathRules::Internal);
  if (guarded) return {};
  return fail(refusal_of(path, std::move(guarded).error()));
}

Result<std::optional<pf::DirCache::Parent>> RollbackReads::held(const fs::path& path) {
  if (auto up = dirs_.parent(path, proof_)) return std::optional<pf::DirCache::Parent>(std::move(*up));
  TVL_TRY(guard_unheld(path));
  return std::optional<pf::DirCache::Parent>{};
}

Result<std::optional<pf::DirCache::Parent>> RollbackReads::held_to_change(const fs::path& path) {
  // Nothing more changes once a move is known to be out of its place.
  TVL_TRY(placed_refusal());
  if (auto up = dirs_.parent(path, pf::DirCache::Proof::Always))
    return std::optional<pf::DirCache::Parent>(std::move(*up));
  TVL_TRY(guard_unheld(path));
  return std::optional<pf::DirCache::Parent>{};
}

Result<std::optional<safe_fs::FileIdentity>> RollbackReads::identity(const fs::path& path) {
  if (auto up = dirs_.parent(path, proof_)) return pf::identity_at(up->dir, up->name);
  // A folder missing inside a held one (an entry's work directory, gone
  // once the entry finished): nothing is there, as the plain reading says.
  if (auto upper = dirs_.parent(path.parent_path(), proof_)) {
    struct stat st {};
    if (::fstatat(upper->dir, upper->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return std::optional<safe_fs::FileIdentity>{};
  }
  TVL_TRY(guard_unheld(path));
  return pf::identity(path);
}

Result<std::optional<safe_fs::FileIdentity>> RollbackReads::placed(const fs::path& path) {
  if (const auto up = dirs_.held_parent(path)) return pf::identity_at(up->dir, up->name);
  return pf::identity(path);
}

Result<std::optional<safe_fs::FileIdentity>> RollbackReads::placed(const fs::path& path, const JournalEntry& record,
                                                                   const JournalRename& rename) {
  if (records_.empty()) return placed(path);
  if (const auto up = dirs_.mark_moved_into(path, moved_.size())) {
    moved_.push_back({&record, &rename, record.state});
    return pf::identity_at(up->dir, up->name);
  }
  return pf::identity(path);
}

namespace {

// As the undo names a move's object not at its place after the move.
AppError moved_away(const fs::path& data_root, const JournalRename& rename) {
  return ownership_conflict_in_root(data_root, rename.retain_at ? *rename.retain_at : rename.from, rename.to);
}

}  // namespace

Result<void> RollbackReads::placed_refusal() const {
  if (!dirs_.lost_marked()) return {};
  const auto& lost = dirs_.lost_tags();
  return fail(moved_away(engine_.paths().root(), *moved_[*std::min_element(lost.begin(), lost.end())].rename));
}

std::vector<RollbackReads::Unplaced> RollbackReads::prove_placed() {
  std::vector<Unplaced> out;
  for (const auto tag : dirs_.prove_marked()) {
    const Moved& m = moved_[tag];
    const auto index = static_cast<std::size_t>(m.record - records_.data());
    if (std::ranges::any_of(out, [&](const Unplaced& u) { return u.index == index; })) continue;
    const fs::path& target = m.rename->retain_at ? *m.rename->retain_at : m.rename->from;
    fs::path top = swapped_top(target.parent_path());
    std::optional<safe_fs::FileIdentity> landed;
    if (const auto folder = pf::identity(top); folder && *folder) landed = **folder;
    std::optional<fs::path> now;
    if (const auto into = moved_into_.find(target.parent_path().native()); into != moved_into_.end() && into->second.held)
      now = where_now(into->second.held.get(), target.parent_path(), top);
    out.push_back({index, m.state, moved_away(engine_.paths().root(), *m.rename), m.rename, landed, std::move(top),
                   std::move(now)});
  }
  moved_.clear();
  for (const auto& [folder, into] : moved_into_) {
    if (pf::names_directory(folder.c_str(), into.device, into.inode)) continue;
    fs::path top = swapped_top(folder);
    std::optional<safe_fs::FileIdentity> landed;
    if (const auto now = pf::identity(top); now && *now) landed = **now;
    const auto now = into.held ? where_now(into.held.get(), folder, top) : std::nullopt;
    for (const Moved& m : into.moves) {
      const auto index = static_cast<std::size_t>(m.record - tracked_.data());
      if (std::ranges::any_of(out, [&](const Unplaced& u) { return u.index == index; })) continue;
      out.push_back({index, m.state, moved_away(engine_.paths().root(), *m.rename), m.rename, landed, top, now});
    }
  }
  moved_into_.clear();
  return out;
}

Result<void> RollbackReads::note_chain(const fs::path& folder) {
  std::vector<std::pair<std::string, std::optional<safe_fs::FileIdentity>>> noted;
  for (fs::path up = folder; !up.empty() && up != up.parent_path(); up = up.parent_path()) {
    if (chain_.contains(up.native())) break;
    const auto now = pf::identity(up);
    noted.emplace_back(up.native(), now ? *now : std::nullopt);
  }
  if (noted.empty()) return {};
  if (sink_) TVL_TRY(sink_(noted));
  for (auto& [path, identity] : noted) chain_.emplace(std::move(path), std::move(identity));
  return {};
}

std::optional<fs::path> RollbackReads::where_now(int dir, const fs::path& held, const fs::path& top) {
  if (!paths::starts_with(held, top)) return std::nullopt;
  auto now = pf::directory_now(dir);
  if (!now) return std::nullopt;
  // The names below `top` went along with it.
  for (fs::path below = held; below != top && below.has_parent_path() && below != below.parent_path();
       below = below.parent_path()) {
    if (!now->has_parent_path() || *now == now->parent_path()) return std::nullopt;
    *now = now->parent_path();
  }
  return now;
}

fs::path RollbackReads::swapped_top(const fs::path& folder) {
  std::vector<fs::path> way;
  for (fs::path up = folder; !up.empty() && up != up.parent_path(); up = up.parent_path()) way.push_back(up);
  for (auto it = way.rbegin(); it != way.rend(); ++it) {
    const auto noted = chain_.find(it->native());
    if (noted == chain_.end()) continue;
    const auto now = pf::identity(*it);
    if (!now || *now != noted->second) return *it;
  }
  return folder;
}

void RollbackReads::moved_into(const fs::path& target, const JournalEntry& record, const JournalRename& rename,
                               std::optional<int> into) {
  if (tracked_.empty()) return;
  const fs::path folder = target.parent_path();
  auto found = moved_into_.find(folder.native());
  if (found == moved_into_.end()) {
    // The folder as it was right after the move (which found the object
    // in it): proven by path at prove_placed.
    struct stat st {};
    const bool read = into ? ::fstat(*into, &st) == 0 : ::lstat(folder.c_str(), &st) == 0;
    if (!read || !S_ISDIR(st.st_mode)) return;
    found = moved_into_.emplace(folder.native(), MovedInto{st.st_dev, st.st_ino, {}, {}}).first;
    if (into) found->second.held = safe_fs::Fd(::fcntl(*into, F_DUPFD_CLOEXEC, 0));
  }
  found->second.moves.push_back({&record, &rename, record.state});
}

Result<void> RollbackReads::check_content(const JournalEntry& record, const JournalRename& rename,
                                          const fs::path& current, const AheadReading* ahead) {
  const std::optional<Fingerprint> expected = rollback_expected_content(record, rename);
  if (!expected) return {};
  if (!record.entry.operation.is_archive() && expected->kind == "file") {
    // As check_fingerprint reads it: whatever is not a regular file there
    // takes the plain reading.
    if (const auto up = TVL_TRY(held(current))) {
      // A file whose change time has not moved since the dry run read it
      // holds the bytes read then (see HeldReading).
      if (const HeldReading* seen = take_ ? take_->find(rename) : nullptr) {
        struct stat now {};
        if (::fstatat(up->dir, up->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && seen->holds(now)) return {};
      }
      // The same for a reading taken ahead of this check: it counts only
      // for the very file found here, unchanged since it was read.
      if (ahead && ahead->fingerprint == *expected) {
        struct stat now {};
        if (::fstatat(up->dir, up->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && ahead->seen.holds(now)) {
          if (keep_) keep_->keep(rename, ahead->seen);
          return {};
        }
      }
      std::optional<HeldReading> reading;
      if (TVL_TRY(fingerprint_in(dirs_, current, ProtectedNames::Allow, nullptr, proof_, keep_ ? &reading : nullptr)) ==
          expected) {
        if (reading) keep_->keep(rename, *reading);
        return {};
      }
      return fail(content_changed(current));
    }
  }
  return engine_.check_rollback_content(engine_.paths(), record, rename, current);
}

Result<bool> RollbackReads::remove(const fs::path& path, Owned type,
                                   const std::optional<safe_fs::FileIdentity>& expected) {
  if (const auto up = TVL_TRY(held_to_change(path))) return remove_owned_at(up->dir, up->name, path, type, expected);
  return remove_owned(path, type, expected);
}

Result<bool> dir_has_entries(const fs::path& dir, const safe_fs::FileIdentity& identity) {
  auto reader = TVL_TRY(pf::directory_entries(dir, identity));
  auto next = reader.next();
  if (!next) return false;
  if (!*next) return fail(next->error());
  return true;
}

// Objects returned into the entry's own work directory (created parents
// going back to their "parent-" places) need it again after it was removed
// at the end of the entry; it is the engine's private place, made as any
// retention place is.
bool inside_work_dir(const JournalEntry& record, const fs::path& place) {
  return paths::starts_with(place, work_dir_of(record)) && !paths::same_path(place, work_dir_of(record));
}

namespace {

AppError parent_gone(const fs::path& folder) {
  const std::string shown = paths::display_path(folder);
  return AppError::conflict(fmt::format("回滚目标的上级目录已不存在: {}", shown))
      .keyed("transaction.rollback_parent_gone", {{"path", shown}});
}

}  // namespace

// Whether the folder an undo moves an object back into must be made first.
// A folder that is there passes; one that is missing was there when the
// transaction moved the object out of it, and may be made again when its
// nearest existing ancestor is a directory (not a link) inside a managed
// root. A file or link standing in the way refuses with "回滚目标被占用". In
// Salvage mode nothing is made inside the trash: its item folders go
// only when the user empties them for good.
Result<bool> parent_to_make(const FileEngine& engine, const fs::path& place, UndoMode mode) {
  std::optional<fs::path> farthest_missing;
  fs::path p = place.parent_path();
  for (;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      // A link is the path guard's to refuse, in its own words.
      if (S_ISLNK(st.st_mode)) return false;
      if (!S_ISDIR(st.st_mode)) {
        const std::string shown = paths::display_path(p);
        return fail(AppError::conflict("回滚目标被占用: " + shown).keyed("transaction.rollback_target_taken", {{"path", shown}}));
      }
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) return fail(with_path(AppError::io_errno(errno, error::op("lstat", p)), p));
    farthest_missing = p;
    if (p == p.parent_path()) return fail(parent_gone(p));
  }
  if (!farthest_missing) return false;
  const auto registered = TVL_TRY(engine.roots());
  bool inside = false;
  for (const auto& root : engine.paths().managed_roots(registered))
    if (paths::starts_with(p, root)) inside = true;
  if (!inside) return fail(parent_gone(*farthest_missing));
  if (mode == UndoMode::Salvage && paths::starts_with(*farthest_missing, engine.paths().trash()))
    return fail(parent_gone(*farthest_missing));
  return true;
}

namespace {

// Whether `record` shows its change still in place: an object it moved
// stands where the change put it, or not back where it came from (nor at
// its undo place). Counts in `moved` the objects it asked about.
Result<bool> still_in_place(const JournalEntry& record, std::size_t& moved) {
  if (!record.renames) return true;
  for (const auto& r : *record.renames) {
    if (r.empty_dir_only && inside_work_dir(record, r.from)) continue;
    ++moved;
    const auto at_to = TVL_TRY(pf::identity(r.to));
    if (at_to && *at_to == r.identity) return true;
    const auto at_from = TVL_TRY(pf::identity(r.from));
    bool back = at_from && *at_from == r.identity;
    if (!back && r.retain_at) {
      const auto at_retain = TVL_TRY(pf::identity(*r.retain_at));
      back = at_retain && *at_retain == r.identity;
    }
    if (!back) return true;
  }
  return false;
}

// The first record's text of a journal stored as a JSON array, found by
// its brackets outside strings; none when the text is not such an array.
std::optional<std::string_view> first_record_text(std::string_view journal) {
  std::size_t i = journal.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || journal[i] != '[') return std::nullopt;
  i = journal.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string_view::npos || journal[i] != '{') return std::nullopt;
  const std::size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < journal.size(); ++i) {
    const char c = journal[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return journal.substr(start, i + 1 - start);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<bool> in_place_by_first_record(std::string_view journal_json) {
  const auto text = first_record_text(journal_json);
  if (!text) return false;
  auto record = from_json<JournalEntry>(*text);
  // A text this reading does not take is the full decoding's to refuse.
  if (!record) return false;
  std::size_t moved = 0;
  return still_in_place(*record, moved);
}

Result<std::optional<AppError>> already_undone(const FileEngine& engine, const std::string& id,
                                                std::span<const JournalEntry> records) {
  // The folders the transaction made stay where they went (a restore from
  // the trash leaves its item folders): only the objects it moved tell.
  std::size_t moved = 0;
  for (const auto& record : records)
    if (TVL_TRY(still_in_place(record, moved))) return std::optional<AppError>{};
  if (moved == 0) return std::optional<AppError>{};
  bool restored = false;
  {
    auto conn = engine.db().conn();
    restored = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM trash_items WHERE transaction_id=?1) AND NOT EXISTS(SELECT 1 FROM trash_items t "
        "WHERE t.transaction_id=?1 AND NOT EXISTS(SELECT 1 FROM trash_restore_links l JOIN file_transactions f ON "
        "f.id=l.transaction_id AND f.status='committed' WHERE l.item_id=t.id))",
        id));
  }
  return std::optional<AppError>(
      restored ? AppError::conflict("此更改移入回收站的文件已从回收站还原，此更改已撤销，无需回滚")
                     .keyed("transaction.restored_from_trash", {})
               : AppError::conflict("此更改已被之后的另一项更改撤销，无需回滚").keyed("transaction.already_undone", {}));
}

}  // namespace detail

namespace {

namespace pf = safe_fs::platform;

using detail::dir_has_entries;
using detail::inside_work_dir;
using detail::parent_to_make;
using detail::with_path;

}  // namespace

Result<void> FileEngine::validate_committed_rollback(std::span<const JournalEntry> records) const {
  return detail::committed_rollback_dry_run(*this, records, nullptr);
}

namespace detail {
namespace {

// Whether the dry run reads the content of the object `rename` placed as a
// regular file (RollbackReads::check_content), which a helper may read
// ahead.
bool reads_file_content(const JournalEntry& record, const JournalRename& rename) {
  if (record.entry.operation.is_archive()) return false;
  const auto expected = rollback_expected_content(record, rename);
  return expected && expected->kind == "file";
}

// From this many file readings on, a helper thread reads the placed files
// ahead while the dry run checks them in record order.
constexpr std::size_t kAheadFrom = 64;

// The readings a helper takes ahead of the dry run's checks, one slot per
// file the checks read, in the order they read them. A slot is claimed
// once, by the helper (which reads it) or by the checks (which then read
// the file themselves, as without a helper): the checks only ever wait for
// a reading already under way.
class AheadReadings {
 public:
  explicit AheadReadings(std::vector<fs::path> files) : files_(std::move(files)), slots_(files_.size()) {}

  // The helper's pass, until every slot is claimed or `stop`.
  void read_ahead(const std::atomic<bool>& stop) {
    pf::DirCache dirs;
    dirs.begin_pass();
    const auto* probe = AheadReadingProbe::current();
    for (std::size_t k = 0; k < slots_.size() && !stop.load(std::memory_order_relaxed); ++k) {
      Slot& slot = slots_[k];
      int free = kFree;
      if (!slot.state.compare_exchange_strong(free, kReading, std::memory_order_acq_rel)) continue;
      slot.reading = read(dirs, files_[k]);
      if (probe && slot.reading) (*probe)(files_[k]);
      slot.state.store(kRead, std::memory_order_release);
      slot.state.notify_all();
    }
  }

  // The reading of slot `k`, once taken; none when the checks read it
  // themselves (the helper had not reached it, or its reading failed).
  const AheadReading* take(std::size_t k) {
    if (const auto* probe = AheadTakeProbe::current()) (*probe)(files_[k]);
    Slot& slot = slots_[k];
    int free = kFree;
    if (slot.state.compare_exchange_strong(free, kOwn, std::memory_order_acq_rel)) return nullptr;
    slot.state.wait(kReading, std::memory_order_acquire);
    return slot.reading ? &*slot.reading : nullptr;
  }

 private:
  static constexpr int kFree = 0, kReading = 1, kRead = 2, kOwn = 3;
  struct Slot {
    std::atomic<int> state{kFree};
    std::optional<AheadReading> reading;
  };

  // As fingerprint_in reads a regular file through its held folder; none
  // for anything else and whenever that reading cannot show it unchanged.
  static std::optional<AheadReading> read(pf::DirCache& dirs, const fs::path& path) {
    std::optional<HeldReading> seen;
    auto read = fingerprint_through_folder(dirs, path, nullptr, pf::DirCache::Proof::OncePerPass, &seen);
    if (!read || !seen) return std::nullopt;
    return AheadReading{std::move(*read), *seen};
  }

  std::vector<fs::path> files_;
  std::vector<Slot> slots_;
};

Result<void> dry_run_checks(const FileEngine& engine, std::span<const JournalEntry> records, HeldContents* held,
                           AheadReadings* ahead);

}  // namespace

}  // namespace detail

Result<void> detail::committed_rollback_dry_run(const FileEngine& engine, std::span<const JournalEntry> records,
                                                HeldContents* held) {
  // The files whose content the checks read, in their order: a helper
  // thread reads them ahead (hashing is most of this pass) while the checks
  // run here in record order, so the first refusal in that order is the
  // one reported, each with its own reading's text.
  std::optional<AheadReadings> ahead;
  if (held && runtime::hardware_threads() > 1) {
    std::vector<fs::path> files;
    for (std::size_t i = records.size(); i-- > 0;)
      if (records[i].renames)
        for (std::size_t j = records[i].renames->size(); j-- > 0;)
          if (reads_file_content(records[i], (*records[i].renames)[j])) files.push_back((*records[i].renames)[j].to);
    if (files.size() >= kAheadFrom) ahead.emplace(std::move(files));
  }
  std::atomic<bool> stop{false};
  Result<void> out;
  const auto checks = [&] {
    out = dry_run_checks(engine, records, held, ahead ? &*ahead : nullptr);
    stop = true;
  };
  if (!ahead) {
    checks();
    return out;
  }
  runtime::run_shared_after(
      1, checks, [&] {
        if (!stop) ahead->read_ahead(stop);
      });
  return out;
}

namespace detail {
namespace {

Result<void> dry_run_checks(const FileEngine& engine, std::span<const JournalEntry> records, HeldContents* held,
                           AheadReadings* ahead) {
  // Only readings: each folder is proven once (the undo walk proves again
  // what it moves).
  detail::RollbackReads reads(engine, pf::DirCache::Proof::OncePerPass);
  if (held) reads.keep_readings(*held);
  std::size_t next_ahead = 0;
  // The places an earlier undo of this dry run empties, as normal text
  // (plan paths mostly are as spelled).
  std::unordered_set<std::string> vacated;
  const auto normal = [](const fs::path& p) {
    return paths::is_plain_absolute(p.native()) ? p.native() : p.lexically_normal().native();
  };
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto& record = records[i];
    if (!record.renames)
      return fail(AppError::conflict("旧版事务日志没有记录文件身份，不能自动回滚，请人工检查原文件和备份")
                      .keyed("transaction.journal_without_identities", {}));
    for (std::size_t j = record.renames->size(); j-- > 0;) {
      const auto& r = (*record.renames)[j];
      const auto check = [&]() -> Result<void> {
        TVL_TRY(reads.stable(r.to));
        const fs::path& to = r.to;
        const fs::path target = r.retain_at ? *r.retain_at : r.from;
        if (!r.retain_at && !inside_work_dir(record, target)) TVL_TRY(parent_to_make(engine, target, UndoMode::Strict));
        TVL_TRY(reads.stable(target));
        const auto at_to = TVL_TRY(reads.identity(to));
        if (!at_to || *at_to != r.identity)
          return fail(ownership_conflict_in_root(engine.paths().root(), to, r.from));
        if (!vacated.contains(normal(target))) {
          std::error_code ec;
          const auto st = fs::symlink_status(target, ec);
          // A missing parent answers "not a directory" for a path below a
          // file; the parent check above has judged it already.
          const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
          if (ec && !absent)
            return fail(AppError::io(ec, error::op("symlink_status", target), paths::display_path(target)).about(target));
          if (!ec && st.type() != fs::file_type::not_found)
            return fail(AppError::conflict("回滚目标被占用: " + paths::display_path(target))
                            .keyed("transaction.rollback_target_taken", {{"path", paths::display_path(target)}}));
        }
        if (r.empty_dir_only && r.retain_at && TVL_TRY(dir_has_entries(to, r.identity)))
          return fail(AppError::conflict("回滚目录包含新增内容: " + paths::display_path(to))
                          .keyed("transaction.rollback_folder_gained", {{"path", paths::display_path(to)}}));
        const AheadReading* read = ahead && reads_file_content(record, r) ? ahead->take(next_ahead++) : nullptr;
        return reads.check_content(record, r, to, read);
      };
      if (auto checked = check(); !checked) return fail(with_path(checked.error(), r.to));
      vacated.insert(normal(r.to));
    }
  }
  return {};
}

}  // namespace
}  // namespace detail

Result<void> FileEngine::validate_rollback_payloads(std::span<const JournalEntry> records) const {
  return detail::rollback_payloads_check(*this, records, nullptr);
}

Result<void> detail::rollback_payloads_check(const FileEngine& engine, std::span<const JournalEntry> records,
                                             HeldContents* held) {
  detail::RollbackReads reads(engine, pf::DirCache::Proof::OncePerPass);
  if (held) reads.share_guard(*held);
  for (const auto& record : records) {
    TVL_TRY(reads.stable(record.undo));
    if (TVL_TRY(fingerprint_checked(record.undo)))
      return fail(AppError::conflict("安装事务的回滚保留路径已占用").keyed("transaction.rollback_undo_place_taken", {}));
    if (record.entry.before) {
      TVL_TRY(reads.stable(record.backup));
      const auto fp = TVL_TRY(fingerprint_checked(record.backup));
      if (!fp || *fp != *record.entry.before)
        return fail(AppError::conflict("安装备份丢失或已修改，不能回滚").keyed("transaction.rollback_backup_changed", {}));
    }
    if (record.source_park) {
      TVL_TRY(reads.stable(*record.source_park));
      if (const auto fp = TVL_TRY(fingerprint_checked(*record.source_park)))
        if (!record.entry.source || *fp != *record.entry.source)
          return fail(AppError::conflict("跨磁盘事务的原文件保留副本已修改").keyed("transaction.rollback_park_changed", {}));
    }
    if (record.overwrite_park) {
      TVL_TRY(reads.stable(*record.overwrite_park));
      if (const auto fp = TVL_TRY(fingerprint_checked(*record.overwrite_park)))
        if (!record.entry.before || *fp != *record.entry.before)
          return fail(AppError::conflict("跨磁盘事务的原文件保留副本已修改").keyed("transaction.rollback_park_changed", {}));
    }
  }
  return {};
}

}  // namespace tvl::transaction
