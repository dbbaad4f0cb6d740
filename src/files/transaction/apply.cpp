// Applying plans, executing entries, the journal writers, rollback, the
// committed-rollback dry run and start-up recovery. Every change on disk is a
// rename that is journaled (and committed to the database) before it runs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

namespace pf = safe_fs::platform;

using detail::GuardMemo;
using runtime::hardware_threads;
using runtime::run_shared;

// Starts `work` on a helper thread of its own and hands back its future;
// without a thread to be had, runs it here and hands back its outcome.
template <typename Work>
auto run_aside(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    std::promise<decltype(work())> done;
    done.set_value(work());
    return done.get_future();
  }
}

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

constexpr std::string_view kLog = "tvl::transaction";

std::optional<std::string> op_src_text(const FileOp& op) {
  if (!op.has_source()) return std::nullopt;
  return paths::display_path(op.src);
}

bool is_cross_device(const AppError& e) {
  const auto* io = e.io_error();
  return io && io->code == std::errc::cross_device_link;
}

// Creates the entry's work directory on first need. `made` remembers that
// this execution already has it, so that it is created at most once and
// not looked up again for every later step of the entry.
Result<fs::path> ensure_work_dir(const JournalEntry& record, bool& made) {
  fs::path w = work_dir_of(record);
  if (made) return w;
  // The directory is new for every entry, so creating it is tried first; an
  // entry already there is examined as before.
  auto created = pf::create_dir(w);
  if (!created) {
    const auto* io = created.error().io_error();
    if (!io || io->code != std::errc::file_exists) return fail(created.error());
    if (!TVL_TRY(pf::identity(w))) TVL_TRY(pf::create_dir_all(w));
  }
  made = true;
  return w;
}

// Stores a progress state of one entry ("intent" before it runs, "done"
// after) without waiting for the disk. Such a record tells recovery
// nothing it needs: rollback treats "pending", "intent" and "done" entries
// alike except that it skips pending ones, which have no renames. What it
// relies on is that each rename is journaled durably before it runs, and
// every rename record is still committed with a full sync, which makes the
// progress records written before it durable too (the write-ahead log is
// appended in order and synced as a whole). A commit of the last entry is
// made durable by the status write that commits the transaction.
// Runs `save` without waiting for the disk, unless a transaction is open
// (its commit decides).
template <typename Save>
Result<void> without_sync(db::Connection& conn, const Save& save) {
  if (conn.in_transaction()) return save();
  TVL_TRY(conn.exec("PRAGMA synchronous = NORMAL"));
  auto saved = save();
  auto restored = conn.exec("PRAGMA synchronous = FULL");
  if (!saved) return saved;
  return restored;
}

// without_sync for a stretch of several saves: the connection writes
// without waiting for the disk until finish() (or, on an early return, the
// destructor) asks for full syncs again.
class Unsynced {
 public:
  static Result<Unsynced> begin(const db::Db& db) {
    TVL_TRY(db.conn()->exec("PRAGMA synchronous = NORMAL"));
    return Unsynced(db);
  }
  Unsynced(Unsynced&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Unsynced& operator=(Unsynced&&) = delete;
  ~Unsynced() { (void)finish(); }

  Result<void> finish() {
    if (!db_) return {};
    const db::Db* db = std::exchange(db_, nullptr);
    return db->conn()->exec("PRAGMA synchronous = FULL");
  }

 private:
  explicit Unsynced(const db::Db& db) : db_(&db) {}
  const db::Db* db_;
};

Result<void> save_progress(db::Connection& conn, const std::string& id, std::size_t index,
                           const JournalEntry& record) {
  return without_sync(conn, [&] { return save_entry(conn, id, index, record); });
}

// The same for the records [first, last) of a batch, in one write.
Result<void> save_progress_range(db::Connection& conn, const std::string& id, std::span<const JournalEntry> records,
                                 std::size_t first, std::size_t last) {
  return without_sync(conn, [&] { return detail::save_entries(conn, id, records, first, last); });
}

// An apply rewrites its journal rows several times (stored, journaled with
// a batch, marked done, and replaced by the whole journal at commit).
// SQLite copies its write-ahead log into the database whenever the log
// passes a threshold, flushing both files each time, and each copy takes
// whatever versions of the pages the log holds by then. While a plan is
// applied the threshold is raised, so that a plan of some thousand entries
// is copied once, at its end, with only the pages' last versions. Nothing
// about durability changes: a commit is on disk once its log frames are,
// copied or not, and a crash leaves a log that the next opening reads. The
// raised threshold still bounds the log of a very large plan. A plan of
// fewer entries than kDeferCheckpointEntries writes too little to reach
// the usual threshold, and is left to it. The copy at the end waits for no
// one: the plan has committed by then, so it runs on the blocking pool,
// and a commit that comes before it copies the log itself, as the usual
// threshold says.
constexpr int kApplyCheckpointPages = 16384;
constexpr std::size_t kDeferCheckpointEntries = 256;

constexpr int kApplyCachePages = 8192;

class DeferredCheckpoints {
 public:
  DeferredCheckpoints(const db::Db& db, runtime::Runtime& runtime) : db_(db), runtime_(runtime) {
    auto conn = db.conn();
    auto cache = conn->query_row<std::int64_t>("PRAGMA cache_size");
    if (cache && conn->exec(fmt::format("PRAGMA cache_size = {}", kApplyCachePages))) cache_ = *cache;
    // A statement that changes many rows inside a transaction (the commit
    // deleting the journal rows) keeps a statement journal, which past a
    // small size spills into a temporary file; in memory it writes nothing.
    auto temp = conn->query_row<std::int64_t>("PRAGMA temp_store");
    if (temp && conn->exec("PRAGMA temp_store = MEMORY")) temp_store_ = *temp;
    auto was = conn->query_row<std::int64_t>("PRAGMA wal_autocheckpoint");
    if (!was || *was <= 0 || *was >= kApplyCheckpointPages) return;
    if (conn->exec(fmt::format("PRAGMA wal_autocheckpoint = {}", kApplyCheckpointPages))) restore_ = *was;
  }
  ~DeferredCheckpoints() {
    {
      auto conn = db_.conn();
      if (cache_) (void)conn->exec(fmt::format("PRAGMA cache_size = {}", *cache_));
      if (temp_store_) (void)conn->exec(fmt::format("PRAGMA temp_store = {}", *temp_store_));
      if (!restore_) return;
      (void)conn->exec(fmt::format("PRAGMA wal_autocheckpoint = {}", *restore_));
    }
    // What the apply deferred, copied as the lower threshold would have at
    // the next commit; a reader in the way only leaves it for later, and so
    // does a runtime that refuses the work (the next commit copies it then).
    // The copy runs on a connection of its own: on the shared one it would
    // hold every caller (the registries' reconciliation right after this
    // apply, the next page's reads) for the tens of milliseconds it takes to
    // write and flush the pages. A passive copy lets the shared connection
    // read and write meanwhile; without a connection of its own, the shared
    // one copies as before.
    fs::path file = db_.conn()->path();
    (void)runtime_.spawn_blocking([db = db_, file = std::move(file)] {
      if (auto own = db::Connection::open(file, db::OpenOptions{.create = false, .uri = false});
          own && own->exec("PRAGMA synchronous = FULL") &&
          own->query_row<std::int64_t>("PRAGMA wal_checkpoint(PASSIVE)"))
        return;
      auto conn = db.conn();
      (void)conn->query_row<std::int64_t>("PRAGMA wal_checkpoint(PASSIVE)");
    });
  }
  DeferredCheckpoints(const DeferredCheckpoints&) = delete;
  DeferredCheckpoints& operator=(const DeferredCheckpoints&) = delete;

 private:
  const db::Db& db_;
  runtime::Runtime& runtime_;
  std::optional<std::int64_t> restore_;
  std::optional<std::int64_t> cache_;
  std::optional<std::int64_t> temp_store_;
};

// Secure deletion (SQLite's, on in some builds) relaxed to what costs no
// extra writes, while one lives: freed pages keep their old bytes until
// reused. The connection's own setting comes back at the end.
class RelaxedSecureDelete {
 public:
  explicit RelaxedSecureDelete(db::Connection& conn) : conn_(conn) {
    auto was = conn.query_row<std::int64_t>("PRAGMA secure_delete");
    if (was && *was == 1 && conn.exec("PRAGMA secure_delete = FAST")) was_ = *was;
  }
  ~RelaxedSecureDelete() {
    if (was_) (void)conn_.exec(fmt::format("PRAGMA secure_delete = {}", *was_));
  }
  RelaxedSecureDelete(const RelaxedSecureDelete&) = delete;
  RelaxedSecureDelete& operator=(const RelaxedSecureDelete&) = delete;

