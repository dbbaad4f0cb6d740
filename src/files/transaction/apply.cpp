// Applying plans: the pre-flight that checks every entry against what its
// plan saw (reading large files side by side and copying large sources
// once), then the entries in plan order, in batches where they allow it and
// one by one otherwise, and the commit; a failure rolls back what ran.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/logging/logging.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/shared_work.h"
#include "platform/runtime/sync.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/batch_impl.h"
#include "files/transaction/archive_checks.h"
#include "files/transaction/archive_ops.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/guard_memo.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "files/transaction/transaction_impl.h"
#include "files/transaction/write_lock.h"
#include "platform/util/util.h"

namespace tvl::transaction {

namespace detail {

namespace pf = safe_fs::platform;

// fingerprint_checked of a file the plan saw as a regular file, read
// through the apply's held folders (fingerprint_in).
Result<std::optional<Fingerprint>> fingerprint_held(pf::DirCache& dirs, const fs::path& path,
                                                    const std::optional<Fingerprint>& seen, pf::DirCache::Proof proof) {
  if (!seen || seen->kind != "file") return fingerprint_checked(path);
  return fingerprint_in(dirs, path, ProtectedNames::Allow, nullptr, proof);
}

namespace {

void probe_ahead(AheadCopyStage stage, const fs::path& source, const fs::path& payload) {
  if (const auto* observe = AheadCopyProbe::current()) (*observe)(stage, source, payload);
}

}  // namespace

}  // namespace detail

namespace {

namespace pf = safe_fs::platform;

using detail::GuardMemo;
using runtime::hardware_threads;
using runtime::run_shared;

// Destroys `held` on the runtime's blocking pool, or here when the pool
// takes no more work.
template <typename... Held>
void release_aside(runtime::Runtime& runtime, Held&&... held) {
  auto all = std::make_unique<std::tuple<std::decay_t<Held>...>>(std::forward<Held>(held)...);
  (void)runtime.spawn_blocking([all = std::move(all)]() mutable { all.reset(); });
}

using detail::ApplyEvidence;
using detail::CrossDevice;
using detail::execute_entry;
using detail::save_entry;
using detail::with_path;
using detail::work_dir_of;
using detail::batch_entries;
using detail::batch_kind;
using detail::Batch;
using detail::BatchFailure;
using detail::BatchKind;
using detail::BatchRunner;
using detail::copy_hashed;
using detail::ensure_work_dir;
using detail::fingerprint_held;
using detail::JournalText;
using detail::kBatchBytes;
using detail::move_within_volume;
using detail::Prepared;
using detail::refuse_archive;
using detail::RenamedVolumes;
using detail::run_aside;
using detail::Unsynced;
using detail::without_sync;
using detail::DeferredCheckpoints;
using detail::kDeferCheckpointEntries;

Result<void> save_progress(db::Connection& conn, const std::string& id, std::size_t index,
                           const JournalEntry& record) {
  return without_sync(conn, [&] { return save_entry(conn, id, index, record); });
}

// The same for the records [first, last) of a batch, in one write.
Result<void> save_progress_range(db::Connection& conn, const std::string& id, std::span<const JournalEntry> records,
                                 std::size_t first, std::size_t last) {
  return without_sync(conn, [&] { return detail::save_entries(conn, id, records, first, last); });
}

Result<void> record_error(const FileEngine& engine, const std::string& id, const AppError& e) {
  auto conn = engine.db().conn();
  TVL_TRY(conn->execute("UPDATE file_transactions SET error=?1 WHERE id=?2", e.display(), id));
  return {};
}

// A large copy made during the pre-flight (copy_ahead): its payload in the
// entry's work directory and what the one read of its source saw. The
// in-order check takes the payload's digest as the source's fingerprint.
struct PreCopy {
  // Without an identity when no payload was made (see copy_ahead).
  detail::CopiedPayload payload;
  // The file read, and whether its path still named it after the copy.
  std::optional<safe_fs::FileIdentity> source_identity;
  bool source_kept = false;
};

// Pre-flight fingerprints of one entry computed ahead of the in-order
// checks; an empty slot is fingerprinted in order as usual.
struct Prefetched {
  std::optional<Result<std::optional<Fingerprint>>> target;
  std::optional<Result<std::optional<Fingerprint>>> source;
  // A copy made ahead instead of the source's fingerprint.
  std::optional<Result<PreCopy>> copy;
  // A small move source read ahead: the identity of the very file read,
  // and what that reading saw of it when held (for a copy too, where the
  // plan's reading was taken).
  std::optional<safe_fs::FileIdentity> source_identity;
  std::optional<HeldReading> source_held;
  // A small copy source read ahead through its folder as a regular file.
  bool source_read_as_file = false;
};

// Below this a file is hashed faster than a thread is started for it.
constexpr std::uint64_t kPrefetchMinBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kPrefetchMinTotal = std::uint64_t{16} << 20;
constexpr unsigned kPrefetchMaxThreads = 8;

// require_identity of a path through the apply's held folders; whatever the
// folders cannot answer takes the plain reading, with its errors.
Result<safe_fs::FileIdentity> identity_held(pf::DirCache& dirs, const fs::path& path) {
  if (auto up = dirs.parent(path)) {
    if (auto found = pf::identity_at(up->dir, up->name); found && *found) return **found;
  }
  return require_identity(path);
}

// The volume of the folder of `target` as the guard just read it, where
// its check read that folder (a plain path's folder judged by its parent).
std::optional<std::uint64_t> folder_volume_seen(const GuardMemo& guarded, const fs::path& target) {
  const std::string_view text = target.native();
  if (!paths::is_plain_absolute(text)) return std::nullopt;
  const std::size_t cut = text.rfind('/');
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const auto dev = guarded.folder_volume(text.substr(0, cut));
  if (!dev) return std::nullopt;
  return safe_fs::volume_of(*dev);
}

// The plan's own reading of an entry's source, where the planner kept it.
const HeldReading* plan_reading(const FileEngine::SourceReadings& readings, std::size_t index) {
  if (!readings || index >= readings->size() || !(*readings)[index]) return nullptr;
  return &*(*readings)[index];
}

// The identity of the file at `path` when its status still shows the
// plan's held reading of it: the bytes are the ones the plan carries. Both
// come from one reading of the name, so the identity is that of the very
// file shown unchanged. None sends the caller to its reading.
std::optional<safe_fs::FileIdentity> held_source(pf::DirCache& dirs, const fs::path& path, const HeldReading& held,
                                                 pf::DirCache::Proof proof) {
  auto up = dirs.parent(path, proof);
  if (!up) return std::nullopt;
  struct stat now {};
  auto id = pf::identity_at(up->dir, up->name, now);
  // A file of more than one name has no identity (see identity_at).
  if (!id || !*id || !S_ISREG(now.st_mode) || !held.holds(now)) return std::nullopt;
  return **id;
}

// A move or copy whose source still shows the plan's held reading takes it
// as read ahead: its fingerprint is the plan's. A move also takes the
// identity just read (it is renamed by it); a copy is only known to be a
// file in its folder, as a reading through that folder shows it, and its
// payload is proven when it is made: by its digest, or, while the source
// still shows the reading (carried on for both), by that (copy_held).
bool take_held(Prefetched& slot, pf::DirCache& dirs, const PlannedEntry& e, const HeldReading* held,
               pf::DirCache::Proof proof) {
  if (!held || (e.operation.op != Op::Move && e.operation.op != Op::Copy)) return false;
  auto id = held_source(dirs, e.operation.src, *held, proof);
  if (!id) return false;
  slot.source.emplace(e.source);
  slot.source_held = *held;
  if (e.operation.op == Op::Copy) {
    slot.source_read_as_file = true;
    return true;
  }
  slot.source_identity = *id;
  return true;
}

// A plan of many small files spends its pre-flight opening and hashing
// them one by one; from kPrefetchSmallSources of them on, their sources are
// read side by side too, in runs of neighbouring entries (which mostly
// share a folder), each thread through folders it holds itself.
constexpr std::size_t kPrefetchSmallSources = 256;
constexpr std::size_t kPrefetchSmallRun = 64;
constexpr unsigned kPrefetchSmallThreads = 4;

void prefetch_small_sources(const FilePlan& plan, const FileEngine::SourceReadings& readings,
                            const std::vector<bool>& copies, std::vector<Prefetched>& out) {
  std::vector<std::size_t> small;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& e = plan.entries[i];
    // A source copied ahead is read by its copy alone.
    if (i < copies.size() && copies[i]) continue;
    if ((e.operation.op == Op::Copy || e.operation.op == Op::Move) && e.source && e.source->kind == "file" &&
        e.source->size < kPrefetchMinBytes)
      small.push_back(i);
  }
  const auto threads = std::min<std::size_t>(hardware_threads(), kPrefetchSmallThreads);
  if (small.size() < kPrefetchSmallSources || threads < 2) return;
  std::atomic<std::size_t> next{0};
  // These are readings only: each run proves a folder once, at its first
  // file (see DirCache). What a later step changes is proven again then.
  constexpr auto once = pf::DirCache::Proof::OncePerPass;
  const auto work = [&] {
    pf::DirCache dirs;
    for (std::size_t run; (run = next.fetch_add(kPrefetchSmallRun)) < small.size();) {
      dirs.begin_pass();
      for (std::size_t j = run; j < std::min(small.size(), run + kPrefetchSmallRun); ++j) {
        const auto& e = plan.entries[small[j]];
        auto& slot = out[small[j]];
        // One still as the plan read it is not read again.
        if (take_held(slot, dirs, e, plan_reading(readings, small[j]), once)) continue;
        // A move's source is renamed by its identity, which is taken from
        // the descriptor its content is read through.
        if (e.operation.op == Op::Move)
          slot.source.emplace(fingerprint_in(dirs, e.operation.src, ProtectedNames::Allow, &slot.source_identity,
                                             once, &slot.source_held));
        else {
          // The file read through its folder, as fingerprint_held reads one
          // the plan saw as a file; whether it was shows in its identity.
          std::optional<safe_fs::FileIdentity> read;
          slot.source.emplace(fingerprint_in(dirs, e.operation.src, ProtectedNames::Allow, &read, once));
          slot.source_read_as_file = read.has_value();
        }
      }
    }
  };
  run_shared(threads, work);
}

// Hashing is what a plan of large files spends its pre-flight on, and the
// files are independent, so the large ones are fingerprinted side by side
// before the checks run. This only reads, with one exception: the sources
// of the entries `copies` marks are copied into their payloads instead
// (`copy`), which reads each once where hashing it here and copying it
// later read it twice; a payload lies in its entry's work directory, which
// nothing but the entry itself uses. The checks still run one entry at a
// time in plan order, each taking its result from here, so the first
// failure reported is the one the plain order meets. Every content that
// matters is fingerprinted again right before it is used (the target
// before it is parked, a move's source before it is moved), or is the
// digest of the very bytes placed (a copy's payload), so reading a little
// earlier opens nothing.
// `copy` is handed the entry and the calling thread's copy buffer, which it
// reuses from one copy to the next.
std::vector<Prefetched> prefetch_fingerprints(
    const FilePlan& plan, const FileEngine::SourceReadings& readings, const std::vector<bool>& copies,
    const std::function<Result<PreCopy>(std::size_t, std::vector<std::uint8_t>&)>& copy) {
  std::vector<Prefetched> out(plan.entries.size());
  enum class Kind : std::uint8_t { target, source, copy };
  struct Job {
    std::size_t entry;
    Kind kind;
  };
  std::vector<Job> jobs;
  std::uint64_t total = 0;
  bool copying = false;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& e = plan.entries[i];
    if (e.operation.is_archive()) continue;
    if (e.before && e.before->size >= kPrefetchMinBytes) {
      jobs.push_back({i, Kind::target});
      total += e.before->size;
    }
    if (i < copies.size() && copies[i]) {
      jobs.push_back({i, Kind::copy});
      total += e.source->size;
      copying = true;
    } else if ((e.operation.op == Op::Copy || e.operation.op == Op::Move) && e.source &&
               e.source->size >= kPrefetchMinBytes) {
      jobs.push_back({i, Kind::source});
      total += e.source->size;
    }
  }
  prefetch_small_sources(plan, readings, copies, out);
  // The copies are made here whatever their number.
  if (!copying && (jobs.size() < 2 || total < kPrefetchMinTotal)) return out;
  const auto wanted = std::min<std::size_t>({jobs.size(), hardware_threads(), kPrefetchMaxThreads});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::vector<std::uint8_t> buffer;
    for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();) {
      const auto& job = jobs[j];
      const auto& op = plan.entries[job.entry].operation;
      switch (job.kind) {
        case Kind::copy:
          out[job.entry].copy.emplace(copy(job.entry, buffer));
          break;
        case Kind::source:
          out[job.entry].source.emplace(fingerprint_checked(op.src));
          break;
        case Kind::target:
          out[job.entry].target.emplace(fingerprint_checked(op.dst));
          break;
      }
    }
  };
  run_shared(wanted, work);
  return out;
}

