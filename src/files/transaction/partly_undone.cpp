// A change not fully undone (TransactionStatus::PartlyRolledBack): what an
// undo left in place, not as before the change, and how such a change is
// finished. This file owns
// - the one rule by which an undo judges a rename from what stands at its
//   places now (decide): move the object back, settled (back, gone, not
//   found), left (something else at its place), or put into a folder the
//   engine proved moved away since; and what an undo may take in the
//   placed object's stead (copy_of_placed);
// - what is said of each file left: the path in the root by which it is
//   listed, where its earlier version is kept (kept_original, never that
//   path itself), whether it is kept nowhere any more, and the folder to
//   put back;
// - the record of it in file_transaction_left, each file once
//   (record_left, record_not_found, read_left), the refusals
//   "transaction.not_fully_undone", "transaction.folder_moved_away", the list of such changes
//   (FileEngine::partly_rolled_back) and what a trash item is to them
//   (FileEngine::trash_needs);
// - the checks a rollback that finishes such a change makes before it
//   moves anything (FileEngine::check_finish): no later change holds a
//   path it would touch (later_changes.cpp decides), every participant's
//   rollback check, and the same rule over the entries still to undo,
//   moving nothing.
// The undo walk itself is rollback.cpp's.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/paths/paths.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/later_changes.h"
#include "files/transaction/participant.h"
#include "files/transaction/partly_undone.h"
#include "files/transaction/records.h"
#include "files/transaction/rollback_reads.h"
#include "files/transaction/transaction_impl.h"
#include "platform/logging/logging.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::transaction {

namespace pf = safe_fs::platform;

namespace {
constexpr std::string_view kUndoLog = "tvl::transaction";
// How the transaction's error begins the line of a file an undo left, and
// of a place it settled as it found it (not found, or its trash item
// emptied for good).
constexpr std::string_view kLeftLine = "恢复时未能还原: ";
constexpr std::string_view kNotFoundLine = "恢复时按现状结算: ";

// Plan paths are mostly plain already, each its own normal form.
std::string normal_text(const fs::path& p) {
  return paths::is_plain_absolute(p.native()) ? p.native() : p.lexically_normal().native();
}

// Adds `lines` to the transaction's error text, a line each.
Result<void> append_error(db::Connection& conn, const std::string& id, const std::string& lines) {
  TVL_TRY(conn.execute("UPDATE file_transactions SET error=CASE WHEN error IS NULL OR error='' THEN ?1 "
                       "ELSE error || char(10) || ?1 END WHERE id=?2",
                       lines, id));
  return {};
}

// Whether nothing stands at `p` (nor at a folder above it).
Result<bool> nothing_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return fail(AppError::io_errno(errno, error::op("lstat", p)));
}

}  // namespace

