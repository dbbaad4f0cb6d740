#pragma once
// Private to the transaction module: the batches apply runs its entries in
// (batches.cpp), as apply_approved drives them: which entries may join one,
// and the runner that prepares, journals and finishes each.
//
// Threads: see BatchRunner.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/guard_memo.h"
#include "files/transaction/records.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::transaction::detail {

namespace pf = safe_fs::platform;

// A batch closes once its payloads reach this many bytes.
constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 30;

// What kind of batch an entry can join: entries that only add something new
// (above), or moves that replace nothing within one volume. A batch holds
// entries of one kind. A batch of moves builds nothing: its one durable
// journal write records every move's rename before the first runs, the
// renames run in plan order, and the volumes they changed are flushed once
// for all the batches, before the commit (see moved_on). As with the new
// files, a move that never ran, or whose rename the disk lost, is found at
// its source and skipped by recovery. The plan builder refuses plans whose
// paths overlap, so no move of a batch depends on another having run.
enum class BatchKind : std::uint8_t { None, New, Move };

// The entries per batch of `kind` for a plan of `plan_entries` (see
// batches.cpp).
std::size_t batch_entries(std::size_t plan_entries, BatchKind kind);

// `same_volume` tells, for a move, whether its target's folder lies on the
// source's volume (a move across volumes copies, on its own).
BatchKind batch_kind(const PlannedEntry& entry, const ApplyEvidence& evidence, bool same_volume);

// Whether the move's target folder is on the volume of the source (whose
// identity the pre-flight read). A missing folder counts as another volume.
// The folder's volume as the pre-flight's guard read it is taken where the
// evidence carries it; otherwise, with `dirs`, the folder is looked up from
// its parent held there (proven once per pass: this only reads). An answer gone stale by the rename does
// no harm: a batch's move that meets another volume runs on its own.
bool move_within_volume(const PlannedEntry& entry, const ApplyEvidence& evidence, pf::DirCache* dirs = nullptr);

// One entry of a batch: the renames it will record, and its payload file,
// held open from the content check to the rename.
struct BatchItem {
  std::vector<JournalRename> renames;
  // The entry made a work directory of its own (for the folders it creates).
  bool own_work_dir = false;
  // A move: its last rename is the source's own, and it has no payload.
  bool move = false;
  safe_fs::Fd payload;
  // A large copy is made after every entry of the batch is prepared, side
  // by side with the other large ones: its open source, and the digest of
  // what was written once it is done.
  safe_fs::Fd source;
  std::optional<Result<Fingerprint>> copied;
  // A small copy deferred so too (see BatchRunner::prepare): what fstat read
  // of its source, and the permission bits its new payload has.
  std::optional<struct stat> source_st;
  std::optional<mode_t> created_permissions;
  // The entry's record as the batch's journal write and, once done, the
  // later writes store it (made by prepare, beside the caller's work).
  std::string intent_text;
  std::string done_text;
};

// The work directory a batch builds its payloads in: the first entry's, so
// that a batch makes and removes one directory instead of one per entry
// (removing one costs a disk discard on some volumes). Every name in it is
// the entry's own, and rollback and the sweep remove it with its contents
// as they remove any entry's work directory.
struct SharedWork {
  const JournalEntry* record = nullptr;
  std::size_t first = 0;
  bool made = false;
};

// Where a batch failed: the entry, and the records [unjournaled_first,
// unjournaled_end) that must still be stored as "intent" because they were
// prepared (their payloads may exist) but nothing of their batch was
// journaled yet.
struct BatchFailure {
  std::size_t index = 0;
  std::size_t unjournaled_first = 0;
  std::size_t unjournaled_end = 0;
  // Storing an entry's "done" failed: the error is returned at once.
  bool progress = false;
};

// One batch, from its preparation to its renames. Its flush may run on
// another thread while the next batch is prepared; it is joined before the
// payloads it flushes are closed (members go in reverse order).
struct Batch {
  std::size_t first = 0;
  std::size_t last = 0;
  std::vector<BatchItem> items;
  SharedWork shared;
  // errno of a failed flush, 0 once everything is on disk.
  std::future<int> flushing;
};

