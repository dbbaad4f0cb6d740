// The batches apply runs its entries in: new files (copies, written texts,
// empty folders) and moves within one volume, each batch prepared, journaled
// in one durable write and renamed in plan order; and the crash tests' probe
// of their renames.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/shared_work.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/batch_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/guard_memo.h"
#include "files/transaction/placed.h"
#include "files/transaction/records.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "files/transaction/transaction_impl.h"
#include "platform/util/util.h"

namespace tvl::transaction::detail {

namespace {

using runtime::hardware_threads;
using runtime::run_shared;

// Entries that only add something new (a copied file, a written text, an
// empty folder, and the missing folders above them) run in batches: their
// payloads are built, then flushed together, then one durable journal write
// records every rename of the batch, and only then do the renames run, in
// plan order. Each rename is thus in the journal before it runs, with the
// identity recovery decides by: a rename that never ran is found at its
// source and skipped, exactly as the one rename a crash interrupts inside a
// single entry. The size of a batch bounds what a crash leaves to undo.
// Each batch pays one flush of the volume and one durable journal write,
// whatever its size; a batch is about a quarter of the plan, so that a
// large plan pays a few of them, never fewer than kMinBatchEntries nor more
// than kMaxBatchEntries entries. Each entry holds its payload open until
// its rename, and two batches can be open at once (see BatchRunner), so
// the larger batches are only taken while they need at most an eighth of
// the process's descriptors. A flush of a shared volume waits tens of
// milliseconds for whatever it holds dirty, so the cap is set high enough
// that a plan of tens of thousands of files pays a dozen or so, not one
// per 512 entries.
constexpr std::size_t kMinBatchEntries = 128;
constexpr std::size_t kMaxBatchEntries = 2048;
// A batch of moves holds no descriptor per entry (nothing is built), so
// only the quarter of the plan bounds it, up to this many: each batch pays
// a durable journal write, which on a busy volume costs more than the
// renames of hundreds of entries.
constexpr std::size_t kMaxMoveBatchEntries = 4096;
// The most writes a batch makes to mark its entries done in their summary
// rows; a batch of no more entries marks each on its own.
constexpr std::size_t kProgressWrites = 16;

// Copies of at least this size are made side by side; hashing is what a
// batch of large files spends its time on, and the files are independent.
constexpr std::uint64_t kParallelCopyBytes = std::uint64_t{4} << 20;
constexpr unsigned kCopyMaxThreads = 8;
// Small copies are made side by side in runs of this many, on this many
// threads: the caller's own work (renames, the journal) runs beside them.
constexpr std::size_t kSmallCopyRun = 64;
constexpr unsigned kSmallCopyThreads = 2;

// The entry's work directory, made in its parent through the cache on first
// need; what ensure_work_dir does when that parent is missing or the name
// is taken, so that the outcome is the same.
Result<int> batch_work_dir(pf::DirCache& dirs, const JournalEntry& record, bool& made) {
  const fs::path w = work_dir_of(record);
  if (!made) {
    auto up = dirs.parent(w);
    if (!up || ::mkdirat(up->dir, up->name.c_str(), 0777) != 0) TVL_TRY(ensure_work_dir(record, made));
    made = true;
  }
  return dirs.dir(w);
}

// A batch's sources are only read while it is prepared, through folders
// proven once for the batch (see DirCache): nothing is renamed out of them
// before the batch is journaled, and each rename proves its folders again.
// The payloads' work folders are proven at every use, as always.
constexpr auto kReadOnce = pf::DirCache::Proof::OncePerPass;

// Builds the payload and the renames of one batch entry: the steps of
// execute_entry before its first rename, for an entry that replaces
// nothing. `made` holds the folders that earlier entries of the batch will
// create or found in place.
Result<void> prepare_batch_item(const FileEngine& engine, std::size_t index, const PlannedEntry& entry,
                                const JournalEntry& record, const ApplyEvidence& evidence, GuardMemo& guarded,
                                pf::DirCache& dirs, SharedWork& shared, PathSet& made,
                                std::vector<std::uint8_t>& buffer, BatchItem& item,
                                detail::CopiedPayload* ahead, bool defer_copy) {
  const FileOp& op = entry.operation;
  const fs::path& target = op.dst;
  // A batch entry replaces nothing, so its backup path is never used, and
  // its undo path only by a rollback, which guards it then; its own work
  // directory is guarded where it is used: the first entry's holds the
  // batch's payloads, another's only the folders it makes.
  TVL_TRY(guarded.check(engine, target));
  if (op.op == Op::Copy || op.op == Op::Move) TVL_TRY(guarded.check(engine, op.src));
  if (index == shared.first) TVL_TRY(guarded.check(engine, work_dir_of(record)));
  // A copy made by the pre-flight lies in the entry's own work directory,
  // which exists then.
  const bool copied_ahead = op.op == Op::Copy && ahead && ahead->identity;
  if (copied_ahead && index != shared.first) {
    TVL_TRY(guarded.check(engine, work_dir_of(record)));
    item.own_work_dir = true;
  }
  // The first entry's own work directory is the batch's.
  bool own_made = copied_ahead;
  bool& work_made = index == shared.first ? shared.made : own_made;
  if (copied_ahead) work_made = true;

  for (std::size_t k = record.created_dirs.size(); k-- > 0;) {
    const fs::path& dir = record.created_dirs[k];
    TVL_TRY(guarded.check(engine, dir));
    fs::path key = dir.lexically_normal();
    if (made.contains(key)) continue;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec))) {
      // Nothing of the batch is renamed into place before all its entries
      // are prepared, so a folder found here stays for its later entries.
      made.insert(std::move(key));
      continue;
    }
    if (index != shared.first && !item.own_work_dir) TVL_TRY(guarded.check(engine, work_dir_of(record)));
    const int work = TVL_TRY(batch_work_dir(dirs, record, work_made));
    item.own_work_dir = true;
    const std::string name = fmt::format("parent-{}", k);
    const fs::path fresh = work_dir_of(record) / name;
    if (::mkdirat(work, name.c_str(), 0777) != 0)
      return fail(AppError::io_errno(errno, error::op("mkdirat", fresh)));
    const auto ident = TVL_TRY(pf::identity_at(work, name));
    if (!ident) return fail(ownership_conflict(fresh));
    TVL_TRY(guarded.check(engine, fresh));
    item.renames.push_back(JournalRename{.from = fresh, .to = dir, .identity = *ident, .empty_dir_only = true});
    made.insert(std::move(key));
  }

  if (op.op == Op::Move) {
    // The source is moved itself, as a single entry moves it: it must still
    // hold what the plan saw, and be the very object the pre-flight found.
    // fault: the pre-flight records every move's source identity
    if (!evidence.source_identity) return fail(AppError::conflict("缺少移动源身份"));
    // Where the pre-flight's reading is held and the name's status still
    // matches it, the bytes are the ones that reading found equal to the
    // plan's; anything else is read again.
    bool unchanged = false;
    if (evidence.source_held) {
      if (auto up = dirs.parent(op.src, kReadOnce)) {
        struct stat now {};
        unchanged = ::fstatat(up->dir, up->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    evidence.source_held->holds(now);
      }
    }
    if (!unchanged && TVL_TRY(fingerprint_held(dirs, op.src, entry.source, kReadOnce)) != entry.source)
      return fail(content_changed(op.src));
    item.move = true;
    item.renames.push_back(JournalRename{
        .from = op.src, .to = target, .identity = *evidence.source_identity, .expected_content = entry.source});
    return {};
  }

  // The payload goes into the batch's work directory, under a name of its
  // own entry ("payload" for the first, whose directory it is).
  const JournalEntry& holder = *shared.record;
  bool& holder_made = shared.made;
  // The work directory is proven once per entry, right before its first
  // use, and used without another lookup in between.
  int work = -1;
  const std::string payload_name = index == shared.first ? std::string("payload") : fmt::format("payload-{}", index);
  const fs::path payload = copied_ahead ? work_dir_of(record) / "payload" : work_dir_of(holder) / payload_name;
  std::optional<Fingerprint> written;
  // The payload's identity, read from its descriptor (a copy reads it with
  // the new file's permission bits, before writing).
  std::optional<std::optional<safe_fs::FileIdentity>> placed;
  switch (op.op) {
    case Op::Copy: {
      if (copied_ahead) {
        // Its digest was compared with the plan's by the pre-flight.
        item.payload = TVL_TRY(reopen_copied(*ahead, payload, &dirs));
        written = ahead->fingerprint;
        break;
      }
      const auto from = TVL_TRY(dirs.parent(op.src, kReadOnce));
      struct stat opened_st {};
      auto source = TVL_TRY(pf::open_regular_at(from.dir, from.name, op.src, &opened_st));
      if (evidence.source_identity) {
        // Library installs: the bytes come from the very file the pre-flight
        // saw, proven before and after the copy to be the one at the path.
        if (!pf::verify_regular_at(source.get(), op.src)) return fail(library_source_replaced());
        const auto opened = TVL_TRY(pf::identity_of(source.get()));
        if (!opened || *opened != *evidence.source_identity) return fail(library_source_replaced());
      }
      work = TVL_TRY(batch_work_dir(dirs, holder, holder_made));
      item.payload = TVL_TRY(pf::create_new_at(work, payload_name));
      if (entry.source && entry.source->size >= kParallelCopyBytes) {
        item.source = std::move(source);
        break;
      }
      mode_t created_permissions = 0;
      placed = TVL_TRY(pf::identity_of(item.payload.get(), created_permissions));
      if (defer_copy) {
        item.source = std::move(source);
        item.source_st = opened_st;
        item.created_permissions = created_permissions;
        break;
      }
      if (evidence.source_held && TVL_TRY(copy_held(source, opened_st, op.src, item.payload, payload,
                                                    *evidence.source_held, created_permissions)))
        written = entry.source;
      else
        written = TVL_TRY(copy_hashed(source, opened_st, op.src, item.payload, payload, buffer, created_permissions));
      if (evidence.source_identity && !pf::verify_regular_at(source.get(), op.src))
        return fail(library_source_replaced());
      break;
    }
    case Op::WriteText:
      work = TVL_TRY(batch_work_dir(dirs, holder, holder_made));
      item.payload = TVL_TRY(pf::create_new_at(work, payload_name));
      TVL_TRY(util::write_all(item.payload.get(), op.content, "写入事务内容失败"));
      written = Fingerprint{"file", op.content.size(), util::sha256_bytes(op.content)};
      break;
    case Op::Mkdir: {
      work = TVL_TRY(batch_work_dir(dirs, holder, holder_made));
      if (::mkdirat(work, payload_name.c_str(), 0777) != 0)
        return fail(AppError::io_errno(errno, error::op("mkdirat", payload)));
      break;
    }
    default:
      return refuse_archive(op);
  }

  // The payload needs no guard of its own: it is a name this entry just
  // created (O_EXCL, no link followed) in the work directory, which passed
  // the guard, and below a guarded folder the guard only asks that a name be
  // no link, which a new file or folder is not.
  if (op.op == Op::Mkdir) {
    const auto placed_at = TVL_TRY(pf::identity_at(work, payload_name));
    if (!placed_at) return fail(ownership_conflict(payload));
    const auto placed = *placed_at;
    item.renames.push_back(JournalRename{
        .from = payload, .to = target, .identity = placed, .retain_at = record.undo, .empty_dir_only = true});
    return {};
  }
  // What went through the held descriptor is the payload's content: the
  // file is new, lies in this entry's private work directory, and is renamed
  // by the identity read from that descriptor.
  if (!placed) placed = TVL_TRY(pf::identity_of(item.payload.get()));
  if (!*placed) return fail(ownership_conflict(payload));
  if (!item.source && written != entry.source) return fail(payload_changed(payload));
  std::optional<Fingerprint> expected;
  if (op.op == Op::WriteText) expected = entry.source;
  item.renames.push_back(JournalRename{
      .from = payload, .to = target, .identity = **placed, .retain_at = record.undo, .expected_content = expected});
  return {};
}

