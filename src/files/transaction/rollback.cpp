// Rollback: a transaction's renames undone in reverse order, each object
// moved back only when it is still the one the journal names, and what the
// transaction made of its own removed afterwards. Strict for a user's undo;
// recovery salvages, leaving in place what the disk disagrees about.

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/logging/logging.h"
#include "platform/runtime/shared_work.h"
#include "base/paths/paths.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/participant.h"
#include "files/transaction/partly_undone.h"
#include "files/transaction/records.h"
#include "files/transaction/rollback_reads.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "files/transaction/transaction_impl.h"
#include "files/transaction/write_lock.h"

namespace tvl::transaction {

namespace {

namespace pf = safe_fs::platform;

using detail::dir_has_entries;
using detail::kept_original;
using detail::not_fully_undone;
using detail::root_side;
using detail::inside_work_dir;
using detail::parent_to_make;
using detail::RenamedVolumes;
using detail::RollbackReads;
using detail::save_entries;
using detail::with_path;

constexpr std::string_view kLog = "tvl::transaction";

// Plan paths are mostly plain already, each its own normal form: only the
// others are normalised.
bool same_path(const fs::path& a, const fs::path& b) {
  if (paths::is_plain_absolute(a.native()) && paths::is_plain_absolute(b.native())) return a.native() == b.native();
  return a.lexically_normal() == b.lexically_normal();
}

// What one step of the undo found beyond its answer (see undo_rename): the
// rule's verdict and the place it named, the folder to put back, and,
// where the move put the object into a folder that was not at its place
// right after, the identity of the folder standing there instead (the
// proof that the object is in the one moved away).
struct StepNote {
  detail::Verdict verdict = detail::Verdict::Back;
  fs::path place;
  std::optional<fs::path> folder;
  std::optional<safe_fs::FileIdentity> landed;
  // The move's proof found the object gone from its place, and the folder
  // that went away with it (see RollbackReads::swapped_top).
  bool swapped = false;
  fs::path swapped_folder;
  // Where that folder was found right then, when the walk could tell.
  std::optional<fs::path> swapped_now;
};


// Undoes one rename record (see rollback_locked) as detail::decide judges
// it; true when it moved the object now. Paths are read through the run's
// held folders (`reads`). A strict undo stops at anything but the object
// itself or the object already back: the user's rollback or the apply's
// own undo leaves the rest to the recovery of the next start. A refusal
// names the path of the root the user knows (see
// ownership_conflict_in_root).
Result<bool> undo_rename(const FileEngine& engine, RollbackReads& reads, const JournalEntry& record,
                         const JournalRename& r, UndoMode mode, const detail::LeftRecords& recorded,
                         StepNote& note) {
  if (const auto* observe = detail::UndoStepProbe::current()) (*observe)(r.to);
  reads.begin_step();
  TVL_TRY(reads.stable(r.from));
  TVL_TRY(reads.stable(r.to));
  const fs::path& from = r.from;
  const fs::path& to = r.to;
  const fs::path& data_root = engine.paths().root();
  const auto conflict = [&](const fs::path& at, const fs::path& other) {
    return ownership_conflict_in_root(data_root, at, other);
  };
  const bool settle = mode == UndoMode::Salvage;
  detail::Decision decided = TVL_TRY(detail::decide(engine, reads, record, r, mode, recorded, nullptr));
  note.verdict = decided.verdict;
  note.place = decided.place;
  switch (decided.verdict) {
    case detail::Verdict::Back: return false;
    case detail::Verdict::Gone:
    case detail::Verdict::NotFound:
    case detail::Verdict::Purged:
      if (settle) return false;
      return fail(conflict(to, from));
    case detail::Verdict::WentAway:
      note.folder = decided.folder;
      if (settle) return false;
      return fail(conflict(to, from));
    case detail::Verdict::Left: return fail(std::move(*decided.why));
    case detail::Verdict::MovedAway:
      note.folder = decided.place;
      // For an object that goes back into the root, what stands in its
      // stead is recorded as a proof found then would record it (a stop
      // since may have left no other).
      if (&root_side(data_root, r) == &r.from && !recorded.landed.contains(paths::display_path(r.from)))
        if (const auto instead = TVL_TRY(reads.identity(decided.place))) note.landed = *instead;
      return fail(conflict(from, to));
    case detail::Verdict::Move: break;
  }
  // A strict undo moves only the placed object itself.
  if (decided.copy && !settle) return fail(conflict(to, from));
  const fs::path target = r.retain_at ? *r.retain_at : from;
  const safe_fs::FileIdentity moving = decided.moving;
  // A folder that is held is there: only a missing one is made.
  if (r.retain_at || inside_work_dir(record, target)) {
    if (!TVL_TRY(reads.held(target)))
      if (auto made = create_parent(target); !made) return fail(with_path(made.error(), target.parent_path()));
  } else if (TVL_TRY(parent_to_make(engine, target, mode))) {
    if (auto made = pf::create_dir_all(target.parent_path()); !made)
      return fail(with_path(made.error(), target.parent_path()));
  }
  if (decided.parked_copy) TVL_TRY(reads.remove(target, detail::Owned::Any, *decided.parked_copy));
  const bool into_root = !detail::engine_place(data_root, target);
  if (into_root) TVL_TRY(reads.note_chain(target.parent_path()));
  if (const auto* probe = detail::UndoMoveProbe::current()) (*probe)(to);
  // Both folders held, as pf::rename opens them, and proven again for the
  // move; whatever they cannot answer takes pf::rename itself, with its
  // errors.
  std::optional<pf::DirCache::Parent> into;
  const auto moved = [&]() -> Result<void> {
    const auto out = TVL_TRY(reads.held_to_change(to));
    if (out) into = TVL_TRY(reads.held_to_change(target));
    if (!out || !into) return pf::rename(to, target, moving);
    return pf::rename_at(out->dir, out->name, into->dir, into->name, moving, to, target);
  }();
  if (!moved) {
    // A folder on the way gone since the readings (moved away, or another
    // of the same name put there): the object is not where they saw it.
    const auto* io = moved.error().io_error();
    if (io && io->code == std::errc::no_such_file_or_directory) return fail(conflict(to, from));
    return fail(with_path(moved.error(), target));
  }
  if (const auto* placed = detail::UndoPlacedProbe::current()) (*placed)(target);
  // Proven again from "/" (at once, or for a strict undo once after the
  // last move into the folder, see defer_placed_proofs): a folder on the
  // way swapped after it was proven took the object out of its place. The
  // folder standing at the place now is recorded as the proof: while it
  // stands there, the object is in the one moved away.
  const auto now_at = TVL_TRY(reads.placed(target, record, r));
  if (!now_at || *now_at != moving) {
    note.swapped = true;
    note.swapped_folder = reads.swapped_top(target.parent_path());
    if (const auto folder = pf::identity(note.swapped_folder); folder && *folder) note.landed = **folder;
    if (const auto gone = reads.let_go_folder(target))
      note.swapped_now = RollbackReads::where_now(*gone, target.parent_path(), note.swapped_folder);
    return fail(conflict(target, to));
  }
  // The folder may still go away with it before the entry is stored undone.
  if (into_root)
    reads.moved_into(target, record, r, into ? std::optional<int>(into->dir) : std::nullopt);
  return true;
}

// The object an entry placed, now parked at its `undo` place, is the
// engine's own copy (of a source that is still there, of the plan's text,
// or an empty folder) as long as it still has the content it was placed
// with. `checked`: that was proven as this rollback moved it there.
// Archive outputs stay parked: they are results the user asked for.
Result<void> discard_undone_copy(const FileEngine& engine, RollbackReads& reads, const JournalEntry& record,
                                 bool checked) {
  if (record.entry.operation.is_archive() || !record.renames) return {};
  for (const auto& r : *record.renames) {
    if (!r.retain_at || !paths::same_path(*r.retain_at, record.undo)) continue;
    const auto at_undo = TVL_TRY(reads.identity(record.undo));
    if (!at_undo || *at_undo != r.identity) return {};
    if (!checked) {
      if (r.empty_dir_only) {
        if (TVL_TRY(dir_has_entries(record.undo, r.identity))) return {};
      } else if (!engine.check_rollback_content(engine.paths(), record, r, record.undo)) {
        return {};
      }
    }
    TVL_TRY(reads.remove(record.undo, detail::Owned::Any, r.identity));
    return {};
  }
  return {};
}

// A backup place no rename led to holds no original: only the checked copy
// made there when the original was parked on its own volume instead.
Result<void> discard_backup_copy(const JournalEntry& record) {
  if (!record.entry.before || !record.renames) return {};
  for (const auto& r : *record.renames)
    if (paths::same_path(r.to, record.backup)) return {};
  TVL_TRY(detail::remove_owned(record.backup, detail::Owned::File, std::nullopt));
  return {};
}

// Removing a large install's copies is mostly the file system freeing
// each file, which goes faster side by side: from kDiscardShared records
// on, runs of kDiscardRun neighbours are discarded on up to
// kDiscardThreads threads, each through folders it holds itself.
constexpr std::size_t kDiscardShared = 256;
constexpr std::size_t kDiscardRun = 64;
constexpr std::size_t kDiscardThreads = 4;

// The rename by which an entry's undo parked its placed object at the
// entry's undo place, if any.
const JournalRename* undo_parking(const JournalEntry& record) {
  if (record.entry.operation.is_archive() || !record.renames) return nullptr;
  for (const auto& r : *record.renames)
    if (r.retain_at && paths::same_path(*r.retain_at, record.undo)) return &r;
  return nullptr;
}

// Removing a file costs a synchronous discard on some disks (a millisecond
// each), where a rename costs nothing of the kind. So a retention folder of
// the transaction that holds nothing but many copies this rollback checked
// and parked goes aside whole, in one rename, into the data folder's
// "backups" as "<transaction>-discarded/undone.work" when it is on the same
// volume: the start-up sweep removes the work folders of finished
// transactions there, so a stop at any point leaves nothing it does not
// remove, and the files themselves are removed behind the rollback's answer
// (remove_aside). True for the records of a folder set aside: their copies
// need no removal of their own.
constexpr std::size_t kAsideFrom = 256;

Result<std::vector<bool>> set_aside(const storage::AppPaths& layout, const std::string& id,
                                    std::span<const JournalEntry> records, const std::vector<bool>& parked_now,
                                    std::vector<fs::path>& aside) {
  std::vector<bool> out(records.size(), false);
  struct Folder {
    std::map<std::string, std::pair<safe_fs::FileIdentity, std::size_t>> copies;
    bool whole = true;
  };
  std::map<fs::path, Folder> folders;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const JournalRename* r = undo_parking(records[i]);
    if (!r) continue;
    Folder& folder = folders[records[i].undo.parent_path()];
    // A copy an earlier, interrupted undo parked is checked as it is
    // removed, one by one; an empty folder may have gained entries.
    if (!parked_now[i] || r->empty_dir_only) folder.whole = false;
    folder.copies.emplace(records[i].undo.filename().native(), std::pair{r->identity, i});
  }
  for (const auto& [path, folder] : folders) {
    if (!folder.whole || folder.copies.size() < kAsideFrom || path.parent_path().filename() != ".tvl-retained")
      continue;
    auto up = pf::parent(path, safe_fs::OnMissing::Fail);
    if (!up) continue;
    const int held = ::openat(up->dir.get(), up->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) continue;
    const safe_fs::Fd dir(held);
    // Every entry must be one of the checked copies, still that object.
    bool only_copies = true;
    {
      auto reader = pf::DirReader::open(dir.get());
      if (!reader) continue;
      while (auto item = reader->next()) {
        const auto found = *item ? folder.copies.find((*item)->name) : folder.copies.end();
        if (found == folder.copies.end() || (*item)->type != safe_fs::EntryType::Regular) {
          only_copies = false;
          break;
        }
        const auto now = pf::identity_at(dir.get(), found->first);
        if (!now || !*now || **now != found->second.first) {
          only_copies = false;
          break;
        }
      }
    }
    if (!only_copies) continue;
    const auto folder_id = pf::identity_of(dir.get());
    if (!folder_id || !*folder_id) continue;
    // One folder per transaction and volume: another folder of it goes
    // the slow way.
    const auto backups = pf::directory(layout.backups(), safe_fs::OnMissing::Fail);
    if (!backups || !aside.empty()) continue;
    const auto backups_id = pf::identity_of(backups->get());
    if (!backups_id || !*backups_id || (*backups_id)->volume != (*folder_id)->volume) continue;
    const std::string discarded = id + "-discarded";
    if (::mkdirat(backups->get(), discarded.c_str(), 0700) != 0) continue;
    const int into = ::openat(backups->get(), discarded.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (into < 0) continue;
    const safe_fs::Fd into_dir(into);
    const fs::path to = layout.backups() / discarded;
    if (!pf::rename_at(up->dir.get(), up->name, into_dir.get(), "undone.work", **folder_id, path, to / "undone.work")) {
      (void)::unlinkat(backups->get(), discarded.c_str(), AT_REMOVEDIR);
      continue;
    }
    aside.push_back(to);
    for (const auto& [name, copy] : folder.copies) out[copy.second] = true;
  }
  return out;
}

// Removes the folders set_aside made, behind the rollback's answer, an
// entry at a time: each removal may wait on the disk, so once `stop` is
// asked for (the application quits) what is left stays for the start-up
// sweep instead of holding the quit. Nothing else names these folders; a
// failure leaves them to the sweep too.
void remove_aside(std::span<const fs::path> aside, const std::stop_token& stop) {
  for (const auto& folder : aside) {
    const fs::path work = folder / "undone.work";
    auto up = pf::parent(work, safe_fs::OnMissing::Fail);
    if (!up) continue;
    const int fd = ::openat(up->dir.get(), up->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const safe_fs::Fd held(fd);
    std::vector<std::string> names;
    {
      auto reader = pf::DirReader::open(held.get());
      if (!reader) continue;
      while (auto entry = reader->next()) {
        if (!*entry) break;
        names.push_back(std::move((*entry)->name));
      }
    }
    for (const auto& name : names) {
      if (stop.stop_requested()) return;
      if (!detail::remove_owned_at(held.get(), name, work / name, detail::Owned::Any, std::nullopt)) break;
    }
    if (stop.stop_requested()) return;
    (void)detail::remove_owned(work, detail::Owned::Directory, std::nullopt);
    detail::remove_if_empty(folder);
  }
}

// discard_undone_copy and discard_backup_copy of every record (`parked_now`
// as undo_transaction keeps it), the folders set aside whole listed in
// `aside` for remove_aside. A failure stops the removal; the one of the
// first record that failed is reported, and the copies not removed stay.
Result<void> discard_copies(const FileEngine& engine, const std::string& id, std::span<const JournalEntry> records,
                            const std::vector<bool>& parked_now, std::vector<fs::path>& aside) {
  const std::vector<bool> gone = TVL_TRY(set_aside(engine.paths(), id, records, parked_now, aside));
  const auto discard_run = [&](RollbackReads& reads, std::size_t first, std::size_t last) -> Result<void> {
    for (std::size_t i = first; i < last; ++i) {
      if (!gone[i]) TVL_TRY(discard_undone_copy(engine, reads, records[i], parked_now[i]));
      TVL_TRY(discard_backup_copy(records[i]));
    }
    return {};
  };
  const std::size_t threads = std::min(runtime::hardware_threads(), kDiscardThreads);
  const auto left = static_cast<std::size_t>(std::count(gone.begin(), gone.end(), false));
  if (left < kDiscardShared || threads < 2) {
    RollbackReads reads(engine);
    return discard_run(reads, 0, records.size());
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failed_mutex;
  std::optional<std::pair<std::size_t, AppError>> failed;
  runtime::run_shared(threads, [&] {
    RollbackReads reads(engine);
    for (std::size_t first; !stop && (first = next.fetch_add(kDiscardRun)) < records.size();) {
      const std::size_t last = std::min(records.size(), first + kDiscardRun);
      if (auto done = discard_run(reads, first, last); !done) {
        stop = true;
        const std::lock_guard lock(failed_mutex);
        if (!failed || first < failed->first) failed.emplace(first, std::move(done).error());
      }
    }
  });
  if (failed) return fail(std::move(failed->second));
  return {};
}

// Whether the payload proof's expected contents (what rollback_checked
// sets for each placed copy) are the ones the records already lead a check
// to (rollback_expected_content): then the dry run reads the same either
// way.
bool payload_proof_reads_as_journal(std::span<const JournalEntry> records) {
  for (const auto& record : records) {
    if (record.entry.operation.op != Op::Copy || !record.renames) continue;
    for (const auto& r : *record.renames) {
      if (!same_path(r.to, record.entry.operation.dst)) continue;
      if (detail::rollback_expected_content(record, r) != record.entry.source) return false;
      break;
    }
  }
  return true;
}

// From this many records on, a rollback's records are freed behind its
// answer.
constexpr std::size_t kFreeBehindFrom = 1024;

// A committed journal is stored whole, as one array, with a summary row per
// entry. Its undo keeps that text and records only the status and, in the
// summary rows, which entries are undone: the facts recovery reads back
// (undone_in_summary) are the same as if every record were stored again,
// which for a large journal cost as much as the moves. Any other journal
// (an apply's, stored a record a row) is stored a record a row. The text,
// when kept. `committed`: the text of a committed journal as the caller
// read it with its row under the same write lock (taken from there, not
// read again).
Result<std::optional<std::string>> kept_journal_text(const db::Db& database, const std::string& id,
                                                     std::size_t records, std::string* committed) {
  auto conn = database.conn();
  if (committed) {
    const auto summary = TVL_TRY(conn->query_row<std::int64_t>(
        "SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1", id));
    if (!committed->starts_with('[') || summary != static_cast<std::int64_t>(records))
      return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*committed));
  }
  auto [text, summary] = TVL_TRY((conn->query_row<std::tuple<std::optional<std::string>, std::int64_t>>(
      "SELECT CASE WHEN substr(journal_json,1,1)='[' AND status IN ('committed','rolling_back','recovery_failed') "
      "THEN journal_json END,"
      "(SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1) FROM file_transactions WHERE id=?1",
      id)));
  if (!text || summary != static_cast<std::int64_t>(records)) return std::optional<std::string>{};
  return std::move(text);
}

// The kept text of a journal whose every entry is now undone (all of them
// were done when it was stored whole): the same records with their state
// changed, which is all the undo changed of what the text records. None
// when the text does not hold exactly one state "done" per record (then the
// records are stored anew). No string value the writer makes holds the
// quoted key and value unescaped.
std::optional<std::string> undone_text(const std::string& text, std::span<const JournalEntry> records) {
  if (!std::ranges::all_of(records, [](const JournalEntry& r) { return r.state == JournalState::Undone; }))
    return std::nullopt;
  static constexpr std::string_view kDone = R"("state":"done")";
  static constexpr std::string_view kUndone = R"("state":"undone")";
  std::size_t found = 0;
  for (std::size_t at = text.find(kDone); at != std::string::npos; at = text.find(kDone, at + kDone.size())) ++found;
  if (found != records.size()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + records.size() * (kUndone.size() - kDone.size()));
  std::size_t from = 0;
  for (std::size_t at = text.find(kDone); at != std::string::npos; at = text.find(kDone, from)) {
    out.append(text, from, at - from).append(kUndone);
    from = at + kDone.size();
  }
  out.append(text, from);
  return out;
}

// The states of the records [first, last) in their summary rows, a write
// per run of equal states, in one database transaction.
Result<void> save_states(db::Connection& conn, const std::string& id, std::span<const JournalEntry> records,
                         std::size_t first, std::size_t last) {
  auto txn = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
  auto summary = TVL_TRY(detail::summary_statement(conn));
  for (std::size_t i = first; i < last;) {
    std::size_t end = i + 1;
    while (end < last && records[end].state == records[i].state) ++end;
    TVL_TRY(detail::save_summary_states(conn, summary, id, i, end, records[i].state));
    i = end;
  }
  TVL_TRY(txn.commit());
  return {};
}

// Undone entries are recorded this many at a time, in one database
// transaction: a commit per entry (a flush each) was most of a large
// rollback's time. An entry undone but not yet recorded is undone again at
// the next recovery, which finds its objects back in place and moves
// nothing.
constexpr std::size_t kUndoneSaveRun = 512;

// An undo that kept its committed journal's text (kept_journal_text) and
// stopped: the entries its summary rows record as undone are undone.
Result<void> undone_in_summary(db::Connection& conn, const std::string& id, std::vector<JournalEntry>& records) {
  const auto undone = TVL_TRY(conn.query_all<std::int64_t>(
      "SELECT seq FROM file_transaction_entries WHERE transaction_id=?1 AND result=?2", id,
      to_text(JournalState::Undone)));
  for (const auto seq : undone) {
    if (seq < 0 || static_cast<std::uint64_t>(seq) >= records.size())
      return fail(AppError::conflict("文件事务日志条目不一致"));  // fault: summary rows the engine wrote disagree with its journal
    records[static_cast<std::size_t>(seq)].state = JournalState::Undone;
  }
  return {};
}

}  // namespace

Result<void> FileEngine::rollback_locked(const std::string& id, std::vector<JournalEntry>& records) const {
  return undo_transaction(id, records, UndoMode::Strict);
}

Result<void> FileEngine::undo_transaction(const std::string& id, std::vector<JournalEntry>& records,
                                          UndoMode mode, detail::HeldContents* held, std::string* committed_text,
                                          std::vector<LeftInPlace>* left_out, bool letting_go) const {
  const bool salvage = mode == UndoMode::Salvage;
  // The undo of a large plan rewrites its journal's row and records its
  // undone entries as the apply wrote them: its log is copied once, at the
  // end, as the apply's is (see DeferredCheckpoints).
  std::optional<detail::DeferredCheckpoints> deferred;
  if (records.size() >= detail::kDeferCheckpointEntries) deferred.emplace(db(), env().runtime());
  const std::optional<std::string> kept = TVL_TRY(kept_journal_text(db(), id, records.size(), committed_text));
  const bool keep_text = kept.has_value();
  if (keep_text) {
    auto conn = db().conn();
    TVL_TRY(detail::save_kept_status(*conn, id, TransactionStatus::RollingBack));
  } else {
    TVL_TRY(save_journal(id, TransactionStatus::RollingBack, records));
  }
  // The undo walk runs under the write lock and calls no participant: the
  // roots are read once for it (see apply_approved).
  auto pinned = with_pinned_roots();
  const FileEngine& run = pinned ? *pinned : *this;
  // Its readings prove each folder once per rename (see RollbackReads).
  RollbackReads reads(run, pf::DirCache::Proof::OncePerPass);
  if (held) reads.take_readings(*held);
  // A strict undo stops at the first object out of its place, so the folder
  // a run of its moves went into is proven once after them.
  if (!salvage) reads.defer_placed_proofs(records);
  reads.track_moves(records);
  reads.keep_chain([&](auto noted) { return record_undo_folders(id, noted); });
  // What this undo left in place, not as before (see Left).
  std::vector<LeftInPlace> not_undone;
  // Entries whose placed object this run moved to its undo place, after
  // checking its content.
  std::vector<bool> parked_now(records.size(), false);
  RenamedVolumes renamed;
  // Records [unsaved_from, unsaved_to) hold undone entries not yet stored
  // (and entries skipped between them, stored again as they are).
  std::size_t unsaved_from = records.size(), unsaved_to = records.size();
  // What is recorded of a move whose proof found the object gone from its
  // place, whenever that proof ran: the place it went to, the folder there
  // to put back, and the folder standing in its stead, if any (see
  // detail::decide).
  const auto swapped_left = [](const JournalRename& r, AppError why,
                               const std::optional<safe_fs::FileIdentity>& landed, const fs::path& folder,
                               const std::optional<fs::path>& now) {
    return Left{r.from, std::move(why), folder.empty() ? r.from.parent_path() : folder, landed, now};
  };
  // What earlier tries recorded of the files left (the proofs of folders
  // moved away), and what this one adds as it goes.
  detail::LeftRecords recorded = TVL_TRY(detail::read_left(*this, id, records));
  recorded.letting_go = letting_go && salvage;
  const auto learned = [&](const Left& l) {
    if (!l.landed || !l.folder) return;
    recorded.swapped_folders.emplace(paths::display_path(*l.folder), *l.landed);
    recorded.landed.emplace(paths::display_path(l.path), detail::LeftRecords::Landed{*l.landed, *l.folder});
    if (l.now) recorded.found_at.emplace(paths::display_path(*l.folder), *l.now);
  };
  // An entry is recorded undone only once the folders its objects were
  // moved into are proven: one found out of its place is not undone, and
  // the undo stops naming it.
  const auto save_undone = [&]() -> Result<void> {
    const auto unplaced = reads.prove_placed();
    // A swap found now is recorded as one found right after the move, before
    // anything else is stored: the entry stays to undo, and the next look
    // knows where its object went.
    for (const auto& u : unplaced) {
      records[u.index].state = u.state;
      const Left l = swapped_left(*u.rename, u.refusal, u.landed, u.folder, u.now);
      const auto kept = TVL_TRY(kept_original(paths().root(), records[u.index]));
      TVL_TRY(record_left(id, std::span<const Left>(&l, 1), kept));
      learned(l);
      // Settling, the entry is left with the rest: the folder is named.
      if (salvage)
        not_undone.push_back({detail::listed_path(paths().root(), records[u.index]), kept, l.folder, false});
    }
    if (unsaved_from != unsaved_to) {
      auto conn = db().conn();
      if (keep_text) {
        TVL_TRY(save_states(*conn, id, records, unsaved_from, unsaved_to));
      } else {
        TVL_TRY(save_entries(*conn, id, records, unsaved_from, unsaved_to));
      }
      unsaved_to = unsaved_from;
    }
    if (unplaced.empty() || salvage) return {};
    TVL_TRY(save_journal(id, TransactionStatus::RecoveryFailed, records));
    return fail(unplaced.front().refusal);
  };
  // The places this one settles as not found, and as gone with a folder
  // moved away.
  std::vector<fs::path> not_found;
  std::vector<WentAway> went_away;
  for (std::size_t i = records.size(); i-- > 0;) {
    auto& record = records[i];
    if (record.state == JournalState::Undone || record.state == JournalState::Pending) continue;
    std::vector<Left> left;
    Result<void> undone;
    // The places this entry found nothing at to put back: told "not found"
    // only where nothing stands once the entry is walked (its original put
    // back by a later step of it is found).
    std::vector<fs::path> maybe_not_found;
    bool held_open = false;
    if (!record.renames) {
      undone = fail(AppError::conflict("旧版事务日志没有记录文件身份，不能自动回滚，请人工检查原文件和备份")
                        .keyed("transaction.journal_without_identities", {}));
      if (salvage) {
        // Such a journal gives no later rollback anything to go on: the
        // record of it is all there is to leave.
        left.push_back({record.entry.operation.dst, undone.error()});
        undone = {};
      }
    } else {
      for (std::size_t j = record.renames->size(); j-- > 0 && undone;) {
        const auto& r = (*record.renames)[j];
        // A folder the change made stays to undo, unnamed, while files of
        // the change below it are left: once they are settled the rollback
        // that finishes the change takes it away too.
        if (salvage && r.empty_dir_only && detail::left_below(not_undone, r.to)) {
          held_open = true;
          continue;
        }
        StepNote note;
        auto step = undo_rename(run, reads, record, r, mode, recorded, note);
        if (step) {
          if (*step && r.retain_at && paths::same_path(*r.retain_at, record.undo)) parked_now[i] = true;
          if (salvage && !note.place.empty() &&
              (note.verdict == detail::Verdict::NotFound || note.verdict == detail::Verdict::Gone))
            maybe_not_found.push_back(note.place);
          // What a purge took stays where it is, and is said so.
          if (salvage && !note.place.empty() && note.verdict == detail::Verdict::Purged)
            not_found.push_back(note.place);
          if (salvage && note.verdict == detail::Verdict::WentAway && note.folder)
            went_away.push_back({note.place, *note.folder});
          continue;
        }
        AppError e = with_path(step.error(), root_side(paths().root(), r));
        // The object went into a folder moved away right then: recorded by
        // its place, with that folder, whatever the mode, so that the next
        // look knows where it is.
        Left l = note.swapped ? swapped_left(r, e, note.landed, note.swapped_folder, note.swapped_now)
                              : Left{root_side(paths().root(), r), e, note.folder, note.landed};
        // Stored at once, the salvaging undo's too: a stop before the rest
        // of the entry is recorded must not lose it.
        if (note.swapped && !e.is(error::Kind::Db))
          TVL_TRY(record_left(id, std::span<const Left>(&l, 1), TVL_TRY(kept_original(paths().root(), record))));
        // The rest of this walk knows the folder standing in the stead of
        // the one moved away as a later look will: nothing goes into it.
        learned(l);
        // Recovery undoes everything else and leaves this object where it
        // is: nothing of the user's is deleted or overwritten, and the
        // transaction no longer blocks the engine. A database failure
        // records nothing, so it stops the undo.
        if (salvage && !e.is(error::Kind::Db)) {
          left.push_back(std::move(l));
          continue;
        }
        undone = fail(std::move(e));
      }
    }
    for (auto& place : maybe_not_found) {
      struct stat st {};
      if (::lstat(place.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        not_found.push_back(std::move(place));
    }
    if (!undone) {
      TVL_TRY(save_undone());
      TVL_TRY(save_journal(id, TransactionStatus::RecoveryFailed, records));
      return undone;
    }
    // Recorded before the entry counts as undone, so that a crash in
    // between cannot lose the record. Something of it is not as before: the
    // entry stays to be undone by a later rollback, and its parked
    // originals stay where they are.
    if (!left.empty()) {
      const std::optional<fs::path> kept = TVL_TRY(kept_original(paths().root(), record));
      TVL_TRY(record_left(id, left, kept));
    }
    // An old journal's entry is settled by its record: nothing later could
    // undo more of it.
    if (!left.empty() && record.renames) {
      const std::optional<fs::path> kept = TVL_TRY(kept_original(paths().root(), record));
      std::optional<fs::path> folder;
      for (const auto& l : left)
        if (l.folder) folder = l.folder;
      // The entry once, by the path it is listed by (partly_rolled_back).
      not_undone.push_back({detail::listed_path(paths().root(), record), kept, folder,
                            !kept && !folder && detail::had_earlier(paths().root(), record)});
      if (unsaved_from == unsaved_to) unsaved_to = i + 1;
      unsaved_from = i;
      continue;
    }
    if (held_open) {
      if (unsaved_from == unsaved_to) unsaved_to = i + 1;
      unsaved_from = i;
      continue;
    }
    renamed.note_undone(record);
    record.state = JournalState::Undone;
    if (unsaved_from == unsaved_to) unsaved_to = i + 1;
    unsaved_from = i;
    if (unsaved_to - unsaved_from >= kUndoneSaveRun) TVL_TRY(save_undone());
  }
  TVL_TRY(record_not_found(id, not_found));
  TVL_TRY(record_went_away(id, went_away));
  TVL_TRY(save_undone());
  if (!not_undone.empty()) {
    // Not all of it is as before: everything it parked stays for the
    // rollback that finishes it, and it says which files it left.
    TVL_TRY(renamed.flush());
    TVL_TRY(save_journal(id, TransactionStatus::PartlyRolledBack, records));
    if (left_out) *left_out = std::move(not_undone);
    return {};
  }
  // The undo is complete; what the transaction parked of its own making goes
  // now, before the final write, so that a crash here repeats this step at
  // the next recovery. A failure only leaves the copies behind.
  Result<void> discarded = detail::remove_work_dirs(paths(), id, records, reads);
  std::vector<fs::path> aside;
  if (discarded) discarded = discard_copies(run, id, records, parked_now, aside);
  if (!discarded)
    TVL_WARN(kLog, {{"transaction", id}, {"error", discarded.error().display()}}, "rolled-back copies kept");
  detail::prune_retention(records);
  TVL_TRY(renamed.flush());
  // A kept text is stored again with its states changed, not rebuilt from
  // the records (whose rename checks a committed rollback may have filled).
  const std::optional<std::string> text = kept ? undone_text(*kept, records) : std::nullopt;
  TVL_TRY(save_journal_text(id, TransactionStatus::RolledBack, records,
                            text ? std::optional<std::string_view>(*text) : std::nullopt));
  if (!aside.empty())
    run_behind([aside = std::move(aside)](const std::stop_token& stop) { remove_aside(aside, stop); });
  return {};
}

Result<void> FileEngine::rollback_with_authority(const std::string& id, Authority authority) const {
  const LiveRun live(shared_, id);
  return rollback_checked(id, authority, UndoMode::Strict);
}

// What rollback_gate found: the change's row and records, read once, and
// whether the rollback goes on, and how.
struct FileEngine::RollbackGate {
  // Refused before anything is read of the files, or nothing to do (rolled
  // back already); either way nothing below is set.
  std::optional<AppError> refusal;
  bool done = false;
  std::optional<FileEngine> engine;  // the one of the change's kind
  RollbackRow row;
  std::vector<JournalEntry> records;
  // A rollback finishing a change not fully undone (checked as such).
  bool finish = false;
  bool salvage = false;
};

Result<FileEngine::RollbackGate> FileEngine::rollback_gate(const std::string& id, Authority authority,
                                                           UndoMode mode, bool offer) const {
  RollbackGate gate;
  const auto refuse = [&](AppError why) -> Result<RollbackGate> {
    gate.refusal = std::move(why);
    return std::move(gate);
  };
  bool salvage = mode == UndoMode::Salvage;
  // A purged item is gone for good: neither the transaction that moved it
  // into the trash nor one that restored it may bring it back. Recovery of
  // an interrupted transaction still settles it (see parent_to_make).
  const bool purged = TVL_TRY(has_purged_trash(id));
  const auto purge_refusal = [] {
    return AppError::conflict("此事务包含用户已确认永久清空的回收站项，不能回滚").keyed("transaction.rollback_purged_trash", {});
  };
  auto read = rollback_row(id);
  if (!read && read.error().is(error::Kind::NotFound)) return refuse(std::move(read).error());
  gate.row = TVL_TRY(std::move(read));
  const RollbackRow& row = gate.row;
  const bool interrupted = is_interrupted(row.status);
  // An undo that left objects in place is taken up again the way recovery
  // took it: what can go back goes, the rest stays as it is. A purged item
  // it had put back into the trash settles as not found: the trash keeps
  // an item such a change still puts back from purges (trash_needs).
  const bool partly = row.status == TransactionStatus::PartlyRolledBack;
  if (purged && !salvage && !partly) return refuse(purge_refusal());
  if (purged && !interrupted && !partly) return refuse(purge_refusal());
  // Finishing such a change is a rollback: it is checked as one first.
  gate.finish = partly && !salvage;
  gate.salvage = (salvage && interrupted) || partly;
  if (authority != Authority::Desktop && is_desktop_plugin_kind(row.kind))
    return refuse(AppError::denied("适配包事务只能在桌面事务历史中回滚").keyed("transaction.rollback_desktop_only", {}));
  gate.engine.emplace(TVL_TRY(for_transaction(row.kind)));
  if (row.status == TransactionStatus::RolledBack) {
    gate.done = true;
    return gate;
  }
  if (row.status != TransactionStatus::Committed && !interrupted && !partly)
    return refuse(AppError::conflict("此事务尚未开始执行").keyed("transaction.not_started", {}));
  // An offer of one whose undo stopped midway needs no records: it goes on.
  if (offer && row.status != TransactionStatus::Committed) return gate;
  // Nor, mostly, does one of a committed change: its first record shows it
  // still in place, which is all the check of one undone already needs.
  if (offer && TVL_TRY(detail::in_place_by_first_record(row.journal_json))) return gate;
  {
    auto conn = db().conn();
    gate.records = TVL_TRY(decode_journal(*conn, id, row.journal_json));
    if (interrupted && row.journal_json.starts_with('[')) TVL_TRY(undone_in_summary(*conn, id, gate.records));
  }
  // Undone already: said plainly, nothing moved, the change stays as it is.
  if (row.status == TransactionStatus::Committed)
    if (auto undone = TVL_TRY(detail::already_undone(*gate.engine, id, gate.records))) return refuse(std::move(*undone));
  return gate;
}

Result<std::optional<AppError>> FileEngine::rollback_refusal(const std::string& id) const {
  const RollbackGate gate = TVL_TRY(rollback_gate(id, Authority::Desktop, UndoMode::Strict, true));
  if (gate.done)
    return std::optional<AppError>(
        AppError::conflict("此更改已回滚，无需再次回滚").keyed("transaction.already_rolled_back", {}));
  return gate.refusal;
}

Result<void> FileEngine::rollback_checked(const std::string& id, Authority authority, UndoMode mode) const {
  RollbackGate gate = TVL_TRY(rollback_gate(id, authority, mode, false));
  if (gate.refusal) return fail(std::move(*gate.refusal));
  if (gate.done) return {};
  const FileEngine& engine = *gate.engine;
  RollbackRow& row = gate.row;
  std::vector<JournalEntry>& records = gate.records;
  const bool finish = gate.finish, salvage = gate.salvage;
  detail::HeldContents held;
  if (finish) TVL_TRY(engine.check_finish(id, row.kind, records));
  if (row.status == TransactionStatus::Committed) {
    const auto checks = [&]() -> Result<RollbackProof> {
      RollbackProof proof = RollbackProof::Journal;
      for (const auto& participant : *participants())
        if (TVL_TRY(participant->check_rollback(engine, id, row.kind, records)) == RollbackProof::Payloads)
          proof = RollbackProof::Payloads;
      return proof;
    };
    // The participants' checks and the dry run only read, so they run side
    // by side when the dry run's readings cannot depend on the proof the
    // checks ask for; their refusals are still reported in this order, and
    // the payloads' check comes between them as before.
    std::optional<Result<void>> dry_run;
    Result<RollbackProof> checked = RollbackProof::Journal;
    if (runtime::hardware_threads() > 1 && payload_proof_reads_as_journal(records)) {
      std::atomic<bool> claimed{false};
      runtime::run_shared_after(
          1, [&] { checked = checks(); },
          [&] {
            // Once, on the helper (or here, when none could be started).
            if (!claimed.exchange(true)) dry_run = detail::committed_rollback_dry_run(engine, records, &held);
          });
    } else {
      checked = checks();
    }
    const RollbackProof proof = TVL_TRY(std::move(checked));
    if (proof == RollbackProof::Payloads) {
      // Each placed copy must still be exactly what the plan copied.
      for (auto& record : records) {
        if (record.entry.operation.op != Op::Copy || !record.renames) continue;
        for (auto& r : *record.renames) {
          if (same_path(r.to, record.entry.operation.dst)) {
            r.expected_content = record.entry.source;
            break;
          }
        }
      }
      TVL_TRY(detail::rollback_payloads_check(engine, records, &held));
    }
    TVL_TRY(dry_run ? std::move(*dry_run) : detail::committed_rollback_dry_run(engine, records, &held));
  }
  std::vector<LeftInPlace> left;
  auto undone = engine.undo_transaction(id, records, salvage ? UndoMode::Salvage : UndoMode::Strict, &held,
                                        row.status == TransactionStatus::Committed ? &row.journal_json : nullptr,
                                        &left, finish);
  // A rollback stopped half-way (the user's hands in the folder as it ran)
  // is taken up at once the way the next start would take it up: what can
  // go back goes, the rest is listed with its Finish now, not only after a
  // restart. A database failure settles nothing.
  if (!undone && !salvage && !undone.error().is(error::Kind::Db) &&
      TVL_TRY(rollback_row(id)).status == TransactionStatus::RecoveryFailed) {
    left.clear();
    TVL_TRY(engine.undo_transaction(id, records, UndoMode::Salvage, nullptr, nullptr, &left));
    undone = {};
  }
  // Recovery settles the transaction; anyone else asked for it undone.
  // Told as the change's list tells it, read from the disk now: a link
  // where a folder was is named as such, never the files behind it.
  if (undone && !left.empty() && mode != UndoMode::Salvage) {
    auto now = TVL_TRY(detail::still_left(engine, records, TVL_TRY(detail::read_left(engine, id, records))));
    undone = fail(not_fully_undone(now.empty() ? left : now));
  }
  // Freeing a large journal's records and readings is a noticeable part of
  // its rollback: done behind the answer, as nothing reads them any more.
  if (records.size() >= kFreeBehindFrom) {
    auto gone = std::make_shared<std::pair<std::vector<JournalEntry>, detail::HeldContents>>(std::move(records),
                                                                                            std::move(held));
    run_behind([gone = std::move(gone)](const std::stop_token&) mutable { gone.reset(); });
  }
  return undone;
}

Result<void> FileEngine::rollback_desktop_transaction(const std::string& id) const {
  auto guard = write_lock();
  return rollback_with_authority(id, Authority::Desktop);
}

}  // namespace tvl::transaction
