// The Modrinth dependency-graph walk: breadth first over required
// declarations, one version and one version list per id at most, within a
// memory budget; one bad dependency only marks its edge.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "mods/providers/graph_impl.h"
#include "mods/providers/provider.h"
#include "mods/providers/readers.h"

namespace tvl::sources::providers {
namespace dg = dependency_graph;

namespace dependency_graph {

// An estimate rather than a measurement: a flat 80 bytes for the record and for each declaration,
// plus the lengths of their texts. With 8-character ids, a version without declarations costs 80 +
// 8 + 8 = 96, and one declaration naming just a project adds 80 + 8, which makes 184. The walk
// charges this figure against its budget before it keeps a version.
std::uint64_t VersionMetadata::retained_bytes() const {
  std::uint64_t n = 80 + project_id.size() + version_id.size();
  if (dependencies)
    for (const auto& d : *dependencies)
      n += 80 + (d.project_id ? d.project_id->size() : 0) + (d.version_id ? d.version_id->size() : 0) +
           (d.file_name ? d.file_name->size() : 0);
  return n;
}

// Decides from the version's own lists, so graph_version and graph_choices judge compatibility
// alike, and graph_choices does not have to rely on the site having applied its query filters.
Result<bool> graph_compatibility(const json::Value& version, const DependencyGraphRequest& request) {
  auto holds = [&version](std::string_view key, std::string_view wanted) -> Result<bool> {
    const auto& items = TVL_TRY(array(field(version, key))).get();
    bool found = false;
    for (const auto& item : items) {
      if (!item.is_string())
        return fail(AppError::other("Modrinth 版本的兼容声明无效").keyed("source.modrinth_compatibility_invalid", {}));
      // The scan goes on after a match, so a non-text element later in the array is still reported
      // as an error instead of depending on where the wanted value stands.
      found = found || item.as_string() == wanted;
    }
    return found;
  };
  // Both lists are read before the results are combined; a malformed "loaders" array is therefore
  // an error even when the game version already rules the version out.
  const bool game = TVL_TRY(holds("game_versions", request.game_version));
  const bool loader = TVL_TRY(holds("loaders", request.loader));
  return game && loader;
}

}  // namespace dependency_graph

namespace {

constexpr std::uint64_t kDefaultBudget = 32ull * 1024 * 1024;

using Metadata = std::shared_ptr<const dg::VersionMetadata>;

// Identifies a declaration by all four of its fields, so the walk can skip exact repeats within
// one version. The leading "1" or "0" keeps an absent field apart from an empty one: a project id
// "abc" alone gives the parts "1abc", "0", "0", while an empty file name would give "1" as the
// last part.
std::string declaration_key(const ModDependency& d) {
  auto part = [](const std::optional<std::string>& s) { return s ? "1" + *s : std::string("0"); };
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", static_cast<int>(d.dependency_type), part(d.project_id),
                     part(d.version_id), part(d.file_name));
}

}  // namespace

Result<dg::DependencyGraph> Provider::dependency_graph(const dg::DependencyGraphRequest& request,
                                                       const runtime::CancellationToken& token) const {
  if (id_ != "modrinth") return fail(AppError::unsupported("此来源不支持依赖图").keyed("source.graph_unsupported", {}));
  std::uint64_t budget = kDefaultBudget;
  // A process with 8 GiB available gets 256 MiB for the walk. A probe that reports 0 gives a
  // budget of 0, and the walk then answers with the root alone, marked truncated.
  if (memory_)
    if (auto available = memory_()) budget = *available / 32;
  return modrinth_graph_with_budget(request, token, budget);
}