// The volumes the batch's payloads lie on, each with a descriptor on it.
Result<std::vector<std::pair<dev_t, int>>> payload_volumes(const std::vector<BatchItem>& items) {
  std::vector<std::pair<dev_t, int>> volumes;
  for (const auto& item : items) {
    if (!item.payload) continue;
    struct stat st {};
    if (::fstat(item.payload.get(), &st) != 0)
      return fail(AppError::io_errno(errno, error::op_fd("fstat", item.payload.get())));
    if (std::ranges::find(volumes, st.st_dev, &std::pair<dev_t, int>::first) == volumes.end())
      volumes.emplace_back(st.st_dev, item.payload.get());
  }
  return volumes;
}

// Waits until everything written to those volumes is on disk: one flush of
// each writes all the batch's payloads together instead of one by one.
// errno of the first that failed, 0 once all are on disk.
int flush_volumes(const std::vector<std::pair<dev_t, int>>& volumes) {
  for (const auto& [dev, fd] : volumes)
    if (::syncfs(fd) != 0) return errno;
  return 0;
}

// A flush already over, with its outcome.
std::future<int> flushed(int error) {
  std::promise<int> done;
  done.set_value(error);
  return done.get_future();
}

// Whether the database's write-ahead log lies on one of `volumes`: a flush
// of them then makes a commit written without a sync of its own durable too.
bool log_on(const db::Db& db, const std::vector<std::pair<dev_t, int>>& volumes) {
  fs::path log = db.conn()->path();
  log += "-wal";
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return std::ranges::find(volumes, st.st_dev, &std::pair<dev_t, int>::first) != volumes.end();
}

