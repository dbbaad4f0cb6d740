#pragma once
// The game whose log the log-page benchmarks read: a folder holding
// "game/logs/big.log", declared by a small adapter, shared by the benchmark
// and the program that pages through the log as a process of its own.

#include <filesystem>

#include "diagnostics/diagnostics_pages/context.h"
#include "games/plugins/plugins.h"

namespace tvl::bench {

inline diagnostics::Context log_context(const std::filesystem::path& dir) {
  diagnostics::Context context;
  context.game.id = "game_bench";
  context.game_root = dir / "game";
  context.engine_roots = {context.game_root};
  context.management_roots = {context.game_root};
  context.platform = plugins::Platform::Linux;
  context.adapter = *plugins::read_manifest(R"({
    "schemaVersion": 1, "slug": "bench", "name": "Bench", "version": "1.0.0", "platforms": ["linux"],
    "markers": [{"path": "bench.exe", "kind": "file", "required": true, "platforms": ["linux"]}],
    "steamAppId": null,
    "installRoots": [{"id": "game", "kind": "game", "relativePath": ".", "platforms": ["linux"],
                      "discoveryHints": [], "notes": ""}],
    "modTypes": [{"id": "pak", "name": "Pak", "root": "game", "extensions": ["pak"], "notes": ""}],
    "archiveRules": [{"modType": "pak", "layout": "manual", "requiredFiles": [], "notes": ""}],
    "loadOrder": {"kind": "none", "paths": [], "notes": ""},
    "savePaths": [], "logPaths": [{"root": "game", "path": "logs/big.log", "platforms": ["linux"]}],
    "uninstallNotes": ["Remove the pak files."],
    "sources": [{"title": "Guide", "url": "https://docs.example.com/guide", "checkedAt": "2024-05-01"}]
  })");
  return context;
}

}  // namespace tvl::bench