namespace detail {

bool engine_place(const fs::path& data_root, const fs::path& p) {
  if (paths::starts_with(p, data_root)) return true;
  return std::ranges::any_of(p, [](const fs::path& part) { return part == ".tvl-retained"; });
}

bool had_earlier(const fs::path& data_root, const JournalEntry& record) {
  const FileOp& op = record.entry.operation;
  return record.entry.before.has_value() || (op.op == Op::Move && !paths::starts_with(op.src, data_root));
}

// The file at `at` when it is a copy of what the rename placed: a regular
// file (not the placed object) with exactly the content the change put
// there. A folder moved away and copied back by the user's tools carries
// such copies; they hold nothing of the user's, so the undo may take one
// in the placed object's stead. None for anything else, and for renames
// whose content the journal does not know (a folder, an archive output).
Result<std::optional<safe_fs::FileIdentity>> copy_of_placed(const FileEngine& engine, RollbackReads& reads,
                                                            const JournalEntry& record, const JournalRename& r,
                                                            const fs::path& at) {
  using Found = std::optional<safe_fs::FileIdentity>;
  if (record.entry.operation.is_archive()) return Found{};
  const auto expected = detail::rollback_expected_content(record, r);
  if (!r.empty_dir_only && (!expected || expected->kind != "file")) return Found{};
  const auto found = TVL_TRY(reads.identity(at));
  if (!found || *found == r.identity) return Found{};
  if (r.empty_dir_only) {
    // A folder the change made, copied: empty, as the undo takes its own.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Found{};
    if (TVL_TRY(dir_has_entries(at, *found))) return Found{};
    return found;
  }
  if (!engine.check_rollback_content(engine.paths(), record, r, at)) return Found{};
  return found;
}

// The path of a rename that the user knows: its `to`, unless only its
// `from` lies outside the data folder (an original parked in "backups", a
// file moved into the trash).
const fs::path& root_side(const fs::path& data_root, const JournalRename& r) {
  if (paths::starts_with(r.to, data_root) && !paths::starts_with(r.from, data_root)) return r.from;
  return r.to;
}

Result<LeftRecords> read_left(const FileEngine& engine, const std::string& id, std::span<const JournalEntry> records) {
  using Row = std::tuple<std::string, std::optional<std::string>, std::string, std::optional<std::string>,
                         std::optional<std::string>>;
  std::vector<Row> rows;
  {
    auto conn = engine.db().conn();
    rows = TVL_TRY(conn->query_all<Row>(
        "SELECT path,folder_identity,state,folder,folder_now FROM file_transaction_left WHERE transaction_id=?1 "
        "AND (folder_identity IS NOT NULL OR folder IS NOT NULL)",
        id));
  }
  LeftRecords out;
  {
    using Noted = std::tuple<std::string, std::optional<std::string>>;
    auto conn = engine.db().conn();
    const auto noted = TVL_TRY(conn->query_all<Noted>(
        "SELECT folder,identity FROM file_transaction_undo_folders WHERE transaction_id=?1", id));
    for (const auto& [folder, identity] : noted) {
      std::optional<safe_fs::FileIdentity> read;
      if (identity) {
        auto parsed = json::from_text<safe_fs::FileIdentity>(*identity);
        // A reading that cannot be read proves nothing.
        if (!parsed) continue;
        read = std::move(*parsed);
      }
      out.noted.emplace(folder, std::move(read));
    }
  }
  for (const auto& [path, identity, state, folder, now] : rows) {
    if (folder && now) out.found_at.emplace(*folder, fs::path(*now));
    if (!identity) {
      if (state != "left") continue;
      out.away.emplace(path, folder ? fs::path(*folder) : fs::path(path).parent_path());
      if (folder) out.away_folders.insert(*folder);
      continue;
    }
    // A proof that cannot be read proves nothing.
    if (auto read = json::from_text<safe_fs::FileIdentity>(*identity)) {
      // Rows of earlier releases name no folder: the place's own.
      const fs::path at = folder ? fs::path(*folder) : fs::path(path).parent_path();
      out.swapped_folders.emplace(paths::display_path(at), *read);
      out.landed.emplace(path, LeftRecords::Landed{std::move(*read), at});
    }
  }
  if (out.swapped_folders.empty()) return out;
  // The moves the undo made to the landed places, by place.
  std::map<std::string, std::vector<std::pair<const JournalEntry*, const JournalRename*>>> moves;
  for (const auto& record : records) {
    if (!record.renames) continue;
    for (const auto& r : *record.renames) {
      const std::string shown = paths::display_path(r.from);
      if (out.landed.contains(shown)) moves[shown].emplace_back(&record, &r);
    }
  }
  // Back as the undo settles it: the object itself, or a copy of it.
  RollbackReads reads(engine, pf::DirCache::Proof::OncePerPass);
  const auto back = [&](const std::string& path) -> Result<bool> {
    const fs::path at(path);
    const auto now = TVL_TRY(pf::identity(at));
    if (!now) return false;
    for (const auto& [record, r] : moves[path]) {
      if (*now == r->identity) return true;
      if (TVL_TRY(copy_of_placed(engine, reads, *record, *r, at))) return true;
    }
    return false;
  };
  std::set<std::string> held;
  for (const auto& [path, landed] : out.landed) {
    const std::string folder = paths::display_path(landed.folder);
    if (held.contains(folder)) continue;
    if (!TVL_TRY(back(path))) held.insert(folder);
  }
  std::erase_if(out.swapped_folders, [&](const auto& f) { return !held.contains(f.first); });
  return out;
}

Result<bool> moved_folder_lost(const LeftRecords& recorded, const fs::path& folder) {
  const std::string shown = paths::display_path(folder);
  const auto noted = recorded.noted.find(shown);
  const std::optional<safe_fs::FileIdentity> was =
      noted != recorded.noted.end() ? noted->second : std::optional<safe_fs::FileIdentity>{};
  if (was && TVL_TRY(pf::identity(folder)) == was) return false;
  const auto at = recorded.found_at.find(shown);
  if (at == recorded.found_at.end()) return true;
  struct stat st {};
  if (::lstat(at->second.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail(AppError::io_errno(errno, error::op("lstat", at->second)));
  }
  if (!S_ISDIR(st.st_mode)) return true;
  // A folder there whose identity was never noted is taken for it.
  return was && TVL_TRY(pf::identity(at->second)) != was;
}

Result<Decision> decide(const FileEngine& engine, RollbackReads& reads, const JournalEntry& record,
                        const JournalRename& r, UndoMode mode, const LeftRecords& recorded,
                        const std::unordered_set<std::string>* vacated) {
  const bool settle = mode == UndoMode::Salvage;
  const fs::path& data_root = engine.paths().root();
  const auto verdict = [](Verdict v, fs::path place = {}) {
    Decision d;
    d.verdict = v;
    d.place = std::move(place);
    return d;
  };
  const auto left = [](const fs::path& place, AppError why) {
    Decision d;
    d.verdict = Verdict::Left;
    d.place = place;
    d.why = std::move(why);
    return d;
  };
  const auto conflict = [&](const fs::path& at, const fs::path& other) {
    return ownership_conflict_in_root(data_root, at, other);
  };
  const auto went_away = [](const fs::path& place, const fs::path& folder) {
    Decision d;
    d.verdict = Verdict::WentAway;
    d.place = place;
    d.folder = folder;
    return d;
  };
  // The user's Finish lets a file go with a folder moved away that can no
  // longer be found: waiting for it would refuse the change for good.
  const auto let_go = [&](const fs::path& folder) -> Result<bool> {
    return recorded.letting_go && TVL_TRY(moved_folder_lost(recorded, folder));
  };
  // The folder above `p` that an undo found moved away, while nothing
  // stands there still (`instead` false), or while the folder recorded in
  // its stead does (true).
  struct Away {
    fs::path folder;
    bool instead = false;
  };
  const auto away_at = [&](const fs::path& p) -> Result<std::optional<Away>> {
    if (recorded.away_folders.empty() && recorded.swapped_folders.empty()) return std::optional<Away>{};
    for (fs::path up = p.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
      const std::string shown = paths::display_path(up);
      if (recorded.away_folders.contains(shown) && TVL_TRY(nothing_at(up))) return std::optional<Away>(Away{up});
      const auto instead = recorded.swapped_folders.find(shown);
      if (instead != recorded.swapped_folders.end()) {
        const auto now = TVL_TRY(reads.identity(up));
        if (now && *now == instead->second) return std::optional<Away>(Away{up, true});
      }
    }
    return std::optional<Away>{};
  };
  // The first folder from the top of `folder`'s noted chain that is no
  // longer the one noted, while something else stands there (a new folder,
  // a link). Where nothing stands, nothing tells a folder moved away from
  // one the user removed with the file.
  const auto noted_swap = [&](const fs::path& folder) -> Result<std::optional<fs::path>> {
    if (recorded.noted.empty()) return std::optional<fs::path>{};
    std::vector<fs::path> way;
    for (fs::path up = folder; !up.empty() && up != up.parent_path(); up = up.parent_path()) way.push_back(up);
    for (auto it = way.rbegin(); it != way.rend(); ++it) {
      const auto noted = recorded.noted.find(paths::display_path(*it));
      if (noted == recorded.noted.end()) continue;
      const auto now = TVL_TRY(reads.identity(*it));
      if (now == noted->second) continue;
      if (!now || !noted->second) return std::optional<fs::path>{};
      return std::optional<fs::path>(*it);
    }
    return std::optional<fs::path>{};
  };
  const auto away_above = [&](const fs::path& p) -> Result<std::optional<fs::path>> {
    auto away = TVL_TRY(away_at(p));
    if (!away) return std::optional<fs::path>{};
    return std::optional<fs::path>(std::move(away->folder));
  };
  // Where the undo puts the object, and what stands there and at `to`.
  const auto at_from = TVL_TRY(reads.identity(r.from));
  bool back = at_from && *at_from == r.identity;
  fs::path target = r.from;
  std::optional<safe_fs::FileIdentity> at_target = at_from;
  if (r.retain_at) {
    TVL_TRY(reads.stable(*r.retain_at));
    target = *r.retain_at;
    at_target = TVL_TRY(reads.identity(target));
    back = back || (at_target && *at_target == r.identity);
  }
  const auto at_to = TVL_TRY(reads.identity(r.to));
  if (back) {
    // The object at both places (a link made to it since): which one is
    // the change's is not known.
    if (at_to && *at_to == r.identity) return left(root_side(data_root, r), conflict(r.to, r.from));
    return verdict(Verdict::Back);
  }
  // The object at `to`, or, settling, a copy of it (see copy_of_placed).
  std::optional<safe_fs::FileIdentity> moving;
  bool copy = false;
  if (at_to && *at_to == r.identity) {
    moving = r.identity;
  } else if (at_to && settle) {
    if (auto copied = TVL_TRY(copy_of_placed(engine, reads, record, r, r.to))) {
      moving = *copied;
      copy = true;
    }
  }
  // No copy is taken from a folder standing in the stead of one the undo
  // found moved away: the object itself is in that one.
  if (copy) {
    if (auto up = TVL_TRY(away_above(r.to)); up && !TVL_TRY(let_go(*up)))
      return verdict(Verdict::MovedAway, std::move(*up));
    if (auto top = TVL_TRY(noted_swap(r.to.parent_path())); top && !TVL_TRY(let_go(*top)))
      return verdict(Verdict::MovedAway, std::move(*top));
  }
  if (moving) {
    if (r.empty_dir_only && TVL_TRY(dir_has_entries(r.to, *moving))) {
      // A folder the change made that holds the user's files now stays.
      if (!r.retain_at) return verdict(Verdict::Back);
      const std::string shown = paths::display_path(r.to);
      return left(r.to, AppError::conflict("回滚目录包含新增内容: " + shown)
                            .keyed("transaction.rollback_folder_gained", {{"path", shown}}));
    }
    // A copy's content was proven as it was found.
    if (!copy) {
      if (auto checked = reads.check_content(record, r, r.to); !checked) {
        if (checked.error().is(error::Kind::Db)) return fail(std::move(checked).error());
        return left(root_side(data_root, r), std::move(checked).error());
      }
    }
    // Settling, an object whose trash item the user emptied for good stays
    // where it is: nothing is made inside the trash.
    if (settle && paths::starts_with(target, engine.paths().trash())) {
      struct stat st {};
      if (::lstat(target.parent_path().c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
          return fail(AppError::io_errno(errno, error::op("lstat", target.parent_path())));
        return verdict(Verdict::Purged, root_side(data_root, r));
      }
    }
    // The copy an earlier settling undo parked in the object's stead gives
    // way to the object itself: both hold the change's own content.
    std::optional<safe_fs::FileIdentity> parked_copy;
    if (settle && at_target && !copy && r.retain_at && engine_place(data_root, target))
      if (auto parked = TVL_TRY(copy_of_placed(engine, reads, record, r, target)); parked && *parked == *at_target)
        parked_copy = *parked;
    // The undo never moves over anything.
    if (at_target && !parked_copy && !(vacated && vacated->contains(normal_text(target)))) {
      const std::string shown = paths::display_path(target);
      return left(engine_place(data_root, target) ? root_side(data_root, r) : target,
                  AppError::conflict("回滚目标被占用: " + shown).keyed("transaction.rollback_target_taken",
                                                                     {{"path", shown}}));
    }
    if (vacated && !r.retain_at && !inside_work_dir(record, target)) {
      if (auto made = parent_to_make(engine, target, mode); !made) {
        if (made.error().is(error::Kind::Db)) return fail(std::move(made).error());
        return left(root_side(data_root, r), std::move(made).error());
      }
    }
    // A folder the undo found moved away, nothing in its stead, is not
    // made again: what goes back into it goes back with it. Nothing goes
    // into the folder standing in the stead of one moved away with files
    // of the change inside either, until those are back: the user may
    // still put the moved one back in its place. The object waits where
    // it is.
    if (!at_target)
      if (auto up = TVL_TRY(away_at(target)); up && !TVL_TRY(let_go(up->folder))) {
        if (!up->instead) return verdict(Verdict::MovedAway, std::move(up->folder));
        return left(root_side(data_root, r), conflict(target, r.to));
      }
    Decision d = verdict(Verdict::Move);
    d.moving = *moving;
    d.copy = copy;
    d.parked_copy = parked_copy;
    return d;
  }
  // The object is neither back nor at `to`. A copy an earlier undo put
  // back in the placed object's stead is back all the same.
  if (!at_to && settle && TVL_TRY(copy_of_placed(engine, reads, record, r, target))) return verdict(Verdict::Back);
  if (!engine_place(data_root, target)) {
    // The undo puts it back into the root (an original the change
    // replaced, a file it moved away), and it is nowhere the change keeps.
    // Where the change moved it within the root, something else at that
    // place is not as before either.
    // (The entry's earlier version back there is as before.)
    const bool earlier_back =
        at_to && std::ranges::any_of(*record.renames, [&](const JournalRename& o) { return &o != &r && o.identity == *at_to; });
    if (at_to && !earlier_back && !engine_place(data_root, r.to)) return left(r.to, conflict(r.to, r.from));
    const auto proof = recorded.landed.find(paths::display_path(target));
    if (proof != recorded.landed.end()) {
      // The undo put it into the folder at the place, and later found the
      // folder recorded standing there (or at a folder above) instead: the
      // object is in the one moved away as long as the folder recorded
      // stands there.
      const auto folder_now = TVL_TRY(reads.identity(proof->second.folder));
      if (folder_now && *folder_now == proof->second.instead) {
        if (TVL_TRY(let_go(proof->second.folder))) return went_away(target, proof->second.folder);
        return verdict(Verdict::MovedAway, proof->second.folder);
      }
      // The folder in its stead gone too, or another one there: the object
      // went with the one moved away all the same.
      if (!at_target) return went_away(target, proof->second.folder);
    } else if (const auto away = recorded.away.find(paths::display_path(target));
               !at_target && away != recorded.away.end()) {
      // Its folder (or one above) was found gone after the move, nothing in
      // its stead: while nothing stands there, the object is in the one
      // moved away.
      if (TVL_TRY(nothing_at(away->second)) && !TVL_TRY(let_go(away->second)))
        return verdict(Verdict::MovedAway, away->second);
      return went_away(target, away->second);
    }
    if (at_target) return left(target, conflict(target, r.to));
    // A folder on its way no longer the one an undo walk noted before it
    // moved anything into it (a stop between a move and its proof leaves
    // no other trace): the object may be in the one that went away.
    // (A place with a proof of its own is judged by that proof: with no
    // folder standing there any more, the one moved away is gone for good.)
    if (proof == recorded.landed.end() && !recorded.away.contains(paths::display_path(target)))
      if (auto top = TVL_TRY(noted_swap(target.parent_path()))) {
        if (TVL_TRY(let_go(*top))) return went_away(target, *top);
        return verdict(Verdict::MovedAway, std::move(*top));
      }
    return verdict(Verdict::NotFound, target);
  }
  // The change brought it to `to`, its place in the root.
  if (at_to) {
    // The entry's earlier version stands there again.
    if (settle)
      for (const auto& other : *record.renames)
        if (&other != &r && other.identity == *at_to) return verdict(Verdict::Back);
    return left(root_side(data_root, r), conflict(r.to, r.from));
  }
  // Nothing at its place: the change's own object gone, or an object of the
  // user's it brought there (a file restored from the trash) gone since.
  // Unless it went with a folder moved away, which brings it back.
  // Let go with the folder, the change's own copy is simply gone; an object
  // of the user's it brought there is said to have gone with it.
  const auto gone_with = [&](const fs::path& folder) {
    if (r.retain_at || r.empty_dir_only || engine_place(data_root, r.to)) return verdict(Verdict::Gone);
    return went_away(r.to, folder);
  };
  if (auto up = TVL_TRY(away_above(r.to))) {
    if (TVL_TRY(let_go(*up))) return gone_with(*up);
    return verdict(Verdict::MovedAway, std::move(*up));
  }
  if (!engine_place(data_root, r.to))
    if (auto top = TVL_TRY(noted_swap(r.to.parent_path()))) {
      if (TVL_TRY(let_go(*top))) return gone_with(*top);
      return verdict(Verdict::MovedAway, std::move(*top));
    }
  if (engine_place(data_root, r.to)) return verdict(Verdict::Gone);
  if (r.retain_at || r.empty_dir_only) return verdict(Verdict::Gone, r.to);
  return verdict(Verdict::NotFound, r.to);
}

const fs::path& listed_path(const fs::path& data_root, const JournalEntry& record) {
  const FileOp& op = record.entry.operation;
  const bool in_data = paths::starts_with(op.dst, data_root);
  return in_data && op.has_source() && !paths::starts_with(op.src, data_root) ? op.src : op.dst;
}

// Where an entry's earlier version is parked, when something is there: the
// original it replaced (at `backup`, or beside the target across volumes),
// or a move's source still at its place; never the path the entry is
// listed by (listed_path).
Result<std::optional<fs::path>> kept_original(const fs::path& data_root, const JournalEntry& record) {
  const auto there = [](const fs::path& p) -> bool {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  if (record.entry.before) {
    if (there(record.backup)) return std::optional<fs::path>(record.backup);
    if (record.overwrite_park && there(*record.overwrite_park)) return record.overwrite_park;
    return std::optional<fs::path>{};
  }
  if (record.entry.operation.op == Op::Move) {
    // Moved out of the root (into the trash): the moved object itself.
    if (paths::starts_with(record.entry.operation.dst, data_root) && there(record.entry.operation.dst))
      return std::optional<fs::path>(record.entry.operation.dst);
    if (record.source_park && there(*record.source_park)) return record.source_park;
    // A move's source is its earlier place only where it is not the place
    // listed: there it is the file left, not an earlier version of it.
    const fs::path& src = record.entry.operation.src;
    if (!paths::same_path(src, listed_path(data_root, record)) && there(src)) return std::optional<fs::path>(src);
  }
  return std::optional<fs::path>{};
}

namespace {

// The first place from a managed root down to `path`'s folder that is now
// a link or another non-folder, if any.
Result<std::optional<fs::path>> not_folder_on_way(const FileEngine& engine, const fs::path& path) {
  const auto registered = TVL_TRY(engine.roots());
  for (const auto& root : engine.paths().managed_roots(registered)) {
    if (!paths::starts_with(path, root) || paths::same_path(path, root)) continue;
    fs::path at = root;
    const fs::path rel = path.parent_path().lexically_relative(root);
    for (const auto& part : rel) {
      if (part == ".") break;
      at /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) break;
      if (!S_ISDIR(st.st_mode)) return std::optional<fs::path>(at);
    }
  }
  return std::optional<fs::path>{};
}

}  // namespace

bool left_below(std::span<const FileEngine::LeftInPlace> left, const fs::path& folder) {
  return std::ranges::any_of(left, [&](const FileEngine::LeftInPlace& l) {
    return !paths::same_path(l.path, folder) && paths::starts_with(l.path, folder);
  });
}

Result<std::vector<FileEngine::LeftInPlace>> still_left(const FileEngine& engine, std::span<const JournalEntry> records,
                                                        const LeftRecords& recorded, std::vector<fs::path>* not_found,
                                                        std::vector<FileEngine::WentAway>* went_away) {
  const fs::path& data_root = engine.paths().root();
  RollbackReads reads(engine, pf::DirCache::Proof::OncePerPass);
  std::unordered_set<std::string> vacated;
  std::vector<FileEngine::LeftInPlace> left;
  std::set<std::string> named;
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto& record = records[i];
    if (record.state == JournalState::Undone || record.state == JournalState::Pending) continue;
    bool settled = record.renames.has_value();
    std::optional<fs::path> folder;
    std::optional<fs::path> not_folder;
    if (record.renames)
      for (std::size_t j = record.renames->size(); j-- > 0;) {
        const auto& r = (*record.renames)[j];
        // As the undo walk holds such a folder: not settled, not named.
        if (r.empty_dir_only && left_below(left, r.to)) continue;
        auto decided = [&]() -> Result<Decision> {
          TVL_TRY(reads.stable(r.from));
          TVL_TRY(reads.stable(r.to));
          return decide(engine, reads, record, r, UndoMode::Salvage, recorded, &vacated);
        }();
        if (!decided) {
          if (decided.error().is(error::Kind::Db)) return fail(std::move(decided).error());
          settled = false;
          // A folder on the way replaced by a link or a file: said so, as
          // the files behind it are not the change's to move.
          if (!not_folder) not_folder = TVL_TRY(not_folder_on_way(engine, r.from));
          if (!not_folder) not_folder = TVL_TRY(not_folder_on_way(engine, r.to));
          continue;
        }
        switch (decided->verdict) {
          case Verdict::Move: vacated.insert(normal_text(r.to)); break;
          case Verdict::Back:
          case Verdict::Gone: break;
          case Verdict::NotFound:
          case Verdict::Purged:
            if (not_found) not_found->push_back(decided->place);
            break;
          case Verdict::WentAway:
            if (went_away) went_away->push_back({decided->place, decided->folder});
            break;
          case Verdict::Left: settled = false; break;
          case Verdict::MovedAway:
            settled = false;
            folder = decided->place;
            break;
        }
      }
    if (settled) continue;
    const fs::path& path = listed_path(data_root, record);
    if (!named.insert(normal_text(path)).second) continue;
    auto kept = TVL_TRY(kept_original(data_root, record));
    const bool missing = !kept && !folder && !not_folder && had_earlier(data_root, record);
    // Waiting for the folder means it stands where it was found.
    std::optional<fs::path> now;
    if (folder)
      if (const auto at = recorded.found_at.find(paths::display_path(*folder)); at != recorded.found_at.end() &&
                                                                              !TVL_TRY(moved_folder_lost(recorded, *folder)))
        now = at->second;
    left.push_back({path, std::move(kept), std::move(folder), missing, std::move(not_folder), std::move(now)});
  }
  return left;
}

// The refusal of a rollback that left files in place: how many, the first
// by its path in the root, and the step that lets it finish.
AppError not_fully_undone(std::span<const FileEngine::LeftInPlace> left) {
  // Each file once, as the list of the change shows it.
  std::set<fs::path> files;
  for (const auto& l : left) files.insert(l.path);
  const std::string count = std::to_string(files.size());
  // A link or a file where a folder was comes first: nothing behind it is
  // the change's, and the folder goes back once it is gone.
  const auto blocked = std::ranges::find_if(left, [](const auto& l) { return l.not_folder.has_value(); });
  if (blocked != left.end()) {
    const std::string place = paths::display_path(*blocked->not_folder);
    return AppError::conflict(fmt::format("此更改未能完全撤销：{} 个文件未还原。{} 现在是链接或其他非文件夹对象，而不是原来的文件夹。"
                                          "请把它移走并把原来的文件夹放回 {}，然后完成回滚",
                                          count, place, place))
        .keyed("transaction.place_not_folder", {{"count", count}, {"path", place}});
  }
  // A folder to put back comes first: the files in it go back with it.
  const auto moved = std::ranges::find_if(left, [](const auto& l) { return l.folder.has_value(); });
  const FileEngine::LeftInPlace& first = moved != left.end() ? *moved : left.front();
  const std::string path = paths::display_path(first.path);
  if (first.folder && first.folder_now) {
    const std::string folder = paths::display_path(*first.folder);
    const std::string now = paths::display_path(*first.folder_now);
    return AppError::conflict(fmt::format("此更改未能完全撤销：{} 个文件未还原。撤销把 {} 放进了当时位于 {} 的文件夹，而该文件夹随后被移到了 {}。"
                                          "请把该文件夹放回 {}，或把 {} 从中移回原处，然后完成回滚",
                                          count, path, folder, now, folder, path))
        .keyed("transaction.folder_moved_to", {{"count", count}, {"path", path}, {"folder", folder}, {"now", now}});
  }
  if (first.folder) {
    const std::string folder = paths::display_path(*first.folder);
    return AppError::conflict(fmt::format("此更改未能完全撤销：{} 个文件未还原。撤销把 {} 放进了当时位于 {} 的文件夹，而该文件夹随后被移走。"
                                          "请把该文件夹放回 {}，或把 {} 从中移回原处，然后完成回滚",
                                          count, path, folder, folder, path))
        .keyed("transaction.folder_moved_away", {{"count", count}, {"path", path}, {"folder", folder}});
  }
  const std::string kept = first.kept ? paths::display_path(*first.kept) : std::string();
  const std::string kept_words = first.kept ? fmt::format("其原版本保存在 {}，完成回滚时放回原处。", kept) : std::string();
  return AppError::conflict(fmt::format("此更改未能完全撤销，保留原位的文件数：{}。例如 {} 不是此更改放置的对象。{}"
                                        "请先把列出的文件移出游戏文件夹，然后点击“完成回滚”",
                                        count, path, kept_words))
      .keyed("transaction.not_fully_undone", {{"count", count}, {"path", path}, {"kept", kept}});
}

}  // namespace detail

namespace {

// The paths in the game roots the undo of `records` may change: where each
// object is and where it goes back to (the data folder's own places are
// no later change's).
std::vector<fs::path> touched_in_roots(const fs::path& data_root, std::span<const JournalEntry> records) {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& p) {
    if (!paths::starts_with(p, data_root)) out.push_back(p);
  };
  for (const auto& record : records) {
    add(record.entry.operation.dst);
    if (record.entry.operation.has_source()) add(record.entry.operation.src);
    if (!record.renames) continue;
    for (const auto& r : *record.renames) {
      add(r.to);
      add(r.from);
    }
  }
  return out;
}

// The entries an undo has still to undo.
std::vector<JournalEntry> still_to_undo(std::span<const JournalEntry> records) {
  std::vector<JournalEntry> still;
  for (const auto& record : records)
    if (record.state != JournalState::Undone && record.state != JournalState::Pending) still.push_back(record);
  return still;
}

}  // namespace

