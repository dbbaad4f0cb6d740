#pragma once
// A temporary machine for game scans: a home directory with Steam (two
// libraries, runtime apps, broken manifests), Epic ".item" manifests,
// Legendary and Heroic "installed.json" files, user folders with game files,
// links that escape and odd names, and adapters matching some of the games.
// Nothing here reads the real $HOME: the common roots come from `base`.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "games/games/games.h"
#include "games/games/scan.h"
#include "platform/env/env.h"
#include "test_support.h"

namespace tvl::games::fixtures {

namespace fs = std::filesystem;

// Launcher file writers.
std::string library_folders_vdf(const std::vector<std::pair<std::string, std::string>>& members);
std::string appmanifest(const std::string& appid, const std::string& name, const std::string& installdir,
                        const std::string& state_flags = "4");
void make_dirs(const fs::path& p);
void symlink_to(const fs::path& target, const fs::path& link);

using test::adapter;
plugins::Marker file_marker(std::string path, bool required = true,
                            std::vector<plugins::Platform> platforms = {plugins::Platform::Linux});

struct Kit {
  Kit();

  test::TempDir tmp;
  fs::path root;  // canonical temporary directory
  fs::path home;  // root/home
  env::UserDirs base;  // home, home/.local/share, home/.config
  std::vector<plugins::GameAdapter> adapters;

  // Libraries.
  fs::path steam_main;    // home/.local/share/Steam (a common Steam root)
  fs::path steam_second;  // root/libs/Second, listed by the main library and given as options
  // Game folders every full scan must find, once each.
  fs::path team_game;      // Steam 440, adapter "team-game"
  fs::path second_game;    // Steam 730 in the second library, no adapter
  fs::path mac_bundle;     // Steam 700, probed at Contents/MacOS
  fs::path epic_game;      // Epic manifest
  fs::path legend_game;    // Legendary installed.json, needs verification
  fs::path heroic_game;    // Heroic installed.json and the epic walk of ~/Games/Heroic
  fs::path user_library;   // a user root
  fs::path indie_game;     // user root child with a .x86_64 file (hint)
  fs::path adapter_game;   // user root child with the "deep-game" markers
  fs::path odd_name;       // user root child with spaces and non-ASCII
  fs::path minecraft;      // ~/.minecraft, a common probe root
  // Places that must not become probes.
  fs::path steam_runtime;  // common/"Steamworks Shared" (228980)
  fs::path outside;        // root/outside, reached only through links

  fs::path epic_manifests;  // root/epic/Manifests
  fs::path legendary_file;  // home/.config/legendary/installed.json

  // The options of a full scan: explicit Steam roots (the second library
  // as ".../steamapps" and as its parent), the Epic manifest folder, the
  // user root; common roots from `base`.
  ScanOptions options() const;
};

// What one scan recorded, read back from the store.
struct ScanResult {
  ScanReport report;
  std::map<std::string, std::vector<DiscoverySource>> probes;  // root -> sources in insertion order
  std::map<std::string, bool> hints;
};

// A test-only driver: the readers and walks in the scan driver's order
// (Steam, Epic manifests, Legendary, user walk, epic walk, common probes).
Result<ScanResult> run_scan(const ScanOptions& options, const env::UserDirs& base,
                            const std::vector<plugins::GameAdapter>& adapters,
                            runtime::CancellationToken cancel = {});

// The keys of the report's warnings with their paths ("key path").
std::vector<std::string> warning_lines(const ScanReport& report);
bool has_warning(const ScanReport& report, std::string_view key, const fs::path& path);

}  // namespace tvl::games::fixtures
