#pragma once
// Private to the transaction module: what a rollback reads of the many
// paths of one transaction, through folders it holds open for the run.
//
// Locks: the caller holds write_lock(). Threads: synchronous and blocking.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/guard_memo.h"
#include "files/transaction/records.h"
#include "files/transaction/test_probe_impl.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::transaction::detail {

// What a dry run's readings of placed files saw (HeldReading), by the
// rename whose content they proved: the undo walk that follows takes a
// file whose status still matches its reading for the content read, where
// it would read the file again. The paths the dry run passed through the
// path guard are kept too: the undo walk is the next step of the same
// rollback, under the same write lock (see GuardMemo).
class HeldContents {
 public:
  void keep(const JournalRename& rename, const HeldReading& reading) { seen_.insert_or_assign(&rename, reading); }
  const HeldReading* find(const JournalRename& rename) const {
    const auto at = seen_.find(&rename);
    return at == seen_.end() ? nullptr : &at->second;
  }
  GuardMemo& guarded() { return guarded_; }

 private:
  std::unordered_map<const JournalRename*, HeldReading> seen_;
  GuardMemo guarded_;
};

// A placed file read on a helper thread ahead of the dry run's checks: its
// fingerprint and what that reading saw of it (HeldReading).
struct AheadReading {
  Fingerprint fingerprint;
  HeldReading seen;
};

// The path guard remembered over the run (GuardMemo) and the folders of its
// paths held (DirCache): a large undo otherwise walks every path from "/"
// several times. Every answer is the one the plain reading gives: whatever
// the held folders cannot answer (a folder missing, replaced, a link) takes
// the plain reading, with its errors. `proof` as DirCache takes it for the
// readings: the dry run only reads, so a folder proven once in its pass
// serves it; the undo walk begins a pass at each rename (begin_step), so
// that the readings that judge one rename prove each folder once. Whatever
// changes something (held_to_change, remove) proves its folders at that use.
class RollbackReads {
 public:
  explicit RollbackReads(const FileEngine& engine,
                         safe_fs::platform::DirCache::Proof proof = safe_fs::platform::DirCache::Proof::Always);
  // It points into itself (its own guard memo).
  RollbackReads(const RollbackReads&) = delete;
  RollbackReads& operator=(const RollbackReads&) = delete;

  // check_content keeps what each of its readings saw in `into` (the dry
  // run), or takes a file still as `from` saw it for its content (the
  // undo); the paths either passes through the guard are remembered in the
  // same place. The records must stay where they are while either is used.
  void keep_readings(HeldContents& into) {
    keep_ = &into;
    guarded_ = &into.guarded();
  }
  void take_readings(HeldContents& from) {
    take_ = &from;
    guarded_ = &from.guarded();
  }

  // Only the paths passed through the guard, in `with`.
  void share_guard(HeldContents& with) { guarded_ = &with.guarded(); }

  // A new pass of the held folders: each is proven again at its next use.
  void begin_step() { dirs_.begin_pass(); }

  // FileEngine::stable_path under PathRules::Internal, remembered (the path
  // resolves to itself when it passes); a link on the way is refused naming
  // the path itself (see guard_unheld).
  Result<void> stable(const fs::path& path);

  // The held folder of `path` and its name. None when the folder cannot be
  // held (missing, replaced, a link): the caller takes the plain reading,
  // after stable_path, whose refusal is the one reported (the memo may have
  // passed the path before the folder was replaced).
  Result<std::optional<safe_fs::platform::DirCache::Parent>> held(const fs::path& path);
  // held for a step that changes something in the folder: proven at this
  // use, whatever the readings' proof.
  Result<std::optional<safe_fs::platform::DirCache::Parent>> held_to_change(const fs::path& path);

  // safe_fs::platform::identity of `path`: none when nothing is there or its
  // folder is missing.
  Result<std::optional<safe_fs::FileIdentity>> identity(const fs::path& path);

  // The identity at `path` right after a move put an object there through
  // its held folder (held_to_change): the folder proven again from "/"
  // against the one held, which a folder on the way swapped after its
  // proof took away with the object, then the name read through it. A
  // folder no longer at its path, or not held, takes the plain reading
  // from "/" (safe_fs::platform::identity), with its answers and errors.
  // As strong as that reading, at one kernel walk of the path instead of
  // an open and a close per folder of it.
  Result<std::optional<safe_fs::FileIdentity>> placed(const fs::path& path);