Result<void> FileEngine::check_finish_held(const std::string& id, std::span<const JournalEntry> still) const {
  // A later change whose object stands at a path this undo would touch (or
  // a folder above or below it) owns it now: the undo would take that
  // change's file for a copy of its own, or put an original over it.
  return detail::refuse_if_held_by_later(*this, id, touched_in_roots(paths().root(), still));
}

Result<void> FileEngine::check_finish(const std::string& id, PlanKind kind,
                                      std::span<const JournalEntry> records) const {
  const std::vector<JournalEntry> still = still_to_undo(records);
  TVL_TRY(check_finish_held(id, still));
  // Every check a rollback makes, over what is still to undo.
  for (const auto& participant : *participants()) TVL_TRY(participant->check_rollback(*this, id, kind, still));
  // The same rule the undo follows, moving nothing: what it would still
  // leave is said before anything moves.
  auto recorded = TVL_TRY(detail::read_left(*this, id, records));
  // Finishing lets a file go with a folder moved away that can no longer be
  // found (see LeftRecords::letting_go).
  recorded.letting_go = true;
  const auto left = TVL_TRY(detail::still_left(*this, still, recorded));
  if (!left.empty()) return fail(detail::not_fully_undone(left));
  return {};
}

Result<void> FileEngine::record_left(const std::string& id, std::span<const Left> left,
                                     const std::optional<fs::path>& kept) const {
  const std::optional<std::string> kept_shown =
      kept ? std::optional<std::string>(paths::display_path(*kept)) : std::nullopt;
  for (const auto& l : left) {
    const std::string shown = paths::display_path(l.path);
    const std::string reason = l.why.display();
    const std::optional<std::string> folder =
        l.folder ? std::optional<std::string>(paths::display_path(*l.folder)) : std::nullopt;
    std::optional<std::string> landed;
    if (l.landed) landed = TVL_TRY(json::to_text(*l.landed));
    const std::optional<std::string> now =
        l.now ? std::optional<std::string>(paths::display_path(*l.now)) : std::nullopt;
    // Each path once: a file two renames of one entry left (the placed one
    // and the original that could not return over it), or one a later try
    // leaves again, is recorded already; a proof of a moved folder is
    // added to it.
    bool added = false;
    {
      auto conn = db().conn();
      auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
      added = TVL_TRY(conn->execute("INSERT INTO file_transaction_left(transaction_id,path,state,reason,kept_at,folder,"
                                    "folder_identity,folder_now) VALUES (?1,?2,'left',?3,?4,?5,?6,?7) "
                                    "ON CONFLICT(transaction_id,path) DO NOTHING",
                                    id, shown, reason, kept_shown, folder, landed, now)) > 0;
      if (!added)
        TVL_TRY(conn->execute("UPDATE file_transaction_left SET state='left',went_with=NULL,"
                              "folder=coalesce(?3,folder),folder_identity=coalesce(?4,folder_identity),"
                              "folder_now=coalesce(?5,folder_now) WHERE transaction_id=?1 AND path=?2",
                              id, shown, folder, landed, now));
      if (added) {
        const std::string line = kept ? fmt::format("{}{}（{}）；原版本保存在: {}", kLeftLine, shown, reason, *kept_shown)
                                      : fmt::format("{}{}（{}）", kLeftLine, shown, reason);
        TVL_TRY(append_error(*conn, id, line));
      }
      TVL_TRY(txn.commit());
    }
    if (added)
      TVL_WARN(kUndoLog, {{"transaction", id}, {"path", shown}, {"reason", reason}, {"kept", kept_shown.value_or("")}},
               "recovery left an object in place");
  }
  return {};
}

