// The dependency-graph request, its checks and the records of the answer.
#include "mods/dependency_graph/dependency_graph.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "mods/sources/registry.h"

namespace tvl::sources::providers::dependency_graph {
namespace {

// Listed in the declaration order of EdgeState, from Selected to LimitReached; a new state has to
// be added at the same position in both, and the array size raised with it.
constexpr std::array<std::string_view, 9> kStates = {
    "selected",        "not_followed",    "reference_only",       "choice_required", "no_compatible_version",
    "metadata_unavailable", "project_mismatch", "incompatible_version", "limit_reached"};

// Spelled-out ASCII ranges keep the test independent of the locale and well defined for bytes
// above 127, so "AbC123" passes while an empty text, 33 letters or "a-b" fails.
bool is_modrinth_id(std::string_view t) {
  return !t.empty() && t.size() <= 32 && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::span<const std::string_view> json_variants(EdgeState) { return kStates; }

// Stops at the first bad pin. A bad key and a bad value give the same error, which doesn't say
// which pin failed; an empty map passes.
Result<void> DependencyGraphRequest::validate_pins() const {
  for (const auto& [project, version] : project_pins)
    if (!is_modrinth_id(project) || !is_modrinth_id(version))
      return fail(AppError::invalid("Modrinth 项目和版本须使用来源 ID").keyed("source.modrinth_ids", {}));
  return {};
}

// Binds the keys only; id syntax and filter rules are left to check_request, so a request that
// reads well may still be refused there. The chained calls return no error themselves: it comes
// out of finish, whose result must be returned.
Result<void> json_read(json::Node in, DependencyGraphRequest& out) {
  json::ObjectReader r(in, "DependencyGraphRequest");
  r.optional("project_id", out.project_id)
      .required("version_id", out.version_id)
      .required("game_version", out.game_version)
      .required("loader", out.loader)
      .optional("project_pins", out.project_pins);
  return r.finish();
}

Result<void> check_request(const DependencyGraphRequest& request) {
  TVL_TRY(modrinth_id(request.version_id));
  // An absent project id is accepted and skips the id rule; one that is present must pass it.
  if (request.project_id) TVL_TRY(modrinth_id(*request.project_id));
  // Both filters must pass, so a valid game version with a bad loader is still refused.
  if (!valid_version_filter(request.game_version) || !valid_version_filter(request.loader))
    return fail(AppError::invalid("依赖图需要明确的 Minecraft 版本和加载器").keyed("source.graph_needs_filters", {}));
  return request.validate_pins();
}

void json_write(json::Writer& w, const DependencyNode& n) {
  w.begin_object()
      .field("project_id", n.project_id)
      .field("version_id", n.version_id)
      .field("declarations_known", n.declarations_known)
      .end_object();
}

void json_write(json::Writer& w, const DependencyEdge& e) {
  w.begin_object()
      .field("from_version_id", e.from_version_id)
      .field("declaration", e.declaration)
      .field("state", e.state)
      .field("selected_version_id", e.selected_version_id)
      .field("candidates", e.candidates)
      .end_object();
}

void json_write(json::Writer& w, const GraphIssue& i) {
  w.begin_object();
  // There is no default branch: a new Kind without its own case would be written as an empty
  // object, with no "kind" to tell it by.
  switch (i.kind) {
    case GraphIssue::Kind::Cycle:
      w.field("kind", std::string_view("cycle")).field("version_ids", i.version_ids);
      break;
    case GraphIssue::Kind::ConflictingVersions:
      w.field("kind", std::string_view("conflicting_versions")).field("project_id", i.project_id).field("version_ids", i.version_ids);
      break;
    case GraphIssue::Kind::DeclaredIncompatible:
      w.field("kind", std::string_view("declared_incompatible"))
          .field("from_version_id", i.from_version_id)
          .field("version_ids", i.version_ids)
          .field("match_count", i.match_count);
      break;
  }
  w.end_object();
}

void json_write(json::Writer& w, const DependencyGraph& g) {
  w.begin_object()
      .field("root_version_id", g.root_version_id)
      .field("complete", g.complete)
      .field("truncated", g.truncated)
      .field("nodes", g.nodes)
      .field("edges", g.edges)
      .field("issues", g.issues)
      .end_object();
}

std::vector<ModDependency> DependencyGraph::journal_declarations() const {
  // Both key and value are views into the strings of `nodes`, which holds because this const
  // method leaves the nodes alone and the map dies with the call. If a version id occurs twice,
  // emplace keeps the first node's project.
  std::unordered_map<std::string_view, std::string_view> project_of;
  for (const auto& n : nodes) project_of.emplace(n.version_id, n.project_id);
  std::vector<ModDependency> out;
  out.reserve(edges.size());
  for (const auto& e : edges) {
    // Works on a copy, so the edge keeps what was declared. For example, a declaration naming
    // project P alone, with V2 selected and a node (P, V2), leaves here as P with V2; an edge
    // without a selection leaves unchanged.
    ModDependency d = e.declaration;
    if (e.selected_version_id) {
      d.version_id = *e.selected_version_id;
      // Without a node for the selected version, the declared project stays as it is.
      if (auto it = project_of.find(*e.selected_version_id); it != project_of.end())
        d.project_id = std::string(it->second);
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<DependencyGraph> modrinth_dependency_graph(const Sources& sources, const DependencyGraphRequest& request,
                                                  const runtime::CancellationToken& token) {
  // Tested first, so a fired token gives the cancelled error even for an invalid request.
  if (token.is_cancelled()) return fail(AppError::cancelled());
  // Runs before the look-up, so a malformed request never reaches the provider.
  TVL_TRY(check_request(request));
  auto source = TVL_TRY(sources.provider("modrinth"));
  return source->dependency_graph(request, token);
}

}  // namespace tvl::sources::providers::dependency_graph
