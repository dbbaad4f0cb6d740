#pragma once
// Game adapters for tests: a bare record with the given markers, and a full
// manifest read through the real reader. Header-only, so that only tests
// that link the plugins module pull it in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/plugins/plugins.h"

namespace tvl::test {

// An adapter "<slug> adapter", version 1.0.0, with exactly these markers.
inline plugins::GameAdapter adapter(std::string slug, std::vector<plugins::Marker> markers,
                                    std::vector<plugins::Platform> platforms = {plugins::Platform::Linux}) {
  plugins::GameAdapter a;
  a.slug = slug;
  a.name = slug + " adapter";
  a.version = "1.0.0";
  a.platforms = std::move(platforms);
  a.markers = std::move(markers);
  return a;
}

// A valid linux/windows manifest whose one required marker is "<slug>.exe"
// (distinctive, so its presence alone identifies a folder). It declares the
// game roots "game" (".") and "data" ("Data"), a linux registered_user root
// "profile" and a windows-only one "winsaves".
inline plugins::GameAdapter manifest_adapter(const std::string& slug, const std::string& version = "1.0.0",
                                             std::optional<std::string> game_name = std::nullopt) {
  static constexpr std::string_view kBase = R"({
    "schemaVersion": 1, "slug": "base", "name": "Base", "version": "1.0.0",
    "platforms": ["windows", "linux"],
    "markers": [{"path": "base.exe", "kind": "file", "required": true, "platforms": ["linux"]}],
    "steamAppId": null,
    "installRoots": [
      {"id": "game", "kind": "game", "relativePath": ".", "platforms": ["windows", "linux"], "discoveryHints": [], "notes": ""},
      {"id": "data", "kind": "game", "relativePath": "Data", "platforms": ["linux"], "discoveryHints": [], "notes": ""},
      {"id": "profile", "kind": "registered_user", "relativePath": ".", "platforms": ["linux"], "discoveryHints": ["~/.local/share/Base"], "notes": ""},
      {"id": "winsaves", "kind": "registered_user", "relativePath": ".", "platforms": ["windows"], "discoveryHints": ["%APPDATA%"], "notes": ""}
    ],
    "modTypes": [{"id": "pak", "name": "Pak", "root": "game", "extensions": ["pak"], "notes": ""}],
    "archiveRules": [{"modType": "pak", "layout": "manual", "requiredFiles": [], "notes": ""}],
    "loadOrder": {"kind": "none", "paths": [], "notes": ""},
    "savePaths": [], "logPaths": [], "uninstallNotes": ["Remove the pak files."],
    "sources": [{"title": "Guide", "url": "https://docs.example.com/guide", "checkedAt": "2024-05-01"}]
  })";
  auto a = TVL_MUST(plugins::read_manifest(kBase));
  a.slug = slug;
  a.name = slug + " adapter";
  a.version = version;
  a.markers[0].path = slug + ".exe";
  a.game_name = std::move(game_name);
  return a;
}

}  // namespace tvl::test
