/*
 * Builds a complete fake game installation on disk and drives a scan over it. The `Kit`
 * constructor fixes the paths first, then creates folders and writes launcher files that embed
 * those paths, so a path has to be set before the text that names it. `run_scan` merges the
 * caller's options with the common roots under `base`, feeds them to one `Scanner` stage by stage,
 * and copies the recorded rows into a `ScanResult` before the scanner and its store go away. The
 * warning helpers then let tests look up what the report holds.
 */
#include "scan_fixtures.h"

#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/paths/paths.h"

namespace tvl::games::fixtures {

// Writes the pairs in the order given, repeated keys included; an empty list gives an empty block.
// Values are inserted without escaping, so keys and paths must not contain quotes or backslashes.
std::string library_folders_vdf(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "\"libraryfolders\"\n{\n";
  for (const auto& [key, path] : members) {
    out += fmt::format("\t\"{}\"\n\t{{\n\t\t\"path\"\t\t\"{}\"\n\t\t\"label\"\t\t\"\"\n\t}}\n", key, path);
  }
  out += "}\n";
  return out;
}

std::string appmanifest(const std::string& appid, const std::string& name, const std::string& installdir,
                        const std::string& state_flags) {
  // An empty `state_flags` drops the whole line instead of writing an empty value. Tests rely on
  // three outcomes: "4" reads back as a complete install, "1026" as incomplete, and no line as
  // unknown.
  std::string flags = state_flags.empty() ? "" : fmt::format("\t\"StateFlags\"\t\t\"{}\"\n", state_flags);
  return fmt::format("\"AppState\"\n{{\n\t\"appid\"\t\t\"{}\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"{}\"\n{}"
                     "\t\"installdir\"\t\t\"{}\"\n}}\n",
                     appid, name, flags, installdir);
}

void make_dirs(const fs::path& p) { fs::create_directories(p); }

void symlink_to(const fs::path& target, const fs::path& link) {
  // symlink() fails when the link's parent is missing, so the parent is created first. The target
  // need not exist, but the link path must still be free.
  fs::create_directories(link.parent_path());
  // The assertion ends just this helper: a failed link marks the test as failed, while the caller
  // carries on building.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

plugins::Marker file_marker(std::string path, bool required, std::vector<plugins::Platform> platforms) {
  return plugins::Marker{std::move(path), plugins::MarkerKind::File, required, std::move(platforms)};
}

Kit::Kit() {
  // Links in the temporary path are resolved up front because tests compare recorded roots as
  // text, and the scan records the resolved folder.
  root = fs::canonical(tmp.path());
  home = root / "home";
  base = env::UserDirs{home, home / ".local/share", home / ".config"};
  outside = root / "outside";
  make_dirs(outside);
  test::write_file(outside / "Outside.exe", "x");
  // A well-formed manifest placed outside the library. Being reached through a link, made further
  // down, is the fault the scan has to report.
  test::write_file(outside / "appmanifest_900.acf", appmanifest("900", "Linked", "Linked"));

  // Main library, a common Steam root; ~/.steam/steam links to it as the
  // client does, so it is reached twice.
  steam_main = home / ".local/share/Steam";
  steam_second = root / "libs/Second";
  const fs::path apps = steam_main / "steamapps";
  const fs::path common = apps / "common";
  make_dirs(common);
  symlink_to(steam_main, home / ".steam/steam");
  // The second library is listed twice, as a block ("1") and as a bare string ("3"), and must
  // still yield one source. Entry "2" is relative and has to raise a warning; "contentstatsid" is
  // a member that is not a library.
  test::write_file(apps / "libraryfolders.vdf",
                   fmt::format("\"libraryfolders\"\n{{\n"
                               "\t\"0\" {{ \"path\" \"{}\" }}\n"
                               "\t\"1\" {{ \"path\" \"{}\" }}\n"
                               "\t\"2\" {{ \"path\" \"relative/lib\" }}\n"
                               "\t\"3\" \"{}\"\n"
                               "\t\"contentstatsid\" \"-123\"\n"
                               "}}\n",
                               steam_main.native(), steam_second.native(), steam_second.native()));
  team_game = common / "TeamGame";
  make_dirs(team_game);
  test::write_file(team_game / "TeamGame.exe", "x");
  test::write_file(apps / "appmanifest_440.acf", appmanifest("440", "Team Game", "TeamGame", "4"));
  steam_runtime = common / "Steamworks Shared";
  make_dirs(steam_runtime / "_CommonRedist");
  test::write_file(apps / "appmanifest_228980.acf",
                   appmanifest("228980", "Steamworks Common Redistributables", "Steamworks Shared"));
  make_dirs(common / "SteamLinuxRuntime_sniper");
  test::write_file(common / "SteamLinuxRuntime_sniper/run.exe", "x");
  test::write_file(apps / "appmanifest_4099820.acf",
                   appmanifest("4099820", "Steam Linux Runtime", "SteamLinuxRuntime_sniper"));
  // The file name says 441 and the body 442. The install folder is real, so accepting this record
  // would add a second Steam source to `team_game` and break the expected source list.
  test::write_file(apps / "appmanifest_441.acf", appmanifest("442", "Wrong Id", "TeamGame"));
  // Joined to `common`, ".." would name `steamapps` itself, so the component must be refused
  // before any folder is looked up.
  test::write_file(apps / "appmanifest_500.acf", appmanifest("500", "Climber", ".."));
  // The name "Escape" is harmless as text; the link behind it resolves to `outside`. This covers
  // the check on the resolved path, where the ".." manifest covers the check on the name.
  symlink_to(outside, common / "Escape");
  test::write_file(apps / "appmanifest_501.acf", appmanifest("501", "Escaper", "Escape"));
  test::write_file(apps / "appmanifest_0123.acf", appmanifest("123", "Leading Zero", "TeamGame"));
  // No folder "Gone" is created, so this valid manifest points at a missing install.
  test::write_file(apps / "appmanifest_601.acf", appmanifest("601", "Gone", "Gone"));
  symlink_to(outside / "appmanifest_900.acf", apps / "appmanifest_900.acf");
  // The marker file sits in Contents/MacOS, so that inner folder becomes the probe and not
  // `MacGame`. Its manifest leaves out StateFlags, which makes the install state unknown.
  mac_bundle = common / "MacGame/Contents/MacOS";
  make_dirs(mac_bundle);
  test::write_file(mac_bundle / "MacGame.dll", "x");
  test::write_file(apps / "appmanifest_700.acf", appmanifest("700", "Mac Game", "MacGame", ""));
  test::write_file(apps / "notes.txt", "not a manifest");

  // Second library: no libraryfolders.vdf of its own.
  second_game = steam_second / "steamapps/common/Second";
  make_dirs(second_game);
  test::write_file(second_game / "data.bin", "x");
  test::write_file(steam_second / "steamapps/appmanifest_730.acf",
                   appmanifest("730", "Second Game", "Second", "1026"));

  // Epic manifests.
  epic_manifests = root / "epic/Manifests";
  epic_game = root / "installs/EpicGame";
  make_dirs(epic_game / ".egstore");
  make_dirs(epic_manifests);
  auto item = [&](const std::string& name, const std::string& body) { test::write_file(epic_manifests / name, body); };
  // Validation is not needed here, which reads back as a complete install. "D.item" below names
  // the same folder but has no DisplayName, so it must give a warning and no second source.
  item("A.item", fmt::format(R"({{"InstallLocation":"{}","DisplayName":"Epic Game","bNeedsValidation":false,)"
                             R"("AppName":"x"}})",
                             epic_game.native()));
  item("B.item", R"({"InstallLocation":"Games/Relative","DisplayName":"Relative"})");
  // Points at a folder that exists, so reading this upper-case extension by mistake would turn
  // `outside` into a probe.
  item("C.ITEM", fmt::format(R"({{"InstallLocation":"{}","DisplayName":"Upper"}})", outside.native()));
  item("D.item", fmt::format(R"({{"InstallLocation":"{}"}})", epic_game.native()));
  item("E.item", fmt::format(R"({{"InstallLocation":"{}","DisplayName":"Gone"}})", (root / "installs/Gone").native()));
  item("F.item", "{\"InstallLocation\":");

  // Legendary, with the Heroic configuration path linking to the same file.
  legend_game = root / "installs/LegendGame";
  make_dirs(legend_game);
  make_dirs(root / "installs/Tab");
  legendary_file = base.config.value() / "legendary/installed.json";
  // One good record, "a", sits among three bad ones: a relative path, a title with a control
  // character and a member that is no object. The reader must warn about each and still keep "a".
  // In the raw string `\t` stays a JSON escape and becomes a tab when parsed; the "Tab" folder
  // exists, so the title alone is at fault.
  test::write_file(legendary_file,
                   fmt::format(R"({{"b":{{"install_path":"relative/x","title":"Rel"}},)"
                               R"("a":{{"install_path":"{}","title":"Legend Game","needs_verification":true}},)"
                               R"("c":{{"install_path":"{}","title":"Bad\tTitle"}},)"
                               R"("d":5}})",
                               legend_game.native(), (root / "installs/Tab").native()));
  symlink_to(legendary_file, base.config.value() / "heroic/legendaryConfig/legendary/installed.json");
  // Found twice on purpose: through the installed.json written below and through the walk of the
  // common Epic root. It ends up with two Epic sources on one probe.
  heroic_game = home / "Games/Heroic/HeroicGame";
  make_dirs(heroic_game);
  test::write_file(heroic_game / "HeroicGame.exe", "x");
  test::write_file(home / ".var/app/com.heroicgameslauncher.hgl/config/heroic/legendaryConfig/legendary/installed.json",
                   fmt::format(R"({{"h":{{"install_path":"{}","title":"Heroic Game"}}}})", heroic_game.native()));

  // A user root with game folders, folders never descended into, a link
  // that leaves the tree and names that are not plain ASCII.
  user_library = root / "user/Library";
  indie_game = user_library / "Indie Game";
  make_dirs(indie_game);
  test::write_file(indie_game / "Indie.x86_64", "x");
  adapter_game = user_library / "Adapter Game";
  // The executable lies one level below the game folder, so the folder matches its adapter's
  // marker but gets no hint.
  make_dirs(adapter_game / "bin");
  test::write_file(adapter_game / "bin/AdapterGame.exe", "x");
  // The double space and the trailing space must survive into the recorded root unchanged.
  odd_name = user_library / "Spaced  ゲーム ";
  make_dirs(odd_name);
  make_dirs(user_library / ".git/objects");
  // Two names that differ in case alone: the lower-case one is skipped by the walk, the other is
  // recorded. The file system holding the temporary directory must be case-sensitive.
  make_dirs(user_library / "workshop/content");
  make_dirs(user_library / "Workshop/content");
  symlink_to(outside, user_library / "escape");
  // The byte 0xFF never occurs in UTF-8, so this folder name cannot be stored as Unicode text.
  make_dirs(user_library / std::string("bad\xff name"));

  minecraft = home / ".minecraft";
  make_dirs(minecraft);

  adapters = {
      [] {
        auto a = adapter("team-game", {file_marker("TeamGame.exe")});
        a.steam_app_id = "440";
        return a;
      }(),
      adapter("mac-game", {file_marker("MacGame.dll", true, {plugins::Platform::Macos})}, {plugins::Platform::Macos}),
      adapter("deep-game", {file_marker("bin/AdapterGame.exe")}),
  };
}

ScanOptions Kit::options() const {
  ScanOptions o;
  o.steam_roots = {steam_second / "steamapps", steam_second};
  o.epic_manifest_dirs = {epic_manifests};
  // Passing `team_game` as a user root too gives it a User source after its Steam one, and a hint
  // for the executable directly inside it.
  o.user_roots = {user_library, team_game};
  return o;
}

// Each stage runs to its end before the next, and an error from any of them ends the scan with no
// result. The stage order decides the order of sources on a probe that several stages reach.
Result<ScanResult> run_scan(const ScanOptions& options, const env::UserDirs& base,
                            const std::vector<plugins::GameAdapter>& adapters, runtime::CancellationToken cancel) {
  const CommonRoots common = options.include_common_roots ? common_roots(base) : CommonRoots{};
  auto scanner = TVL_TRY(Scanner::create(adapters, options, std::move(cancel)));
  // Takes the first list by value, so the options stay unchanged, and puts explicit roots ahead of
  // common ones.
  auto joined = [](std::vector<fs::path> a, const std::vector<fs::path>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  TVL_TRY(scanner.steam(joined(options.steam_roots, common.steam_roots)));
  TVL_TRY(scanner.epic_manifests(joined(options.epic_manifest_dirs, common.epic_manifest_dirs)));
  TVL_TRY(scanner.legendary(joined(options.legendary_installed_files, common.legendary_installed_files)));
  std::vector<WalkRoot> user;
  for (const auto& r : options.user_roots) user.push_back({r, options.max_depth});
  TVL_TRY(scanner.trees(DiscoveryKind::User, user));
  std::vector<WalkRoot> epic;
  for (const auto& r : options.epic_roots) epic.push_back({r, options.max_depth});
  // Common Epic roots are never walked without a limit: an unlimited `max_depth` becomes
  // `COMMON_EPIC_DEPTH` for them, while a depth of 3 stays 3. Roots named in the options keep
  // `max_depth` as it is.
  const auto common_depth = options.max_depth == SCAN_UNLIMITED ? COMMON_EPIC_DEPTH : options.max_depth;
  for (const auto& r : common.epic_roots) epic.push_back({r, common_depth});
  TVL_TRY(scanner.trees(DiscoveryKind::Epic, epic));
  for (const auto& p : common.probe_roots) TVL_TRY(scanner.probe(p, DiscoverySource{DiscoveryKind::Common}));

  ScanResult out;
  using Row = std::tuple<std::string, bool>;
  auto rows = TVL_TRY(scanner.conn().query_all<Row>("SELECT root,hint FROM probes ORDER BY root"));
  for (const auto& [root, hint] : rows) {
    out.hints[root] = hint;
    // Ordering by rowid returns the sources as they were inserted, which lets tests take front()
    // as the first stage that found the folder.
    auto texts =
        TVL_TRY(scanner.conn().query_all<std::string>("SELECT source FROM sources WHERE root=?1 ORDER BY rowid", root));
    auto& sources = out.probes[root];
    for (const auto& t : texts) sources.push_back(TVL_TRY(json::from_text<DiscoverySource>(t)));
  }
  out.report = std::move(scanner.report);
  return out;
}

std::vector<std::string> warning_lines(const ScanReport& report) {
  std::vector<std::string> out;
  for (const auto& w : report.warnings) out.push_back(w.key + " " + w.path);
  return out;
}

bool has_warning(const ScanReport& report, std::string_view key, const fs::path& path) {
  // Warnings hold paths as display text, so the wanted path goes through the same conversion
  // before the exact comparison.
  const auto text = paths::display_path(path);
  for (const auto& w : report.warnings) {
    if (w.key == key && w.path == text) return true;
  }
  return false;
}

}  // namespace tvl::games::fixtures
