// The launcher files every reader shares (the bounded metadata read, the
// display-name rule, the common locations) and the Epic, Legendary and
// Heroic readers. A bad or missing record only ever becomes a warning: one
// broken manifest must not hide the games of the others.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "platform/env/env.h"
#include "games/games/scan_impl.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "platform/env/env.h"

namespace tvl::games {

namespace fs = std::filesystem;

namespace {

AppError regular_file_error() { return AppError::invalid("启动器元数据须为大小受限的普通文件"); }
AppError too_large_error() { return AppError::invalid("启动器元数据大小超限"); }
// A conflict, unlike the two refusals above: the file may be acceptable but did not hold still
// while it was read.
AppError changed_error() { return AppError::conflict("启动器元数据在读取期间变化"); }

// Nanoseconds count too, so two writes within the same second are told apart where the file system
// records them.
bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// ---------------------------------------------------------------- Metadata

Result<std::string> read_metadata(const fs::path& path) {
  struct stat before {};
  // lstat does not follow a final link, so a symbolic link fails the regular-file test below
  // instead of being read through.
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(AppError::io_errno(errno, error::op("lstat", path)));
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > LAUNCHER_METADATA_MAX) {
    return std::unexpected(regular_file_error());
  }
  auto fd = TVL_TRY(safe_fs::platform::open_regular(path));
  struct stat opened {};
  // The path may name another file by the time it is opened. The size is therefore taken again
  // from the descriptor, and this record is the one compared after the read.
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(AppError::io_errno(errno, error::op("fstat", path)));
  if (static_cast<std::uint64_t>(opened.st_size) > LAUNCHER_METADATA_MAX) return std::unexpected(too_large_error());

  // One byte past the limit tells a file that grew from one that is full.
  // The buffer starts at the size seen and grows only if the file does.
  constexpr std::size_t kCap = static_cast<std::size_t>(LAUNCHER_METADATA_MAX + 1);
  // The extra byte lets an unchanged file finish without growing the buffer: 100 bytes get a
  // buffer of 101, the first full read leaves one free, and the next read returns 0.
  std::string bytes(std::min(kCap, static_cast<std::size_t>(opened.st_size) + 1), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // A full buffer at the cap means at least one byte too many, so reading stops there and the
      // size test after the loop refuses the file.
      if (bytes.size() == kCap) break;
      bytes.resize(std::min(kCap, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the call before it delivered data, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno, error::op("read", path)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), path));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return std::unexpected(AppError::io_errno(errno, error::op("fstat", path)));
  // This comes before the size test, so a file that grew past the limit while being read is
  // reported as changed, not as too large.
  if (after.st_size != opened.st_size || !same_time(after, opened)) return std::unexpected(changed_error());
  if (got > LAUNCHER_METADATA_MAX) return std::unexpected(too_large_error());
  if (!utf8::is_valid(bytes)) return std::unexpected(AppError::invalid("启动器元数据须为 UTF-8"));
  return bytes;
}

Result<std::string> display_text(std::string_view text) {
  auto refuse = [] { return std::unexpected(AppError::invalid("启动器显示名称为空、过长或包含控制字符")); };
  // The limit counts bytes, not characters, and is checked before decoding starts.
  if (text.size() > DISPLAY_NAME_MAX) return refuse();
  bool visible = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    if (!d.valid || is_control(d.cp)) return refuse();
    if (!utf8::is_white_space(d.cp)) visible = true;
    pos += d.length;
  }
  if (!visible) return refuse();
  // The name is returned with its outer spaces intact; white space only matters for refusing a
  // name that has nothing else.
  return std::string(text);
}

// ---------------------------------------------------------------- Records

Result<void> json_read(json::Node in, EpicManifest& out) {
  // Unknown members are ignored because these records belong to the launcher and hold more than is
  // needed here. Without the location or the name the record is refused, while the two flags may
  // be absent.
  json::ObjectReader r(in, "EpicManifest", json::Unknown::Ignore);
  r.required("InstallLocation", out.install_location);
  r.required("DisplayName", out.display_name);
  r.optional("bIsIncompleteInstall", out.is_incomplete_install);
  r.optional("bNeedsValidation", out.needs_validation);
  return r.finish();
}

Result<void> json_read(json::Node in, LegendaryInstall& out) {
  json::ObjectReader r(in, "LegendaryInstall", json::Unknown::Ignore);
  r.required("install_path", out.install_path);
  r.required("title", out.title);
  // When absent, the member keeps its initial value; legendary() reacts only to a true one.
  r.optional("needs_verification", out.needs_verification);
  return r.finish();
}

// ---------------------------------------------------------------- Common roots

CommonRoots common_roots(const env::UserDirs& base) {
  // Only builds candidate paths and does not look at the disk. A base directory that is unset adds
  // nothing, and the same place may appear twice, for example when the data directory is
  // ~/.local/share, so duplicates are left for the readers to drop.
  CommonRoots out;
  const auto& h = base.home;
  if (base.data) out.steam_roots.push_back(*base.data / "Steam");
  if (h) {
    for (const char* rel : {".local/share/Steam", ".steam/steam", ".steam/root", ".steam/debian-installation",
                            ".var/app/com.valvesoftware.Steam/.local/share/Steam",
                            "snap/steam/common/.local/share/Steam"}) {
      out.steam_roots.push_back(*h / rel);
    }
    out.epic_roots.push_back(*h / "Games/Heroic");
    out.epic_roots.push_back(*h / "Games/legendary");
    out.legendary_installed_files.push_back(
        *h / ".var/app/com.heroicgameslauncher.hgl/config/heroic/legendaryConfig/legendary/installed.json");
  }
  if (base.config) {
    out.legendary_installed_files.push_back(*base.config / "legendary/installed.json");
    out.legendary_installed_files.push_back(*base.config / "heroic/legendaryConfig/legendary/installed.json");
  }
  if (h) out.probe_roots.push_back(*h / ".minecraft");
  return out;
}