  // From now on the folder a move put an object into is proven at its next
  // use (any reading or change through it proves it first), or at the
  // latest at prove_placed, instead of at once: a run of moves into one
  // folder then proves it once after the last of them, each move's own
  // proofs before it standing for the moves before. For a strict undo of
  // `records`, which stay where they are while this lives: an entry whose
  // move's folder then fails its proof is not undone (prove_placed), and
  // whatever changes something next is refused naming it (held_to_change).
  void defer_placed_proofs(std::span<const JournalEntry> records) { records_ = records; }

  // placed, for the move of `rename` (of `record`, at the state it had
  // before its undo): with deferred proofs, the name read through the held
  // folder the move went through, that folder's proof owed (see
  // defer_placed_proofs); otherwise as placed.
  Result<std::optional<safe_fs::FileIdentity>> placed(const fs::path& path, const JournalEntry& record,
                                                      const JournalRename& rename);

  // An entry whose object a move put into a folder that was no longer at
  // its path when proven: its position in the records, its state before
  // its undo, and the refusal naming its place.
  // The move itself and the folder found standing at the place of the one
  // it went into when proven (none: nothing there), as the proof right
  // after a move records them.
  // `folder`: the folder moved away (see swapped_top), `landed` what
  // stands at its place now.
  struct Unplaced {
    std::size_t index = 0;
    JournalState state = JournalState::Done;
    AppError refusal;
    const JournalRename* rename = nullptr;
    std::optional<safe_fs::FileIdentity> landed = std::nullopt;
    fs::path folder = {};
    // Where `folder` was found then, when the walk could tell (see
    // where_now).
    std::optional<fs::path> now = std::nullopt;
  };
  // Proves every folder whose proof is owed, now: the entries whose moves
  // it (or an earlier use) found out of place, earliest in the walk first.
  // Then every folder of the root that a move noted by moved_into went into
  // since the last call, by its path: one no longer there took every
  // object moved into it along, whatever the proofs found before, so each
  // of those entries is told out of place too. Nothing is owed afterwards.
  std::vector<Unplaced> prove_placed();

  // Notes the identity of `folder` and of each folder above it, the first
  // time the walk moves something into it: what swapped_top compares. The
  // folders noted now go to the sink (see keep_chain) first, so that a stop
  // right after the move still finds them stored.
  Result<void> note_chain(const fs::path& folder);
  using ChainSink = std::function<Result<void>(
      std::span<const std::pair<std::string, std::optional<safe_fs::FileIdentity>>> noted)>;
  void keep_chain(ChainSink sink) { sink_ = std::move(sink); }
  // The folder that went away with `folder`: the first folder from the top
  // of its noted chain whose identity is no longer the one noted (a folder
  // above moved away takes the ones below along); `folder` itself when
  // none differs or none was noted.
  fs::path swapped_top(const fs::path& folder);
  // Where `top` (a folder above `held`, or `held` itself) is now, read from
  // `dir`, the descriptor of `held` that the walk kept: the folder went
  // away with everything below it. None when that cannot be told (removed,
  // or a name that does not lead back to it).
  static std::optional<fs::path> where_now(int dir, const fs::path& held, const fs::path& top);
  // The held folder of `path` whose proof right after a move found it no
  // longer at its path (see DirCache::let_go_parent).
  std::optional<int> let_go_folder(const fs::path& path) const { return dirs_.let_go_parent(path); }

  // For an undo of `records`, which stay where they are while this lives:
  // the moves noted by moved_into are proven again at prove_placed.
  void track_moves(std::span<const JournalEntry> records) { tracked_ = records; }
  // A move of `rename` (of `record`, at the state it had before its undo)
  // that put its object at `target`, in a folder of the root, and found it
  // there. `into`: the folder it went through, when held.
  void moved_into(const fs::path& target, const JournalEntry& record, const JournalRename& rename,
                  std::optional<int> into);

  // FileEngine::check_rollback_content of the object at `current`, a
  // regular file read through its held folder. With `ahead`, a file whose
  // status through that folder still shows what that reading saw holds the
  // bytes it read, and is not read again.
  Result<void> check_content(const JournalEntry& record, const JournalRename& rename, const fs::path& current,
                             const AheadReading* ahead = nullptr);

  // remove_owned of `path`, through its held folder.
  Result<bool> remove(const fs::path& path, Owned type, const std::optional<safe_fs::FileIdentity>& expected);