Result<void> FileEngine::record_not_found(const std::string& id, std::span<const fs::path> places) const {
  if (places.empty()) return {};
  auto conn = db().conn();
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  std::string lines;
  for (const auto& place : places) {
    const std::string shown = paths::display_path(place);
    const auto changed = TVL_TRY(conn->execute(
        "INSERT INTO file_transaction_left(transaction_id,path,state) VALUES (?1,?2,'not_found') "
        "ON CONFLICT(transaction_id,path) DO UPDATE SET state='not_found' WHERE state<>'not_found'",
        id, shown));
    if (changed > 0) lines += (lines.empty() ? "" : "\n") + std::string(kNotFoundLine) + shown;
  }
  if (!lines.empty())
    TVL_TRY(append_error(*conn, id, lines));
  TVL_TRY(txn.commit());
  return {};
}

Result<void> FileEngine::record_went_away(const std::string& id, std::span<const WentAway> places) const {
  if (places.empty()) return {};
  auto conn = db().conn();
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  std::string lines;
  for (const auto& place : places) {
    const std::string shown = paths::display_path(place.path);
    const std::string folder = paths::display_path(place.folder);
    const auto changed = TVL_TRY(conn->execute(
        "INSERT INTO file_transaction_left(transaction_id,path,state,went_with) VALUES (?1,?2,'not_found',?3) "
        "ON CONFLICT(transaction_id,path) DO UPDATE SET state='not_found',went_with=?3 "
        "WHERE state<>'not_found' OR went_with IS NOT ?3",
        id, shown, folder));
    if (changed > 0) lines += (lines.empty() ? "" : "\n") + fmt::format("{}{}（随文件夹 {} 移走）", kNotFoundLine, shown, folder);
  }
  if (!lines.empty())
    TVL_TRY(append_error(*conn, id, lines));
  TVL_TRY(txn.commit());
  return {};
}