thread_local const std::function<void(std::size_t)>* batch_probe = nullptr;

void probe_batch(std::size_t renamed) {
  if (batch_probe) (*batch_probe)(renamed);
}

// The error of a batch's failed flush, named by its work directory.
AppError flush_failed(const Batch& batch, int error) {
  return AppError::io_errno(error, error::op("syncfs", work_dir_of(*batch.shared.record)));
}

// The JSON text of a record whose text as "intent" is `intent`, the same
// record as "done": only its state differs. A key is never inside a string
// (a quote there is escaped), and "state" is a key of the record alone; a
// text where it is not found exactly once is left to the caller.
std::optional<std::string> done_text_of(std::string_view intent) {
  constexpr std::string_view kIntent = R"(,"state":"intent")";
  constexpr std::string_view kDone = R"(,"state":"done")";
  const std::size_t at = intent.find(kIntent);
  if (at == std::string_view::npos || intent.find(kIntent, at + 1) != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(intent.size() - kIntent.size() + kDone.size());
  out.append(intent.substr(0, at)).append(kDone).append(intent.substr(at + kIntent.size()));
  return out;
}

}  // namespace

std::size_t batch_entries(std::size_t plan_entries, BatchKind kind) {
  if (kind == BatchKind::Move) return std::clamp<std::size_t>(plan_entries / 4, kMinBatchEntries, kMaxMoveBatchEntries);
  std::size_t most = kMaxBatchEntries;
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    most = std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 16), kMinBatchEntries, kMaxBatchEntries);
  return std::clamp<std::size_t>(plan_entries / 4, kMinBatchEntries, most);
}

