#include "mods/mod_library/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths/paths.h"
#include "files/archive/archive.h"
#include "mods/mod_library/crash_points.h"
#include "mods/mod_library/install_archives.h"
#include "mods/mod_library/verify.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

constexpr std::string_view kIncomingPrefix = ".archive-incoming-";

bool cross_device(const AppError& e) {
  const auto* io = e.io_error();
  return io && io->code == std::errc::cross_device_link;
}

// A failure that may pass on its own (the disk, the descriptor table,
// cancellation): the temporary copy is left for the next attempt to judge.
// Everything else means that what lies there is not a copy we can adopt.
bool transient(const AppError& e) { return e.is(error::Kind::Io) || e.is(error::Kind::Cancelled); }

// Moves whatever is at `path` (a file, a directory, a link, not followed)
// to a fresh ".archive-incomplete" name in the same directory, never
// replacing anything. The library never reads or removes such names.
Result<void> set_aside(const std::filesystem::path& path) {
  auto parent = TVL_TRY(safe_fs::platform::parent(path, safe_fs::OnMissing::Fail));
  const auto name = util::new_id(".archive-incomplete");
  if (::renameat2(parent.dir.get(), parent.name.c_str(), parent.dir.get(), name.c_str(), RENAME_NOREPLACE) != 0)
    return fail(AppError::io_errno(errno, error::op("renameat2", path, path.parent_path() / name)));
  return {};
}

Result<void> verify_in_place_and_sync(const storage::AppPaths& paths, const std::filesystem::path& archive,
                                      const std::filesystem::path& payload, const LibraryEntry& entry,
                                      const std::optional<std::string>& sha512, const PublishOptions& options) {
  TVL_TRY(verify_file(archive, entry, sha512, options.proven, options.cancel));
  return sync_library_directories(paths, archive.parent_path(), payload, payload.parent_path());
}

AppError invalid_source_error() { return AppError::denied("模组库只接收明确验证的管理器归档来源"); }

// The source is a file of the data folder named in its own canonical form.
// A path the guard refuses (outside the data folder, into the credential
// places) is refused with the library's one source error, like a path that
// resolves elsewhere through a link; only a failure to look is passed on.
Result<void> require_own_source(const storage::AppPaths& paths, const std::filesystem::path& source) {
  auto guarded = paths.guard_file_path(source, {}, false);
  if (!guarded) {
    if (guarded.error().is(error::Kind::Io)) return fail(std::move(guarded).error());
    return fail(invalid_source_error());
  }
  if (!paths::same_path(*guarded, source)) return fail(invalid_source_error());
  return {};
}

// After our own move of the proven file: the move changed its change time,
// so the proof follows it while the file shows the same identity, size and
// modification time (a write since the proof's read began would have moved
// the modification time past the one it saw); otherwise it is dropped and
// the next read hashes.
void follow_move(HeldArchive& proven) {
  if (!proven.file) return;
  struct stat now {};
  if (::fstat(proven.file.get(), &now) == 0 && now.st_dev == proven.seen.st_dev && now.st_ino == proven.seen.st_ino &&
      now.st_size == proven.seen.st_size && now.st_mtim.tv_sec == proven.seen.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == proven.seen.st_mtim.tv_nsec) {
    proven.seen = now;
    return;
  }
  proven.file = safe_fs::Fd();
}

}  // namespace

AppError invalid_source() { return invalid_source_error(); }

Result<void> ReceivedSource::verify_at(const std::filesystem::path& path) const {
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  // A received file that was replaced is reported as the library's changed
  // error, like one whose identity changed, so that every way the browser
  // can rewrite the file after it was accepted reads the same.
  if (auto same = safe_fs::platform::verify_regular_at(file, path); !same) {
    if (same.error().is(error::Kind::Conflict)) return fail(changed());
    return fail(std::move(same).error());
  }
  auto now = TVL_TRY(safe_fs::platform::identity(path));
  if (!now || *now != identity) return fail(changed());
  return {};
}

Result<void> verify_file(const std::filesystem::path& path, const LibraryEntry& entry,
                         const std::optional<std::string>& sha512, HeldArchive* proven,
                         const runtime::CancellationToken* cancel) {
  auto file = TVL_TRY(safe_fs::platform::open_regular(path));
  if (proven && proven->sha512 == sha512 && static_cast<std::uint64_t>(proven->seen.st_size) == entry.size &&
      TVL_TRY(still_held(*proven, entry.sha256, file.get(), path)))
    return {};
  return hash_file(file.get(), path, entry, sha512, std::nullopt, cancel);
}

Result<void> sync_directory(const storage::AppPaths& paths, const std::filesystem::path& directory) {
  TVL_TRY(paths.stable_directory(directory));
  auto dir = TVL_TRY(safe_fs::platform::directory(directory, safe_fs::OnMissing::Fail));
  return safe_fs::platform::sync(dir.get());
}

Result<void> sync_library_directories(const storage::AppPaths& paths, const std::filesystem::path& archive_dir,
                                      const std::filesystem::path& payload_dir,
                                      const std::filesystem::path& entry_dir) {
  for (const auto& dir : {archive_dir, payload_dir, entry_dir, entry_dir.parent_path(), paths.mods(), paths.root()})
    TVL_TRY(sync_directory(paths, dir));
  return {};
}

