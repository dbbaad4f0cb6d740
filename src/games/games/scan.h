#pragma once
// A public header of tvl::games, beside games.h (the game record, folder
// identification and the walk step): the scan store, the scanner, the launcher readers and the tree walk.
//
// A game scan is one `Scanner`: a private SQLite file "scan.sqlite" in a
// fresh temporary directory (the walk frontier, the listings already read,
// every recorded directory or "probe" with its discovery sources, and the
// Steam reader's own queue), the report being built, and the scan's three
// budgets (depth, directories, entries). The launcher readers (`steam`,
// `epic_manifests`, `legendary`) and the tree walk (`trees`) record what they
// find through `probe` / `record_probe`; problems with one folder, file or
// entry become `ScanWarning`s (at most 256 per scan) and the scan goes on.
// Only a failure of the scan store (Db), cancellation (Cancelled), a source
// that cannot be serialised (Json) and a non-UTF-8 path handed to
// `record_probe` end a scan with an error. The store is deleted when the
// Scanner is destroyed; nothing of it outlives the scan.
//
// The scan driver (the paged scan in games_scan_pages) calls, in this order:
// `steam`, `epic_manifests`, `legendary`, `trees` for the user walk, `trees`
// for the epic walk, then `probe` for each common probe folder, and finally
// reads "SELECT root,hint FROM probes ORDER BY root" and the `sources` rows
// through `conn()` to build candidates.
//
// Launcher files are read only through `read_metadata`: at most 2 MiB, a
// regular file opened without following links, re-checked for identity and
// for changes after the read, UTF-8.
//
// The per-user locations of the common roots are built on the user
// directories the caller hands in (an Env's `user_dirs()`), so a test points
// them into a fixture home instead of the real one.
//
// `pages::PageRequest` (page_request.h) lives in this module rather than in
// the paged sessions module because `ScanOptions` carries it and this module
// sits below that one.
//
// Thread safety and locks: a Scanner belongs to one thread (the scan's page
// worker); its store connection runs without SQLite's mutex. It takes no
// lock and never touches "manager.db". The readers and parsers below are
// pure functions or read files only; none takes a lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/games/games.h"
#include "games/games/page_request.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::env {
struct UserDirs;
}