// The JSON text of the whole journal as the commit stores it, built as the
// entries finish, in plan order, so that the commit does not serialize
// every record again.
class JournalText {
 public:
  // Appends a finished entry's record, already serialized; its place in
  // the text.
  std::pair<std::size_t, std::size_t> append(std::string_view record) {
    text_ += entries_++ == 0 ? '[' : ',';
    const std::size_t at = text_.size();
    text_ += record;
    return {at, record.size()};
  }
  Result<void> append(const JournalEntry& record) {
    append(TVL_TRY(to_json(record)));
    return {};
  }
  // Room for `entries` more records of about `each` bytes, taken once the
  // text must grow anyway: a large plan's text is then not copied again (and
  // its fresh pages faulted in) at every doubling.
  void reserve(std::size_t entries, std::size_t each) {
    const std::size_t wanted = text_.size() + entries * (each + 1) + 2;
    if (wanted > text_.capacity()) text_.reserve(wanted + wanted / 8);
  }
  std::string_view at(std::pair<std::size_t, std::size_t> place) const {
    return std::string_view(text_).substr(place.first, place.second);
  }
  // The finished text, once every one of `entries` records is in.
  std::optional<std::string_view> finish(std::size_t entries) {
    if (entries_ != entries || entries == 0) return std::nullopt;
    if (!closed_) text_ += ']';
    closed_ = true;
    return std::string_view(text_);
  }

 private:
  std::string text_;
  std::size_t entries_ = 0;
  bool closed_ = false;
};

// The folder of a game root that a batch's last renames went into, held
// from the first of them until it is proven: the proof that each of them
// is at its place, made once for the run of renames into one folder
// instead of once per rename. A folder on the way swapped between a
// rename and the proof took the object away with it; the proof asks, from
// "/" and following no link (names_directory), whether the folder's path
// still names the very folder held, whose descriptor is kept (duplicated)
// so that its identity cannot pass to another folder meanwhile. It is
// made before each further rename into the folder (which then goes
// through the folder held, not one opened again from the path) and once
// after the last, so a swap at any moment from the folder's first rename
// on is found, and the batch fails like any failed step.
class PlacedFolder {
 public:
  bool held() const { return dir_.valid(); }
  // Whether `folder` (a path's text up to its last '/') is the one held.
  bool holds(std::string_view folder) const { return dir_.valid() && folder == path_; }
  int dir() const { return dir_.get(); }
  // The batch's entry whose rename was the first into the folder held.
  std::size_t entry() const { return entry_; }
  // Holds the open folder `dir` at `folder` from the rename `first` (of
  // the batch's entry `entry`) on, letting go of any held before.
  Result<void> hold(std::string_view folder, int dir, const JournalRename& first, std::size_t entry);
  // Whether the folder's path still names the folder held.
  bool proven() const;
  void release() { dir_.reset(); }
  // The refusal of a failed proof: the first rename held is not at its
  // place (as ownership_conflict_in_root names it, under `data_root`).
  AppError refusal(const fs::path& data_root) const;

 private:
  std::string path_;
  safe_fs::Fd dir_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  fs::path first_to_;
  fs::path first_from_;
  std::size_t entry_ = 0;
};

// A batch as prepare left it, with where it failed when it did.
struct Prepared {
  Result<Batch> batch;
  BatchFailure failure;
};

// Runs the batches of one apply. A batch is prepared (payloads built and
// checked), journaled (its record written and its flush started) and
// finished (flush awaited, renames run, progress stored). The next batch is
// prepared on a helper thread while the previous one is finished: nothing
// of it is renamed or journaled before the previous batch is finished, it
// only builds payloads in its own work directory, and the folders the
// previous batch will make count as made for it. A failure leaves the
// journal as the single-batch order would: the earlier batch journaled with
// none, some or all of its renames run, the later one prepared (wholly or
// in part) and unjournaled.
//
// Threads: prepare may run on one helper thread while the caller journals
// or finishes another batch; it alone uses the guard memo, the folders
// made, the copy buffer and its folder cache, and it only reads the
// records of its own entries. At most one prepare runs at a time, and
// forget_made is called only while none does.
class BatchRunner {
 public:
  BatchRunner(const FileEngine& engine, const std::string& id, const FilePlan& plan,
              std::vector<JournalEntry>& records, std::span<const ApplyEvidence> evidence, GuardMemo& guarded,
              pf::DirCache& dirs, std::vector<std::uint8_t>& buffer, JournalText& text,
              std::vector<detail::CopiedPayload>& copied_ahead)
      : engine_(engine), id_(id), plan_(plan), records_(records), evidence_(evidence), guarded_(guarded),
        dirs_(dirs), buffer_(buffer), text_(text), copied_ahead_(copied_ahead) {}