// Fetches one version and reduces it to what the walk keeps. A wrong id, project or compatibility
// list fails the whole fetch, while unusable dependencies just leave that field unset, so the
// version can still be a node whose declarations are unknown.
Result<dg::VersionMetadata> Provider::graph_version(const std::shared_ptr<const http::ApiClient>& client,
                                                    std::string_view version_id,
                                                    const dg::DependencyGraphRequest& request,
                                                    const runtime::CancellationToken& token) const {
  const std::string id = TVL_TRY(modrinth_id(version_id));
  json::Value v = TVL_TRY(
      fetch_json(http::RequestBuilder::get(client, fmt::format("{}/v2/version/{}", sites_->modrinth_api, id)), token));
  const json::Value& answered = field(v, "id");
  // The caches and the node index are keyed by version id, so an answer for another id would be
  // filed under the wrong key.
  if (!answered.is_string() || answered.as_string() != id)
    return fail(AppError::other("Modrinth 返回的版本 ID 与查询不符").keyed("source.modrinth_version_mismatch", {}));
  dg::VersionMetadata meta;
  const json::Value& project = field(v, "project_id");
  // A project_id that is no text is handed on as an empty one, which leaves the verdict to
  // modrinth_id.
  meta.project_id = TVL_TRY(modrinth_id(project.is_string() ? project.as_string() : std::string()));
  meta.compatible = TVL_TRY(dg::graph_compatibility(v, request));
  meta.version_id = id;

  const json::Value& list = field(v, "dependencies");
  // An empty array and a missing one differ: the empty array yields a known, empty list, while
  // anything that is no array leaves dependencies unset, and the graph then cannot be complete.
  if (list.is_array()) {
    std::vector<ModDependency> deps;
    bool ok = true;
    for (const auto& item : list.items()) {
      auto d = json::from_value<ModDependency>(item);
      if (!d) {
        ok = false;
        break;
      }
      deps.push_back(std::move(*d));
    }
    // The entry rules hold for every entry; their cap of 128 is applied
    // to runs, so a long list of good entries survives.
    for (std::size_t at = 0; ok && at < deps.size(); at += 128)
      ok = valid_modrinth_dependencies(std::span(deps).subspan(at, std::min<std::size_t>(128, deps.size() - at)));
    // All or nothing: one unreadable or invalid entry discards the whole list, because a partial
    // list would look like a full set of declarations.
    if (ok) meta.dependencies = std::move(deps);
  }
  return meta;
}

// Turns a project's version list into the candidates offered on an edge. Any inconsistent entry
// fails the list as a whole, and the walk records that as unavailable metadata on the edges that
// needed it.
Result<dg::ProjectChoices> Provider::graph_choices(const std::shared_ptr<const http::ApiClient>& client,
                                                   std::string_view project_id,
                                                   const dg::DependencyGraphRequest& request,
                                                   const runtime::CancellationToken& token) const {
  auto builder = http::RequestBuilder::get(client, fmt::format("{}/v2/project/{}/version", sites_->modrinth_api,
                                                                project_id));
  // Each filter is sent as a JSON array in text form, so a game version 1.20.1 travels as
  // ["1.20.1"].
  builder.query("game_versions", TVL_TRY(json::to_text(std::vector<std::string>{request.game_version})))
      .query("loaders", TVL_TRY(json::to_text(std::vector<std::string>{request.loader})));
  json::Value answer = TVL_TRY(fetch_json(std::move(builder), token));
  const auto& items = TVL_TRY(array(answer)).get();

  dg::ProjectChoices out;
  std::unordered_map<std::string, std::pair<bool, bool>> seen;  // id -> (compatible, release)
  for (const auto& item : items) {
    const json::Value& project = field(item, "project_id");
    if (!project.is_string() || project.as_string() != project_id)
      return fail(AppError::other("Modrinth 项目版本列表包含不匹配的项目").keyed("source.modrinth_list_mismatch", {}));
    const json::Value& id_field = field(item, "id");
    const std::string id = TVL_TRY(modrinth_id(id_field.is_string() ? id_field.as_string() : std::string()));
    const bool compatible = TVL_TRY(dg::graph_compatibility(item, request));
    const json::Value& type = field(item, "version_type");
    const std::string_view kind = type.is_string() ? std::string_view(type.as_string()) : std::string_view();
    if (kind != "release" && kind != "beta" && kind != "alpha")
      return fail(AppError::other("Modrinth 发布类型无效").keyed("source.modrinth_channel_invalid", {}));
    const std::pair<bool, bool> facts{compatible, kind == "release"};
    // Remembers the facts of every id, compatible or not. A repeat with the same facts is skipped,
    // so it cannot take a second candidate place and hide a sole release; a repeat with different
    // facts is a contradiction and fails the list.
    auto [it, fresh] = seen.emplace(id, facts);
    if (!fresh) {
      if (it->second != facts)
        return fail(AppError::other("Modrinth 版本列表声明冲突").keyed("source.modrinth_list_conflict", {}));
      continue;
    }
    if (compatible && out.candidates.size() < 5) out.candidates.push_back(id);
  }
  // The cap of five cannot distort this, since only a count of exactly one matters. One compatible
  // release gives true; a compatible release beside a compatible beta gives two candidates and
  // false, and so does a single beta.
  out.sole_release = out.candidates.size() == 1 && seen.at(out.candidates.front()).second;
  return out;
}

