// Steam library discovery: the library list, the app manifests and the
// install folders they name. A manifest may name anything as its install
// directory, so every folder is resolved and must stay inside the library's
// "common" folder before it is probed.

#include <charconv>

#include <fmt/core.h>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "games/games/scan_impl.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"

namespace tvl::games {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, since it is held against the size of a std::string; a path of exactly 4096
// bytes still passes.
constexpr std::size_t kMaxLibraryPath = 4096;

// Tests decoded code points, not bytes: the second byte of "À" (C3 80) lies in the 0x7F to 0x9F
// range but is no control character. Each turn moves on by the decoded length.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    if (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F)) return true;
    pos += d.length;
  }
  return false;
}

// An empty text is no number. Signs, spaces and non-ASCII digits are refused too.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The whole text must be consumed, so "12x" gives none, and so does "4294967296", one past the
// largest 32-bit value.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  std::uint32_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::string manifest_name(std::uint32_t id) { return fmt::format("appmanifest_{}.acf", id); }

}  // namespace

// ---------------------------------------------------------------- Parsers

Result<std::uint32_t> app_id(std::string_view text) {
  // Printing the number back and comparing refuses leading zeros: "007" parses to 7, which prints
  // as "7". Each accepted ID thus has one spelling, so its text and its number can stand for each
  // other.
  auto value = all_digits(text) ? decimal_u32(text) : std::nullopt;
  if (!value || *value == 0 || std::to_string(*value) != text) {
    return std::unexpected(AppError::invalid("App ID 必须为规范的正整数"));
  }
  return *value;
}

// An entry is either an object with a "path" or the path itself as plain text; both forms are
// read. Whether a path is absolute is left to `steam_library`.
Result<std::vector<std::string>> parse_library_folders(std::string_view text) {
  const auto top = TVL_TRY(parse_kv(text));
  const KvMap& folders = TVL_TRY(kv_object(top, "libraryfolders")).get();
  std::vector<std::string> out;
  for (const auto& [key, value] : folders) {
    if (!all_digits(key)) continue;
    std::string path;
    if (value.is_object()) path = std::string(TVL_TRY(kv_text(value.object(), "path")));
    else path = value.text();
    // One bad path fails the whole list, including the entries already collected.
    if (path.empty() || path.size() > kMaxLibraryPath || has_control(path)) {
      return std::unexpected(AppError::invalid("Steam 库路径无效"));
    }
    out.push_back(std::move(path));
  }
  // std::unique drops only neighbouring equals, so the sort must come first. The comparison is of
  // text: two spellings of one folder both stay, and `Scanner::steam` folds them after resolving.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<SteamManifest> parse_appmanifest(std::string_view text) {
  const auto top = TVL_TRY(parse_kv(text));
  const KvMap& state = TVL_TRY(kv_object(top, "appstate")).get();
  SteamManifest out;
  out.installdir = std::string(TVL_TRY(kv_text(state, "installdir")));
  TVL_TRY(plugins::validate_relative_path(out.installdir, plugins::DotPath::Refused));
  // With "a/b" refused, joining the name to "common" gives a direct child of it, which
  // `steam_library_app_id` and the non-game check both count on.
  if (out.installdir.find('/') != std::string::npos) {
    return std::unexpected(AppError::invalid("Steam installdir 必须是 common 下的单个目录名"));
  }
  // The flags are optional; when absent, `state_flags` keeps its default, while a present but
  // malformed value fails the manifest.
  if (auto it = state.find("stateflags"); it != state.end()) {
    if (it->second.is_object()) return std::unexpected(AppError::invalid("StateFlags 必须为标量"));
    std::string_view flags = it->second.text();
    // One plus sign is tolerated: "+4" reads as 4, while "+" and "++4" fail the digit test. Unlike
    // an app ID, "04" is accepted.
    if (flags.starts_with('+')) flags.remove_prefix(1);
    auto value = all_digits(flags) ? decimal_u32(flags) : std::nullopt;
    if (!value) return std::unexpected(AppError::invalid("StateFlags 必须为整数"));
    out.state_flags = *value;
  }
  out.app_id = TVL_TRY(app_id(TVL_TRY(kv_text(state, "appid"))));
  out.name = TVL_TRY(display_text(TVL_TRY(kv_text(state, "name"))));
  return out;
}

// `expected` is the ID the file name carries. A file appmanifest_10.acf whose text says 20 is an
// error, so callers may use either ID afterwards.
Result<SteamManifest> read_steam_appmanifest(const fs::path& path, std::uint32_t expected) {
  const auto text = TVL_TRY(read_metadata(path));
  auto manifest = TVL_TRY(parse_appmanifest(text));
  if (manifest.app_id != expected) {
    return std::unexpected(AppError::invalid("manifest 文件名与 AppState App ID 不一致"));
  }
  return manifest;
}