BatchKind batch_kind(const PlannedEntry& entry, const ApplyEvidence& evidence, bool same_volume) {
  const Op op = entry.operation.op;
  if (entry.before || evidence.target_identity || entry.operation.is_archive()) return BatchKind::None;
  if (op == Op::Copy || op == Op::WriteText || op == Op::Mkdir) return BatchKind::New;
  if (op == Op::Move && evidence.source_identity && same_volume) return BatchKind::Move;
  return BatchKind::None;
}

bool move_within_volume(const PlannedEntry& entry, const ApplyEvidence& evidence, pf::DirCache* dirs) {
  if (entry.operation.op != Op::Move || !evidence.source_identity) return false;
  // The pre-flight's guard read the folder already.
  if (evidence.target_folder_volume) return *evidence.target_folder_volume == evidence.source_identity->volume;
  struct stat st {};
  const fs::path folder = entry.operation.dst.parent_path();
  std::optional<pf::DirCache::Parent> up;
  if (dirs)
    if (auto found = dirs->parent(folder, kReadOnce)) up = std::move(*found);
  const int read = up ? ::fstatat(up->dir, up->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : ::lstat(folder.c_str(), &st);
  if (read != 0 || !S_ISDIR(st.st_mode)) return false;
  return safe_fs::volume_of(st.st_dev) == evidence.source_identity->volume;
}

Prepared BatchRunner::prepare(std::size_t first, std::size_t last) {
  Prepared out{Batch{}, {}};
  out.batch = prepare(first, last, out.failure);
  return out;
}

std::future<Prepared> BatchRunner::prepare_aside(std::size_t first, std::size_t last) {
  return run_aside([this, first, last] { return prepare(first, last); });
}

Result<Batch> BatchRunner::prepare(std::size_t first, std::size_t last, BatchFailure& failure) {
  dirs_.begin_pass();
  Batch batch;
  batch.first = first;
  batch.last = last;
  batch.items.resize(last - first);
  batch.shared = SharedWork{&records_[first], first, false};
  auto& items = batch.items;
  // A batch of many small copies would spend its preparation copying and
  // hashing them one after the other while the caller mostly waits on the
  // flush before: they are made side by side too, a run at a time, so that
  // only one run's sources are held open at once. A run is guarded and
  // opened in plan order, copied, then checked in plan order.
  std::size_t small_copies = 0;
  for (std::size_t i = first; i < last; ++i) {
    const auto& e = plan_.entries[i];
    if (e.operation.op == Op::Copy && e.source && e.source->size < kParallelCopyBytes && !copied_ahead_[i].identity)
      ++small_copies;
  }
  const bool side_by_side = small_copies >= kSmallCopyRun && hardware_threads() >= 2;
  for (std::size_t start = first; start < last;) {
    const std::size_t end = side_by_side ? std::min(last, start + kSmallCopyRun) : last;
    for (std::size_t i = start; i < end; ++i) {
      failure = {i, first, i + 1};
      TVL_TRY(prepare_batch_item(engine_, i, plan_.entries[i], records_[i], evidence_[i], guarded_, dirs_,
                                 batch.shared, made_, buffer_, items[i - first], &copied_ahead_[i], side_by_side));
    }
    TVL_TRY(copy_deferred(batch, start, end, failure));
    start = end;
  }
  // The records as journal() will make them, and as they end once done.
  for (std::size_t i = first; i < last; ++i) {
    failure = {i, first, last};
    auto& item = items[i - first];
    JournalEntry record = records_[i];
    if (!record.renames) record.renames.emplace();
    record.renames->insert(record.renames->end(), item.renames.begin(), item.renames.end());
    record.state = JournalState::Intent;
    item.intent_text = TVL_TRY(to_json(record));
    if (auto done = done_text_of(item.intent_text)) {
      item.done_text = std::move(*done);
    } else {
      record.state = JournalState::Done;
      item.done_text = TVL_TRY(to_json(record));
    }
  }
  return batch;
}

Result<void> BatchRunner::copy_deferred(Batch& batch, std::size_t start, std::size_t end,
                                        BatchFailure& failure) {
  auto& items = batch.items;
  const std::size_t first = batch.first;
  std::vector<std::size_t> deferred;
  bool large = false;
  for (std::size_t k = start - first; k < end - first; ++k) {
    if (!items[k].source) continue;
    deferred.push_back(k);
    large = large || !items[k].source_st;
  }
  if (deferred.empty()) return {};
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::vector<std::uint8_t> own;
    for (std::size_t j; (j = next.fetch_add(1)) < deferred.size();) {
      auto& item = items[deferred[j]];
      const auto& op = plan_.entries[first + deferred[j]].operation;
      const fs::path& payload = item.renames.back().from;
      const auto& held = evidence_[first + deferred[j]].source_held;
      if (held && item.source_st) {
        auto unhashed = copy_held(item.source, *item.source_st, op.src, item.payload, payload, *held,
                                  item.created_permissions);
        if (!unhashed) {
          item.copied.emplace(fail(std::move(unhashed).error()));
          continue;
        }
        if (*unhashed) {
          item.copied.emplace(plan_.entries[first + deferred[j]].source.value_or(Fingerprint{}));
          continue;
        }
      }
      item.copied.emplace(item.source_st ? copy_hashed(item.source, *item.source_st, op.src, item.payload, payload,
                                                       own, item.created_permissions)
                                         : copy_hashed(item.source, op.src, item.payload, payload, own));
    }
  };
  const std::size_t threads = large ? std::min<std::size_t>(hardware_threads(), kCopyMaxThreads)
                                    : std::min<std::size_t>(hardware_threads(), kSmallCopyThreads);
  run_shared(std::min(deferred.size(), threads), work);
  for (const std::size_t k : deferred) {
    const std::size_t i = first + k;
    failure = {i, first, i + 1};
    auto& item = items[k];
    const auto& entry = plan_.entries[i];
    const Fingerprint written = TVL_TRY(std::move(*item.copied));
    if (evidence_[i].source_identity && !pf::verify_regular_at(item.source.get(), entry.operation.src))
      return fail(library_source_replaced());
    if (written != entry.source) return fail(payload_changed(item.renames.back().from));
    item.source.reset();
  }
  return {};
}