Result<std::map<std::string, std::vector<FileEngine::WentAway>>> FileEngine::went_away_in_undos() const {
  auto conn = db().conn();
  using Row = std::tuple<std::string, std::string, std::string>;
  const auto rows = TVL_TRY(conn->query_all<Row>(
      "SELECT transaction_id,path,went_with FROM file_transaction_left WHERE state='not_found' AND went_with IS NOT "
      "NULL ORDER BY transaction_id,path"));
  std::map<std::string, std::vector<WentAway>> out;
  for (const auto& [id, path, folder] : rows) out[id].push_back({fs::path(path), fs::path(folder)});
  return out;
}

Result<void> FileEngine::record_undo_folders(
    const std::string& id,
    std::span<const std::pair<std::string, std::optional<safe_fs::FileIdentity>>> noted) const {
  auto conn = db().conn();
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  for (const auto& [folder, identity] : noted) {
    std::optional<std::string> text;
    if (identity) text = TVL_TRY(json::to_text(*identity));
    TVL_TRY(conn->execute("INSERT INTO file_transaction_undo_folders(transaction_id,folder,identity) VALUES (?1,?2,?3) "
                          "ON CONFLICT(transaction_id,folder) DO UPDATE SET identity=excluded.identity",
                          id, paths::display_path(fs::path(folder)), text));
  }
  TVL_TRY(txn.commit());
  return {};
}