 private:
  db::Connection& conn_;
  std::optional<std::int64_t> was_;
};

Result<void> refuse_archive(const FileOp& op) {
  return fail(AppError::unsupported(fmt::format("归档操作尚不支持: {}", op_name(op.op))));
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

Result<void> record_error(const FileEngine& engine, const std::string& id, const AppError& e) {
  auto conn = engine.db().conn();
  TVL_TRY(conn->execute("UPDATE file_transactions SET error=?1 WHERE id=?2", e.display(), id));
  return {};
}

// A large copy made during the pre-flight (copy_ahead): its payload in the
// entry's work directory and what the one read of its source saw. The
// in-order check takes the payload's digest as the source's fingerprint.
struct PreCopy {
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
  // A small move source read ahead: the identity of the very file read.
  std::optional<safe_fs::FileIdentity> source_identity;
  // A small copy source read ahead through its folder as a regular file.
  bool source_read_as_file = false;
};

// Below this a file is hashed faster than a thread is started for it.
constexpr std::uint64_t kPrefetchMinBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kPrefetchMinTotal = std::uint64_t{16} << 20;
constexpr unsigned kPrefetchMaxThreads = 8;

// fingerprint_checked of a file the plan saw as a regular file, read
// through the apply's held folders (fingerprint_in).
Result<std::optional<Fingerprint>> fingerprint_held(pf::DirCache& dirs, const fs::path& path,
                                                    const std::optional<Fingerprint>& seen) {
  if (!seen || seen->kind != "file") return fingerprint_checked(path);
  return fingerprint_in(dirs, path);
}

// require_identity of a path through the apply's held folders; whatever the
// folders cannot answer takes the plain reading, with its errors.
Result<safe_fs::FileIdentity> identity_held(pf::DirCache& dirs, const fs::path& path) {
  if (auto up = dirs.parent(path)) {
    if (auto found = pf::identity_at(up->dir, up->name); found && *found) return **found;
  }
  return require_identity(path);
}

// A plan of many small files spends its pre-flight opening and hashing
// them one by one; from kPrefetchSmallSources of them on, their sources are
// read side by side too, in runs of neighbouring entries (which mostly
// share a folder), each thread through folders it holds itself.
constexpr std::size_t kPrefetchSmallSources = 256;
constexpr std::size_t kPrefetchSmallRun = 64;
constexpr unsigned kPrefetchSmallThreads = 4;

void prefetch_small_sources(const FilePlan& plan, std::vector<Prefetched>& out) {
  std::vector<std::size_t> small;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& e = plan.entries[i];
    if ((e.operation.op == Op::Copy || e.operation.op == Op::Move) && e.source && e.source->kind == "file" &&
        e.source->size < kPrefetchMinBytes)
      small.push_back(i);
  }
  const auto threads = std::min<std::size_t>(hardware_threads(), kPrefetchSmallThreads);
  if (small.size() < kPrefetchSmallSources || threads < 2) return;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    pf::DirCache dirs;
    for (std::size_t run; (run = next.fetch_add(kPrefetchSmallRun)) < small.size();) {
      for (std::size_t j = run; j < std::min(small.size(), run + kPrefetchSmallRun); ++j) {
        const auto& e = plan.entries[small[j]];
        auto& slot = out[small[j]];
        // A move's source is renamed by its identity, which is taken from
        // the descriptor its content is read through.
        if (e.operation.op == Op::Move)
          slot.source.emplace(fingerprint_in(dirs, e.operation.src, ProtectedNames::Allow, &slot.source_identity));
        else {
          // The file read through its folder, as fingerprint_held reads one
          // the plan saw as a file; whether it was shows in its identity.
          std::optional<safe_fs::FileIdentity> read;
          slot.source.emplace(fingerprint_in(dirs, e.operation.src, ProtectedNames::Allow, &read));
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
    const FilePlan& plan, const std::vector<bool>& copies,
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
  prefetch_small_sources(plan, out);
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


// Chunks big enough for few system calls on a large file, small enough that
// its writeback starts long before its end.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
// From this size a copy starts its writeback as it goes, every
// kWritebackStep bytes.
constexpr std::uint64_t kStreamedBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// A copy and the fingerprint of exactly the bytes written through `fd`.
struct HashedCopy {
  safe_fs::Fd fd;
  Fingerprint fingerprint;
};

// Creates the new payload file `to` (missing parents made).
Result<safe_fs::Fd> create_payload(const fs::path& to) {
  auto dir = TVL_TRY(pf::parent(to, safe_fs::OnMissing::Create));
  return pf::create_new_at(dir.dir.get(), dir.name);
}

// Copies the open regular file `source` (read from its current offset, which
// callers leave at the start), opened from `from`, into the new, empty file
// `dest` at `to`, with the source's permission bits, hashing the bytes on
// their way: the copy's content is known without reading it back. Nothing
// is flushed. `buffer` is the caller's, reused across files.
// `st` is what fstat read of `source`; `dest_permissions`, when known, are
// the permission bits `dest` has now, which spare a change to equal ones.
Result<Fingerprint> copy_hashed(const safe_fs::Fd& source, const struct stat& st, const fs::path& from,
                                const safe_fs::Fd& dest, const fs::path& to, std::vector<std::uint8_t>& buffer,
                                std::optional<mode_t> dest_permissions = std::nullopt) {
  // A large copy is written back as it goes; small ones are left to the
  // flush that writes a whole batch of them together.
  const bool large = static_cast<std::uint64_t>(st.st_size) >= kStreamedBytes;
  if (large) ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::size_t chunk = large ? kCopyChunk : static_cast<std::size_t>(st.st_size) + 1;
  if (buffer.size() < chunk) buffer.resize(chunk);
  util::Sha256 hash;
  std::uint64_t written = 0;
  std::uint64_t flushed_to = 0;
  while (true) {
    const ssize_t n = ::read(source.get(), buffer.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", from)));
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(dest.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io_errno(errno, error::op("write", to)));
      }
      done += w;
    }
    written += static_cast<std::uint64_t>(n);
    // A small file is read whole in one call, one byte more than its size:
    // a shorter read is its end (a file that grew or was cut shows in the
    // size and digest of what was written), and asking again costs a call.
    if (!large && static_cast<std::size_t>(n) < chunk) break;
    if (large && written - flushed_to >= kWritebackStep) {
      ::sync_file_range(dest.get(), static_cast<off64_t>(flushed_to), static_cast<off64_t>(written - flushed_to),
                        SYNC_FILE_RANGE_WRITE);
      flushed_to = written;
    }
  }
  if (large && written > flushed_to)
    ::sync_file_range(dest.get(), static_cast<off64_t>(flushed_to), static_cast<off64_t>(written - flushed_to),
                      SYNC_FILE_RANGE_WRITE);
  const mode_t permissions = st.st_mode & 07777;
  if (dest_permissions != permissions && ::fchmod(dest.get(), permissions) != 0)
    return fail(AppError::io_errno(errno, error::op("fchmod", to)));
  return Fingerprint{"file", written, hash.finish_hex()};
}

Result<Fingerprint> copy_hashed(const safe_fs::Fd& source, const fs::path& from, const safe_fs::Fd& dest,
                                const fs::path& to, std::vector<std::uint8_t>& buffer) {
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", from)));
  return copy_hashed(source, st, from, dest, to, buffer);
}

// The same into a new file at `to`, handed back with its fingerprint.
Result<HashedCopy> copy_hashed_from(const safe_fs::Fd& source, const fs::path& from, const fs::path& to,
                                    std::vector<std::uint8_t>& buffer) {
  auto dest = TVL_TRY(create_payload(to));
  auto fingerprint = TVL_TRY(copy_hashed(source, from, dest, to, buffer));
  return HashedCopy{std::move(dest), std::move(fingerprint)};
}

// Each copy made ahead holds its payload open until its entry places it:
// at most this many, and at most an eighth of the process's descriptors
// (the batches take another); later large copies read their sources twice.
std::size_t ahead_copy_limit() {
  std::size_t most = 256;
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    most = std::min<std::size_t>(most, static_cast<std::size_t>(files.rlim_cur / 8));
  return most;
}

// The pre-flight's copy of a large source (see prefetch_fingerprints): the
// file at `from` opened without following links, copied and hashed into a
// new "payload" in the entry's work directory (made here; its path was
// guarded by the caller). `buffer` is the calling thread's. A failure
// leaves what it made for the caller to remove.
Result<PreCopy> copy_ahead(const fs::path& from, const JournalEntry& record, std::vector<std::uint8_t>& buffer) {
  auto source = TVL_TRY(pf::open_regular(from));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", from)));
  PreCopy out;
  out.source_identity = TVL_TRY(pf::identity_of(source.get()));
  bool made = false;
  const fs::path to = TVL_TRY(ensure_work_dir(record, made)) / "payload";
  out.payload.fd = TVL_TRY(pf::create_new(to));
  out.payload.fingerprint = TVL_TRY(copy_hashed(source, st, from, out.payload.fd, to, buffer));
  out.source_kept = pf::verify_regular_at(source.get(), from).has_value();
  return out;
}

// ---- Batches of new files ------------------------------------------------------------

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
// the process's descriptors.
constexpr std::size_t kMinBatchEntries = 128;
constexpr std::size_t kMaxBatchEntries = 512;
// The most writes a batch makes to mark its entries done in their summary
// rows; a batch of no more entries marks each on its own.
constexpr std::size_t kProgressWrites = 16;

std::size_t batch_entries(std::size_t plan_entries) {
  std::size_t most = kMaxBatchEntries;
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    most = std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 16), kMinBatchEntries, kMaxBatchEntries);
  return std::clamp<std::size_t>(plan_entries / 4, kMinBatchEntries, most);
}
// A batch closes once its payloads reach this many bytes.
constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 30;

// What kind of batch an entry can join: entries that only add something new
// (above), or moves that replace nothing within one volume. A batch holds
// entries of one kind. A batch of moves builds nothing: its one durable
// journal write records every move's rename before the first runs, the
// renames run in plan order, and one flush of the volumes they changed
// follows them. As with the new files, a move that never ran is found at
// its source and skipped by recovery. The plan builder refuses plans whose
// paths overlap, so no move of a batch depends on another having run.
enum class BatchKind : std::uint8_t { None, New, Move };

// `same_volume` tells, for a move, whether its target's folder lies on the
// source's volume (a move across volumes copies, on its own).
BatchKind batch_kind(const PlannedEntry& entry, const ApplyEvidence& evidence, bool same_volume) {
  const Op op = entry.operation.op;
  if (entry.before || evidence.target_identity || entry.operation.is_archive()) return BatchKind::None;
  if (op == Op::Copy || op == Op::WriteText || op == Op::Mkdir) return BatchKind::New;
  if (op == Op::Move && evidence.source_identity && same_volume) return BatchKind::Move;
  return BatchKind::None;
}

// Whether the move's target folder is on the volume of the source (whose
// identity the pre-flight read). A missing folder counts as another volume.
bool move_within_volume(const PlannedEntry& entry, const ApplyEvidence& evidence) {
  if (entry.operation.op != Op::Move || !evidence.source_identity) return false;
  struct stat st {};
  if (::lstat(entry.operation.dst.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::uint64_t volume =
      (static_cast<std::uint64_t>(major(st.st_dev)) << 32) | static_cast<std::uint64_t>(minor(st.st_dev));
  return volume == evidence.source_identity->volume;
}

AppError library_source_replaced() { return AppError::conflict("模组库复制源已被替换"); }

AppError payload_changed(const fs::path& payload) {
  return AppError::conflict(fmt::format("事务文件内容已变化: {}", paths::display_path(payload)));
}

// Copies of at least this size are made side by side; hashing is what a
// batch of large files spends its time on, and the files are independent.
constexpr std::uint64_t kParallelCopyBytes = std::uint64_t{4} << 20;
constexpr unsigned kCopyMaxThreads = 8;
// Small copies are made side by side in runs of this many, on this many
// threads: the caller's own work (renames, the journal) runs beside them.
constexpr std::size_t kSmallCopyRun = 64;
constexpr unsigned kSmallCopyThreads = 2;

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
  const bool copied_ahead = op.op == Op::Copy && ahead && ahead->fd;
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
    if (!evidence.source_identity) return fail(AppError::conflict("缺少移动源身份"));
    if (TVL_TRY(fingerprint_held(dirs, op.src, entry.source)) != entry.source)
      return fail(AppError::conflict(fmt::format("事务文件内容已变化: {}", paths::display_path(op.src))));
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
        item.payload = std::move(ahead->fd);
        written = ahead->fingerprint;
        break;
      }
      const auto from = TVL_TRY(dirs.parent(op.src));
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

// The file systems that entries applied one by one, or undone, renamed
// things on. Each entry flushes the file it placed, but a rename is an entry
// of a folder: the database's own flush takes it along only on the
// database's file system, so these are flushed before the plan is committed
// or rolled back, as a batch's volumes are before its entries are marked
// done.
class RenamedVolumes {
 public:
  // After an entry was applied: where its renames went.
  void note(const JournalEntry& record) {
    if (!record.renames) return;
    for (const auto& rename : *record.renames) note_folder(rename.to.parent_path());
  }

  // After an entry was undone: both ends of each rename, the undo's own
  // parking place among them.
  void note_undone(const JournalEntry& record) {
    if (!record.renames) return;
    for (const auto& rename : *record.renames) {
      note_folder(rename.from.parent_path());
      note_folder(rename.to.parent_path());
      if (rename.retain_at) note_folder(rename.retain_at->parent_path());
    }
  }

  // A folder removed since (an emptied work folder) is flushed through the
  // nearest folder above it that is still there.
  Result<void> flush() const {
    std::vector<fs::path> there;
    there.reserve(folders_.size());
    for (const auto& [dev, folder] : folders_) {
      fs::path at = folder;
      std::error_code ec;
      while (!fs::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
      there.push_back(std::move(at));
    }
    return util::sync_volumes(there);
  }

 private:
  void note_folder(fs::path folder) {
    if (!folders_.empty() && folders_.back().second == folder) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) st.st_dev = 0;
    const bool known = std::ranges::any_of(
        folders_, [&](const auto& f) { return st.st_dev != 0 ? f.first == st.st_dev : f.second == folder; });
    if (!known) folders_.emplace_back(st.st_dev, std::move(folder));
  }

  std::vector<std::pair<dev_t, fs::path>> folders_;
};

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

// The error of a batch's failed flush, named by its work directory.
AppError flush_failed(const Batch& batch, int error) {
  return AppError::io_errno(error, error::op("syncfs", work_dir_of(*batch.shared.record)));
}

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
  Prepared prepare(std::size_t first, std::size_t last) {
    Prepared out{Batch{}, {}};
    out.batch = prepare(first, last, out.failure);
    return out;
  }

  // The same, on a helper thread when one can be had.
  std::future<Prepared> prepare_aside(std::size_t first, std::size_t last) {
    return run_aside([this, first, last] { return prepare(first, last); });
  }

 private:
  Result<Batch> prepare(std::size_t first, std::size_t last, BatchFailure& failure) {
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
      if (e.operation.op == Op::Copy && e.source && e.source->size < kParallelCopyBytes && !copied_ahead_[i].fd)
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

  // The copies prepare deferred among the batch's entries [start, end),
  // made side by side, then checked in plan order.
  Result<void> copy_deferred(Batch& batch, std::size_t start, std::size_t end, BatchFailure& failure) {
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

 public:
  // Writes the batch's one record, every entry "intent" with all the renames
  // it is about to perform, and starts the flush that makes it and the
  // payloads durable.
  Result<void> journal(Batch& batch, BatchFailure& failure) {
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

  // The folders finish holds, handed over once the runner is done with them.
  pf::DirCache take_folders() { return std::move(finish_dirs_); }

  // Folders made by earlier batches are not taken for granted by batches
  // after an entry that ran on its own.
  void forget_made() { made_.clear(); }

  // Stores the records of the last finished batch as "done", if not yet,
  // without waiting for the disk: what they add to the "intent" records
  // already stored tells recovery nothing (see finish). Called before the
  // next single entry's record is written and once the next batch's flush
  // has started; the commit's journal replaces the last batch's instead.
  Result<void> save_done() {
    if (unsaved_done_.empty()) return {};
    std::vector<std::string_view> texts;
    texts.reserve(unsaved_done_.size());
    for (const auto& place : unsaved_done_) texts.push_back(text_.at(place));
    unsaved_done_.clear();
    auto conn = engine_.db().conn();
    return without_sync(*conn,
                        [&] { return detail::save_record_texts(*conn, id_, done_first_, texts, std::nullopt); });
  }

  // Waits for the batch's flush, then runs its renames in plan order and
  // stores the entries' progress. Hands back where the batch ended: its
  // last entry, or the move that met another volume (see cross_volume).
  Result<std::size_t> finish(Batch& batch, BatchFailure& failure) {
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
    // The volumes the batch's moves changed, each with a folder on it, for
    // the one flush after the renames.
    std::vector<std::pair<std::uint64_t, fs::path>> moved_on;
    // Set when a move's own rename could not cross volumes.
    bool crossed = false;
    // A move into a folder of its own (as each trash item has) opens that
    // folder from its parent, which is proven and held once for the batch:
    // through the cache each would prove the parent again and be held only
    // to be let go a few entries later.
    std::string moved_into;
    safe_fs::Fd moved_into_dir;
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
      if (!moved_into_dir || text.compare(0, cut, moved_into) != 0 || moved_into.size() != cut) {
        moved_into = text.substr(0, cut);
        moved_into_dir = TVL_TRY(pf::directory(fs::path(moved_into), safe_fs::OnMissing::Fail));
      }
      return std::optional<safe_fs::Fd>(
          TVL_TRY(pf::open_dir_at(moved_into_dir.get(), text.substr(cut + 1), safe_fs::OnMissing::Fail)));
    };
    const auto rename_entry = [&](std::size_t i) -> Result<void> {
      const auto& item = items[i - first];
      for (const auto& r : item.renames) {
        // Both folders through the cache: a batch renames many entries out of
        // the same places into the same folders.
        const auto from = TVL_TRY(finish_dirs_.parent(r.from));
        std::optional<safe_fs::Fd> own;
        if (item.move && &r == &item.renames.back()) own = TVL_TRY(own_folder(r));
        const auto to = own ? pf::DirCache::Parent{own->get(), r.to.filename().native()} : TVL_TRY(finish_dirs_.parent(r.to));
        if (auto moved = pf::rename_at(from.dir, from.name, to.dir, to.name, r.identity, r.from, r.to); !moved) {
          crossed = item.move && &r == &item.renames.back() && is_cross_device(moved.error());
          return fail(with_path(moved.error(), r.to));
        }
        const auto now_at = TVL_TRY(pf::identity_at(to.dir, to.name));
        if (!now_at || *now_at != r.identity) return fail(ownership_conflict(r.to));
        if (item.move && std::ranges::find(moved_on, r.identity.volume, &decltype(moved_on)::value_type::first) ==
                             moved_on.end())
          moved_on.emplace_back(r.identity.volume, r.to.parent_path());
        probe_batch(++renamed);
      }
      return {};
    };
    for (std::size_t i = first; i < last; ++i) {
      failure = {i, first, first};
      if (auto renamed_now = rename_entry(i); !renamed_now) {
        // The entries finished before it still show as done.
        (void)mark_done(i);
        if (!crossed) return fail(renamed_now.error());
        TVL_TRY(unsynced.finish());
        TVL_TRY(cross_volume(batch, i));
        last = i;
        break;
      }
      items[i - first].payload.reset();
      records_[i].state = JournalState::Done;
      if (i + 1 - unmarked < run && i + 1 < last) continue;
      failure.progress = true;
      TVL_TRY(mark_done(i + 1));
    }
    if (!moved_on.empty()) {
      // The moves are on disk before the plan can be reported done.
      failure = {last > first ? last - 1 : first, first, first};
      for (const auto& [volume, folder] : moved_on) {
        const int dir = TVL_TRY(finish_dirs_.dir(folder));
        if (::syncfs(dir) != 0) return fail(AppError::io_errno(errno, error::op("syncfs", folder)));
      }
    }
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

 private:
  // The move at `at` could not be renamed across volumes (which its folder's
  // device did not tell, as with two mounts of one file system): like a
  // single entry's move that meets another volume, its rename leaves the
  // journal again, and so does every rename of the batch's later entries,
  // none of which ran; they are stored back as before the batch, durably,
  // and applied one by one from there (the move by a copy).
  Result<void> cross_volume(Batch& batch, std::size_t at) {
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

 public:

 private:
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
};

}  // namespace

// ---- Journal writers -------------------------------------------------------------

Result<void> FileEngine::save_journal(const std::string& id, TransactionStatus status,
                                      const std::vector<JournalEntry>& records) const {
  return save_journal_text(id, status, records, std::nullopt);
}

Result<void> FileEngine::save_journal_text(const std::string& id, TransactionStatus status,
                                           const std::vector<JournalEntry>& records,
                                           std::optional<std::string_view> journal_text) const {
  const bool finished = is_finished(status);
  const auto participating = participants();
  std::optional<std::string> finished_at;
  PlanKind kind = PlanKind::Files;
  FinishReport report;
  {
    auto conn = db().conn();
    auto txn = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
    std::string made_json;
    if (!finished) {
      made_json = TVL_TRY(to_json(ActiveJournal{records.size()}));
    } else if (!journal_text) {
      made_json = TVL_TRY(to_json(records));
    }
    const std::string_view journal_json = finished && journal_text ? *journal_text : made_json;
    if (finished) finished_at = util::timestamp(env());
    const std::string kind_text = TVL_TRY(conn->query_row<std::string>(
        "UPDATE file_transactions SET status=?1,journal_json=?2,finished_at=?3 WHERE id=?4 RETURNING kind",
        to_text(status), db::TextRef{journal_json}, finished_at, id));
    // Only the participants of a final status need the kind.
    if (finished) kind = TVL_TRY(detail::stored_kind(kind_text));
    {
      // A finished journal's rows hold nothing that this transaction does
      // not store again, whole, in journal_json: the pages they free need
      // no zeroing, which would write them all to the log once more.
      std::optional<RelaxedSecureDelete> relaxed;
      if (finished) relaxed.emplace(*conn);
      TVL_TRY(conn->execute("DELETE FROM file_transaction_journal WHERE transaction_id=?1", id));
    }
    // The summary rows hold what the records' entries say, which no save
    // after the first of an apply changes, and their states: once stored
    // for these records, only the states are written again.
    const bool same_rows =
        status != TransactionStatus::Applying &&
        TVL_TRY(conn->query_row<std::int64_t>("SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1",
                                              id)) == static_cast<std::int64_t>(records.size());
    std::optional<db::Statement> summary;
    if (same_rows) {
      auto states = TVL_TRY(conn->prepare(
          "UPDATE file_transaction_entries SET result=?1 WHERE transaction_id=?2 AND seq BETWEEN ?3 AND ?4"));
      for (std::size_t i = 0; i < records.size();) {
        std::size_t end = i + 1;
        while (end < records.size() && records[end].state == records[i].state) ++end;
        states.reset();
        TVL_TRY(states.bind_all(to_text(records[i].state), id, static_cast<std::int64_t>(i),
                                static_cast<std::int64_t>(end - 1)));
        TVL_TRY(states.run());
        i = end;
      }
    } else {
      TVL_TRY(conn->execute("DELETE FROM file_transaction_entries WHERE transaction_id=?1", id));
      // One prepared statement per table for all the rows: a plan of many
      // entries would otherwise compile the same insert once per row.
      summary.emplace(TVL_TRY(conn->prepare(
          "INSERT INTO file_transaction_entries (transaction_id,seq,op,src,dst,backup_path,result) VALUES "
          "(?1,?2,?3,?4,?5,?6,?7)")));
    }
    std::optional<db::Statement> journal_row;
    if (!finished)
      journal_row.emplace(TVL_TRY(
          conn->prepare("INSERT INTO file_transaction_journal (transaction_id,seq,entry_json) VALUES (?1,?2,?3)")));
    for (std::size_t i = 0; i < records.size() && (summary || journal_row); ++i) {
      const auto& r = records[i];
      const auto seq = static_cast<std::int64_t>(i);
      if (summary) {
        summary->reset();
        TVL_TRY(summary->bind_all(id, seq, std::string(op_name(r.entry.operation.op)), op_src_text(r.entry.operation),
                                  paths::display_path(r.entry.operation.dst), paths::display_path(r.backup),
                                  to_text(r.state)));
        TVL_TRY(summary->run());
      }
      if (journal_row) {
        const std::string text = TVL_TRY(to_json(r));
        journal_row->reset();
        TVL_TRY(journal_row->bind_all(id, seq, text));
        TVL_TRY(journal_row->run());
      }
    }
    if (finished) {
      const Finishing finishing{id, kind, status, *finished_at};
      for (const auto& participant : *participating)
        report.merge(TVL_TRY(participant->at_finish(*this, *conn, finishing)));
    }
    TVL_TRY(txn.commit());
  }
  if (!finished) return {};
  const Finishing finishing{id, kind, status, *finished_at};
  for (const auto& participant : *participating) participant->after_finish(*this, finishing, report);
  if (report.mod_installed) organizer_signal()->notify_one();
  if (!report.mcp_changed.empty()) {
    if (auto handler = plugin_mcp_change_handler())
      for (const auto& slug : report.mcp_changed) handler(slug);
  }
  return {};
}

namespace detail {

namespace {

// The two updates of a record's rows, prepared once for all the records a
// save writes.
struct EntryWriter {
  // With `summary` off, only the journal rows are written.
  static Result<EntryWriter> prepare(db::Connection& conn, bool summary = true) {
    EntryWriter writer{
        TVL_TRY(conn.prepare("UPDATE file_transaction_journal SET entry_json=?1 WHERE transaction_id=?2 AND seq=?3")),
        std::nullopt};
    if (summary)
      writer.summary.emplace(
          TVL_TRY(conn.prepare("UPDATE file_transaction_entries SET result=?1 WHERE transaction_id=?2 AND seq=?3")));
    return writer;
  }

  // One record's journal row from its JSON text, inside the caller's
  // database transaction.
  Result<void> write_text(db::Connection& conn, const std::string& id, std::size_t index, std::string_view text) {
    journal.reset();
    TVL_TRY(journal.bind_all(db::TextRef{text}, id, static_cast<std::int64_t>(index)));
    TVL_TRY(journal.run());
    if (conn.changes() != 1) return fail(AppError::conflict("文件事务日志缺少条目"));
    return {};
  }

  // One record's rows, inside the caller's database transaction.
  Result<void> write(db::Connection& conn, const std::string& id, std::size_t index, const JournalEntry& record) {
    const std::string text = TVL_TRY(to_json(record));
    TVL_TRY(write_text(conn, id, index, text));
    const auto seq = static_cast<std::int64_t>(index);
    if (!summary) return {};
    summary->reset();
    TVL_TRY(summary->bind_all(to_text(record.state), id, seq));
    TVL_TRY(summary->run());
    return {};
  }

  db::Statement journal;
  std::optional<db::Statement> summary;
};

}  // namespace

Result<db::Statement> summary_statement(db::Connection& conn) {
  return conn.prepare(
      "UPDATE file_transaction_entries SET result=?1 WHERE transaction_id=?2 AND seq>=?3 AND seq<?4");
}

Result<void> save_summary_states(db::Connection& conn, db::Statement& summary, const std::string& id,
                                 std::size_t first, std::size_t last, JournalState state) {
  summary.reset();
  TVL_TRY(summary.bind_all(to_text(state), id, static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)));
  TVL_TRY(summary.run());
  if (conn.changes() != static_cast<std::int64_t>(last - first)) return fail(AppError::conflict("文件事务日志缺少条目"));
  return {};
}

Result<void> save_entry(db::Connection& conn, const std::string& id, std::size_t index, const JournalEntry& record) {
  auto txn = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
  auto writer = TVL_TRY(EntryWriter::prepare(conn));
  TVL_TRY(writer.write(conn, id, index, record));
  TVL_TRY(txn.commit());
  return {};
}

Result<void> save_entries(db::Connection& conn, const std::string& id, std::span<const JournalEntry> records,
                          std::size_t first, std::size_t last) {
  auto txn = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
  auto writer = TVL_TRY(EntryWriter::prepare(conn));
  for (std::size_t i = first; i < last; ++i) TVL_TRY(writer.write(conn, id, i, records[i]));
  TVL_TRY(txn.commit());
  return {};
}

Result<void> save_record_texts(db::Connection& conn, const std::string& id, std::size_t first,
                               std::span<const std::string_view> texts, std::optional<JournalState> summary) {
  auto txn = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
  auto writer = TVL_TRY(EntryWriter::prepare(conn, false));
  for (std::size_t k = 0; k < texts.size(); ++k) TVL_TRY(writer.write_text(conn, id, first + k, texts[k]));
  if (summary) {
    auto states = TVL_TRY(summary_statement(conn));
    TVL_TRY(save_summary_states(conn, states, id, first, first + texts.size(), *summary));
  }
  TVL_TRY(txn.commit());
  return {};
}

BatchRenameProbe::BatchRenameProbe(std::function<void(std::size_t)> observe) {
  static thread_local std::function<void(std::size_t)> held;
  held = std::move(observe);
  batch_probe = &held;
}

BatchRenameProbe::~BatchRenameProbe() { batch_probe = nullptr; }

// ---- Executing one entry -----------------------------------------------------------

Result<bool> record_rename(const FileEngine& engine, const std::string& id, std::size_t index, JournalEntry& record,
                           const JournalRename& rename, CrossDevice cross_device) {
  TVL_TRY(engine.stable_path(rename.from, PathRules::Internal));
  TVL_TRY(engine.stable_path(rename.to, PathRules::Internal));
  if (!record.renames) record.renames.emplace();
  record.renames->push_back(rename);
  {
    auto conn = engine.db().conn();
    auto saved = save_entry(*conn, id, index, record);
    if (!saved) {
      record.renames->pop_back();
      return fail(saved.error());
    }
  }
  auto moved = pf::rename(rename.from, rename.to, rename.identity);
  if (!moved) {
    if (cross_device == CrossDevice::Report && is_cross_device(moved.error())) {
      record.renames->pop_back();
      auto conn = engine.db().conn();
      TVL_TRY(save_entry(*conn, id, index, record));
      return false;
    }
    return fail(with_path(moved.error(), rename.to));
  }
  const auto now_at = TVL_TRY(pf::identity(rename.to));
  if (!now_at || *now_at != rename.identity) return fail(ownership_conflict(rename.to));
  return true;
}

Result<void> execute_entry(const FileEngine& engine, const std::string& id, std::size_t index,
                           const PlannedEntry& entry, JournalEntry& record, const ApplyEvidence& evidence) {
  std::optional<safe_fs::StagingCleanup> staging;
  return execute_entry(engine, id, index, entry, record, evidence, staging);
}

Result<void> execute_entry(const FileEngine& engine, const std::string& id, std::size_t index,
                           const PlannedEntry& entry, JournalEntry& record, const ApplyEvidence& evidence,
                           std::optional<safe_fs::StagingCleanup>& staging, CopiedPayload* ahead) {
  const FileOp& op = entry.operation;
  const fs::path& target = op.dst;
  TVL_TRY(engine.stable_path(target, PathRules::Internal));
  TVL_TRY(engine.stable_path(record.backup, PathRules::Internal));
  TVL_TRY(engine.stable_path(record.undo, PathRules::Internal));
  if (op.op != Op::Mkdir && op.op != Op::WriteText) TVL_TRY(engine.stable_path(op.src, PathRules::Internal));
  TVL_TRY(engine.stable_path(work_dir_of(record), PathRules::Internal));
  bool work_made = false;

  // Archive outputs are built in a private staging directory and only then
  // renamed into place, so the destination never holds a half-written
  // archive or tree.
  std::optional<StagedOutput> staged;
  if (op.is_archive()) {
    const ArchiveOps* archive = engine.archive_ops();
    if (!archive) return refuse_archive(op);
    TVL_TRY(engine.stable_path(target, PathRules::Guarded));
    TVL_TRY(engine.stable_path(op.src, PathRules::Guarded));
    TVL_TRY(archive_ops::require_new_destination(target));
    const fs::path work = TVL_TRY(ensure_work_dir(record, work_made));
    auto dir = TVL_TRY(pf::StagingDirectory::create(work / "archive"));
    staging.reset();
    staging.emplace(TVL_TRY(dir.cleanup_guard()));
    staged = TVL_TRY(archive->stage_output(engine.paths(), engine.env(), entry, entry.source, dir));
    TVL_TRY(dir.verify_path());
  }

  // Missing parents, farthest first, each made empty in the work directory
  // and renamed into place so rollback can take it back.
  for (std::size_t k = record.created_dirs.size(); k-- > 0;) {
    const fs::path dir = record.created_dirs[k];
    TVL_TRY(engine.stable_path(dir, PathRules::Internal));
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec))) continue;
    const fs::path work = TVL_TRY(ensure_work_dir(record, work_made));
    const fs::path fresh = work / fmt::format("parent-{}", k);
    TVL_TRY(pf::create_dir(fresh));
    const auto ident = TVL_TRY(pf::identity(fresh));
    if (!ident) return fail(ownership_conflict(fresh));
    TVL_TRY(record_rename(engine, id, index, record,
                          JournalRename{.from = fresh, .to = dir, .identity = *ident, .empty_dir_only = true},
                          CrossDevice::Refuse));
  }

  if (staged) {
    TVL_TRY(engine.stable_path(target, PathRules::Guarded));
    const auto placed = TVL_TRY(require_identity(staged->path));
    TVL_TRY(record_rename(engine, id, index, record,
                          JournalRename{.from = staged->path,
                                        .to = target,
                                        .identity = placed,
                                        .retain_at = record.undo,
                                        .expected_content = staged->fingerprint},
                          CrossDevice::Refuse));
    return {};
  }

  if (evidence.target_identity) {
    TVL_TRY(create_parent(record.backup));
    TVL_TRY(check_fingerprint(target, entry.before));
    const bool parked = TVL_TRY(record_rename(engine, id, index, record,
                                              JournalRename{.from = target,
                                                            .to = record.backup,
                                                            .identity = *evidence.target_identity,
                                                            .expected_content = entry.before},
                                              CrossDevice::Report));
    if (!parked) {
      if (!record.overwrite_park) return fail(AppError::invalid("缺少覆盖保留路径"));
      TVL_TRY(engine.stable_path(*record.overwrite_park, PathRules::Internal));
      TVL_TRY(create_parent(*record.overwrite_park));
      fs::path partial = record.backup;
      partial.replace_extension(util::new_id("partial"));
      TVL_TRY(util::atomic_copy(target, partial));
      TVL_TRY(check_fingerprint(partial, entry.before));
      TVL_TRY(pf::rename(partial, record.backup, std::nullopt));
      TVL_TRY(record_rename(engine, id, index, record,
                            JournalRename{.from = target,
                                          .to = *record.overwrite_park,
                                          .identity = *evidence.target_identity,
                                          .expected_content = entry.before},
                            CrossDevice::Refuse));
    }
  }

  if (op.op == Op::Move) {
    if (!evidence.source_identity) return fail(AppError::conflict("缺少移动源身份"));
    TVL_TRY(check_fingerprint(op.src, entry.source));
    const bool moved = TVL_TRY(record_rename(
        engine, id, index, record,
        JournalRename{
            .from = op.src, .to = target, .identity = *evidence.source_identity, .expected_content = entry.source},
        CrossDevice::Report));
    if (moved) return {};
  }

  const fs::path work = TVL_TRY(ensure_work_dir(record, work_made));
  const fs::path payload = work / "payload";
  // A copied payload still to be flushed before it is placed.
  std::optional<safe_fs::Fd> unflushed;
  // A copy's content is hashed as it is written; the check before placing
  // takes that digest, as long as the payload is still the file written.
  std::optional<HashedCopy> copied;
  std::optional<safe_fs::FileIdentity> copied_identity;
  std::optional<Fingerprint> copied_content;
  switch (op.op) {
    case Op::Copy: {
      if (ahead && ahead->fd) {
        // Made by the pre-flight in this work directory from its one read
        // of the source, whose digest it compared with the plan's.
        copied.emplace(HashedCopy{std::move(ahead->fd), ahead->fingerprint});
        copied_identity = TVL_TRY(pf::identity_of(copied->fd.get()));
        if (!copied_identity) return fail(ownership_conflict(payload));
        copied_content = copied->fingerprint;
        unflushed.emplace(std::move(copied->fd));
        break;
      }
      std::vector<std::uint8_t> buffer;
      auto source = TVL_TRY(pf::open_regular(op.src));
      if (evidence.source_identity) {
        // Library installs: the source must still be the very file the
        // pre-flight saw, not merely one of equal content.
        // The bytes are read from the opened descriptor, proven before and
        // after the copy to be the file at the source path.
        if (!pf::verify_regular_at(source.get(), op.src)) return fail(library_source_replaced());
        const auto opened = TVL_TRY(pf::identity_of(source.get()));
        if (!opened || *opened != *evidence.source_identity) return fail(library_source_replaced());
      }
      copied.emplace(TVL_TRY(copy_hashed_from(source, op.src, payload, buffer)));
      if (evidence.source_identity && !pf::verify_regular_at(source.get(), op.src))
        return fail(library_source_replaced());
      copied_identity = TVL_TRY(pf::identity_of(copied->fd.get()));
      if (!copied_identity) return fail(ownership_conflict(payload));
      copied_content = copied->fingerprint;
      unflushed.emplace(std::move(copied->fd));
      break;
    }
    case Op::Move: {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(op.src, ec))) {
        TVL_TRY(util::copy_dir(op.src, payload));
      } else {
        TVL_TRY(util::atomic_copy(op.src, payload));
      }
      break;
    }
    case Op::Mkdir:
      TVL_TRY(pf::create_dir(payload));
      break;
    case Op::WriteText: {
      auto fd = TVL_TRY(pf::create_new(payload));
      TVL_TRY(util::write_all(fd.get(), op.content, "写入事务内容失败"));
      TVL_TRY(pf::sync(fd.get()));
      break;
    }
    default:
      return refuse_archive(op);
  }