Result<void> BatchRunner::journal(Batch& batch, BatchFailure& failure) {
  const std::size_t first = batch.first;
  const std::size_t last = batch.last;
  auto& items = batch.items;
  failure = {first, first, last};
  const auto volumes = TVL_TRY(payload_volumes(items));
  // The payloads and the batch's record must both be on disk before the
  // first rename. Where the log shares a volume with the payloads, the
  // record is written first without a sync, and one flush of the volumes
  // then covers both; a crash before that flush finds every rename unrun.
  const bool one_flush = !volumes.empty() && log_on(engine_.db(), volumes);
  if (!one_flush) {
    if (const int error = flush_volumes(volumes); error != 0) return fail(flush_failed(batch, error));
  }

  failure = {first, first, first};
  for (std::size_t i = first; i < last; ++i) {
    records_[i].state = JournalState::Intent;
    if (!records_[i].renames) records_[i].renames.emplace();
    const auto& add = items[i - first].renames;
    records_[i].renames->insert(records_[i].renames->end(), add.begin(), add.end());
  }
  {
    std::vector<std::string_view> texts;
    texts.reserve(items.size());
    for (const auto& item : items) texts.push_back(item.intent_text);
    auto conn = engine_.db().conn();
    const auto save = [&] { return detail::save_record_texts(*conn, id_, first, texts, JournalState::Intent); };
    auto saved = one_flush ? without_sync(*conn, save) : save();
    if (!saved) {
      for (std::size_t i = first; i < last; ++i)
        records_[i].renames->resize(records_[i].renames->size() - items[i - first].renames.size());
      return saved;
    }
  }
  if (!one_flush) {
    batch.flushing = flushed(0);
    return {};
  }
  batch.flushing = run_aside([volumes] { return flush_volumes(volumes); });
  return {};
}