// The pre-flight's copy of a source (see prefetch_fingerprints): the file
// at `from` opened without following links, copied and hashed into a new
// "payload" in the entry's work directory (made here; its path was guarded
// by the caller), which is closed again: its entry opens it by name and
// identity when it places it (reopen_copied). The payload takes the
// source's permission bits, so a source its owner may not read (this
// process read it as another) is not copied here: its payload could not be
// opened again, and its entry copies it as before. `buffer` is the calling
// thread's. A failure leaves what it made for the caller to remove.
Result<PreCopy> copy_ahead(const fs::path& from, const JournalEntry& record, std::vector<std::uint8_t>& buffer) {
  auto source = TVL_TRY(pf::open_regular(from));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", from)));
  PreCopy out;
  if ((st.st_mode & S_IRUSR) == 0) return out;
  out.source_identity = TVL_TRY(pf::identity_of(source.get()));
  bool made = false;
  const fs::path to = TVL_TRY(ensure_work_dir(record, made)) / "payload";
  detail::probe_ahead(detail::AheadCopyStage::SourceOpened, from, to);
  {
    const safe_fs::Fd payload = TVL_TRY(pf::create_new(to));
    out.payload.fingerprint = TVL_TRY(copy_hashed(source, st, from, payload, to, buffer));
    out.payload.identity = TVL_TRY(pf::identity_of(payload.get()));
    if (!out.payload.identity) return fail(ownership_conflict(to));
  }
  out.source_kept = pf::verify_regular_at(source.get(), from).has_value();
  detail::probe_ahead(detail::AheadCopyStage::PayloadClosed, from, to);
  return out;
}

}  // namespace

