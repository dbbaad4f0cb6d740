// One step of the folder walk: reading a single directory within the scan's
// entry budget. Links are never followed, so a walk cannot leave the trees it
// was given.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "games/games/games.h"
#include "platform/safe_fs/no_links.h"
#include "platform/safe_fs/safe_fs.h"
#include "base/utf8/utf8.h"

namespace tvl::games {

namespace {

// Names are matched ASCII case-insensitively against lower-case ASCII
// patterns. On the raw name that answers as on its lossy, lower-cased text:
// replacing invalid bytes never touches an ASCII byte, and every pattern is
// ASCII. The walk asks this for every entry, so nothing is allocated.
bool starts_lower(std::string_view name, std::string_view pattern) {
  return name.size() >= pattern.size() && utf8::ascii_iequals(name.substr(0, pattern.size()), pattern);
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
  auto opened = safe_fs::platform::open_no_links(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (opened.fd) return std::move(opened.fd);
  if (!opened.unavailable) return std::unexpected(AppError::io_errno(opened.error, error::op("openat2", dir)));
  return safe_fs::platform::directory(dir, safe_fs::OnMissing::Fail);
}

}  // namespace

namespace {

// install_hint on the parent's text: the walk has no path object to hand,
// and only a "Contents" folder needs one.
bool hint_in(std::string_view parent, std::string_view name, bool is_directory) {
  if (name.empty()) return false;
  if (is_directory) {
    if (utf8::ascii_iequals(name, ".egstore")) return true;
    return utf8::ascii_iequals(name, "contents") &&
           utf8::ascii_iequals(std::filesystem::path(parent).extension().native(), ".app");
  }
  if (utf8::ascii_iequals(name, "project.godot") || utf8::ascii_iequals(name, "unityplayer.so") ||
      utf8::ascii_iequals(name, "unityplayer.dll") || utf8::ascii_iequals(name, "steam_appid.txt")) {
    return true;
  }
  if (starts_lower(name, "goggame-") && utf8::ascii_iends_with(name, ".info")) return true;
  if (utf8::ascii_iends_with(name, ".x86_64")) return true;
  if (utf8::ascii_iends_with(name, ".exe")) {
    for (auto prefix : kInstallerPrefixes) {
      if (starts_lower(name, prefix)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool install_hint(const std::filesystem::path& parent, std::string_view name, bool is_directory) {
  return hint_in(parent.native(), name, is_directory);
}

Result<WalkListing> read_walk_directory(const std::filesystem::path& dir, EntryBudget& budget,
                                        const runtime::CancellationToken& cancel) {
  // One no-link open gives the descriptor that is then listed, so no second
  // lookup of the path can be raced.
  auto opened = open_directory_no_links(dir);
  if (!opened) {
    WalkListing out;
    const auto* io = opened.error().io_error();
    if (io && io->code == std::errc::no_such_file_or_directory) {
      out.warnings.push_back(WalkWarning{AppError::invalid("扫描目录不存在"), {}, dir});
    } else {
      out.warnings.push_back(WalkWarning{std::move(opened.error()), {}, dir});
    }
    return out;
  }
  return read_walk_directory(dir.native(), opened->get(), budget, cancel);
}

Result<WalkListing> read_walk_directory(std::string_view dir, int opened, EntryBudget& budget,
                                        const runtime::CancellationToken& cancel) {
  WalkListing out;
  // A path object is made only for a warning.
  auto warn = [&](AppError e) { out.warnings.push_back(WalkWarning{std::move(e), {}, std::filesystem::path(dir)}); };
  // The descriptor is read as it is, with the kernel's own listing call:
  // a directory stream would open it once more and check it again.
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(opened, buffer, sizeof buffer);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      warn(AppError::io_errno(err, error::op("getdents64", std::filesystem::path(dir))));
      return out;
    }
    if (got == 0) return out;
    for (ssize_t at = 0; at < got;) {
      const auto* raw = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += raw->d_reclen;
      const std::string_view name(raw->d_name);
      if (name == "." || name == "..") continue;
      // The entry's own type; one without it is examined without following
      // links, and one gone since the listing is no longer an entry.
      std::optional<AppError> failed;
      bool is_dir = raw->d_type == DT_DIR;
      struct stat st {};
      bool stated = false;
      if (raw->d_type == DT_UNKNOWN) {
        if (::fstatat(opened, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          failed = AppError::io_errno(errno, error::op("fstatat", std::filesystem::path(dir) / std::string(name)));
        } else {
          stated = true;
          is_dir = S_ISDIR(st.st_mode);
        }
      }
      if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
      if (budget.entries_checked >= budget.max_entries) {
        budget.truncated = true;
        out.warnings.push_back(WalkWarning{std::nullopt, "scan.limit", std::filesystem::path(dir)});
        return out;
      }
      ++budget.entries_checked;
      if (failed) {
        warn(std::move(*failed));
        continue;
      }
      const bool hint = hint_in(dir, name, is_dir);
      if (!is_dir) {
        // The entry's own type may be stale; a hint counts only when the entry
        // is, without following links, a regular file right now.
        if (hint && (stated || ::fstatat(opened, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) &&
            S_ISREG(st.st_mode)) {
          out.hint = true;
        }
        continue;
      }
      if (hint) out.hint = true;
      if (utf8::is_valid(name)) {
        bool skip = false;
        for (auto named : kNoDescend) skip = skip || name == named;
        if (skip) continue;
      }
      std::string child;
      child.reserve(dir.size() + 1 + name.size());
      child += dir;
      if (child.empty() || child.back() != '/') child += '/';
      child += name;
      if (utf8::is_valid(child)) out.children.push_back(std::move(child));
    }
  }
}

}  // namespace tvl::games