namespace tvl::games {

// ---------------------------------------------------------------- Options and report

// The largest budget value; means no limit.
inline constexpr std::uint64_t SCAN_UNLIMITED = UINT64_MAX;
// The depth budget of the common Epic-style roots when `max_depth` is unlimited.
inline constexpr std::uint64_t COMMON_EPIC_DEPTH = 2;
// Warnings a scan keeps; further ones are dropped silently.
inline constexpr std::size_t SCAN_MAX_WARNINGS = 256;

struct ScanOptions {
  std::vector<std::filesystem::path> user_roots;                 // "userRoots"
  std::vector<std::filesystem::path> steam_roots;                // "steamRoots"
  std::vector<std::filesystem::path> epic_roots;                 // "epicRoots"
  std::vector<std::filesystem::path> epic_manifest_dirs;         // "epicManifestDirs"
  std::vector<std::filesystem::path> legendary_installed_files;  // "legendaryInstalledFiles"
  bool include_common_roots = true;                              // "includeCommonRoots"
  std::uint64_t max_depth = SCAN_UNLIMITED;                      // "maxDepth"
  std::uint64_t max_directories = SCAN_UNLIMITED;                // "maxDirectories"
  std::uint64_t max_entries = SCAN_UNLIMITED;                    // "maxEntries"
  pages::PageRequest page;                                       // "page"
};
// The ten keys above, every one optional; an unknown key is refused (the
// error names the ten keys); lists must be arrays, numbers non-negative
// integers. The array form takes the values in key order. Range checks
// (zero budgets, relative paths) are the driver's.
Result<void> json_read(json::Node in, ScanOptions& out);

// One non-fatal finding of a scan. JSON keys: path, key, args, message.
struct ScanWarning {
  std::string path;  // display text (invalid UTF-8 shown as U+FFFD)
  std::string key;   // message-catalog key
  std::map<std::string, std::string> args;
  std::string message;  // zh-CN rendering
};
void json_write(json::Writer& w, const ScanWarning& warning);

// One page of scan results. JSON keys: candidates, warnings,
// directoriesChecked, entriesChecked, truncated, nextCursor (null when none).
// The default value is the empty page (the answer to a cancel request).
struct ScanReport {
  std::vector<GameCandidate> candidates;
  std::vector<ScanWarning> warnings;
  std::uint64_t directories_checked = 0;  // distinct probe directories
  std::uint64_t entries_checked = 0;      // directory entries read
  bool truncated = false;                 // a directory or entry budget refused something
  std::optional<pages::Uuid> next_cursor;
};
void json_write(json::Writer& w, const ScanReport& report);

// A source as the scan store keeps it: "kind" required (one of the four
// values), the other keys optional (missing = none), unknown keys ignored, a
// key given twice or an unknown kind refused (Json).
Result<void> json_read(json::Node in, DiscoverySource& out);

// ---------------------------------------------------------------- Common roots

struct CommonRoots {
  std::vector<std::filesystem::path> steam_roots;
  std::vector<std::filesystem::path> epic_roots;
  std::vector<std::filesystem::path> epic_manifest_dirs;  // always empty
  std::vector<std::filesystem::path> legendary_installed_files;
  std::vector<std::filesystem::path> probe_roots;
};
// The fixed common locations under the user directories home (H), data (D)
// and config (C); an absent one removes only the entries built on it. Never
// fails.
CommonRoots common_roots(const env::UserDirs& dirs);

// ---------------------------------------------------------------- Launcher files

inline constexpr std::uint64_t LAUNCHER_METADATA_MAX = 2 * 1024 * 1024;
inline constexpr std::size_t DISPLAY_NAME_MAX = 1024;

// The text of a launcher metadata file: not a regular file (a link
// included) or above 2 MiB: Invalid "启动器元数据须为大小受限的普通文件";
// grown past 2 MiB once open: Invalid "启动器元数据大小超限"; changed
// (size, modification time) or replaced during the read: Conflict
// "启动器元数据在读取期间变化" or the identity error; not UTF-8: Invalid
// "启动器元数据须为 UTF-8". A missing file is an Io error of kind not-found.
Result<std::string> read_metadata(const std::filesystem::path& path);

// The text unchanged when it is at most 1,024 bytes, not only whitespace and
// free of control characters; else Invalid "启动器显示名称为空、过长或包含控制字符".
Result<std::string> display_text(std::string_view text);

// One Epic ".item" manifest (other members ignored, duplicates refused).
struct EpicManifest {
  std::string install_location;        // "InstallLocation"
  std::string display_name;            // "DisplayName"
  bool is_incomplete_install = false;  // "bIsIncompleteInstall"
  bool needs_validation = false;       // "bNeedsValidation"
};
Result<void> json_read(json::Node in, EpicManifest& out);

// The value of one member of a Legendary or Heroic "installed.json".
struct LegendaryInstall {
  std::string install_path;         // "install_path"
  std::string title;                // "title"
  bool needs_verification = false;  // "needs_verification"
};
Result<void> json_read(json::Node in, LegendaryInstall& out);

// One parsed Steam app manifest.
struct SteamManifest {
  std::string name;        // display name, not trimmed
  std::string installdir;  // one directory name inside "common"
  std::optional<std::uint32_t> state_flags;
  std::uint32_t app_id = 0;  // > 0
};

// Steam apps that are not games (runtimes); never probed, and their install
// directories are skipped by the walk.
inline constexpr std::array<std::uint32_t, 2> STEAM_NON_GAME_APPS = {228980, 4099820};

// The library paths of a "libraryfolders.vdf" text, sorted, no duplicates;
// Invalid "Steam 库路径无效" for an empty, over-long (4,096 bytes) or
// control-character path; the KeyValues errors otherwise.
Result<std::vector<std::string>> parse_library_folders(std::string_view text);
// Checks in the order appstate, installdir, stateflags, appid, name.
Result<SteamManifest> parse_appmanifest(std::string_view text);
// read_metadata + parse_appmanifest; Invalid
// "manifest 文件名与 AppState App ID 不一致" when the app id differs.
Result<SteamManifest> read_steam_appmanifest(const std::filesystem::path& path, std::uint32_t expected);
// The app id of the Steam game installed in `root` (canonical): the folder
// is "<library>/steamapps/common/<dir>" (ASCII case-insensitive names) and
// an app manifest of that "steamapps" folder names <dir> as its install
// directory. None otherwise, and when nothing there can be read; at most
// 4,096 entries of the folder are looked at.
std::optional<std::string> steam_library_app_id(const std::filesystem::path& root);
// A canonical positive decimal u32; else Invalid "App ID 必须为规范的正整数".
Result<std::uint32_t> app_id(std::string_view text);

// ---------------------------------------------------------------- Scanner

// One walk root with its depth budget (levels below it that may be queued).
struct WalkRoot {
  std::filesystem::path path;
  std::uint64_t depth = SCAN_UNLIMITED;
};

// The entries of one launcher directory in the file system's order. Empty
// when the directory could not be listed (the Scanner then warned, unless it
// was missing).
class ScanEntries {
 public:
  ScanEntries() = default;
  ScanEntries(ScanEntries&&) noexcept;
  ScanEntries& operator=(ScanEntries&&) noexcept;
  ~ScanEntries();