// Works in two stages: the walk collects nodes and edges while it fetches, then the finishing part
// derives the issues and completeness from them without further requests. Errors on the root and
// cancellation end the call; trouble with a dependency is recorded as the state of its edge.
Result<dg::DependencyGraph> Provider::modrinth_graph_with_budget(const dg::DependencyGraphRequest& request,
                                                                 const runtime::CancellationToken& token,
                                                                 std::uint64_t budget) const {
  std::shared_ptr<const http::ApiClient> client;
  {
    // The walk's own time limits, with the shared client's (test-only) pins
    // and trust roots.
    auto own = std::make_shared<http::ApiClient>(*TVL_TRY(http::graph_api_client(client_->state)));
    own->pins = client_->pins;
    own->test_ca_file = client_->test_ca_file;
    client = std::move(own);
  }
  auto root = TVL_TRY(dg::cancellable(token, [&] { return graph_version(client, request.version_id, request, token); }));
  // The root must fit the request itself, because everything below is chosen for the same game
  // version and loader. The project is compared only when the request names one.
  if (!root.compatible || (request.project_id && root.project_id != *request.project_id))
    return fail(AppError::conflict("根版本与项目 ID 或所选 Minecraft 版本和加载器不符").keyed("source.graph_root_mismatch", {}));

  bool truncated = false;
  std::uint64_t remaining = 0;
  // A root too large for the budget keeps its ids but loses its declarations. With truncated set,
  // the walk below does not start, and the graph holds this one node with its declarations
  // unknown.
  if (const auto bytes = root.retained_bytes(); bytes > budget) {
    root.dependencies.reset();
    truncated = true;
  } else {
    remaining = budget - bytes;
  }

  // Serves as both the result and the breadth-first queue: follow appends to it while the main
  // loop moves through it by index. node_index maps a version id to its position here, so
  // positions must not change once given.
  std::vector<Metadata> nodes{std::make_shared<const dg::VersionMetadata>(std::move(root))};
  std::unordered_map<std::string, std::size_t> node_index{{nodes.front()->version_id, 0}};
  // Holds either the metadata or the state that explains its absence, so a failed version is not
  // requested again. Starting with the root means a dependency leading back to it costs no
  // request.
  std::unordered_map<std::string, std::variant<Metadata, dg::EdgeState>> metadata_cache{
      {nodes.front()->version_id, nodes.front()}};
  std::unordered_map<std::string, std::variant<dg::ProjectChoices, dg::EdgeState>> choices_cache;
  std::vector<dg::DependencyEdge> edges;

  // Settles one required declaration in two steps: first which version is meant, then whether that
  // version's metadata can be used. An explicit version wins over a pin, and a pin wins over the
  // project's list. It reports through the edge's state and has no error result.
  const auto follow = [&](dg::DependencyEdge& edge) {
    const ModDependency& d = edge.declaration;
    std::optional<std::string> version;
    if (d.version_id) {
      version = *d.version_id;
    } else if (!d.project_id) {
      edge.state = dg::EdgeState::ReferenceOnly;
      return;
    } else if (auto pin = request.project_pins.find(*d.project_id); pin != request.project_pins.end()) {
      version = pin->second;
    } else {
      auto it = choices_cache.find(*d.project_id);
      if (it == choices_cache.end()) {
        auto got = dg::cancellable(token, [&] { return graph_choices(client, *d.project_id, request, token); });
        it = got ? choices_cache.emplace(*d.project_id, std::move(*got)).first
                 : choices_cache.emplace(*d.project_id, dg::EdgeState::MetadataUnavailable).first;
      }
      // Further edges to a project whose list failed get the same state without asking again.
      if (const auto* failed = std::get_if<dg::EdgeState>(&it->second)) {
        edge.state = *failed;
        return;
      }
      const auto& choices = std::get<dg::ProjectChoices>(it->second);
      // Filled before the checks below, so an edge that needs a choice carries the ids to choose
      // from.
      edge.candidates = choices.candidates;
      if (choices.candidates.empty()) {
        edge.state = dg::EdgeState::NoCompatibleVersion;
        return;
      }
      if (!choices.sole_release) {
        edge.state = dg::EdgeState::ChoiceRequired;
        return;
      }
      version = choices.candidates.front();
    }

    auto it = metadata_cache.find(*version);
    if (it == metadata_cache.end()) {
      // A cancelled fetch lands here as unavailable metadata like any other failure; the main loop
      // looks at the token afterwards to tell the two apart.
      auto got = dg::cancellable(token, [&] { return graph_version(client, *version, request, token); });
      std::variant<Metadata, dg::EdgeState> entry = dg::EdgeState::MetadataUnavailable;
      if (got) {
        // Charged once per version, when it enters the cache, even if it turns out incompatible
        // and never becomes a node. With 100 bytes left, a version costing 184 is dropped, its
        // edge gets LimitReached and the walk ends.
        if (const auto bytes = got->retained_bytes(); bytes <= remaining) {
          remaining -= bytes;
          entry = std::make_shared<const dg::VersionMetadata>(std::move(*got));
        } else {
          truncated = true;
          entry = dg::EdgeState::LimitReached;
        }
      }
      it = metadata_cache.emplace(*version, std::move(entry)).first;
    }
    if (const auto* failed = std::get_if<dg::EdgeState>(&it->second)) {
      edge.state = *failed;
      return;
    }
    const Metadata& meta = std::get<Metadata>(it->second);
    // A declaration may name both a version and a project, and a pin may name a version of another
    // project, so the answer's project is compared with the declared one.
    if (d.project_id && *d.project_id != meta->project_id) {
      edge.state = dg::EdgeState::ProjectMismatch;
    } else if (!meta->compatible) {
      edge.state = dg::EdgeState::IncompatibleVersion;
    } else {
      // The index is taken before the append, so it is the new node's position. When two versions
      // require the same third one, the second emplace fails and both edges lead to one node.
      if (node_index.emplace(*version, nodes.size()).second) nodes.push_back(meta);
      edge.selected_version_id = *version;
      edge.state = dg::EdgeState::Selected;
    }
  };

  for (std::size_t n = 0; n < nodes.size() && !truncated; ++n) {
    // Copies the shared pointer, because follow may append to nodes and move its elements while
    // this version's declarations are still being read.
    const Metadata node = nodes[n];
    if (!node->dependencies) continue;
    std::unordered_set<std::string> handled;
    for (const auto& declaration : *node->dependencies) {
      // Declarations answered from the caches make no request, so a long run of them would
      // otherwise neither give way to other threads nor notice cancellation.
      std::this_thread::yield();
      if (token.is_cancelled()) return fail(AppError::cancelled());
      if (!handled.insert(declaration_key(declaration)).second) continue;
      dg::DependencyEdge edge;
      edge.from_version_id = node->version_id;
      edge.declaration = declaration;
      // Other kinds are recorded as edges but not followed, so they add no nodes.
      if (declaration.dependency_type == DependencyType::Required) {
        follow(edge);
        // Keeps a fetch broken off by cancellation from being reported as unavailable metadata.
        if (edge.state != dg::EdgeState::Selected && token.is_cancelled()) return fail(AppError::cancelled());
      }
      // Stored before the truncation check, so the edge that met the limit appears in the graph.
      edges.push_back(std::move(edge));
      if (truncated) break;
    }
  }
  if (token.is_cancelled()) return fail(AppError::cancelled());

  // ---- Finishing ----
  dg::DependencyGraph graph;
  graph.root_version_id = request.version_id;
  graph.truncated = truncated;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TVL_TRY(dg::checkpoint(token, i));
    graph.nodes.push_back(dg::DependencyNode{nodes[i]->project_id, nodes[i]->version_id,
                                             nodes[i]->dependencies.has_value()});
  }

  // Filled in node order, so the versions of a project stand in the order the walk found them; the
  // ordered map makes the order of the conflict issues depend on project ids alone.
  std::map<std::string, std::vector<std::string>> by_project;  // byte order of the project id
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TVL_TRY(dg::checkpoint(token, i));
    by_project[nodes[i]->project_id].push_back(nodes[i]->version_id);
  }
  for (const auto& [project, versions] : by_project)
    if (versions.size() >= 2)
      graph.issues.push_back(dg::GraphIssue{dg::GraphIssue::Kind::ConflictingVersions, project, {}, versions, 0});

  std::vector<std::vector<std::size_t>> links(nodes.size());
  std::set<std::pair<std::size_t, std::size_t>> linked;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    TVL_TRY(dg::checkpoint(token, i));
    const auto& e = edges[i];
    if (e.state == dg::EdgeState::Selected) {
      // Both lookups succeed because follow enters the target in node_index before it marks an
      // edge Selected.
      const std::size_t from = node_index.at(e.from_version_id);
      const std::size_t to = node_index.at(*e.selected_version_id);
      if (linked.emplace(from, to).second) links[from].push_back(to);
    }
    const ModDependency& d = e.declaration;
    if (d.dependency_type != DependencyType::Incompatible) continue;
    // A declaration with a version concerns that version alone; one with just a project concerns
    // all of its versions in the graph. Targets the walk did not reach raise no issue.
    if (d.version_id) {
      auto it = node_index.find(*d.version_id);
      if (it != node_index.end() && (!d.project_id || nodes[it->second]->project_id == *d.project_id))
        graph.issues.push_back(
            dg::GraphIssue{dg::GraphIssue::Kind::DeclaredIncompatible, {}, e.from_version_id, {*d.version_id}, 1});
    } else if (d.project_id) {
      auto it = by_project.find(*d.project_id);
      if (it != by_project.end()) {
        const auto& versions = it->second;
        // At most five ids are listed, and the full count goes alongside: seven versions give five
        // ids and the number 7.
        std::vector<std::string> listed(versions.begin(), versions.begin() + std::min<std::size_t>(5, versions.size()));
        graph.issues.push_back(dg::GraphIssue{dg::GraphIssue::Kind::DeclaredIncompatible, {}, e.from_version_id,
                                              std::move(listed), versions.size()});
      }
    }
  }

  // One cycle at most: a depth-first search over the links with an
  // explicit stack, so a deep chain cannot overflow the thread's stack.
  enum : std::uint8_t { kUnseen, kOnPath, kDone };
  // kOnPath marks the nodes on the current stack, so a link to one closes a cycle. kDone nodes
  // have been searched in full and are skipped, which keeps the search from repeating shared
  // branches.
  std::vector<std::uint8_t> mark(nodes.size(), kUnseen);
  std::optional<std::vector<std::string>> cycle;
  std::size_t steps = 0;
  for (std::size_t start = 0; start < nodes.size() && !cycle; ++start) {
    TVL_TRY(dg::checkpoint(token, start));
    if (mark[start] != kUnseen) continue;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{start, 0}};
    mark[start] = kOnPath;
    while (!stack.empty() && !cycle) {
      TVL_TRY(dg::checkpoint(token, steps++));
      // These are references into the stack's last entry, so they must not be used after
      // emplace_back below, which may move the entries. The position is advanced before that for
      // the same reason.
      auto& [node, next] = stack.back();
      if (next < links[node].size()) {
        const std::size_t to = links[node][next++];
        if (mark[to] == kOnPath) {
          // The witness starts and ends with the same version. With A on the path to B, B to C,
          // and C linking back to B, the stack is A, B, C and the witness is B, C, B; A is left
          // out.
          std::vector<std::string> witness;
          std::size_t at = 0;
          while (stack[at].first != to) ++at;
          for (; at < stack.size(); ++at) witness.push_back(nodes[stack[at].first]->version_id);
          witness.push_back(nodes[to]->version_id);
          cycle = std::move(witness);
        } else if (mark[to] == kUnseen) {
          mark[to] = kOnPath;
          stack.emplace_back(to, 0);
        }
      } else {
        mark[node] = kDone;
        stack.pop_back();
      }
    }
  }
  if (cycle) graph.issues.push_back(dg::GraphIssue{dg::GraphIssue::Kind::Cycle, {}, {}, std::move(*cycle), 0});
  if (token.is_cancelled()) return fail(AppError::cancelled());

  // Unresolved optional declarations do not count against completeness, but any issue, unknown
  // declaration list or unselected required edge does. Computed before the edges are moved into
  // the graph.
  graph.complete = !truncated && graph.issues.empty() &&
                   std::all_of(graph.nodes.begin(), graph.nodes.end(), [](const auto& n) { return n.declarations_known; }) &&
                   std::all_of(edges.begin(), edges.end(), [](const auto& e) {
                     return e.declaration.dependency_type != DependencyType::Required ||
                            e.state == dg::EdgeState::Selected;
                   });
  graph.edges = std::move(edges);
  return graph;
}

}  // namespace tvl::sources::providers
