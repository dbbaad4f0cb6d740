#include "store/storage_location/instance_lock.h"

#include "base/utf8/utf8.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace tvl::storage_location {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (guard_fd_ >= 0) ::close(guard_fd_);
    fd_ = o.release();
    guard_fd_ = std::exchange(o.guard_fd_, -1);
    unguarded_ = std::exchange(o.unguarded_, {});
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
  if (guard_fd_ >= 0) ::close(guard_fd_);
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
  // Only the holder writes: an unguarded start that took no stand-in may
  // share the file with a running instance.
  if (!held()) return;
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

// Where the file system keeps no record locks (some network and FUSE file
// systems), a second start on this machine is still told apart: the holder
// binds an abstract Unix socket named by the user and the lock file's
// identity. The name goes with the process however it ends, like the lock,
// and needs no file. It is trusted only from a listening socket of this
// user: a name another user bound is no instance of ours, so the start
// goes on unguarded rather than being refused by a stranger.
struct LocalGuard {
  int fd = -1;                  // the bound socket, when this start took the name
  bool held_elsewhere = false;  // a running instance of this user holds it
};

LocalGuard take_local_guard(const struct stat& lock_file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = fmt::format("tolvane-instance/{}/{:x}/{:x}", ::getuid(),
                                       static_cast<unsigned long long>(lock_file.st_dev),
                                       static_cast<unsigned long long>(lock_file.st_ino));
  if (name.size() + 1 > sizeof addr.sun_path) return {};
  // A leading NUL: the abstract namespace, no file in the file system.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  if (::bind(fd, address, len) == 0) {
    // Listening, so that a second start can ask who holds it. Its probes
    // are never accepted; the queue is long enough for every second start
    // of a session, and a full one still answers that someone listens.
    if (::listen(fd, SOMAXCONN) == 0) return {fd, false};
    ::close(fd);
    return {};
  }
  const int bind_err = errno;
  ::close(fd);
  if (bind_err != EADDRINUSE) return {};

  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return {};
  int rc;
  do {
    rc = ::connect(probe, address, len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(probe);
    // EAGAIN: a listener whose queue is full of earlier probes.
    return {-1, err == EAGAIN};
  }
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  const bool ours = ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 && peer.uid == ::getuid();
  ::close(probe);
  return {-1, ours};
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
      lock.unguarded_ = file;
      const LocalGuard guard = take_local_guard(st);
      if (guard.held_elsewhere) return fail(already_running(recorded_folder(fd, folder)));
      lock.guard_fd_ = guard.fd;
      if (lock.guard_fd_ >= 0) (void)!::ftruncate(fd, 0);
      return lock;
    }
    return fail(refusal("instance.lock_failed", file));
  }
  // What an earlier run recorded names no running instance.
  (void)!::ftruncate(fd, 0);
  return lock;
}

}  // namespace tvl::storage_location
