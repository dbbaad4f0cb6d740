#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/safe_fs/no_links.h"

namespace tvl::safe_fs::platform {

NoLinkOpen open_no_links(const std::filesystem::path& path, int flags) { return open_no_links(path.c_str(), flags); }

NoLinkOpen open_no_links(const char* path, int flags) {
  // Set once the kernel has shown that it will never answer this call.
  static std::atomic<bool> never{false};
  NoLinkOpen out;
  // Absolute as a path object sees it: a root directory first.
  if (path[0] != '/' || never.load(std::memory_order_relaxed)) {
    out.unavailable = true;
    return out;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd >= 0) {
    out.fd = Fd(static_cast<int>(fd));
    return out;
  }
  const int err = errno;
  switch (err) {
    case ENOSYS:
    case EPERM:
      never.store(true, std::memory_order_relaxed);
      out.unavailable = true;
      break;
    case EINVAL:
    case E2BIG:
      out.unavailable = true;
      break;
    default:
      out.error = err;
  }
  return out;
}

}  // namespace tvl::safe_fs::platform