Result<void> BatchRunner::save_done() {
  if (unsaved_done_.empty()) return {};
  std::vector<std::string_view> texts;
  texts.reserve(unsaved_done_.size());
  for (const auto& place : unsaved_done_) texts.push_back(text_.at(place));
  unsaved_done_.clear();
  auto conn = engine_.db().conn();
  return without_sync(*conn,
                      [&] { return detail::save_record_texts(*conn, id_, done_first_, texts, std::nullopt); });
}

namespace {

// A copy just renamed into place holds the plan's source bytes (its payload
// was proven by them when made): kept, with its status now, for readings
// that follow while nothing has changed it (see keep_placed).
void remember_placed(const PlannedEntry& entry, const BatchItem& item) {
  if (entry.operation.op != Op::Copy || item.move || !item.payload || item.renames.empty() || !entry.source ||
      entry.source->kind != "file")
    return;
  const auto now = file_clock();
  struct stat st {};
  if (!now || ::fstat(item.payload.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != entry.source->size)
    return;
  keep_placed(item.renames.back().to, st, *now, entry.source->sha256);
}

}  // namespace

Result<std::size_t> BatchRunner::finish(Batch& batch, BatchFailure& failure) {
  const std::size_t first = batch.first;
  std::size_t last = batch.last;
  auto& items = batch.items;
  failure = {first, first, first};
  if (const int error = batch.flushing.get(); error != 0) return fail(flush_failed(batch, error));

  std::size_t renamed = 0;
  probe_batch(renamed);
  // From here to the batch's end only progress is stored (see without_sync):
  // the connection writes without waiting for the disk throughout.
  auto unsynced = TVL_TRY(Unsynced::begin(engine_.db()));
  std::optional<db::Statement> summary;
  // Each entry is still marked done in its summary row once it finishes, as
  // outside a batch: in a small batch each in a write of its own, in a
  // larger one by runs, so that a batch takes at most kProgressWrites such
  // writes and its rows still show progress. Its journal record follows
  // with the others of the batch in one later write (save_done), made while
  // the next batch's flush runs, or replaced by the commit's journal.
  // Recovery reads only the record and treats an "intent" one as it treats
  // a "done" one (rename by rename, from the identities it finds), so a
  // crash before either write is undone exactly as one after it.
  const std::size_t run = (last - first + kProgressWrites - 1) / kProgressWrites;
  std::size_t unmarked = first;  // the first finished entry whose row is not marked yet
  const auto mark_done = [&](std::size_t end) -> Result<void> {
    if (end == unmarked) return {};
    auto conn = engine_.db().conn();
    if (!summary) summary.emplace(TVL_TRY(detail::summary_statement(*conn)));
    TVL_TRY(detail::save_summary_states(*conn, *summary, id_, unmarked, end, JournalState::Done));
    unmarked = end;
    return {};
  };
  // Set when a move's own rename could not cross volumes.
  bool crossed = false;
  // A move into a folder of its own (as each trash item has) opens that
  // folder from its parent, which is held for the batch and proven at each
  // use (its place can be swapped between two renames): through the cache
  // each would also be held only to be let go a few entries later.
  std::string moved_into;
  safe_fs::Fd moved_into_dir;
  struct stat moved_into_st {};
  std::string last_folder;
  const auto own_folder = [&](const JournalRename& r) -> Result<std::optional<safe_fs::Fd>> {
    const fs::path folder = r.to.parent_path();
    const std::string& text = folder.native();
    const std::size_t cut = text.rfind('/');
    // Moves into one shared folder take the cache from the second on.
    const bool shared = text == last_folder;
    last_folder = text;
    if (shared || !paths::is_plain_absolute(text) || cut == 0 || cut == std::string::npos)
      return std::optional<safe_fs::Fd>{};
    if (!moved_into_dir || text.compare(0, cut, moved_into) != 0 || moved_into.size() != cut ||
        !pf::names_directory(moved_into.c_str(), moved_into_st.st_dev, moved_into_st.st_ino)) {
      moved_into = text.substr(0, cut);
      moved_into_dir = TVL_TRY(pf::directory(fs::path(moved_into), safe_fs::OnMissing::Fail));
      if (::fstat(moved_into_dir.get(), &moved_into_st) != 0)
        return fail(AppError::io_errno(errno, error::op("fstat", moved_into)));
    }
    return std::optional<safe_fs::Fd>(
        TVL_TRY(pf::open_dir_at(moved_into_dir.get(), text.substr(cut + 1), safe_fs::OnMissing::Fail)));
  };
  const fs::path& data_root = engine_.paths().root();
  // The folder of a root the last renames went into, proven from "/" after
  // them (see PlacedFolder); the entry of its first rename when it failed.
  PlacedFolder placed;
  std::optional<std::size_t> unproven;
  const auto prove_placed = [&]() -> Result<void> {
    if (!placed.held()) return {};
    if (!placed.proven()) {
      unproven = placed.entry();
      return fail(placed.refusal(data_root));
    }
    placed.release();
    return {};
  };
  const auto rename_entry = [&](std::size_t i) -> Result<void> {
    const auto& item = items[i - first];
    for (const auto& r : item.renames) {
      // Both folders through the cache: a batch renames many entries out of
      // the same places into the same folders.
      const auto from = TVL_TRY(finish_dirs_.parent(r.from));
      // A folder of a root moved away between its proof and a rename takes
      // the object with it, out of its place: each folder of a root is
      // proven again from "/" after its renames. The data folder's own
      // places (the trash, the backups) are no folders of the user's tools.
      const std::string_view to_text = r.to.native();
      const std::size_t cut = to_text.rfind('/');
      const bool in_root = !paths::starts_with(r.to, data_root);
      const bool proven_after = in_root && paths::is_plain_absolute(r.to.native()) && cut != 0;
      const std::string_view folder = proven_after ? to_text.substr(0, cut) : std::string_view();
      std::optional<safe_fs::Fd> own;
      pf::DirCache::Parent to;
      if (proven_after && placed.holds(folder)) {
        // The folder the renames before went into: its proof is theirs, and
        // this rename goes through the folder held, as they did.
        if (!placed.proven()) {
          // A folder this rename cannot reach (gone, a link on the way) is
          // told as such; else the renames held are out of their place.
          TVL_TRY(finish_dirs_.parent(r.to));
          unproven = placed.entry();
          return fail(placed.refusal(data_root));
        }
        to = pf::DirCache::Parent{placed.dir(), std::string(to_text.substr(cut + 1))};
      } else {
        // Another folder: the one held is proven and let go first.
        if (proven_after) TVL_TRY(prove_placed());
        if (item.move && &r == &item.renames.back()) own = TVL_TRY(own_folder(r));
        to = own ? pf::DirCache::Parent{own->get(), r.to.filename().native()} : TVL_TRY(finish_dirs_.parent(r.to));
        if (proven_after) TVL_TRY(placed.hold(folder, to.dir, r, i));
      }
      if (const auto* observe = BatchPlaceProbe::current()) (*observe)(r.from, r.to);
      if (auto moved = pf::rename_at(from.dir, from.name, to.dir, to.name, r.identity, r.from, r.to); !moved) {
        crossed = item.move && &r == &item.renames.back() && is_cross_device(moved.error());
        return fail(with_path(moved.error(), r.to));
      }
      const auto now_at = TVL_TRY(in_root && !proven_after ? pf::identity(r.to) : pf::identity_at(to.dir, to.name));
      if (!now_at || *now_at != r.identity)
        return fail(ownership_conflict_in_root(data_root, r.to, r.from));
      if (item.move && std::ranges::find(moved_on_, r.identity.volume, &decltype(moved_on_)::value_type::first) ==
                           moved_on_.end())
        moved_on_.emplace_back(r.identity.volume, r.to.parent_path());
      probe_batch(++renamed);
    }
    return {};
  };
  for (std::size_t i = first; i < last; ++i) {
    failure = {i, first, first};
    if (auto renamed_now = rename_entry(i); !renamed_now) {
      // The entries finished before it still show as done.
      (void)mark_done(i);
      if (unproven) failure.index = *unproven;
      if (!crossed) return fail(renamed_now.error());
      TVL_TRY(unsynced.finish());
      TVL_TRY(cross_volume(batch, i));
      last = i;
      break;
    }
    remember_placed(plan_.entries[i], items[i - first]);
    items[i - first].payload.reset();
    records_[i].state = JournalState::Done;
    if (i + 1 - unmarked < run && i + 1 < last) continue;
    failure.progress = true;
    TVL_TRY(mark_done(i + 1));
  }
  // The last folder's renames, once all are done.
  if (placed.held() && !placed.proven()) {
    failure = {placed.entry(), first, first};
    return fail(placed.refusal(data_root));
  }
  placed.release();
  summary.reset();
  TVL_TRY(unsynced.finish());
  unsaved_done_.clear();
  if (last > first) {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) bytes += items[i - first].done_text.size();
    text_.reserve(records_.size() - first, bytes / (last - first));
  }
  for (std::size_t i = first; i < last; ++i) unsaved_done_.push_back(text_.append(items[i - first].done_text));
  done_first_ = first;
  // The entries are finished: their work directories, empty now, go.
  for (std::size_t i = first; i < last; ++i) {
    if (i != first && !items[i - first].own_work_dir) continue;
    if (auto up = finish_dirs_.parent(work_dir_of(records_[i])))
      (void)::unlinkat(up->dir, up->name.c_str(), AT_REMOVEDIR);
  }
  return last;
}

