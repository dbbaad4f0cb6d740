// One step of the folder walk: reading a single directory within the scan's
// entry budget. Links are never followed, so a walk cannot leave the trees it
// was given.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "games/games/games.h"
#include "platform/safe_fs/safe_fs.h"
#include "base/utf8/utf8.h"

namespace tvl::games {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

constexpr std::array<std::string_view, 8> kInstallerPrefixes = {
    "setup", "install", "unins", "vc_redist", "dxsetup", "crashpad", "crashreport", "unitycrash"};

constexpr std::array<std::string_view, 6> kNoDescend = {".git",       ".egstore",    "workshop",
                                                        "compatdata", "downloading", "node_modules"};

// Opens a directory with no link anywhere in its path. The kernel's
// RESOLVE_NO_SYMLINKS does in one call what the descent from "/" does one
// component at a time (a large walk spent most of its time there); where the
// call is unavailable (old kernels, seccomp filters) the descent is used.
Result<safe_fs::Fd> open_directory_no_links(const std::filesystem::path& dir) {
  static std::atomic<bool> unavailable{false};
  if (dir.is_absolute() && !unavailable.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    if (fd >= 0) return safe_fs::Fd(static_cast<int>(fd));
    const int err = errno;
    if (err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG) {
      return std::unexpected(AppError::io_errno(err, error::op("openat2", dir)));
    }
    if (err == ENOSYS || err == EPERM) unavailable.store(true, std::memory_order_relaxed);
  }
  return safe_fs::platform::directory(dir, false);
}

}  // namespace

bool install_hint(const std::filesystem::path& parent, std::string_view raw, bool is_directory) {
  if (raw.empty()) return false;
  const std::string name = lower_ascii(utf8::lossy(raw));
  if (is_directory) {
    if (name == ".egstore") return true;
    return name == "contents" && lower_ascii(parent.extension().string()) == ".app";
  }
  if (name == "project.godot" || name == "unityplayer.so" || name == "unityplayer.dll" ||
      name == "steam_appid.txt") {
    return true;
  }
  if (name.starts_with("goggame-") && name.ends_with(".info")) return true;
  if (name.ends_with(".x86_64")) return true;
  if (name.ends_with(".exe")) {
    for (auto prefix : kInstallerPrefixes) {
      if (name.starts_with(prefix)) return false;
    }
    return true;
  }
  return false;
}

Result<WalkListing> read_walk_directory(const std::filesystem::path& dir, EntryBudget& budget,
                                        const runtime::CancellationToken& cancel) {
  WalkListing out;
  auto warn = [&](AppError e, const std::filesystem::path& path) {
    out.warnings.push_back(WalkWarning{std::move(e), {}, path});
  };
  // One no-link open gives the descriptor that is then listed, so no second
  // lookup of the path can be raced.
  auto opened = open_directory_no_links(dir);
  if (!opened) {
    const auto* io = opened.error().io_error();
    if (io && io->code == std::errc::no_such_file_or_directory) {
      warn(AppError::invalid("扫描目录不存在"), dir);
    } else {
      warn(std::move(opened.error()), dir);
    }
    return out;
  }
  auto reader = safe_fs::platform::DirReader::open(opened->get());
  if (!reader) {
    warn(std::move(reader.error()), dir);
    return out;
  }
  while (auto item = reader->next()) {
    if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
    if (budget.entries_checked >= budget.max_entries) {
      budget.truncated = true;
      out.warnings.push_back(WalkWarning{std::nullopt, "scan.limit", dir});
      break;
    }
    ++budget.entries_checked;
    if (!*item) {
      warn(std::move(item->error()), dir);
      continue;
    }
    const safe_fs::DirEntry& entry = **item;
    const bool is_dir = entry.is_dir();
    const bool hint = install_hint(dir, entry.name, is_dir);
    if (!is_dir) {
      // The entry's own type may be stale; a hint counts only when the entry
      // is, without following links, a regular file right now.
      struct stat st {};
      if (hint && ::fstatat(reader->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        out.hint = true;
      }
      continue;
    }
    if (hint) out.hint = true;
    if (utf8::is_valid(entry.name)) {
      bool skip = false;
      for (auto named : kNoDescend) skip = skip || entry.name == named;
      if (skip) continue;
    }
    const auto child = dir / entry.name;
    if (utf8::is_valid(child.native())) out.children.push_back(child.native());
  }
  return out;
}

}  // namespace tvl::games
