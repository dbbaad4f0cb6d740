// Executing one planned entry on its own: the renames it journals one at a
// time (record_rename), and the hashed copies that it, the batches and the
// pre-flight make of sources.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/archive_checks.h"
#include "files/transaction/archive_ops.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "files/transaction/transaction_impl.h"
#include "platform/util/util.h"

namespace tvl::transaction::detail {

namespace {

namespace pf = safe_fs::platform;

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

}  // namespace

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

Result<void> refuse_archive(const FileOp& op) {
  // fault: a core that offers archive operations registers them at start-up
  return fail(AppError::unsupported(fmt::format("归档操作尚不支持: {}", op_name(op.op))));
}

AppError library_source_replaced() { return AppError::conflict("模组库复制源已被替换"); }

AppError payload_changed(const fs::path& payload) {
  return content_changed(payload);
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
                                std::optional<mode_t> dest_permissions) {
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

Result<bool> copy_held(const safe_fs::Fd& source, const struct stat& st, const fs::path& from,
                       const safe_fs::Fd& dest, const fs::path& to, const HeldReading& held,
                       std::optional<mode_t> dest_permissions) {
  if (!S_ISREG(st.st_mode) || !held.holds(st)) return false;
  if (const auto* observe = HeldCopyProbe::current()) (*observe)(from);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t copied = 0;
  bool unsupported = false;
  while (copied < size) {
    const ssize_t n = ::copy_file_range(source.get(), nullptr, dest.get(), nullptr, size - copied, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
        return fail(AppError::io_errno(errno, error::op("copy_file_range", to)));
      unsupported = true;
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  // The copy stands only if nothing wrote to the source meanwhile: a write
  // moves its change time, which no caller can set back.
  struct stat after {};
  if (unsupported || copied != size || ::fstat(source.get(), &after) != 0 || !held.holds(after)) {
    if (::ftruncate(dest.get(), 0) != 0) return fail(AppError::io_errno(errno, error::op("ftruncate", to)));
    if (::lseek(dest.get(), 0, SEEK_SET) != 0) return fail(AppError::io_errno(errno, error::op("lseek", to)));
    if (::lseek(source.get(), 0, SEEK_SET) != 0) return fail(AppError::io_errno(errno, error::op("lseek", from)));
    return false;
  }
  const mode_t permissions = st.st_mode & 07777;
  if (dest_permissions != permissions && ::fchmod(dest.get(), permissions) != 0)
    return fail(AppError::io_errno(errno, error::op("fchmod", to)));
  return true;
}

Result<Fingerprint> copy_hashed(const safe_fs::Fd& source, const fs::path& from, const safe_fs::Fd& dest,
                                const fs::path& to, std::vector<std::uint8_t>& buffer) {
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", from)));
  return copy_hashed(source, st, from, dest, to, buffer);
}

Result<safe_fs::Fd> reopen_copied(const CopiedPayload& ahead, const fs::path& path, pf::DirCache* dirs) {
  safe_fs::Fd fd;
  if (dirs) {
    const auto up = TVL_TRY(dirs->parent(path));
    fd = TVL_TRY(pf::open_regular_at(up.dir, up.name, path));
  } else {
    fd = TVL_TRY(pf::open_regular(path));
  }
  const auto opened = TVL_TRY(pf::identity_of(fd.get()));
  if (!opened || !ahead.identity || *opened != *ahead.identity) return fail(ownership_conflict(path));
  return fd;
}

namespace {

// The same into a new file at `to`, handed back with its fingerprint.
Result<HashedCopy> copy_hashed_from(const safe_fs::Fd& source, const fs::path& from, const fs::path& to,
                                    std::vector<std::uint8_t>& buffer) {
  auto dest = TVL_TRY(create_payload(to));
  auto fingerprint = TVL_TRY(copy_hashed(source, from, dest, to, buffer));
  return HashedCopy{std::move(dest), std::move(fingerprint)};
}

}  // namespace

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
  if (!now_at || *now_at != rename.identity)
    return fail(ownership_conflict_in_root(engine.paths().root(), rename.to, rename.from));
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
      // fault: the journal records the park path before the entry runs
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
    // fault: the pre-flight records every move's source identity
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
      if (ahead && ahead->identity) {
        // Made by the pre-flight in this work directory from its one read
        // of the source, whose digest it compared with the plan's.
        copied.emplace(HashedCopy{TVL_TRY(reopen_copied(*ahead, payload)), ahead->fingerprint});
        copied_identity = ahead->identity;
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
    // fault: the journal records the park path before the entry runs
    if (!record.source_park) return fail(AppError::invalid("缺少跨磁盘保留路径"));
    TVL_TRY(engine.stable_path(*record.source_park, PathRules::Internal));
    TVL_TRY(create_parent(*record.source_park));
    TVL_TRY(check_fingerprint(op.src, entry.source));
    // fault: the pre-flight records every move's source identity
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

}  // namespace tvl::transaction::detail