 private:
  // The full guard of a path whose folder no held one answers (missing,
  // replaced, a link): its refusal, or for a link on the way the stable-path
  // refusal naming `path` itself.
  Result<void> guard_unheld(const fs::path& path);

  // The refusal of the first move found out of place, if any (see
  // defer_placed_proofs).
  Result<void> placed_refusal() const;

  const FileEngine& engine_;
  safe_fs::platform::DirCache dirs_;
  // With deferred proofs: the records, and each move whose folder was
  // marked, by its tag (an index here).
  struct Moved {
    const JournalEntry* record = nullptr;
    const JournalRename* rename = nullptr;
    JournalState state = JournalState::Done;
  };
  std::span<const JournalEntry> records_;
  std::vector<Moved> moved_;
  // With tracked moves: the records, and each folder moved into since the
  // last prove_placed, by its path, with the identity it had then.
  struct MovedInto {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<Moved> moves;
    // The folder itself, held: a folder moved away still tells where it
    // went (see where_now).
    safe_fs::Fd held;
  };
  std::span<const JournalEntry> tracked_;
  std::unordered_map<std::string, MovedInto> moved_into_;
  // note_chain's readings, by path: none where nothing was there.
  std::unordered_map<std::string, std::optional<safe_fs::FileIdentity>> chain_;
  ChainSink sink_;
  GuardMemo own_guarded_;
  GuardMemo* guarded_ = &own_guarded_;
  safe_fs::platform::DirCache::Proof proof_;
  HeldContents* keep_ = nullptr;
  const HeldContents* take_ = nullptr;
};

// FileEngine::validate_committed_rollback, keeping what its readings of the
// placed files saw in `held` when given.
Result<void> committed_rollback_dry_run(const FileEngine& engine, std::span<const JournalEntry> records,
                                        HeldContents* held);

// Test seam: while one lives, every reading committed_rollback_dry_run
// takes ahead of its checks calls `observe` with the file's path, right
// after the reading and before the checks may take it, on the helper
// thread. Only one at a time, made and dropped outside a rollback; not for
// production use.
class AheadReadingProbe : public TestProbe<AheadReadingProbe, void(const fs::path& file)> {
 public:
  using TestProbe::TestProbe;
};

// Test seam: while one lives, the dry run's checks call `observe` with the
// path of each file a helper may read ahead, right before they take that
// reading (or, the helper not there yet, read the file themselves), on the
// checks' thread. A test that needs the helper to have read something first
// holds the checks here until it has, instead of hoping the helper is
// scheduled early. Only one at a time, made and dropped outside a
// rollback; not for production use.
class AheadTakeProbe : public TestProbe<AheadTakeProbe, void(const fs::path& file)> {
 public:
  using TestProbe::TestProbe;
};

// Test seam: while one lives, every step of the undo walk calls `observe`
// with the path of the object it moves back, before the step reads
// anything, on the thread that rolls back. Only one at a time, made and
// dropped outside a rollback; not for production use.
class UndoStepProbe : public TestProbe<UndoStepProbe, void(const fs::path& placed)> {
 public:
  using TestProbe::TestProbe;
};

// Test seam: while one lives, the undo walk calls `observe` with a rename's
// `to` once its readings have decided to move that object back, before the
// move proves the folders it goes through. Only one at a time, made and
// dropped outside a rollback; not for production use.
class UndoMoveProbe : public TestProbe<UndoMoveProbe, void(const fs::path& to)> {
 public:
  using TestProbe::TestProbe;
};

// Test seam: while one lives, the undo walk calls `observe` with the path
// an object was just moved to, right after the move and before the folder
// it went into is proven. Only one at a time, made and dropped outside a
// rollback; not for production use.
class UndoPlacedProbe : public TestProbe<UndoPlacedProbe, void(const fs::path& target)> {
 public:
  using TestProbe::TestProbe;
};

// FileEngine::validate_rollback_payloads, the paths it guards remembered in
// `held` when given (for the dry run that follows).
Result<void> rollback_payloads_check(const FileEngine& engine, std::span<const JournalEntry> records,
                                     HeldContents* held);

// remove_work_dirs, through the held folders of `reads`.
Result<void> remove_work_dirs(const storage::AppPaths& layout, std::string_view transaction_id,
                              std::span<const JournalEntry> records, RollbackReads& reads);

// The content a rename's object must still have for a rollback to move it
// (see FileEngine::check_rollback_content); none: any.
std::optional<Fingerprint> rollback_expected_content(const JournalEntry& record, const JournalRename& rename);

}  // namespace tvl::transaction::detail