Result<bool> try_relocate_download(const storage::AppPaths& paths, const std::filesystem::path& source,
                                   const std::filesystem::path& archive, const LibraryEntry& entry,
                                   const std::optional<std::string>& sha512, HeldArchive* proven,
                                   const runtime::CancellationToken* cancel) {
  if (!TVL_TRY(mod_library::exists(source))) return false;
  TVL_TRY(require_own_source(paths, source));
  auto identity = TVL_TRY(safe_fs::platform::identity(source));
  if (!identity) return fail(changed());
  TVL_TRY(verify_file(source, entry, sha512, proven, cancel));
  auto moved = safe_fs::platform::rename(source, archive, identity);
  if (!moved) {
    if (cross_device(moved.error())) return false;
    return fail(std::move(moved).error());
  }
  if (proven) follow_move(*proven);
  TVL_TRY(sync_directory(paths, archive.parent_path()));
  TVL_TRY(sync_directory(paths, source.parent_path()));
  return true;
}

Result<void> copy_verified(int source, const std::filesystem::path& source_path,
                           const std::filesystem::path& temporary, const LibraryEntry& entry,
                           const std::optional<std::string>& sha512, const runtime::CancellationToken* cancel,
                           safe_fs::DiskBudget& budget) {
  TVL_TRY(safe_fs::platform::verify_regular_at(source, source_path));
  struct stat st {};
  if (::fstat(source, &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", source_path)));
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return fail(changed());
  if (TVL_TRY(mod_library::exists(temporary))) TVL_TRY(set_aside(temporary));
  // The whole archive is charged before the first byte is written, so a
  // copy that cannot fit fails before it fills the disk.
  TVL_TRY(budget.charge(entry.size));
  auto parent = TVL_TRY(safe_fs::platform::parent(temporary, safe_fs::OnMissing::Create));
  auto out = TVL_TRY(safe_fs::platform::create_new_at(parent.dir.get(), parent.name));
  TVL_TRY(hash_file(source, source_path, entry, sha512, out.get(), cancel));
  TVL_TRY(safe_fs::platform::verify_regular_at(out.get(), temporary));
  TVL_TRY(safe_fs::platform::sync(out.get()));
  return {};
}

Result<void> publish(const storage::AppPaths& paths, const env::Env& env, const std::filesystem::path& source,
                     const std::filesystem::path& archive, const std::filesystem::path& payload,
                     const LibraryEntry& entry, const std::optional<std::string>& sha512,
                     const PublishOptions& options) {
  const auto archive_dir = archive.parent_path();
  const auto entry_dir = payload.parent_path();
  { TVL_TRY(safe_fs::platform::directory(archive_dir, safe_fs::OnMissing::Create)); }
  { TVL_TRY(safe_fs::platform::directory(payload, safe_fs::OnMissing::Create)); }
  TVL_TRY(paths.stable_directory(payload));

  if (TVL_TRY(mod_library::exists(archive)))
    return verify_in_place_and_sync(paths, archive, payload, entry, sha512, options);

  if (options.relocate) {
    TVL_TRY(sync_library_directories(paths, archive_dir, payload, entry_dir));
    if (TVL_TRY(try_relocate_download(paths, source, archive, entry, sha512, options.proven, options.cancel)))
      return verify_in_place_and_sync(paths, archive, payload, entry, sha512, options);
  }

  const auto temporary = entry_dir / (std::string(kIncomingPrefix) + entry.filename);
  bool adopt = false;
  if (TVL_TRY(mod_library::exists(temporary))) {
    auto check = verify_file(temporary, entry, sha512, nullptr, options.cancel);
    if (check) adopt = true;
    else if (transient(check.error())) return fail(std::move(check).error());
  }
  if (!adopt) {
    auto budget = TVL_TRY(safe_fs::DiskBudget::open(entry_dir, env));
    if (options.received) {
      const auto& received = *options.received;
      TVL_TRY(received.verify_at(source));
      if (::lseek(received.file, 0, SEEK_SET) < 0)
        return fail(AppError::io_errno(errno, error::op("lseek", source)));
      TVL_TRY(copy_verified(received.file, source, temporary, entry, sha512, &received.cancel, budget));
      TVL_TRY(received.verify_at(source));
    } else {
      TVL_TRY(require_own_source(paths, source));
      auto file = TVL_TRY(safe_fs::platform::open_regular(source));
      TVL_TRY(copy_verified(file.get(), source, temporary, entry, sha512, options.cancel, budget));
    }
    crash_points::reach(crash_points::kAfterTemporaryCopy);
  }

  auto identity = TVL_TRY(safe_fs::platform::identity(temporary));
  if (!identity) return fail(changed());
  if (options.received) {
    TVL_TRY(archive::list_verified_archive(temporary, entry.sha256, options.received->cancel, env));
    TVL_TRY(options.received->verify_at(source));
  }
  TVL_TRY(verify_file(temporary, entry, sha512, nullptr, options.cancel));
  {
    auto file = TVL_TRY(safe_fs::platform::open_regular(temporary));
    TVL_TRY(safe_fs::platform::sync(file.get()));
  }
  TVL_TRY(safe_fs::platform::rename(temporary, archive, identity));
  return verify_in_place_and_sync(paths, archive, payload, entry, sha512, PublishOptions{.cancel = options.cancel});
}

}  // namespace tvl::mod_library
