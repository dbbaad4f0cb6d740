#pragma once
// tvl::sources::providers::dependency_graph — the question "which Modrinth
// versions does this version need, for one Minecraft version and loader, and
// is that set consistent and fully known", and the records of its answer:
// the graph's nodes (versions), edges (one per declaration) with their
// states, and the issues found after the walk. The walk itself is the
// Modrinth provider's `dependency_graph` operation (providers/provider.h).
//
// The request is read strictly (unknown, repeated or mistyped keys are JSON
// errors; also accepted as an array of four or five values in key order)
// and checked by `check_request` before anything is sent. The records are
// only written: every key always, in the orders below.
//
// Plain values and pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/sources/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::sources {
class Sources;
}

namespace tvl::sources::providers::dependency_graph {

struct DependencyGraphRequest {
  std::optional<std::string> project_id;  // the project the root must belong to
  std::string version_id;                 // the root
  std::string game_version;
  std::string loader;
  // Project id -> the version to use when a declaration names the project
  // alone; tested in ascending key order.
  std::map<std::string, std::string> project_pins;

  // Every pin's key and value 1 to 32 ASCII letters or digits, in key
  // order; else Invalid "Modrinth 项目和版本须使用来源 ID".
  Result<void> validate_pins() const;
};
Result<void> json_read(json::Node in, DependencyGraphRequest& out);

// What every entry point runs before any request, stopping at the first
// failure: the version id and project id by the Modrinth id rule
// ("Modrinth 项目和版本须使用来源 ID"), the game version and loader by the
// version-filter rule ("依赖图需要明确的 Minecraft 版本和加载器"), the pins.
Result<void> check_request(const DependencyGraphRequest& request);

enum class EdgeState {
  Selected,
  NotFollowed,
  ReferenceOnly,
  ChoiceRequired,
  NoCompatibleVersion,
  MetadataUnavailable,
  ProjectMismatch,
  IncompatibleVersion,
  LimitReached,
};
std::span<const std::string_view> json_variants(EdgeState);

struct DependencyNode {
  std::string project_id;
  std::string version_id;
  bool declarations_known = false;
};
void json_write(json::Writer& w, const DependencyNode& n);

struct DependencyEdge {
  std::string from_version_id;
  ModDependency declaration;
  EdgeState state = EdgeState::NotFollowed;
  std::optional<std::string> selected_version_id;  // only for Selected
  std::vector<std::string> candidates;             // at most five
};
void json_write(json::Writer& w, const DependencyEdge& e);

struct GraphIssue {
  enum class Kind { Cycle, ConflictingVersions, DeclaredIncompatible };
  Kind kind = Kind::Cycle;
  std::string project_id;       // ConflictingVersions
  std::string from_version_id;  // DeclaredIncompatible
  std::vector<std::string> version_ids;
  std::uint64_t match_count = 0;  // DeclaredIncompatible
  bool operator==(const GraphIssue&) const = default;
};
// {"kind": ..., then the kind's own fields}.
void json_write(json::Writer& w, const GraphIssue& i);

struct DependencyGraph {
  std::string root_version_id;
  bool complete = false;
  bool truncated = false;
  std::vector<DependencyNode> nodes;  // the root first
  std::vector<DependencyEdge> edges;  // in walk order
  std::vector<GraphIssue> issues;

  // One declaration per edge, in edge order; a selected edge's copy names
  // the chosen version and the project of the node holding it.
  std::vector<ModDependency> journal_declarations() const;
};
void json_write(json::Writer& w, const DependencyGraph& g);

// The graph of the source "modrinth" of `sources`: the cancelled error when
// the token has fired, the request check, the source look-up, then that
// source's answer. (The registry's entry for the IPC command
// `resolve_modrinth_dependency_graph` and the agent's source tool.)
Result<DependencyGraph> modrinth_dependency_graph(const Sources& sources, const DependencyGraphRequest& request,
                                                  const runtime::CancellationToken& token);

}  // namespace tvl::sources::providers::dependency_graph