  const auto placed = TVL_TRY(require_identity(payload));
  if (op.op == Op::Mkdir) {
    TVL_TRY(record_rename(
        engine, id, index, record,
        JournalRename{
            .from = payload, .to = target, .identity = placed, .retain_at = record.undo, .empty_dir_only = true},
        CrossDevice::Refuse));
  } else if (copied_content) {
    if (placed != *copied_identity) return fail(ownership_conflict(payload));
    if (*copied_content != entry.source) return fail(payload_changed(payload));
  } else {
    TVL_TRY(check_fingerprint(payload, entry.source));
  }
  if (op.op != Op::Mkdir) {
    if (unflushed) {
      TVL_TRY(pf::sync(unflushed->get()));
      unflushed.reset();
    }
    std::optional<Fingerprint> expected;
    if (op.op == Op::Move || op.op == Op::WriteText) expected = entry.source;
    TVL_TRY(record_rename(
        engine, id, index, record,
        JournalRename{
            .from = payload, .to = target, .identity = placed, .retain_at = record.undo, .expected_content = expected},
        CrossDevice::Refuse));
  }

  if (op.op == Op::Move) {
    if (!record.source_park) return fail(AppError::invalid("缺少跨磁盘保留路径"));
    TVL_TRY(engine.stable_path(*record.source_park, PathRules::Internal));
    TVL_TRY(create_parent(*record.source_park));
    TVL_TRY(check_fingerprint(op.src, entry.source));
    if (!evidence.source_identity) return fail(AppError::conflict("缺少移动源身份"));
    TVL_TRY(record_rename(engine, id, index, record,
                          JournalRename{.from = op.src,
                                        .to = *record.source_park,
                                        .identity = *evidence.source_identity,
                                        .expected_content = entry.source},
                          CrossDevice::Refuse));
  }
  return {};
}

}  // namespace detail

