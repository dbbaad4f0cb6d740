#pragma once
// tvl::safe_fs::platform::open_no_links — opening a path in one kernel call
// that refuses a link in any of its components, with the one answer for a
// kernel or a filter that cannot make that call.

#include <filesystem>

#include "platform/safe_fs/safe_fs.h"

namespace tvl::safe_fs::platform {

// What open_no_links did: `fd` is open, or `error` is the errno of the
// kernel's refusal (ELOOP: a link on the way; ENOENT, ENOTDIR, ...), or the
// call is `unavailable` here and the caller takes its component-by-component
// way instead.
struct NoLinkOpen {
  Fd fd;
  int error = 0;
  bool unavailable = false;
};

// Opens the absolute `path` with `flags` (O_CLOEXEC added) in one kernel
// call that refuses a symbolic or magic link in any component (openat2 with
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), which the descent from "/"
// does one component at a time. Unavailable: a relative path; ENOSYS (a
// kernel without openat2) and EPERM (a seccomp filter refusing it), after
// which the process does not ask again; EINVAL and E2BIG (flags or a
// structure that kernel does not know).
NoLinkOpen open_no_links(const std::filesystem::path& path, int flags);
// The same for a path's text (NUL-terminated), for a caller that holds
// only the text and would otherwise build a path object per call.
NoLinkOpen open_no_links(const char* path, int flags);

}  // namespace tvl::safe_fs::platform
