#pragma once
// tvl::install_dependencies graph review — for a Modrinth archive that has
// been downloaded but not installed, which of its transitive dependencies
// the game already has: the dependency graph of the archive's version, one
// check per edge against the install records, and the file evidence of the
// installs that hold exactly the selected version. Reads only; offered for
// games bound to the "minecraft-java" adapter package.
//
// Locks: the request and the game are checked under one read transaction;
// the final phase takes the write lock by trying it every 20 ms while
// watching the token, then the database mutex (released before the files
// are hashed). The graph is resolved with no lock held. Blocking-pool
// threads; `review_graph` runs every phase in order on the calling thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "games/games/games.h"
#include "mods/artifacts/records.h"
#include "mods/dependency_graph/dependency_graph.h"
#include "mods/install_dependencies/checks.h"
#include "mods/install_file_evidence/evidence.h"

namespace tvl::sources {
class Sources;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install_dependencies {

// {"artifactId", "gameId", "replaceInstallId" (optional, may be null),
// "gameVersion", "loader", "projectPins" (optional)}, or the array of six.
struct GraphReviewRequest {
  std::string artifact_id;
  std::string game_id;
  std::optional<std::string> replace_install_id;
  std::string game_version;
  std::string loader;
  std::map<std::string, std::string> project_pins;
};
Result<void> json_read(json::Node in, GraphReviewRequest& out);

// Keys in order: artifactId, gameId, excludedInstallId, gameVersion, loader,
// graph, checks (one per edge), fileEvidence (install id -> evidence).
struct GraphReview {
  std::string artifact_id;
  std::string game_id;
  std::optional<std::string> excluded_install_id;
  std::string game_version;
  std::string loader;
  sources::providers::dependency_graph::DependencyGraph graph;
  std::vector<DependencyCheck> checks;
  std::map<std::string, install_file_evidence::FileEvidence> file_evidence;
};
void json_write(json::Writer& w, const GraphReview& r);

// The game, when bound to "minecraft-java"; Unsupported
// "Modrinth 传递依赖核对需要已确认 Minecraft Java 适配包的游戏" otherwise.
Result<games::Game> graph_game(const db::Db& db, const GraphReviewRequest& request);

// The archive's Modrinth origin, after the request, the game, pending work
// and the replaced install are checked.
Result<artifacts::DownloadOrigin> graph_origin(const transaction::FileEngine& engine,
                                               const GraphReviewRequest& request);

// The whole review over `sources` (the built-in sources the command builds).
Result<GraphReview> review_graph(const transaction::FileEngine& engine, const sources::Sources& sources,
                                 const GraphReviewRequest& request, const runtime::CancellationToken& token);

}  // namespace tvl::install_dependencies
