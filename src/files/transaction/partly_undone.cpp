// A change not fully undone (TransactionStatus::PartlyRolledBack): what an
// undo left in place, not as before the change, and how such a change is
// finished. This file owns
// - what an undo may take in the placed object's stead (copy_of_placed),
//   which failures it settles by leaving an object where it is (settles),
//   and which places count as before the change all the same
//   (gone_as_before);
// - what is said of each file left: the path in the root by which it is
//   listed, where its earlier version is kept (kept_original, never that
//   path itself), and the folder an undo step put its object into that was
//   moved away since (folder_moved_away);
// - the record of it in the transaction's error, each file once
//   (record_left), the refusal "transaction.not_fully_undone" and the list
//   of such changes (FileEngine::partly_rolled_back);
// - the checks a rollback that finishes such a change makes before it
//   moves anything (FileEngine::check_finish): no later change holds a
//   path it would touch (later_changes.cpp decides), every participant's
//   rollback check, and a dry run of the undo over the entries still to
//   undo.
// The undo walk itself is rollback.cpp's.

#include <sys/stat.h>

#include <algorithm>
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
// How the transaction's error begins the line of a file an undo left.
constexpr std::string_view kLeftLine = "恢复时未能还原: ";
}  // namespace

namespace detail {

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

// Failures that recovery settles by leaving the object where it is: the
// file system disagrees with the journal. A database failure is not one of
// them (nothing could be recorded).
bool settles(const AppError& e) { return !e.is(error::Kind::Db); }

// The path of a rename that the user knows: its `to`, unless only its
// `from` lies outside the data folder (an original parked in "backups", a
// file moved into the trash).
const fs::path& root_side(const fs::path& data_root, const JournalRename& r) {
  if (paths::starts_with(r.to, data_root) && !paths::starts_with(r.from, data_root)) return r.from;
  return r.to;
}

// Whether the object of a rename out of the data folder into the root (a
// file an uninstall or a trash plan had moved into the data folder) left
// the data folder, yet is not at its place in the root: only an undo step
// moves it out, so it went into the folder that stood at its place's
// folder then, and that folder was moved away since (an undo that found
// the folder moved at once fails that step, see undo_rename).
Result<bool> moved_away_with(const storage::AppPaths& layout, const JournalRename& r) {
  if (r.retain_at || !paths::starts_with(r.to, layout.root()) || paths::starts_with(r.from, layout.root()))
    return false;
  struct stat st {};
  if (::lstat(r.to.c_str(), &st) == 0) return false;
  if (errno != ENOENT && errno != ENOTDIR) return fail(AppError::io_errno(errno, error::op("lstat", r.to)));
  // The data folder's side itself gone (a purged trash item): not moved.
  if (::lstat(r.to.parent_path().c_str(), &st) != 0) return false;
  const auto at_from = pf::identity(r.from);
  if (!at_from) return false;
  return !*at_from || **at_from != r.identity;
}

// Whether a rename recovery could not undo leaves its place as before the
// change all the same (or as the user chose): nothing is at its place now
// (an engine copy gone, or the user's own removal of the object), it came
// out of a trash item purged since, or an undo step put it into a folder
// that was moved away and nothing stands at that folder's place any more
// (see folder_moved_away).
Result<bool> gone_as_before(const storage::AppPaths& layout, const JournalEntry& record, const JournalRename& r) {
  // Out of a trash item the user had purged since: there is no place left
  // to put it back to, by the user's own word.
  if (paths::starts_with(r.from, layout.trash())) {
    struct stat st {};
    return ::lstat(r.from.parent_path().c_str(), &st) != 0 && errno == ENOENT;
  }
  if (TVL_TRY(moved_away_with(layout, r))) {
    struct stat st {};
    if (::lstat(r.from.parent_path().c_str(), &st) == 0) return false;
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail(AppError::io_errno(errno, error::op("lstat", r.from.parent_path())));
  }
  // Nothing at its place, and (as the caller found) not back either: the
  // object is gone by the user's hand, an engine copy or not, and no undo
  // can bring it back. Waiting for it would refuse the rollback for good,
  // naming a place that holds nothing.
  (void)record;
  struct stat st {};
  if (::lstat(r.to.c_str(), &st) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return fail(AppError::io_errno(errno, error::op("lstat", r.to)));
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

Result<std::optional<fs::path>> folder_moved_away(const storage::AppPaths& layout, const JournalEntry& record) {
  if (!record.renames) return std::optional<fs::path>{};
  for (const auto& r : *record.renames)
    if (TVL_TRY(moved_away_with(layout, r))) return std::optional<fs::path>(r.from.parent_path());
  return std::optional<fs::path>{};
}

// The refusal of a rollback that left files in place: how many, the first
// by its path in the root, and where its earlier version is kept.
AppError not_fully_undone(std::span<const FileEngine::LeftInPlace> left) {
  // Each file once, as the list of the change shows it.
  std::set<fs::path> files;
  for (const auto& l : left) files.insert(l.path);
  const std::string count = std::to_string(files.size());
  const FileEngine::LeftInPlace& first = left.front();
  const std::string path = paths::display_path(first.path);
  if (first.folder) {
    const std::string folder = paths::display_path(*first.folder);
    return AppError::conflict(fmt::format("此更改未能完全撤销：{} 个文件未还原。撤销把 {} 放进了当时位于 {} 的文件夹，而该文件夹随后被移走。"
                                          "请把该文件夹放回原处；若它已不复存在，请移走现在位于 {} 的文件夹。然后完成回滚",
                                          count, path, folder, folder))
        .keyed("transaction.folder_moved_away", {{"count", count}, {"path", path}, {"folder", folder}});
  }
  const std::string kept = first.kept ? paths::display_path(*first.kept) : std::string("—");
  return AppError::conflict(fmt::format("此更改未能完全撤销，保留原位的文件数：{}。例如 {} 不是此更改放置的对象（其原版本保存在: "
                                        "{}）。请先把列出的文件移出游戏文件夹，或把移走的文件夹放回原处，然后点击“完成回滚”",
                                        count, path, kept))
      .keyed("transaction.not_fully_undone", {{"count", count}, {"path", path}, {"kept", kept}});
}

}  // namespace detail

namespace {

// Plan paths are mostly plain already, each its own normal form.
std::string normal_text(const fs::path& p) {
  return paths::is_plain_absolute(p.native()) ? p.native() : p.lexically_normal().native();
}

// What the undo of one rename will do, read without moving anything: true
// when it goes back or its place counts as before (as undo_rename and the
// undo walk's settling decide), false when it would be left. `vacated`: the
// places records read earlier in the walk empty.
Result<bool> settles_now(const FileEngine& engine, detail::RollbackReads& reads, const JournalEntry& record,
                         const JournalRename& r, std::unordered_set<std::string>& vacated) {
  auto step = [&]() -> Result<bool> {
    TVL_TRY(reads.stable(r.from));
    TVL_TRY(reads.stable(r.to));
    const auto at_from = TVL_TRY(reads.identity(r.from));
    bool restored = at_from && *at_from == r.identity;
    fs::path target = r.from;
    if (r.retain_at) {
      TVL_TRY(reads.stable(*r.retain_at));
      target = *r.retain_at;
      const auto at_retain = TVL_TRY(reads.identity(target));
      restored = restored || (at_retain && *at_retain == r.identity);
    }
    const auto at_to = TVL_TRY(reads.identity(r.to));
    if (!at_to) {
      if (restored || TVL_TRY(detail::copy_of_placed(engine, reads, record, r, target))) return true;
      return detail::gone_as_before(engine.paths(), record, r);
    }
    bool copy = false;
    if (*at_to != r.identity) {
      if (restored) return true;
      if (!TVL_TRY(detail::copy_of_placed(engine, reads, record, r, r.to))) return false;
      copy = true;
    } else if (restored) {
      return false;
    }
    if (r.empty_dir_only && TVL_TRY(detail::dir_has_entries(r.to, *at_to))) return !r.retain_at;
    if (!copy) TVL_TRY(reads.check_content(record, r, r.to));
    if (!vacated.contains(normal_text(target))) {
      // The undo never moves over anything.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) return false;
    }
    vacated.insert(normal_text(r.to));
    return true;
  };
  auto settled = step();
  if (!settled && !detail::settles(settled.error())) return fail(std::move(settled).error());
  return settled && *settled;
}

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

}  // namespace

Result<void> FileEngine::check_finish(const std::string& id, PlanKind kind,
                                      std::span<const JournalEntry> records) const {
  std::vector<JournalEntry> still;
  for (const auto& record : records)
    if (record.state != JournalState::Undone && record.state != JournalState::Pending) still.push_back(record);
  // A later change whose object stands at a path this undo would touch (or
  // a folder above or below it) owns it now: the undo would take that
  // change's file for a copy of its own, or put an original over it.
  TVL_TRY(detail::refuse_if_held_by_later(*this, id, touched_in_roots(paths().root(), still)));
  // Every check a rollback makes, over what is still to undo.
  for (const auto& participant : *participants()) TVL_TRY(participant->check_rollback(*this, id, kind, still));
  // The dry run: what would still be left is said before anything moves.
  detail::RollbackReads reads(*this, pf::DirCache::Proof::OncePerPass);
  std::unordered_set<std::string> vacated;
  std::vector<LeftInPlace> left;
  std::set<std::string> named;
  for (std::size_t i = still.size(); i-- > 0;) {
    const auto& record = still[i];
    bool settled = record.renames.has_value();
    if (record.renames)
      for (std::size_t j = record.renames->size(); j-- > 0;)
        if (!TVL_TRY(settles_now(*this, reads, record, (*record.renames)[j], vacated))) settled = false;
    if (settled) continue;
    const fs::path& path = detail::listed_path(paths().root(), record);
    if (!named.insert(normal_text(path)).second) continue;
    left.push_back({path, TVL_TRY(detail::kept_original(paths().root(), record)),
                    TVL_TRY(detail::folder_moved_away(paths(), record))});
  }
  if (!left.empty()) return fail(detail::not_fully_undone(left));
  return {};
}

Result<void> FileEngine::record_left(const std::string& id, std::span<const Left> left,
                                     const std::optional<fs::path>& kept) const {
  const std::string kept_shown = kept ? paths::display_path(*kept) : std::string();
  // Each path once: a file two renames of one entry left (the placed one
  // and the original that could not return over it), or one a later try
  // leaves again, is already recorded.
  std::set<std::string> recorded;
  {
    auto conn = db().conn();
    const auto error = TVL_TRY(
        conn->query_row<std::optional<std::string>>("SELECT error FROM file_transactions WHERE id=?1", id));
    if (error)
      for (std::size_t at = 0; (at = error->find(kLeftLine, at)) != std::string::npos;) {
        at += kLeftLine.size();
        const auto end = error->find("（", at);
        if (end == std::string::npos) break;
        recorded.insert(error->substr(at, end - at));
      }
  }
  for (const auto& l : left) {
    const std::string shown = paths::display_path(l.path);
    if (!recorded.insert(shown).second) continue;
    const std::string reason = l.why.display();
    TVL_WARN(kUndoLog, {{"transaction", id}, {"path", shown}, {"reason", reason}, {"kept", kept_shown}},
             "recovery left an object in place");
    const std::string line = kept ? fmt::format("{}{}（{}）；原版本保存在: {}", kLeftLine, shown, reason, kept_shown)
                                  : fmt::format("{}{}（{}）", kLeftLine, shown, reason);
    auto conn = db().conn();
    TVL_TRY(conn->execute(
        "UPDATE file_transactions SET error=CASE WHEN error IS NULL OR error='' THEN ?1 ELSE error || char(10) || ?1 "
        "END WHERE id=?2",
        line, id));
  }
  return {};
}

Result<std::vector<FileEngine::PartlyUndone>> FileEngine::partly_rolled_back(
    const std::optional<std::string>& game_id) const {
  using Row = std::tuple<std::string, std::optional<std::string>, std::string, std::string, std::string,
                         std::optional<std::string>>;
  std::vector<PartlyUndone> out;
  auto conn = db().conn();
  const auto rows = TVL_TRY(conn->query_all<Row>(
      "SELECT id,game_id,summary,journal_json,created_at,json_extract(plan_json,'$.summary_message') "
      "FROM file_transactions WHERE status=?1 AND (?2 IS NULL OR game_id=?2) ORDER BY created_at DESC",
      to_text(TransactionStatus::PartlyRolledBack), game_id));
  for (const auto& [id, game, summary, journal, created_at, summary_message] : rows) {
    PartlyUndone item{id, game, summary, {}, created_at, summary_message};
    for (const auto& record : TVL_TRY(decode_journal(*conn, id, journal))) {
      if (record.state == JournalState::Undone || record.state == JournalState::Pending) continue;
      item.left.push_back({detail::listed_path(paths().root(), record),
                           TVL_TRY(detail::kept_original(paths().root(), record)),
                           TVL_TRY(detail::folder_moved_away(paths(), record))});
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tvl::transaction