Result<void> PlacedFolder::hold(std::string_view folder, int dir, const JournalRename& first, std::size_t entry) {
  dir_.reset();
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(AppError::io_errno(errno, error::op("fcntl", first.to.parent_path())));
  dir_ = safe_fs::Fd(copy);
  struct stat st {};
  if (::fstat(dir_.get(), &st) != 0) {
    dir_.reset();
    return fail(AppError::io_errno(errno, error::op("fstat", first.to.parent_path())));
  }
  path_.assign(folder);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  first_to_ = first.to;
  first_from_ = first.from;
  entry_ = entry;
  return {};
}

bool PlacedFolder::proven() const { return dir_.valid() && pf::names_directory(path_.c_str(), dev_, ino_); }

AppError PlacedFolder::refusal(const fs::path& data_root) const {
  return ownership_conflict_in_root(data_root, first_to_, first_from_);
}

Result<void> BatchRunner::cross_volume(Batch& batch, std::size_t at) {
  for (std::size_t i = at; i < batch.last; ++i) {
    const auto& added = batch.items[i - batch.first].renames;
    // The folders the move at `at` made above its target stay journaled.
    const std::size_t keep = i == at ? added.size() - 1 : 0;
    records_[i].renames->resize(records_[i].renames->size() - (added.size() - keep));
    records_[i].state = i == at && keep > 0 ? JournalState::Intent : JournalState::Pending;
  }
  auto conn = engine_.db().conn();
  return detail::save_entries(*conn, id_, records_, at, batch.last);
}

BatchRenameProbe::BatchRenameProbe(std::function<void(std::size_t)> observe) {
  static thread_local std::function<void(std::size_t)> held;
  held = std::move(observe);
  batch_probe = &held;
}

BatchRenameProbe::~BatchRenameProbe() { batch_probe = nullptr; }

}  // namespace tvl::transaction::detail