// ---- Committed-rollback validation -----------------------------------------------

Result<void> FileEngine::check_rollback_content(const storage::AppPaths& layout, const JournalEntry& record,
                                                const JournalRename& rename, const fs::path& current) const {
  const FileOp& op = record.entry.operation;
  std::optional<Fingerprint> expected = rename.expected_content;
  // What a copy placed is known from its plan. A placed copy the user has
  // edited since is theirs now: it must not be moved aside, and a rollback
  // that moved it would later discard it as the engine's own copy.
  if (!expected && op.op == Op::Copy && rename.retain_at && !rename.empty_dir_only) expected = record.entry.source;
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

namespace {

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

AppError parent_gone(const fs::path& folder) {
  return AppError::conflict(fmt::format("回滚目标的上级目录已不存在: {}", paths::display_path(folder)));
}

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
      if (!S_ISDIR(st.st_mode)) return fail(AppError::conflict("回滚目标被占用: " + paths::display_path(p)));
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

}  // namespace

Result<void> FileEngine::validate_committed_rollback(std::span<const JournalEntry> records) const {
  PathSet vacated;
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto& record = records[i];
    if (!record.renames)
      return fail(AppError::conflict("旧版事务日志没有记录文件身份，不能自动回滚，请人工检查原文件和备份"));
    for (std::size_t j = record.renames->size(); j-- > 0;) {
      const auto& r = (*record.renames)[j];
      const auto check = [&]() -> Result<void> {
        const fs::path to = TVL_TRY(stable_path(r.to, PathRules::Internal));
        const fs::path target = r.retain_at ? *r.retain_at : r.from;
        if (!r.retain_at && !inside_work_dir(record, target)) TVL_TRY(parent_to_make(*this, target, UndoMode::Strict));
        TVL_TRY(stable_path(target, PathRules::Internal));
        const auto at_to = TVL_TRY(pf::identity(to));
        if (!at_to || *at_to != r.identity) return fail(ownership_conflict(to));
        if (!vacated.contains(target.lexically_normal())) {
          std::error_code ec;
          const auto st = fs::symlink_status(target, ec);
          // A missing parent answers "not a directory" for a path below a
          // file; the parent check above has judged it already.
          const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
          if (ec && !absent)
            return fail(AppError::io(ec, error::op("symlink_status", target), paths::display_path(target)));
          if (!ec && st.type() != fs::file_type::not_found)
            return fail(AppError::conflict("回滚目标被占用: " + paths::display_path(target)));
        }
        if (r.empty_dir_only && r.retain_at && TVL_TRY(dir_has_entries(to, r.identity)))
          return fail(AppError::conflict("回滚目录包含新增内容: " + paths::display_path(to)));
        return check_rollback_content(paths(), record, r, to);
      };
      if (auto checked = check(); !checked) return fail(with_path(checked.error(), r.to));
      vacated.insert(r.to.lexically_normal());
    }
  }
  return {};
}

