/*
 * Makes a staging directory, writes into it through a held descriptor, removes it again by
 * identity, and keeps a running budget of disk space. Files and folders are created relative to
 * the descriptor, so they do not depend on what the path names later. The cleanup guard holds only
 * a path and an identity, and deletes what is at the path only while the two still match. The
 * budget is separate: it is measured when opened and lowered by each successful charge.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/logging/logging.h"
#include "base/paths/paths.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/safe_fs/safe_fs_impl.h"

namespace tvl::safe_fs {

namespace fs = std::filesystem;

namespace platform {

Result<StagingDirectory> StagingDirectory::create(const fs::path& path) {
  auto p = TVL_TRY(parent(path, OnMissing::Fail));
  const char* name = TVL_TRY(detail::c_name(p.name));
  // An entry that already has this name fails with EEXIST, so existing content is not taken over.
  // Mode 0700 leaves access to the owner alone.
  if (::mkdirat(p.dir.get(), name, 0700) != 0) return fail(detail::os_error(errno, error::op("mkdirat", name)));
  int fd = ::openat(p.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", name)));
  return StagingDirectory(path, Fd(fd));
}

// For "a/b/c.txt", a and b are entered, created where missing, and c.txt is then created in b.
Result<Fd> StagingDirectory::create_file(const fs::path& relative) const {
  auto names = TVL_TRY(relative_components(relative));
  if (names.empty()) return fail(invalid_path(relative));
  std::string name = std::move(names.back());
  names.pop_back();
  // The descent consumes the descriptor it is given, so it gets a duplicate and fd_ stays open for
  // later calls.
  auto start = TVL_TRY(fd_.dup());
  auto dir = TVL_TRY(descend(std::move(start), names, OnMissing::Create));
  return create_new_at(dir.get(), name);
}

Result<void> StagingDirectory::create_dir_all(const fs::path& relative) const {
  auto names = TVL_TRY(relative_components(relative));
  auto start = TVL_TRY(fd_.dup());
  TVL_TRY(descend(std::move(start), names, OnMissing::Create));
  return {};
}

// Compares device and inode of the held directory with those of whatever the path opens now. While
// the descriptor is open its inode number cannot be reused, so equal pairs mean the same
// directory.
Result<void> StagingDirectory::verify_path() const {
  struct stat held {};
  if (::fstat(fd_.get(), &held) != 0) return fail(detail::os_error(errno, error::op("fstat", path_)));
  auto now = TVL_TRY(directory(path_, OnMissing::Fail));
  struct stat at_path {};
  if (::fstat(now.get(), &at_path) != 0) return fail(detail::os_error(errno, error::op("fstat", path_)));
  if (held.st_dev != at_path.st_dev || held.st_ino != at_path.st_ino)
    return fail(AppError::conflict("解压暂存目录已被替换"));
  return {};
}

Result<StagingCleanup> StagingDirectory::cleanup_guard() const {
  TVL_TRY(verify_path());
  // Read through the held descriptor, not the path, so the guard is bound to the directory this
  // object works in.
  auto id = TVL_TRY(identity_at(fd_.get(), "."));
  if (!id) return fail(wrong_identity(path_));
  return StagingCleanup(std::move(*id), path_);
}

}  // namespace platform

// ---- StagingCleanup -------------------------------------------------------------

StagingCleanup::StagingCleanup(StagingCleanup&& other) noexcept
    : staging_identity_(std::move(other.staging_identity_)),
      staging_path_(std::move(other.staging_path_)),
      disarmed_(other.disarmed_) {
  // Moving does not clear the flag by itself; left armed, the source's destructor would attempt a
  // removal too.
  other.disarmed_ = true;
}

StagingCleanup& StagingCleanup::operator=(StagingCleanup&& other) noexcept {
  // Without this test a self-move would pass the state to `old`, whose destructor would then
  // delete the directory.
  if (this != &other) {
    // The guard held so far is dropped (and does its work) at the end.
    StagingCleanup old(std::move(*this));
    staging_identity_ = std::move(other.staging_identity_);
    staging_path_ = std::move(other.staging_path_);
    disarmed_ = other.disarmed_;
    other.disarmed_ = true;
  }
  return *this;
}

// A destructor cannot return the error, so a failed removal is only logged.
StagingCleanup::~StagingCleanup() {
  if (disarmed_) return;
  auto r = remove_now();
  if (!r) {
    TVL_WARN("tvl::safe_fs",
             {{"path", fmt::format("\"{}\"", paths::display_path(staging_path_))}, {"error", r.error().display()}},
             "could not clean owned staging");
  }
}

// Takes the identity found at the path now as the one to remove; no identity counts as success.
Result<void> StagingCleanup::remove_named(const std::filesystem::path& path) {
  auto id = TVL_TRY(platform::identity(path));
  if (!id) return {};
  return StagingCleanup(std::move(*id), path).remove_now();
}

Result<void> StagingCleanup::remove_now() {
  if (disarmed_) return {};
  // Set before any work, so each guard makes one attempt and the destructor does not repeat a
  // failed one.
  disarmed_ = true;
  // Somebody else's object at the path is never touched, and a directory
  // that is already gone needs no work.
  auto first = platform::identity(staging_path_);
  if (!first || !*first || **first != staging_identity_) return {};

  // The first lookup ends quietly on a mismatch; from here on, an object that changes or vanishes
  // is reported as an error.
  auto second = TVL_TRY(platform::identity(staging_path_));
  if (!second || *second != staging_identity_) return fail(wrong_identity(staging_path_));

  // Removal goes through descriptors only: the directory is opened without
  // following links and proven to be the object before anything inside it
  // is unlinked, so a path swapped in the meantime cannot redirect it.
  auto p = TVL_TRY(platform::parent(staging_path_, OnMissing::Fail));
  const char* name = TVL_TRY(detail::c_name(p.name));
  int fd = ::openat(p.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", name)));
  Fd dir(fd);
  auto opened = TVL_TRY(platform::identity_of(dir.get()));
  if (!opened || *opened != staging_identity_) return fail(wrong_identity(staging_path_));
  TVL_TRY(remove_tree_contents(dir.get()));
  // unlinkat works by name, so the name is checked once more after the contents are gone.
  auto last = TVL_TRY(platform::identity_at(p.dir.get(), p.name));
  if (!last || *last != staging_identity_) return fail(wrong_identity(staging_path_));
  if (::unlinkat(p.dir.get(), name, AT_REMOVEDIR) != 0) return fail(detail::os_error(errno, error::op("unlinkat", name)));
  return {};
}

// ---- free space -----------------------------------------------------------------

FreeSpace free_space_of(const env::Env& env) {
  // Holds a reference: `env` must outlive the returned function and any budget that keeps it.
  return [&env](const fs::path& path) { return env.free_space(path); };
}

// Holds back a twentieth or kMinimumReserve, whichever is larger. Of 1000 GB, 50 GB are held back
// if that exceeds the minimum, leaving 950 GB. At or below the reserve the result is 0, as the
// unsigned subtraction would wrap.
std::uint64_t usable_of(std::uint64_t available) {
  const std::uint64_t reserve = std::max(available / 20, kMinimumReserve);
  return available > reserve ? available - reserve : 0;
}

Result<std::uint64_t> available_data_space(const fs::path& path, const env::Env& env) {
  return usable_of(TVL_TRY(env.free_space(path)));
}

// ---- DiskBudget -----------------------------------------------------------------

namespace {
AppError short_of_space(std::uint64_t bytes, std::uint64_t remaining) {
  return AppError::invalid(fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", bytes, remaining))
      .keyed("files.no_space", {{"needed", std::to_string(bytes)}, {"available", std::to_string(remaining)}});
}
}  // namespace

DiskBudget::DiskBudget(fs::path target, std::uint64_t remaining, std::uint64_t until_recheck, FreeSpace free_space)
    : target_path_(std::move(target)),
      remaining_(remaining),
      until_recheck_(until_recheck),
      free_space_(std::move(free_space)) {}

DiskBudget::DiskBudget(fs::path target, std::uint64_t remaining, std::uint64_t until_recheck, const env::Env& env)
    : DiskBudget(std::move(target), remaining, until_recheck, free_space_of(env)) {}

Result<DiskBudget> DiskBudget::open(fs::path target, FreeSpace free_space) {
  const std::uint64_t remaining = usable_of(TVL_TRY(free_space(target)));
  return DiskBudget(std::move(target), remaining, kRecheckBytes, std::move(free_space));
}

Result<DiskBudget> DiskBudget::open(fs::path target, const env::Env& env) {
  return open(std::move(target), free_space_of(env));
}

// Works on copies, so a failed measurement or a refused charge leaves the budget unchanged. With
// 100 remaining and 30 until the recheck, charging 10 leaves 90 and 20; charging 25 then measures
// again, and a result of 80 leaves 55.
Result<void> DiskBudget::charge(std::uint64_t bytes) {
  std::uint64_t remaining = remaining_;
  std::uint64_t until_recheck = until_recheck_;
  if (bytes >= until_recheck) {
    // A recheck only ever lowers the budget: space freed by others during a
    // long copy is not counted twice.
    const std::uint64_t measured = usable_of(TVL_TRY(free_space_(target_path_)));
    remaining = std::min(remaining, measured);
    until_recheck = kRecheckBytes;
  }
  if (remaining < bytes) return fail(short_of_space(bytes, remaining));
  remaining_ = remaining - bytes;
  // A charge of a whole interval or more leaves 0, which makes the next charge measure again.
  until_recheck_ = until_recheck > bytes ? until_recheck - bytes : 0;
  return {};
}

// Compares with the last known remainder, without measuring or deducting.
Result<void> DiskBudget::require(std::uint64_t bytes) const {
  if (remaining_ < bytes) return fail(short_of_space(bytes, remaining_));
  return {};
}

}  // namespace tvl::safe_fs
