/*
 * Keeps the manifest as raw JSON text, so that tests can alter it before parsing, and parses it on
 * demand with the same reader that those tests exercise.
 */
#pragma once
// A valid two-platform manifest and SKILL.md shared by the plugin tests.

#include <string>
#include <string_view>

#include "games/plugins/plugins.h"

namespace tvl::plugins::fixture {

// Tests edit this text by searching for the first match of a fragment, so spacing, key order and
// the order of entries are part of what they rely on. The second archive rule leaves out
// sourcePrefix, and coverUrl, mcpServers and gameName are absent, to exercise the optional keys.
inline constexpr std::string_view kManifest = R"({
  "schemaVersion": 1,
  "slug": "demo-game",
  "name": "Demo Game",
  "version": "1.0.0",
  "platforms": ["windows", "linux"],
  "markers": [{"path": "Demo.exe", "kind": "file", "required": true, "platforms": ["windows", "linux"]}],
  "steamAppId": "4242",
  "installRoots": [
    {"id": "game", "kind": "game", "relativePath": ".", "platforms": ["windows", "linux"], "discoveryHints": [], "notes": ""},
    {"id": "mods", "kind": "game", "relativePath": "Data/Mods", "platforms": ["windows", "linux"], "discoveryHints": [], "notes": "mods"},
    {"id": "profile", "kind": "registered_user", "relativePath": "Saves", "platforms": ["windows", "linux"], "discoveryHints": ["~/.local/share/Demo"], "notes": ""}
  ],
  "modTypes": [
    {"id": "pak", "name": "Pak mod", "root": "mods", "extensions": ["pak"], "notes": ""},
    {"id": "fomod", "name": "FOMOD", "root": "game", "extensions": [], "notes": ""}
  ],
  "archiveRules": [
    {"modType": "pak", "layout": "strip_prefix", "sourcePrefix": "Data", "requiredFiles": ["Data/a.pak"], "notes": ""},
    {"modType": "fomod", "layout": "manual", "requiredFiles": [], "notes": ""}
  ],
  "loadOrder": {"kind": "none", "paths": [{"root": "game", "path": "plugins.txt", "platforms": ["windows"]}], "notes": ""},
  "savePaths": [{"root": "profile", "path": ".", "platforms": ["linux"]}],
  "logPaths": [{"root": "game", "path": "Logs/demo.log", "platforms": ["windows", "linux"]}],
  "uninstallNotes": ["Remove the pak files."],
  "sources": [{"title": "Modding guide", "url": "https://docs.example.com/modding", "checkedAt": "2024-05-01"}]
})";

// The name in the front matter equals the manifest's slug.
inline constexpr std::string_view kSkill =
    "---\nname: demo-game\ndescription: Installs mods for Demo Game.\n---\nUse the pak root.\n";

// Parses anew on each call, so a test may change the returned adapter without affecting another.
inline GameAdapter manifest() { return TVL_MUST(read_manifest(kManifest)); }

}  // namespace tvl::plugins::fixture
