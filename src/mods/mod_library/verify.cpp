#include "mods/mod_library/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "mods/mod_library/crash_points.h"
#include "mods/mod_library/install_archives.h"
#include "mods/mod_library/library_impl.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/file_stamp.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

constexpr std::size_t kChunk = 128 * 1024;

Result<struct stat> metadata(int file, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", path)));
  return st;
}

// The same file with the same size, modification and change times.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The clock file times are taken from; none when it cannot be read.
std::optional<struct timespec> file_clock() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
  return now;
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op_fd("write", fd, "library copy")));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> hash_file(int file, const std::filesystem::path& path, const LibraryEntry& entry,
                       const std::optional<std::string>& sha512, std::optional<int> copy_target,
                       const runtime::CancellationToken* cancel, std::string_view reached_after_first_chunk) {
  TVL_TRY(safe_fs::platform::verify_regular_at(file, path));
  const auto before = TVL_TRY(metadata(file, path));
  if (static_cast<std::uint64_t>(before.st_size) != entry.size) return fail(changed());

  util::Sha256 sha256;
  std::optional<detail::Sha512> sha512_digest;
  if (sha512) sha512_digest.emplace();
  std::vector<std::uint8_t> buffer(kChunk, 0);
  // One byte beyond the recorded size is enough to see a file that grew.
  std::uint64_t remaining = entry.size + 1;
  std::uint64_t total = 0;
  while (true) {
    if (cancel && cancel->is_cancelled()) return fail(AppError::cancelled());
    if (remaining == 0) break;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
    const auto n = ::read(file, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path)));
    }
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    total += count;
    if (total > entry.size) return fail(changed());
    if (copy_target) TVL_TRY(write_all(*copy_target, buffer.data(), count));
    remaining -= count;
    const std::span<const std::uint8_t> chunk(buffer.data(), count);
    sha256.update(chunk);
    if (sha512_digest) sha512_digest->update(chunk);
    if (!reached_after_first_chunk.empty() && total == count) crash_points::reach(reached_after_first_chunk);
  }
  TVL_TRY(safe_fs::platform::verify_regular_at(file, path));
  const auto after = TVL_TRY(metadata(file, path));
  if (static_cast<std::uint64_t>(after.st_size) != entry.size || total != entry.size) return fail(changed());
  if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return fail(changed());
  if (sha256.finish_hex() != entry.sha256) return fail(changed());
  if (sha512_digest && sha512_digest->finish_hex() != *sha512) return fail(changed());
  return {};
}

Result<ArchiveCheck> check_recorded_archive(const std::filesystem::path& path, std::uint64_t size,
                                            std::string_view sha256, const std::optional<std::string>& sha512,
                                            const runtime::CancellationToken& cancel, HeldArchive& held) {
  held = HeldArchive{};
  auto file = TVL_TRY(safe_fs::platform::open_regular(path));
  const auto started = file_clock();
  const auto before = TVL_TRY(metadata(file.get(), path));
  if (static_cast<std::uint64_t>(before.st_size) < size) return ArchiveCheck::Incomplete;
  if (static_cast<std::uint64_t>(before.st_size) > size) return ArchiveCheck::Changed;
  LibraryEntry recorded;
  recorded.size = size;
  recorded.sha256 = std::string(sha256);
  auto hashed = hash_file(file.get(), path, recorded, sha512, std::nullopt, &cancel, crash_points::kWhileHashing);
  if (!hashed) {
    // The file changed under the read, or its bytes are others: either way
    // not what was downloaded.
    if (hashed.error().is(error::Kind::Conflict)) return ArchiveCheck::Changed;
    return fail(std::move(hashed).error());
  }
  const auto after = TVL_TRY(metadata(file.get(), path));
  if (unchanged(before, after) && started && safe_fs::earlier(after.st_ctim, *started))
    held = HeldArchive{std::move(file), after, std::string(sha256), sha512};
  return ArchiveCheck::Same;
}

Result<bool> still_held(const HeldArchive& held, std::string_view sha256, int file, const std::filesystem::path& path) {
  if (!held.file || held.sha256 != sha256) return false;
  TVL_TRY(safe_fs::platform::verify_regular_at(file, path));
  const auto now = TVL_TRY(metadata(file, path));
  const auto kept = TVL_TRY(metadata(held.file.get(), path));
  return unchanged(now, held.seen) && unchanged(kept, held.seen);
}

Result<Locations> verified_locations(const storage::AppPaths& paths, const LibraryEntry& entry,
                                     const std::optional<std::string>& sha512, HeldArchive* held,
                                     const ReadAlongside* alongside) {
  auto where = TVL_TRY(locations(paths, entry));
  TVL_TRY(paths.stable_directory(paths.mods()));
  if (TVL_TRY(mod_library::exists(where.payload))) {
    TVL_TRY(paths.stable_directory(where.payload));
    if (!TVL_TRY(safe_fs::platform::identity(where.payload))) return fail(changed());
  }
  auto file = TVL_TRY(safe_fs::platform::open_regular(where.archive));
  if (held && held->sha512 == sha512 && static_cast<std::uint64_t>(held->seen.st_size) == entry.size &&
      TVL_TRY(still_held(*held, entry.sha256, file.get(), where.archive)))
    return where;
  const auto started = file_clock();
  const auto before = TVL_TRY(metadata(file.get(), where.archive));
  // The work alongside starts after the clock and the file's times were
  // taken, so that a write during any of its reads moves the change time
  // past what a held archive must show.
  std::optional<std::thread> side;
  if (alongside && *alongside) {
    try {
      side.emplace([alongside, unproven = where] { (*alongside)(unproven); });
    } catch (const std::system_error&) {
      // No thread: the work is left undone, and its caller reads on its own.
    }
  }
  const Result<void> hashed = hash_file(file.get(), where.archive, entry, sha512, std::nullopt, nullptr);
  if (side) side->join();
  TVL_TRY(hashed);
  if (held) {
    held->file = safe_fs::Fd();
    const auto after = TVL_TRY(metadata(file.get(), where.archive));
    // Held only when nothing wrote to it from before the read to now, and
    // when its change time lies in a clock tick past before the read began:
    // file times come from a coarse clock, so a write in that same tick
    // could leave them as they were.
    if (unchanged(before, after) && started && safe_fs::earlier(after.st_ctim, *started))
      *held = HeldArchive{std::move(file), after, entry.sha256, sha512};
  }
  return where;
}

}  // namespace tvl::mod_library