Result<std::vector<fs::path>> FileEngine::not_found_in_undo(const std::string& id) const {
  auto conn = db().conn();
  const auto rows = TVL_TRY(conn->query_all<std::string>(
      "SELECT path FROM file_transaction_left WHERE transaction_id=?1 AND state='not_found' AND went_with IS NULL "
      "ORDER BY path",
      id));
  return std::vector<fs::path>(rows.begin(), rows.end());
}

Result<std::map<std::string, std::vector<fs::path>>> FileEngine::not_found_in_undos() const {
  auto conn = db().conn();
  using Row = std::tuple<std::string, std::string>;
  const auto rows = TVL_TRY(conn->query_all<Row>(
      "SELECT transaction_id,path FROM file_transaction_left WHERE state='not_found' AND went_with IS NULL "
      "ORDER BY transaction_id,path"));
  std::map<std::string, std::vector<fs::path>> out;
  for (const auto& [id, path] : rows) out[id].emplace_back(path);
  return out;
}

Result<std::vector<FileEngine::PartlyUndone>> FileEngine::partly_rolled_back(
    const std::optional<std::string>& game_id) const {
  using Row = std::tuple<std::string, std::optional<std::string>, std::string, std::string, std::string,
                         std::optional<std::string>>;
  std::vector<PartlyUndone> out;
  std::vector<Row> rows;
  {
    auto conn = db().conn();
    rows = TVL_TRY(conn->query_all<Row>(
        "SELECT id,game_id,summary,journal_json,created_at,json_extract(plan_json,'$.summary_message') "
        "FROM file_transactions WHERE status=?1 AND (?2 IS NULL OR game_id=?2) ORDER BY created_at DESC",
        to_text(TransactionStatus::PartlyRolledBack), game_id));
  }
  for (const auto& [id, game, summary, journal, created_at, summary_message] : rows) {
    PartlyUndone item{id, game, summary, {}, created_at, summary_message};
    std::vector<JournalEntry> records;
    {
      auto conn = db().conn();
      records = TVL_TRY(decode_journal(*conn, id, journal));
    }
    // What a Finish would be refused with first, so that a list naming no
    // file never reads as ready while a later change stands in the way. A
    // database failure is the list's own.
    if (auto held = check_finish_held(id, still_to_undo(records)); !held) {
      if (held.error().is(error::Kind::Db)) return fail(std::move(held).error());
      item.held = std::move(held).error();
    }
    // Told as the rollback that finishes it reads the disk now: a place
    // the user emptied is no longer listed.
    const auto recorded = TVL_TRY(detail::read_left(*this, id, records));
    std::vector<fs::path> not_found;
    std::vector<WentAway> went_away;
    item.left = TVL_TRY(detail::still_left(*this, records, recorded, &not_found, &went_away));
    std::set<std::string> seen;
    for (auto& p : TVL_TRY(not_found_in_undo(id)))
      if (seen.insert(paths::display_path(p)).second) item.not_found.push_back(std::move(p));
    for (auto& p : not_found)
      if (seen.insert(paths::display_path(p)).second) item.not_found.push_back(std::move(p));
    {
      auto settled = TVL_TRY(went_away_in_undos());
      if (auto mine = settled.find(id); mine != settled.end())
        for (auto& w : mine->second)
          if (seen.insert(paths::display_path(w.path)).second) item.went_away.push_back(std::move(w));
    }
    for (auto& w : went_away)
      if (seen.insert(paths::display_path(w.path)).second) item.went_away.push_back(std::move(w));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<FileEngine::TrashNeed>> FileEngine::trash_needs(std::span<const TrashQuery> items) const {
  std::vector<TrashNeed> out(items.size(), TrashNeed::None);
  if (items.empty()) return out;
  // Every change not fully undone, each journal read once: by the payload
  // place, the renames of its entries not undone that moved an object into
  // the trash or out of it.
  using Row = std::tuple<std::string, std::string>;
  std::vector<Row> changes;
  {
    auto conn = db().conn();
    changes = TVL_TRY(conn->query_all<Row>("SELECT id,journal_json FROM file_transactions WHERE status=?1",
                                           to_text(TransactionStatus::PartlyRolledBack)));
  }
  if (changes.empty()) return out;
  std::map<std::string, std::size_t> wanted;
  for (std::size_t k = 0; k < items.size(); ++k) wanted.emplace(normal_text(items[k].payload), k);
  struct Seen {
    std::string change;
    JournalRename rename;
    bool into;     // moved into the trash (else restored out of it)
    bool undone;   // its entry is undone already
  };
  std::vector<std::vector<Seen>> seen(items.size());
  for (const auto& [id, journal] : changes) {
    std::vector<JournalEntry> records;
    {
      auto conn = db().conn();
      records = TVL_TRY(decode_journal(*conn, id, journal));
    }
    for (const auto& record : records) {
      if (record.state == JournalState::Pending || !record.renames) continue;
      const bool undone = record.state == JournalState::Undone;
      for (const auto& r : *record.renames) {
        if (const auto at = wanted.find(normal_text(r.to)); at != wanted.end())
          seen[at->second].push_back({id, r, true, undone});
        if (const auto at = wanted.find(normal_text(r.from)); at != wanted.end() && !undone)
          seen[at->second].push_back({id, r, false, undone});
      }
    }
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    for (const auto& s : seen[k]) {
      // The change must be the item's own or a restore of it.
      if (s.change != items[k].transaction_id) {
        auto conn = db().conn();
        if (!TVL_TRY(conn->query_row<bool>(
                "SELECT EXISTS(SELECT 1 FROM trash_restore_links WHERE item_id=?1 AND transaction_id=?2)",
                items[k].item_id, s.change)))
          continue;
      }
      if (s.into) {
        // Moved into the trash by the change: there still, it goes back
        // with the change's rollback; back at its place, it is restored.
        const auto in_trash = TVL_TRY(pf::identity(items[k].payload));
        if (!s.undone && in_trash && *in_trash == s.rename.identity) {
          out[k] = TrashNeed::Kept;
          break;
        }
        const auto at_place = TVL_TRY(pf::identity(s.rename.from));
        if (at_place && *at_place == s.rename.identity) out[k] = TrashNeed::Returned;
      } else if (out[k] == TrashNeed::None) {
        // Restored by the change: its undo moves it back into the item.
        const auto at_place = TVL_TRY(pf::identity(s.rename.to));
        if (at_place && *at_place == s.rename.identity) out[k] = TrashNeed::FolderNeeded;
      }
    }
  }
  return out;
}

}  // namespace tvl::transaction