// Works back from a game folder to its ID: the two parents must be named "steamapps" and "common"
// in any case, then the manifests beside "common" are searched for one naming this folder. The
// folder name itself must match exactly, and the first match in directory order wins.
std::optional<std::string> steam_library_app_id(const fs::path& root) {
  const fs::path common = root.parent_path();
  const fs::path steamapps = common.parent_path();
  if (!root.has_filename() || !utf8::ascii_iequals(common.filename().native(), "common") ||
      !utf8::ascii_iequals(steamapps.filename().native(), "steamapps")) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::directory_iterator it(steamapps, fs::directory_options::skip_permission_denied, ec);
  constexpr std::size_t kMaxEntries = 4096;
  // Every entry counts towards the cap, not just manifests. A failed open or a failed step sets
  // `ec` and ends the search with no ID.
  for (std::size_t seen = 0; !ec && it != fs::directory_iterator() && seen < kMaxEntries; it.increment(ec), ++seen) {
    const std::string name = it->path().filename().native();
    constexpr std::string_view prefix = "appmanifest_", suffix = ".acf";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // The lengths cannot underflow: the prefix has no dot, so prefix and suffix never overlap.
    // "appmanifest_.acf" leaves an empty text, which `app_id` refuses.
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto id = app_id(digits);
    if (!id) continue;
    // A manifest that cannot be read names nothing; the others still may.
    const auto manifest = read_steam_appmanifest(it->path(), *id);
    if (manifest && manifest->installdir == root.filename().native()) return std::to_string(*id);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- Libraries

Result<void> Scanner::steam(const std::vector<fs::path>& roots) {
  constexpr std::string_view kQueue = "INSERT OR IGNORE INTO steam_queue(path) VALUES (?1)";
  for (const auto& root : roots) {
    if (!utf8::is_valid(root.native())) {
      warn(root, error::NativeMessage::make("scan.steam_non_unicode"));
      continue;
    }
    TVL_TRY(conn().execute(kQueue, root.native()));
  }
  // `steam_library` queues the libraries it finds listed, so the loop runs until no row is pending
  // rather than over a fixed set.
  for (;;) {
    using Row = std::tuple<std::int64_t, std::string>;
    auto next = TVL_TRY(
        conn().query_optional<Row>("SELECT id,path FROM steam_queue WHERE pending ORDER BY id LIMIT 1"));
    if (!next) return {};
    if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
    const auto& [id, queued] = *next;
    // Cleared before the folder is examined; otherwise a path skipped below would be selected
    // again forever.
    TVL_TRY(conn().execute("UPDATE steam_queue SET pending=0 WHERE id=?1", id));
    auto resolved = canonical_directory(queued);
    if (!resolved) {
      if (!detail::is_not_found(resolved.error())) warn_error(queued, resolved.error());
      continue;
    }
    // A queued "steamapps" folder stands for its library.
    fs::path library = *resolved;
    if (library.filename() == "steamapps") library = library.parent_path();
    // Zero rows inserted means the library was already scanned. "/lib" and "/lib/steamapps" are
    // separate queue rows but reach the same library, and two libraries that list each other end
    // here.
    if (TVL_TRY(conn().execute("INSERT OR IGNORE INTO steam_seen(path) VALUES (?1)", library.native())) == 0) {
      continue;
    }
    TVL_TRY(steam_library(library));
  }
}

Result<void> Scanner::steam_library(const fs::path& library) {
  // Trouble with one list is a warning and does not stop the other list or the scan of this
  // library's own games.
  for (const char* rel : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
    const fs::path vdf = library / rel;
    auto text = read_metadata(vdf);
    if (!text) {
      if (!detail::is_not_found(text.error())) warn_error(vdf, text.error());
      continue;
    }
    auto libraries = parse_library_folders(*text);
    if (!libraries) {
      warn_error(vdf, libraries.error());
      continue;
    }
    for (const auto& path : *libraries) {
      // A relative path would resolve against the process's working directory, so it is reported
      // instead of queued.
      if (fs::path(path).is_absolute()) {
        TVL_TRY(conn().execute("INSERT OR IGNORE INTO steam_queue(path) VALUES (?1)", path));
      } else {
        warn(vdf, error::NativeMessage::make("scan.steam_library_not_absolute"));
      }
    }
  }

  const fs::path steamapps = library / "steamapps";
  const fs::path common_joined = steamapps / "common";
  auto common_resolved = canonical_directory(common_joined);
  if (!common_resolved) {
    if (!detail::is_not_found(common_resolved.error())) warn_error(common_joined, common_resolved.error());
    return {};
  }
  const fs::path common = std::move(*common_resolved);
  // Both sides are resolved paths, so a "common" that links out of the library is caught here.
  if (!paths::starts_with(common, library)) {
    warn(common_joined, error::NativeMessage::make("scan.steam_common_escape"));
    return {};
  }

  auto listing = entries(steamapps);
  while (auto item = listing.next()) {
    if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
    // The count is shared with the rest of the scan through `report`. Reaching the limit ends this
    // listing with a warning, not an error, and what was found stays.
    if (report.entries_checked >= options_.max_entries) {
      report.truncated = true;
      warn(steamapps, error::NativeMessage::make("scan.limit"));
      break;
    }
    ++report.entries_checked;
    if (!*item) {
      warn_error(steamapps, item->error());
      continue;
    }
    const std::string& name = (*item)->name;
    // 16 is the 12 bytes of "appmanifest_" plus the 4 of ".acf". For "appmanifest_620.acf", 19
    // bytes long, the cut below takes 3 bytes from offset 12: "620".
    if (!utf8::is_valid(name) || name.size() < 16 || !name.starts_with("appmanifest_") || !name.ends_with(".acf")) {
      continue;
    }
    const fs::path manifest_path = steamapps / name;
    auto id = app_id(std::string_view(name).substr(12, name.size() - 16));
    if (!id) {
      warn_error(manifest_path, id.error());
      continue;
    }
    auto manifest = read_steam_appmanifest(manifest_path, *id);
    if (!manifest) {
      warn_error(manifest_path, manifest.error());
      continue;
    }
    if (std::find(STEAM_NON_GAME_APPS.begin(), STEAM_NON_GAME_APPS.end(), manifest->app_id) !=
        STEAM_NON_GAME_APPS.end()) {
      continue;
    }
    const fs::path install = common / manifest->installdir;
    std::error_code ec;
    // Resolving first exposes links, so the containment test below judges the real folder. A
    // manifest whose folder is gone ends in the warning.
    const fs::path resolved = fs::canonical(install, ec);
    if (ec) {
      warn_error(install, AppError::io(ec, error::op("canonical", install)));
      continue;
    }
    // Resolving to "common" itself is refused as well, since the whole library would then be
    // probed as one game.
    if (!paths::starts_with(resolved, common) || paths::same_path(resolved, common)) {
      warn(install, error::NativeMessage::make("scan.steam_install_escape"));
      continue;
    }

    DiscoverySource source{DiscoveryKind::Steam};
    source.steam_app_id = std::to_string(manifest->app_id);
    source.metadata_path = paths::display_path(manifest_path);
    source.display_name = manifest->name;
    // True when the bit of value 4 is set and the bit of value 1 is clear: 4 and 6 give true, 5
    // and 2 give false.
    if (manifest->state_flags) source.complete_install = (*manifest->state_flags & 5u) == 4u;

    // A macOS bundle keeps the game's files under Contents/MacOS; that is
    // the folder to probe when an adapter recognises it there.
    fs::path chosen = resolved;
    const fs::path bundle = fs::canonical(resolved / "Contents/MacOS", ec);
    // The bundle folder must still lie inside the install folder after links are resolved. On any
    // failure `chosen` stays the install folder.
    if (!ec && paths::starts_with(bundle, resolved) && fs::is_directory(bundle, ec) && !ec) {
      auto candidate = identify_at(bundle, adapters(), {source});
      if (candidate) {
        for (const auto& m : candidate->matches) {
          // A match without a distinctive file is not enough to move the probe into the bundle.
          if (m.distinctive_file_matched) {
            chosen = bundle;
            break;
          }
        }
      }
    }
    TVL_TRY(probe(chosen, source));
  }
  return {};
}

// ---------------------------------------------------------------- Non-game folders

Result<bool> Scanner::is_steam_non_game_directory(const fs::path& dir) {
  // A test on the path text alone comes first, so most of the work below is spared for folders it
  // rules out.
  if (detail::outside_steam_common(dir.native())) return false;
  const fs::path common = dir.parent_path();
  const fs::path steamapps = common.parent_path();
  if (detail::ascii_lower(common.filename().native()) != "common" ||
      detail::ascii_lower(steamapps.filename().native()) != "steamapps") {
    return false;
  }
  std::optional<std::string> key;
  if (utf8::is_valid(common.native())) key = common.native();

  std::vector<std::string> roots;
  // The non-game folders are worked out once per "common" folder and stored. An empty list is
  // stored too, so a library without such apps does not have its manifests read again for each
  // game folder.
  auto cached =
      TVL_TRY(conn().query_optional<std::string>("SELECT roots FROM steam_non_game_dirs WHERE common = ?1", key));
  if (cached) {
    roots = TVL_TRY(json::from_text<std::vector<std::string>>(*cached));
  } else {
    for (std::uint32_t id : STEAM_NON_GAME_APPS) {
      auto manifest = read_steam_appmanifest(steamapps / manifest_name(id), id);
      // Most of these apps need not be installed, so an unreadable manifest is passed over without
      // a warning.
      if (!manifest) continue;
      const fs::path install = common / manifest->installdir;
      auto present = safe_fs::platform::identity(install);
      if (!present || !*present) continue;
      auto resolved = canonical_directory(install);
      // An install folder that resolves to somewhere other than directly under "common" is left
      // out, since `dir` is itself a direct child.
      if (!resolved || !paths::same_path(resolved->parent_path(), common)) continue;
      if (!utf8::is_valid(resolved->native())) continue;
      roots.push_back(resolved->native());
    }
    const auto text = TVL_TRY(json::to_text(roots));
    TVL_TRY(conn().execute("INSERT INTO steam_non_game_dirs(common, roots) VALUES (?1, ?2)", key, text));
  }
  for (const auto& r : roots) {
    if (paths::same_path(dir, r)) return true;
  }
  return false;
}

}  // namespace tvl::games