  // The next entry, an Io error item for an entry that could not be read,
  // or none at the end.
  std::optional<Result<safe_fs::DirEntry>> next();

 private:
  friend class Scanner;
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
struct ScanStore;
}

class Scanner {
 public:
  // Makes the private store (Io when the temporary directory cannot be
  // made, Db for the store). `adapters` must outlive the scanner; the
  // options are copied (they are small, and a borrowed temporary would
  // dangle).
  static Result<Scanner> create(const std::vector<plugins::GameAdapter>& adapters, const ScanOptions& options,
                                runtime::CancellationToken cancel);
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  // Closes the store and removes its directory.
  ~Scanner();

  // The result being built; `next_cursor` stays none while scanning.
  ScanReport report;

  // The store connection (inside the scan's one open transaction).
  db::Connection& conn();
  const std::vector<plugins::GameAdapter>& adapters() const { return *adapters_; }
  const ScanOptions& options() const { return options_; }
  const runtime::CancellationToken& cancel() const { return cancel_; }
  // Where the store lives (its directory is removed with the scanner).
  const std::filesystem::path& store_directory() const;

  // Appends a warning for `path` (display text) unless 256 are held.
  void warn(const std::filesystem::path& path, const error::NativeMessage& message);
  // The same with the catalog message of an error.
  void warn_error(const std::filesystem::path& path, const AppError& error);

  // Records a directory (canonical, UTF-8) with one source: true when
  // recorded, false when the directory budget refused it ("scan.limit",
  // `truncated`). A directory already recorded always gains the source.
  // Invalid "扫描目录不是 Unicode 路径" for a non-UTF-8 path.
  Result<bool> record_probe(const std::filesystem::path& path, const DiscoverySource& source);
  // Canonicalises a launcher-given or common directory and records it:
  // missing → "scan.launcher_directory_missing" when the source names a
  // metadata file, else nothing; another error → its warning.
  Result<void> probe(const std::filesystem::path& path, const DiscoverySource& source);

  // Lists a launcher directory (links followed); a missing one yields
  // nothing silently, another failure warns.
  ScanEntries entries(const std::filesystem::path& dir);

  // The Steam libraries reachable from these roots, each read once.
  Result<void> steam(const std::vector<std::filesystem::path>& roots);
  // Whether `dir` is the install folder of a Steam non-game app inside a
  // ".../steamapps/common" folder (ASCII case-insensitive names).
  Result<bool> is_steam_non_game_directory(const std::filesystem::path& dir);
  // Epic ".item" manifests in these directories.
  Result<void> epic_manifests(const std::vector<std::filesystem::path>& dirs);
  // Legendary and Heroic "installed.json" files. A member with a relative
  // install path or a bad title is warned about and skipped.
  Result<void> legendary(const std::vector<std::filesystem::path>& files);

  // One breadth-first walk over `roots`: `kind` User (the user walk) or Epic
  // (the epic walk); any other kind is a program defect and is treated as
  // Epic. Drops the frontier of the walk before; listings, children, probes
  // and sources stay for the whole scan.
  Result<void> trees(DiscoveryKind kind, const std::vector<WalkRoot>& roots);

 private:
  Scanner(std::unique_ptr<detail::ScanStore> store, const std::vector<plugins::GameAdapter>& adapters,
          const ScanOptions& options, runtime::CancellationToken cancel);

  Result<void> steam_library(const std::filesystem::path& library);
  // Lists the directory whose path text is `dir` through `opened` (or opens
  // it itself when that is -1) and stores the listing; the number of
  // children stored.
  Result<std::size_t> read_into_store(const std::string& dir, int opened, bool& hint);
  // record_probe with the source already in its JSON text; `walk`: the
  // walk's own source, written later together with others.
  Result<bool> record_probe_text(const std::string& root, const std::string& source_text, bool walk);

  std::unique_ptr<detail::ScanStore> store_;
  const std::vector<plugins::GameAdapter>* adapters_;
  ScanOptions options_;
  runtime::CancellationToken cancel_;
};

}  // namespace tvl::games