Result<FilePlan> FileEngine::apply_file_ops(const std::string& id, std::string* text) const {
  auto guard = write_lock();
  return apply_with_authority(id, Authority::Plain, text);
}

Result<FilePlan> FileEngine::apply_with_authority(const std::string& id, Authority authority,
                                                  std::string* text) const {
  if (TVL_TRY(interrupted_count()) > 0)
    return fail(AppError::denied("存在待恢复的文件事务，暂时不能执行新变更"));
  const TransactionState state = TVL_TRY(transaction_state(id));
  if (state.status != TransactionStatus::Approved) return fail(AppError::denied("计划尚未批准，或已执行"));
  if (is_desktop_plugin_kind(state.kind) != (authority == Authority::Desktop))
    return fail(AppError::denied("适配包事务只能由专用桌面操作提交"));
  const FileEngine engine = TVL_TRY(for_transaction(state.kind));
  const LiveRun live(shared_, id);
  return engine.apply_approved(id, state.kind, text);
}

Result<FilePlan> FileEngine::apply_approved(const std::string& id, PlanKind kind, std::string* text) const {
  // What the planner's readings of the sources saw, kept beside the plan.
  SourceReadings readings;
  // The stored text is handed on only with the plan the apply returns,
  // which nothing below changes.
  std::string stored;
  FilePlan plan = TVL_TRY(get_plan(id, &readings, text ? &stored : nullptr));
  detail::forget_kept_plan(id);
  const bool internal = kind == PlanKind::Internal || kind == PlanKind::PluginRemove;
  const bool library = kind == PlanKind::LibraryInstall;
  const PathRules rules = internal ? PathRules::Internal : PathRules::Guarded;
  for (const auto& participant : *participants()) TVL_TRY(participant->check_apply(*this, plan, kind));

  // From here to the commit the write lock is held and no participant is
  // handed the engine, so the registered roots cannot change: the pre-flight
  // and the entries read them once instead of once per path check. Should
  // that reading fail, the plain handle meets the same failure at the first
  // check.
  auto pinned = with_pinned_roots();
  const FileEngine& run = pinned ? *pinned : *this;
  // The space check and the journal's preparation only read, and need
  // nothing the pre-flight finds: they run beside it and beside each other
  // (each stats a folder per entry), and their outcomes are taken in that
  // order once it has passed.
  auto space_ahead = run_aside([&run, &plan] { return run.check_plan_space(plan); });
  // The records' texts for the "applying" save are written here too: nothing
  // changes a record between its preparation and that save. Left empty when
  // one cannot be written, for the save to meet the same failure itself.
  std::vector<std::string> applying_texts;
  auto journal_ahead = run_aside([&run, &plan, &id, &applying_texts]() -> Result<std::vector<JournalEntry>> {
    auto prepared = run.prepare_journal(plan, id);
    if (!prepared) return prepared;
    applying_texts.reserve(prepared->size());
    for (const auto& record : *prepared) {
      auto text = to_json(record);
      if (!text) {
        applying_texts.clear();
        break;
      }
      applying_texts.push_back(std::move(*text));
    }
    return prepared;
  });
  // Large copies are made as their sources are checked, so that each source
  // is read once (see prefetch_fingerprints); a library install's copies
  // are, whatever their size (its sources are the library's own cache, and
  // it is mostly many small files, which its batches would read a second
  // time). Their payloads go in the entries' work directories, which the
  // journal's preparation names: it is awaited first, and without it (its
  // failure is reported after the pre-flight, as always) the sources are
  // only hashed here. A payload made ahead holds no descriptor, so their
  // number is not bounded.
  std::optional<Result<std::vector<JournalEntry>>> journal;
  const auto take_journal = [&]() -> Result<std::vector<JournalEntry>> {
    TVL_TRY(space_ahead.get());
    return journal_ahead.get();
  };
  std::vector<bool> copies(plan.entries.size(), false);
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& e = plan.entries[i];
    copies[i] = e.operation.op == Op::Copy && !e.operation.is_archive() && e.source && e.source->kind == "file" &&
                (library || e.source->size >= kPrefetchMinBytes);
  }
  // What the pre-flight's copies made goes again unless the plan goes on to
  // be applied (then the apply's own rollback or sweep owns it).
  struct AheadCleanup {
    const std::vector<JournalEntry>* records = nullptr;
    const std::vector<bool>* made = nullptr;
    ~AheadCleanup() {
      if (!records) return;
      for (std::size_t i = 0; i < made->size(); ++i)
        if ((*made)[i]) (void)detail::remove_owned(work_dir_of((*records)[i]), detail::Owned::Directory, std::nullopt);
      detail::prune_retention(*records);
    }
  } ahead_cleanup;
  std::vector<detail::CopiedPayload> copied_ahead(plan.entries.size());
  if (std::find(copies.begin(), copies.end(), true) != copies.end()) {
    journal.emplace(take_journal());
    if (*journal && journal->value().size() == plan.entries.size()) {
      const auto& planned = journal->value();
      for (std::size_t i = 0; i < copies.size(); ++i)
        if (copies[i] && !run.stable_path(work_dir_of(planned[i]), PathRules::Internal)) copies[i] = false;
      ahead_cleanup.records = &planned;
      ahead_cleanup.made = &copies;
    } else {
      std::fill(copies.begin(), copies.end(), false);
    }
  }
  const auto copy_one = [&](std::size_t i, std::vector<std::uint8_t>& buffer) -> Result<PreCopy> {
    return copy_ahead(plan.entries[i].operation.src, journal->value()[i], buffer);
  };
  std::vector<Prefetched> prefetched = prefetch_fingerprints(plan, readings, copies, copy_one);
  GuardMemo guarded;
  // Each entry's target and source, and mostly a folder of its own.
  guarded.reserve(3 * plan.entries.size());
  // The pre-flight changes nothing outside the work folders, which it does
  // not guard: the names it judges are read from folders held meanwhile.
  guarded.hold_folders(true);
  pf::DirCache dirs;
  std::vector<ApplyEvidence> evidence;
  evidence.reserve(plan.entries.size());
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& e = plan.entries[i];
    const FileOp& op = e.operation;
    if (op.is_archive()) {
      TVL_TRY(run.stable_path(op.dst, rules));
      guarded.note(op.dst);
      if (!local_agent_authority() || internal || e.before)
        return fail(AppError::denied("归档操作只支持桌面 Agent 的新目标"));
      if (!archive_ops()) TVL_TRY(refuse_archive(op));
      TVL_TRY(archive_ops::require_new_destination(op.dst));
      const fs::path source = TVL_TRY(run.stable_path(op.src, PathRules::Guarded));
      const Fingerprint now =
          TVL_TRY(detail::archive_source_fingerprint(*this, op, source, op.dst, FormatCheck::Skip));
      if (!e.source || now != *e.source) return fail(AppError::conflict("预览之后源文件已变化，请重新生成计划"));
      evidence.emplace_back();
      continue;
    }
    bool target_missing = false;
    TVL_TRY(guarded.check(run, op.dst, rules, &target_missing));
    ApplyEvidence ev;
    if (op.op == Op::Move) ev.target_folder_volume = folder_volume_seen(guarded, op.dst);
    if (e.before) ev.target_identity = TVL_TRY(require_identity(op.dst));
    auto& ahead = prefetched[i];
    std::optional<Fingerprint> target_now;
    if (ahead.target) target_now = TVL_TRY(std::move(*ahead.target));
    else if (!target_missing) target_now = TVL_TRY(fingerprint_held(dirs, op.dst, e.before));
    if (target_now != e.before) return fail(AppError::conflict("预览之后目标文件已变化，请重新生成计划"));
    if (!ahead.source && !library)
      (void)take_held(ahead, dirs, e, plan_reading(readings, i), pf::DirCache::Proof::Always);
    if (op.op == Op::Copy || op.op == Op::Move) {
      // A library install copies out of the library, which the guard refuses.
      // A source read ahead through its folder is a file there, and for a
      // move the identity taken then is that of the very file read (only
      // such a reading sets one).
      const bool read_as_file = ahead.source_identity.has_value() || ahead.source_read_as_file;
      TVL_TRY(guarded.check(run, op.src, library ? PathRules::Internal : rules, nullptr, read_as_file));
      if (ahead.source_identity) {
        ev.source_identity = ahead.source_identity;
        // Compared with the plan's just below; the apply ends unless it matched.
        ev.source_held = ahead.source_held;
      } else if (library || op.op == Op::Move) {
        ev.source_identity = TVL_TRY(identity_held(dirs, op.src));
      } else if (ahead.source_held) {
        // A copy's source still as the plan read it: the batch that copies
        // it needs no digest of its own while the file still shows that.
        ev.source_held = ahead.source_held;
      }
      std::optional<Fingerprint> source_now;
      // A copy made ahead counts only if it read the file the path names
      // (for a library install, the very file whose identity was taken).
      if (ahead.copy && *ahead.copy && (*ahead.copy)->payload.identity &&
          (!ev.source_identity || ((*ahead.copy)->source_kept && (*ahead.copy)->source_identity == ev.source_identity))) {
        copied_ahead[i] = std::move((*ahead.copy)->payload);
        source_now = copied_ahead[i].fingerprint;
      } else {
        if (ahead.copy) {
          // Not used: the entry copies its source later as it always did.
          ahead.copy.reset();
          TVL_TRY(detail::remove_owned(work_dir_of(journal->value()[i]), detail::Owned::Directory, std::nullopt));
        }
        source_now = TVL_TRY(ahead.source ? std::move(*ahead.source) : fingerprint_held(dirs, op.src, e.source));
      }
      if (source_now != e.source) return fail(AppError::conflict("预览之后源文件已变化，请重新生成计划"));
    }
    evidence.push_back(std::move(ev));
  }
  guarded.hold_folders(false);
  if (!journal) journal.emplace(take_journal());
  ahead_cleanup.records = nullptr;
  std::vector<JournalEntry> records = TVL_TRY(std::move(*journal));
  const bool large_plan = records.size() >= kDeferCheckpointEntries;
  std::optional<DeferredCheckpoints> deferred;
  if (large_plan) deferred.emplace(db(), env().runtime());
  std::vector<std::uint8_t> buffer;
  const std::size_t batch_size = batch_entries(records.size(), BatchKind::New);
  const std::size_t move_batch_size = batch_entries(records.size(), BatchKind::Move);
  JournalText journal_text;
  BatchRunner batches(run, id, plan, records, evidence, guarded, dirs, buffer, journal_text, copied_ahead);
  std::vector<BatchKind> kinds(records.size(), BatchKind::None);
  RenamedVolumes renamed;
  // Only read: each folder above the moves' target folders is proven once,
  // and used from the second entry below it in a row (opening it for a lone
  // one would cost more than the lstat it saves).
  dirs.begin_pass();
  const auto above_folder = [](const fs::path& target) {
    const std::string_view text = target.native();
    const std::size_t cut = text.rfind('/');
    const std::size_t up = cut == std::string_view::npos || cut == 0 ? cut : text.rfind('/', cut - 1);
    return up == std::string_view::npos || up == 0 ? std::string_view() : text.substr(0, up);
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view above = above_folder(plan.entries[i].operation.dst);
    const bool held = i > 0 && !above.empty() && above == above_folder(plan.entries[i - 1].operation.dst);
    kinds[i] = batch_kind(plan.entries[i], evidence[i],
                          move_within_volume(plan.entries[i], evidence[i], held ? &dirs : nullptr));
  }
  // Where the batch that starts at `first` ends: at most batch_size entries
  // of its kind (move_batch_size for moves), closed once its payloads reach
  // kBatchBytes; `first` itself when it starts no batch.
  const auto batch_end = [&](std::size_t first) {
    std::size_t last = first;
    // A plan with no entries, or the end of one, starts no batch.
    if (first >= records.size()) return last;
    std::uint64_t bytes = 0;
    const std::size_t most = kinds[first] == BatchKind::Move ? move_batch_size : batch_size;
    while (last < records.size() && last - first < most && bytes < kBatchBytes &&
           kinds[last] != BatchKind::None && kinds[last] == kinds[first]) {
      if (kinds[last] == BatchKind::New)
        if (const auto& source = plan.entries[last].source) bytes += source->size;
      ++last;
    }
    return last;
  };
  // The next batch, prepared on a helper thread; joined before anything
  // reads what it prepares or undoes the plan.
  std::optional<std::future<Prepared>> ahead;
  // The first batch is prepared while the status and records are stored:
  // it only builds payloads in the entries' work folders, which whatever
  // becomes of the plan removes (rollback, or the start-up sweep when a
  // crash left the plan approved).
  if (const std::size_t first_end = batch_end(0); first_end > 0) ahead = batches.prepare_aside(0, first_end);
  {
    // The applying status and the records need not wait for the disk:
    // nothing outside the engine's own folders changes before a write that
    // does (each rename is journaled durably before it runs, and that flush
    // takes every earlier write of the log with it), and a plan whose status
    // a crash took back to approved leaves only work folders, which the
    // start-up sweep removes.
    auto saved = [&]() -> Result<void> {
      auto unsynced = TVL_TRY(Unsynced::begin(db()));
      TVL_TRY(save_journal_text(id, TransactionStatus::Applying, records, std::nullopt, applying_texts));
      return unsynced.finish();
    }();
    if (!saved) {
      // Still approved: the work folders the first batch and the pre-flight's
      // copies made go at once.
      const bool prepared = ahead.has_value();
      if (ahead) (void)ahead->get();
      ahead.reset();
      if (prepared || ahead_cleanup.made) {
        copied_ahead.clear();
        (void)detail::remove_work_dirs(paths(), id, records);
        detail::prune_retention(records);
      }
      return fail(saved.error());
    }
  }
  // After a batch failed: the entries prepared and not journaled are stored
  // as started, as a single entry is before it runs, and the plan is rolled
  // back.
  const auto batch_failed = [&](const AppError& error, const BatchFailure& failure) -> Result<FilePlan> {
    if (failure.progress) return fail(error);
    const AppError failed = with_path(error, plan.entries[failure.index].operation.dst);
    if (failure.unjournaled_end > failure.unjournaled_first) {
      for (std::size_t k = failure.unjournaled_first; k < failure.unjournaled_end; ++k)
        records[k].state = JournalState::Intent;
      auto conn = db().conn();
      TVL_TRY(save_progress_range(*conn, id, records, failure.unjournaled_first, failure.unjournaled_end));
    }
    TVL_TRY(record_error(*this, id, failed));
    TVL_TRY(rollback_locked(id, records));
    return fail(failed);
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (const std::size_t last = batch_end(i); last > i) {
      Prepared current = ahead ? ahead->get() : batches.prepare(i, last);
      ahead.reset();
      if (!current.batch) return batch_failed(current.batch.error(), current.failure);
      Batch& batch = *current.batch;
      BatchFailure failure;
      if (auto journaled = batches.journal(batch, failure); !journaled) return batch_failed(journaled.error(), failure);
      // The next batch is prepared while this one is finished.
      const std::size_t next_last = batch_end(last);
      if (next_last > last) ahead = batches.prepare_aside(last, next_last);
      // The batch before is stored as done while this one's flush runs.
      if (auto saved = batches.save_done(); !saved) {
        if (ahead) (void)ahead->get();
        return fail(saved.error());
      }
      auto finished = batches.finish(batch, failure);
      if (finished && *finished < last) {
        // A move met another volume: it and the rest of the batch run one by
        // one, and the batch prepared after this one is let go with what it
        // made in its work folders.
        kinds[*finished] = BatchKind::None;
        if (ahead) {
          Prepared next = ahead->get();
          ahead.reset();
          next.batch = Batch{};
          for (std::size_t k = last; k < next_last; ++k)
            TVL_TRY(detail::remove_owned(work_dir_of(records[k]), detail::Owned::Directory, std::nullopt));
        }
        i = *finished - 1;
        continue;
      }
      if (!finished) {
        if (ahead) {
          // Its payloads may exist: what it prepared is stored as started.
          Prepared next = ahead->get();
          ahead.reset();
          failure.unjournaled_first = last;
          failure.unjournaled_end = next.batch ? next_last : next.failure.unjournaled_end;
        }
        return batch_failed(finished.error(), failure);
      }
      // A finished batch holds no descriptor any more (each payload closed
      // at its rename), only its records' texts and renames: a large one is
      // freed on the blocking pool while the next one runs.
      if (large_plan) release_aside(env().runtime(), std::move(current));
      i = last - 1;
      continue;
    }
    batches.forget_made();
    TVL_TRY(batches.save_done());
    records[i].state = JournalState::Intent;
    {
      auto conn = db().conn();
      TVL_TRY(save_progress(*conn, id, i, records[i]));
    }
    std::optional<safe_fs::StagingCleanup> staging;
    auto done = execute_entry(run, id, i, plan.entries[i], records[i], evidence[i], staging, &copied_ahead[i]);
    if (!done) {
      const AppError failed = with_path(done.error(), plan.entries[i].operation.dst);
      // The staged output is evidence for whoever must sort out a
      // transaction that could not be rolled back: keep it then.
      auto recorded = record_error(*this, id, failed);
      if (!recorded) {
        if (staging) staging->disarm();
        return fail(recorded.error());
      }
      auto rolled = rollback_locked(id, records);
      if (!rolled) {
        if (staging) staging->disarm();
        return fail(rolled.error());
      }
      return fail(failed);
    }
    renamed.note(records[i]);
    records[i].state = JournalState::Done;
    {
      auto conn = db().conn();
      TVL_TRY(save_progress(*conn, id, i, records[i]));
    }
    TVL_TRY(journal_text.append(records[i]));
    // The entry is finished: its staging directory goes, and its work
    // directory, empty now, with it (a rollback makes it again if needed).
    staging.reset();
    detail::remove_if_empty(work_dir_of(records[i]));
  }
  for (const auto& moved : batches.moved_on()) renamed.note_folder(moved.second);
  auto committed = renamed.flush();
  if (committed)
    committed = save_journal_text(id, TransactionStatus::Committed, records, journal_text.finish(records.size()));
  if (!committed) {
    // Every kind is rolled back at once, so that a failed commit never
    // leaves the engine blocked on an "applying" transaction until restart.
    TVL_TRY(record_error(*this, id, committed.error()));
    TVL_TRY(rollback_locked(id, records));
    return fail(committed.error());
  }
  detail::prune_retention(records);
  // A large plan's records, memos and held folders are let go on the
  // blocking pool: freeing them and closing the removed work folders'
  // descriptors (which then release their blocks) takes milliseconds the
  // caller need not wait for.
  if (large_plan)
    release_aside(env().runtime(), std::move(records), std::move(evidence), std::move(prefetched), std::move(guarded),
                  std::move(dirs), batches.take_folders(), std::move(journal_text));
  if (text) *text = std::move(stored);
  return plan;
}

}  // namespace tvl::transaction