  // Builds the payloads and renames of the entries [first, last), all
  // batchable.
  Prepared prepare(std::size_t first, std::size_t last);

  // The same, on a helper thread when one can be had.
  std::future<Prepared> prepare_aside(std::size_t first, std::size_t last);

  // Writes the batch's one record, every entry "intent" with all the renames
  // it is about to perform, and starts the flush that makes it and the
  // payloads durable.
  Result<void> journal(Batch& batch, BatchFailure& failure);

  // The folders finish holds, handed over once the runner is done with them.
  pf::DirCache take_folders() { return std::move(finish_dirs_); }

  // A folder on each volume the batches' moves renamed into. A move batch
  // needs no flush of its own: a rename the disk lost is found at its source
  // and skipped, as one that never ran, so the moves only have to be on disk
  // before the plan is committed, where one flush of these volumes takes
  // every batch's along.
  std::span<const std::pair<std::uint64_t, fs::path>> moved_on() const { return moved_on_; }

  // Folders made by earlier batches are not taken for granted by batches
  // after an entry that ran on its own.
  void forget_made() { made_.clear(); }

  // Stores the records of the last finished batch as "done", if not yet,
  // without waiting for the disk: what they add to the "intent" records
  // already stored tells recovery nothing (see finish). Called before the
  // next single entry's record is written and once the next batch's flush
  // has started; the commit's journal replaces the last batch's instead.
  Result<void> save_done();

  // Waits for the batch's flush, then runs its renames in plan order and
  // stores the entries' progress. Hands back where the batch ended: its
  // last entry, or the move that met another volume (see cross_volume).
  Result<std::size_t> finish(Batch& batch, BatchFailure& failure);

 private:
  Result<Batch> prepare(std::size_t first, std::size_t last, BatchFailure& failure);

  // The copies prepare deferred among the batch's entries [start, end),
  // made side by side, then checked in plan order.
  Result<void> copy_deferred(Batch& batch, std::size_t start, std::size_t end, BatchFailure& failure);

  // The move at `at` could not be renamed across volumes (which its folder's
  // device did not tell, as with two mounts of one file system): like a
  // single entry's move that meets another volume, its rename leaves the
  // journal again, and so does every rename of the batch's later entries,
  // none of which ran; they are stored back as before the batch, durably,
  // and applied one by one from there (the move by a copy).
  Result<void> cross_volume(Batch& batch, std::size_t at);

  const FileEngine& engine_;
  const std::string& id_;
  const FilePlan& plan_;
  std::vector<JournalEntry>& records_;
  std::span<const ApplyEvidence> evidence_;
  GuardMemo& guarded_;
  // prepare's folders (the pre-flight's cache, which holds the sources'
  // folders already); finish keeps its own, since both can run at once.
  pf::DirCache& dirs_;
  pf::DirCache finish_dirs_;
  std::vector<std::uint8_t>& buffer_;
  // Folders made, or to be made by a journaled batch, or found in place.
  PathSet made_;
  JournalText& text_;
  // The payloads the pre-flight copied, by entry (an empty one where none);
  // each entry's taken only by the prepare of its batch.
  std::vector<detail::CopiedPayload>& copied_ahead_;
  // The last finished batch's records not stored as "done" yet: their
  // places in the journal's text, from the entry done_first_ on.
  std::vector<std::pair<std::size_t, std::size_t>> unsaved_done_;
  std::size_t done_first_ = 0;
  std::vector<std::pair<std::uint64_t, fs::path>> moved_on_;
};

}  // namespace tvl::transaction::detail