// ---------------------------------------------------------------- Epic

Result<void> Scanner::epic_manifests(const std::vector<fs::path>& dirs) {
  // Holds canonical paths, so a directory reached both directly and through a link is scanned
  // once.
  std::set<fs::path> seen;
  for (const auto& given : dirs) {
    if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
    auto resolved = canonical_directory(given);
    if (!resolved) {
      // Most candidates are just usual places, so one that does not exist passes silently; any
      // other failure is worth a warning.
      if (!detail::is_not_found(resolved.error())) warn_error(given, resolved.error());
      continue;
    }
    if (!seen.insert(*resolved).second) continue;
    auto listing = entries(*resolved);
    while (auto item = listing.next()) {
      if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
      // The count lives in the report and runs on across directories, so one large directory uses
      // up the allowance of those after it. The break leaves only the current listing.
      if (report.entries_checked >= options_.max_entries) {
        report.truncated = true;
        warn(*resolved, error::NativeMessage::make("scan.limit"));
        break;
      }
      // Counted before any filter, so unreadable entries and files that are not manifests use the
      // allowance too; it bounds the work, not the number of games.
      ++report.entries_checked;
      if (!*item) {
        warn_error(*resolved, item->error());
        continue;
      }
      const fs::path file = *resolved / (*item)->name;
      if (file.extension() != ".item") continue;
      auto text = read_metadata(file);
      if (!text) {
        warn_error(file, text.error());
        continue;
      }
      auto manifest = json::from_text<EpicManifest>(*text);
      if (!manifest) {
        warn_error(file, manifest.error());
        continue;
      }
      auto name = display_text(manifest->display_name);
      if (!name) {
        warn_error(file, name.error());
        continue;
      }
      const fs::path location(manifest->install_location);
      if (!location.is_absolute()) {
        warn(file, error::NativeMessage::make("scan.epic_install_not_absolute"));
        continue;
      }
      DiscoverySource source{DiscoveryKind::Epic};
      source.metadata_path = paths::display_path(file);
      source.display_name = std::move(*name);
      // Either flag alone marks the install as incomplete, and the game is still probed.
      source.complete_install = !manifest->is_incomplete_install && !manifest->needs_validation;
      // A failure here ends the whole scan, unlike the problems of a single record above, which
      // become warnings.
      TVL_TRY(probe(location, source));
    }
  }
  return {};
}

// ---------------------------------------------------------------- Legendary and Heroic

Result<void> Scanner::legendary(const std::vector<fs::path>& files) {
  // Holds the resolved paths of files whose document proved to be an object. A file that failed
  // earlier is not in it, so another path to it is tried again.
  std::vector<fs::path> read;
  for (const auto& given : files) {
    if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
    std::error_code ec;
    const auto resolved = fs::canonical(given, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory)
        warn_error(given, AppError::io(ec, error::op("canonical", given)));
      continue;
    }
    bool already = false;
    for (const auto& r : read) already = already || paths::same_path(r, resolved);
    if (already) continue;

    // The path is read as given, not as resolved, so the lstat in read_metadata still sees a link
    // in the last component and refuses it.
    auto text = read_metadata(given);
    if (!text) {
      if (!detail::is_not_found(text.error())) warn_error(given, text.error());
      continue;
    }
    auto document = json::parse(*text);
    if (!document) {
      warn_error(given, document.error());
      continue;
    }
    if (!document->is_object()) {
      warn_error(given, json::invalid_type(json::Node(*document), "a map"));
      continue;
    }
    read.push_back(resolved);

    // Members in key order; a key given twice keeps its later value, as any
    // map built from the object would.
    std::map<std::string_view, const json::Value*> members;
    // The keys and value pointers borrow from the document, which stays alive and unmodified until
    // the loop below is done.
    for (const auto& m : document->members()) members.insert_or_assign(m.key, &m.value);
    const std::string metadata_path = paths::display_path(resolved);
    for (const auto& [key, value] : members) {
      if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
      // This is the same running count as in epic_manifests, so whatever one reader used is no
      // longer available to the other.
      if (report.entries_checked >= options_.max_entries) {
        report.truncated = true;
        warn(given, error::NativeMessage::make("scan.limit"));
        break;
      }
      ++report.entries_checked;
      // Each member is converted on its own, so one malformed install costs only itself and not
      // the rest of the file.
      auto install = json::from_value<LegendaryInstall>(*value);
      if (!install) {
        warn_error(given, install.error());
        continue;
      }
      // A relative path or a bad title is reported and the member skipped:
      // probing a relative path would resolve it against our own working
      // directory, not the launcher's.
      const fs::path location(install->install_path);
      if (!location.is_absolute()) {
        warn(given, error::NativeMessage::make("scan.legendary_install_not_absolute"));
        continue;
      }
      auto title = display_text(install->title);
      if (!title) {
        warn_error(given, title.error());
        continue;
      }
      DiscoverySource source{DiscoveryKind::Epic};
      source.metadata_path = metadata_path;
      source.display_name = std::move(*title);
      // The field is written only when verification is pending; otherwise it keeps its default,
      // whereas the Epic reader always sets it one way or the other.
      if (install->needs_verification) source.complete_install = false;
      TVL_TRY(probe(location, source));
    }
  }
  return {};
}

}  // namespace tvl::games