Result<void> FileEngine::validate_rollback_payloads(std::span<const JournalEntry> records) const {
  for (const auto& record : records) {
    const fs::path undo = TVL_TRY(stable_path(record.undo, PathRules::Internal));
    if (TVL_TRY(fingerprint_checked(undo))) return fail(AppError::conflict("安装事务的回滚保留路径已占用"));
    if (record.entry.before) {
      const fs::path backup = TVL_TRY(stable_path(record.backup, PathRules::Internal));
      const auto fp = TVL_TRY(fingerprint_checked(backup));
      if (!fp || *fp != *record.entry.before) return fail(AppError::conflict("安装备份丢失或已修改，不能回滚"));
    }
    if (record.source_park) {
      const fs::path park = TVL_TRY(stable_path(*record.source_park, PathRules::Internal));
      if (const auto fp = TVL_TRY(fingerprint_checked(park)))
        if (!record.entry.source || *fp != *record.entry.source)
          return fail(AppError::conflict("跨磁盘事务的原文件保留副本已修改"));
    }
    if (record.overwrite_park) {
      const fs::path park = TVL_TRY(stable_path(*record.overwrite_park, PathRules::Internal));
      if (const auto fp = TVL_TRY(fingerprint_checked(park)))
        if (!record.entry.before || *fp != *record.entry.before)
          return fail(AppError::conflict("跨磁盘事务的原文件保留副本已修改"));
    }
  }
  return {};
}

