#include "store/storage_location/instance_lock.h"

#include "base/utf8/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tvl::storage_location {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
    unguarded_ = std::exchange(o.unguarded_, {});
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

AppError already_running(const std::filesystem::path& folder) {
  return AppError::presented(error::NativeMessage::make("instance.already_running", {{"path", folder.string()}}));
}

namespace {

constexpr std::size_t kRecordLimit = 4096;

// The data folder the holder recorded, when it is a plain absolute path.
std::filesystem::path recorded_folder(int fd, const std::filesystem::path& fallback) {
  char buffer[kRecordLimit];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return fallback;
  std::string text(buffer, static_cast<std::size_t>(n));
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
      text.find('\n') != std::string::npos || !utf8::is_valid(text))
    return fallback;
  return std::filesystem::path(text);
}

}  // namespace

void InstanceLock::record(const std::filesystem::path& data_folder) const {
  if (fd_ < 0) return;
  const std::string& text = data_folder.native();
  if (text.size() >= kRecordLimit) return;
  if (::ftruncate(fd_, 0) != 0) return;
  (void)!::pwrite(fd_, text.data(), text.size(), 0);
}

namespace {

bool is_lock_file_gone(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
}

// A start-up refusal about `path`: what is wrong with it and what to do,
// with no system error code (the key says which case it is).
AppError refusal(std::string_view key, const std::filesystem::path& path) {
  return AppError::presented(error::NativeMessage::make(key, {{"path", path.string()}}));
}

// What an open of the lock file that failed with `err` tells the user.
AppError open_refusal(int err, const std::filesystem::path& folder, const std::filesystem::path& file) {
  switch (err) {
    case ELOOP:   // a link in its place (not followed)
    case EISDIR:  // a folder in its place
    case ENXIO:   // a socket
    case ENODEV:
      return refusal("instance.lock_not_file", file);
    case EROFS: return refusal("instance.folder_read_only", folder);
    case EACCES:
    case EPERM:
      // Missing: the folder refused to make it.
      return is_lock_file_gone(file) ? refusal("instance.folder_read_only", folder)
                                     : refusal("instance.lock_read_only", file);
    default: return refusal("instance.lock_failed", file);
  }
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / std::string(kInstanceLockFile);
  int fd;
  do {
    // Not O_TRUNC: the file of a running instance is never written to.
    // O_NONBLOCK: a FIFO in its place must not hold the start; it is
    // refused below like any other file that is not a plain one.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(open_refusal(errno, folder, file));
  InstanceLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(refusal("instance.lock_failed", file));
  if (!S_ISREG(st.st_mode)) return fail(refusal("instance.lock_not_file", file));

  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // the whole file
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return fail(already_running(recorded_folder(fd, folder)));
    // A file system that keeps no such locks (some network and FUSE file
    // systems): the app runs as it did before the lock existed, unguarded.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
      InstanceLock unguarded;
      unguarded.unguarded_ = file;
      return unguarded;
    }
    return fail(refusal("instance.lock_failed", file));
  }
  // What an earlier run recorded names no running instance.
  (void)!::ftruncate(fd, 0);
  return lock;
}

}  // namespace tvl::storage_location