// ---- Rollback ---------------------------------------------------------------------

namespace {

// Undoes one rename record (see rollback_locked); true when it moved the
// object now.
Result<bool> undo_rename(const FileEngine& engine, const JournalEntry& record, const JournalRename& r,
                         UndoMode mode) {
  const fs::path from = TVL_TRY(engine.stable_path(r.from, PathRules::Internal));
  const fs::path to = TVL_TRY(engine.stable_path(r.to, PathRules::Internal));
  const auto at_from = TVL_TRY(pf::identity(from));
  bool restored = at_from && *at_from == r.identity;
  fs::path target = from;
  if (r.retain_at) {
    target = TVL_TRY(engine.stable_path(*r.retain_at, PathRules::Internal));
    const auto at_retain = TVL_TRY(pf::identity(target));
    restored = restored || (at_retain && *at_retain == r.identity);
  }
  const auto at_to = TVL_TRY(pf::identity(to));
  if (!at_to) {
    if (restored) return false;
    return fail(ownership_conflict(to));
  }
  if (*at_to != r.identity) {
    if (restored) return false;
    return fail(ownership_conflict(to));
  }
  if (restored) return fail(ownership_conflict(to));
  if (r.empty_dir_only && TVL_TRY(dir_has_entries(to, r.identity))) {
    if (!r.retain_at) return false;
    return fail(AppError::conflict("回滚目录包含新增内容: " + paths::display_path(to)));
  }
  TVL_TRY(engine.check_rollback_content(engine.paths(), record, r, to));
  if (r.retain_at || inside_work_dir(record, target)) {
    if (auto made = create_parent(target); !made) return fail(with_path(made.error(), target.parent_path()));
  } else if (TVL_TRY(parent_to_make(engine, target, mode))) {
    if (auto made = pf::create_dir_all(target.parent_path()); !made)
      return fail(with_path(made.error(), target.parent_path()));
  }
  if (auto moved = pf::rename(to, target, r.identity); !moved) return fail(with_path(moved.error(), target));
  const auto now_at = TVL_TRY(pf::identity(target));
  if (!now_at || *now_at != r.identity) return fail(ownership_conflict(target));
  return true;
}

// The object an entry placed, now parked at its `undo` place, is the
// engine's own copy (of a source that is still there, of the plan's text,
// or an empty folder) as long as it still has the content it was placed
// with. `checked`: that was proven as this rollback moved it there.
// Archive outputs stay parked: they are results the user asked for.
Result<void> discard_undone_copy(const FileEngine& engine, const JournalEntry& record, bool checked) {
  if (record.entry.operation.is_archive() || !record.renames) return {};
  for (const auto& r : *record.renames) {
    if (!r.retain_at || !paths::same_path(*r.retain_at, record.undo)) continue;
    const auto at_undo = TVL_TRY(pf::identity(record.undo));
    if (!at_undo || *at_undo != r.identity) return {};
    if (!checked) {
      if (r.empty_dir_only) {
        if (TVL_TRY(dir_has_entries(record.undo, r.identity))) return {};
      } else if (!engine.check_rollback_content(engine.paths(), record, r, record.undo)) {
        return {};
      }
    }
    TVL_TRY(detail::remove_owned(record.undo, detail::Owned::Any, r.identity));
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

// Failures that recovery settles by leaving the object where it is: the
// file system disagrees with the journal. A database failure is not one of
// them (nothing could be recorded).
bool settles(const AppError& e) { return !e.is(error::Kind::Db); }

}  // namespace

Result<void> FileEngine::rollback_locked(const std::string& id, std::vector<JournalEntry>& records) const {
  return undo_transaction(id, records, UndoMode::Strict);
}

Result<void> FileEngine::undo_transaction(const std::string& id, std::vector<JournalEntry>& records,
                                          UndoMode mode) const {
  const bool salvage = mode == UndoMode::Salvage;
  TVL_TRY(save_journal(id, TransactionStatus::RollingBack, records));
  // The undo walk runs under the write lock and calls no participant: the
  // roots are read once for it (see apply_approved).
  auto pinned = with_pinned_roots();
  const FileEngine& run = pinned ? *pinned : *this;
  // Entries whose placed object this run moved to its undo place, after
  // checking its content.
  std::vector<bool> parked_now(records.size(), false);
  RenamedVolumes renamed;
  for (std::size_t i = records.size(); i-- > 0;) {
    auto& record = records[i];
    if (record.state == JournalState::Undone || record.state == JournalState::Pending) continue;
    std::vector<std::pair<fs::path, AppError>> left;
    Result<void> undone;
    if (!record.renames) {
      undone = fail(AppError::conflict("旧版事务日志没有记录文件身份，不能自动回滚，请人工检查原文件和备份"));
      if (salvage) {
        left.emplace_back(record.entry.operation.dst, undone.error());
        undone = {};
      }
    } else {
      for (std::size_t j = record.renames->size(); j-- > 0 && undone;) {
        const auto& r = (*record.renames)[j];
        auto step = undo_rename(run, record, r, mode);
        if (step) {
          if (*step && r.retain_at && paths::same_path(*r.retain_at, record.undo)) parked_now[i] = true;
          continue;
        }
        AppError e = with_path(step.error(), r.to);
        // Recovery undoes everything else and leaves this object where it
        // is: nothing of the user's is deleted or overwritten, and the
        // transaction no longer blocks the engine.
        if (salvage && settles(e)) {
          left.emplace_back(r.to, std::move(e));
          continue;
        }
        undone = fail(std::move(e));
      }
    }
    if (!undone) {
      TVL_TRY(save_journal(id, TransactionStatus::RecoveryFailed, records));
      return undone;
    }
    // Recorded before the entry counts as undone, so that a crash in
    // between cannot lose the record.
    if (!left.empty()) TVL_TRY(record_left(id, left));
    renamed.note_undone(record);
    record.state = JournalState::Undone;
    auto conn = db().conn();
    TVL_TRY(save_entry(*conn, id, i, record));
  }
  // The undo is complete; what the transaction parked of its own making goes
  // now, before the final write, so that a crash here repeats this step at
  // the next recovery. A failure only leaves the copies behind.
  Result<void> discarded = detail::remove_work_dirs(paths(), id, records);
  for (std::size_t i = 0; i < records.size() && discarded; ++i) {
    discarded = discard_undone_copy(run, records[i], parked_now[i]);
    if (discarded) discarded = discard_backup_copy(records[i]);
  }
  if (!discarded)
    TVL_WARN(kLog, {{"transaction", id}, {"error", discarded.error().display()}}, "rolled-back copies kept");
  detail::prune_retention(records);
  TVL_TRY(renamed.flush());
  return save_journal(id, TransactionStatus::RolledBack, records);
}

Result<void> FileEngine::record_left(const std::string& id,
                                     std::span<const std::pair<fs::path, AppError>> left) const {
  for (const auto& [path, why] : left) {
    const std::string shown = paths::display_path(path);
    const std::string reason = why.display();
    TVL_WARN(kLog, {{"transaction", id}, {"path", shown}, {"reason", reason}}, "recovery left an object in place");
    auto conn = db().conn();
    TVL_TRY(conn->execute(
        "UPDATE file_transactions SET error=CASE WHEN error IS NULL OR error='' THEN ?1 ELSE error || char(10) || ?1 "
        "END WHERE id=?2",
        fmt::format("恢复时未能还原: {}（{}）", shown, reason), id));
  }
  return {};
}

Result<void> FileEngine::rollback_with_authority(const std::string& id, Authority authority) const {
  const LiveRun live(shared_, id);
  return rollback_checked(id, authority, UndoMode::Strict);
}

Result<void> FileEngine::rollback_checked(const std::string& id, Authority authority, UndoMode mode) const {
  bool salvage = mode == UndoMode::Salvage;
  // A purged item is gone for good: neither the transaction that moved it
  // into the trash nor one that restored it may bring it back. Recovery of
  // an interrupted transaction still settles it (see parent_to_make).
  const bool purged = TVL_TRY(has_purged_trash(id));
  const auto purge_refusal = [] { return AppError::conflict("此事务包含用户已确认永久清空的回收站项，不能回滚"); };
  if (purged && !salvage) return fail(purge_refusal());
  const RollbackRow row = TVL_TRY(rollback_row(id));
  const bool interrupted = is_interrupted(row.status);
  if (purged && !interrupted) return fail(purge_refusal());
  salvage = salvage && interrupted;
  if (authority != Authority::Desktop && is_desktop_plugin_kind(row.kind))
    return fail(AppError::denied("适配包事务只能在桌面事务历史中回滚"));
  const FileEngine engine = TVL_TRY(for_transaction(row.kind));
  if (row.status == TransactionStatus::RolledBack) return {};
  if (row.status != TransactionStatus::Committed && !interrupted)
    return fail(AppError::conflict("此事务尚未开始执行"));
  std::vector<JournalEntry> records;
  {
    auto conn = db().conn();
    records = TVL_TRY(decode_journal(*conn, id, row.journal_json));
  }
  if (row.status == TransactionStatus::Committed) {
    RollbackProof proof = RollbackProof::Journal;
    for (const auto& participant : *participants())
      if (TVL_TRY(participant->check_rollback(engine, id, row.kind)) == RollbackProof::Payloads)
        proof = RollbackProof::Payloads;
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
      TVL_TRY(engine.validate_rollback_payloads(records));
    }
    TVL_TRY(engine.validate_committed_rollback(records));
  }
  return engine.undo_transaction(id, records, salvage ? UndoMode::Salvage : UndoMode::Strict);
}

Result<void> FileEngine::rollback_desktop_transaction(const std::string& id) const {
  auto guard = write_lock();
  return rollback_with_authority(id, Authority::Desktop);
}

// ---- Applying ------------------------------------------------------------------------

Result<FilePlan> FileEngine::apply_file_ops(const std::string& id) const {
  auto guard = write_lock();
  return apply_with_authority(id, Authority::Plain);
}

Result<FilePlan> FileEngine::apply_with_authority(const std::string& id, Authority authority) const {
  if (TVL_TRY(interrupted_count()) > 0)
    return fail(AppError::denied("存在待恢复的文件事务，暂时不能执行新变更"));
  const TransactionState state = TVL_TRY(transaction_state(id));
  if (state.status != TransactionStatus::Approved) return fail(AppError::denied("计划尚未批准，或已执行"));
  if (is_desktop_plugin_kind(state.kind) != (authority == Authority::Desktop))
    return fail(AppError::denied("适配包事务只能由专用桌面操作提交"));
  const FileEngine engine = TVL_TRY(for_transaction(state.kind));
  const LiveRun live(shared_, id);
  return engine.apply_approved(id, state.kind);
}

Result<FilePlan> FileEngine::apply_approved(const std::string& id, PlanKind kind) const {
  FilePlan plan = TVL_TRY(get_plan(id));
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
  // nothing the pre-flight finds: they run beside it, and their outcomes
  // are taken in that order once it has passed.
  auto journal_ahead = run_aside([&run, &plan, &id]() -> Result<std::vector<JournalEntry>> {
    TVL_TRY(run.check_plan_space(plan));
    return run.prepare_journal(plan, id);
  });
  // Large copies are made as their sources are checked, so that each source
  // is read once (see prefetch_fingerprints). Their payloads go in the
  // entries' work directories, which the journal's preparation names: it is
  // awaited first, and without it (its failure is reported after the
  // pre-flight, as always) the sources are only hashed here.
  std::optional<Result<std::vector<JournalEntry>>> journal;
  std::vector<bool> copies(plan.entries.size(), false);
  for (std::size_t i = 0, left = ahead_copy_limit(); i < plan.entries.size() && left > 0; ++i) {
    const auto& e = plan.entries[i];
    copies[i] = e.operation.op == Op::Copy && !e.operation.is_archive() && e.source && e.source->kind == "file" &&
                e.source->size >= kPrefetchMinBytes;
    if (copies[i]) --left;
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
    journal.emplace(journal_ahead.get());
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
  std::vector<Prefetched> prefetched = prefetch_fingerprints(plan, copies, copy_one);
  GuardMemo guarded;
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
    if (e.before) ev.target_identity = TVL_TRY(require_identity(op.dst));
    auto& ahead = prefetched[i];
    std::optional<Fingerprint> target_now;
    if (ahead.target) target_now = TVL_TRY(std::move(*ahead.target));
    else if (!target_missing) target_now = TVL_TRY(fingerprint_held(dirs, op.dst, e.before));
    if (target_now != e.before) return fail(AppError::conflict("预览之后目标文件已变化，请重新生成计划"));
    if (op.op == Op::Copy || op.op == Op::Move) {
      // A library install copies out of the library, which the guard refuses.
      // A source read ahead through its folder is a file there, and for a
      // move the identity taken then is that of the very file read (only
      // such a reading sets one).
      const bool read_as_file = ahead.source_identity.has_value() || ahead.source_read_as_file;
      TVL_TRY(guarded.check(run, op.src, library ? PathRules::Internal : rules, nullptr, read_as_file));
      if (ahead.source_identity)
        ev.source_identity = ahead.source_identity;
      else if (library || op.op == Op::Move)
        ev.source_identity = TVL_TRY(identity_held(dirs, op.src));
      std::optional<Fingerprint> source_now;
      // A copy made ahead counts only if it read the file the path names
      // (for a library install, the very file whose identity was taken).
      if (ahead.copy && *ahead.copy &&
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
  if (!journal) journal.emplace(journal_ahead.get());
  ahead_cleanup.records = nullptr;
  std::vector<JournalEntry> records = TVL_TRY(std::move(*journal));
  const bool large_plan = records.size() >= kDeferCheckpointEntries;
  std::optional<DeferredCheckpoints> deferred;
  if (large_plan) deferred.emplace(db(), env().runtime());
  std::vector<std::uint8_t> buffer;
  const std::size_t batch_size = batch_entries(records.size());
  JournalText journal_text;
  BatchRunner batches(run, id, plan, records, evidence, guarded, dirs, buffer, journal_text, copied_ahead);
  std::vector<BatchKind> kinds(records.size(), BatchKind::None);
  RenamedVolumes renamed;
  for (std::size_t i = 0; i < records.size(); ++i)
    kinds[i] = batch_kind(plan.entries[i], evidence[i], move_within_volume(plan.entries[i], evidence[i]));
  // Where the batch that starts at `first` ends: at most batch_size entries
  // of its kind, closed once its payloads reach kBatchBytes; `first`
  // itself when it starts no batch.
  const auto batch_end = [&](std::size_t first) {
    std::size_t last = first;
    std::uint64_t bytes = 0;
    while (last < records.size() && last - first < batch_size && bytes < kBatchBytes &&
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
      TVL_TRY(save_journal(id, TransactionStatus::Applying, records));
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
  return plan;
}

// ---- Start-up recovery -------------------------------------------------------------------

Result<std::vector<std::string>> FileEngine::recover_interrupted() const {
  const std::vector<std::string> ids = TVL_TRY(interrupted_ids());
  std::vector<std::string> done;
  const FileEngine engine = with_local_agent_authority(true);
  for (const auto& id : ids) {
    auto guard = write_lock();
    TVL_TRY(engine.rollback_checked(id, Authority::Desktop, UndoMode::Salvage));
    done.push_back(id);
  }
  return done;
}

}  // namespace tvl::transaction
