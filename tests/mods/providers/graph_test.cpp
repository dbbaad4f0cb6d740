// The Modrinth dependency-graph walk against the fake Modrinth API.
#include <gtest/gtest.h>

#include <future>

#include "mods/dependency_graph/dependency_graph.h"
#include "sites_fixture_impl.h"

namespace tvl::sources::providers {
namespace {

using namespace dependency_graph;
using error::Kind;
using test::IsError;
using test::IsErrorKind;
using test::SiteServer;

// The game version is fixed, so tests vary only the root version and the loader.
DependencyGraphRequest graph_request(std::string version, std::string loader = "fabric") {
  DependencyGraphRequest r;
  r.version_id = std::move(version);
  r.game_version = "1.20.1";
  r.loader = std::move(loader);
  return r;
}

// Keeps the order of the nodes, so comparisons also pin the order in which the walk added them.
std::vector<std::string> node_ids(const DependencyGraph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.nodes) out.push_back(n.version_id);
  return out;
}

class GraphTest : public SitesTest {
 protected:
  // The budgeted walk belongs to the concrete Provider and not to the general source handle, hence
  // the cast.
  std::shared_ptr<const Provider> modrinth() { return std::dynamic_pointer_cast<const Provider>(keyed("modrinth")); }
  // The default is 32 × 2^20 = 33,554,432, ample for the fixture's graphs; tests pass a small
  // number to reach the limit.
  Result<DependencyGraph> walk(const DependencyGraphRequest& r, std::uint64_t budget = 32ull << 20) {
    return modrinth()->modrinth_graph_with_budget(r, token, budget);
  }
};

// The second edge leads back to the root. It is recorded as an edge but adds no node, and the walk
// ends there.
TEST_F(GraphTest, TwoVersionsRequiringEachOtherFormOneCycle) {
  TVL_ASSIGN_OR_FAIL(auto g, walk(graph_request("GrA00001")));
  EXPECT_EQ(node_ids(g), (std::vector<std::string>{"GrA00001", "GrB00001"}));
  ASSERT_EQ(g.edges.size(), 2u);
  EXPECT_EQ(g.edges[0].state, EdgeState::Selected);
  EXPECT_EQ(g.edges[0].selected_version_id, "GrB00001");
  EXPECT_EQ(g.edges[1].from_version_id, "GrB00001");
  EXPECT_EQ(g.edges[1].selected_version_id, "GrA00001");
  // The cycle's path repeats its first version at the end, so two versions give three ids. A cycle
  // makes the graph incomplete, though not truncated.
  EXPECT_EQ(g.issues, (std::vector{GraphIssue{GraphIssue::Kind::Cycle, {}, {}, {"GrA00001", "GrB00001", "GrA00001"}, 0}}));
  EXPECT_FALSE(g.complete);
  EXPECT_FALSE(g.truncated);
  // Each version is fetched once, the root's included.
  EXPECT_EQ(sites.requests_to(SiteServer::kModrinthApi).size(), 2u);
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(g.issues));
  // Empty fields of an issue are left out of the JSON.
  EXPECT_EQ(text, R"([{"kind":"cycle","version_ids":["GrA00001","GrB00001","GrA00001"]}])");
}

// The smallest cycle follows the same form: its path is the one id, twice.
TEST_F(GraphTest, AVersionRequiringItselfIsACycleOfOne) {
  sites.route("/v2/version/GrS00001",
              answer_json(R"({"id":"GrS00001","project_id":"PrS00001","game_versions":["1.20.1"],"loaders":["fabric"],)"
                          R"("dependencies":[{"dependency_type":"required","version_id":"GrS00001"}]})"));
  TVL_ASSIGN_OR_FAIL(auto g, walk(graph_request("GrS00001")));
  ASSERT_EQ(g.issues.size(), 1u);
  EXPECT_EQ(g.issues[0].version_ids, (std::vector<std::string>{"GrS00001", "GrS00001"}));
}

TEST_F(GraphTest, ABudgetSmallerThanTheRootKeepsOnlyTheRoot) {
  // The root is fetched before its size can count against the budget, so one request is made and
  // its node stays. Its dependencies remain unread, which declarations_known = false reports.
  TVL_ASSIGN_OR_FAIL(auto g, walk(graph_request("GrA00001"), 10));
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].version_id, "GrA00001");
  EXPECT_FALSE(g.nodes[0].declarations_known);
  EXPECT_TRUE(g.edges.empty());
  EXPECT_TRUE(g.truncated);
  EXPECT_FALSE(g.complete);
  EXPECT_EQ(sites.requests_to(SiteServer::kModrinthApi).size(), 1u);

  // Room for the root alone: its dependency is the one that does not fit.
  TVL_ASSIGN_OR_FAIL(auto h, walk(graph_request("GrA00001"), 80 + 8 + 8 + 80 + 8 + 8));
  ASSERT_EQ(h.edges.size(), 1u);
  EXPECT_EQ(h.edges[0].state, EdgeState::LimitReached);
  EXPECT_TRUE(h.truncated);
  EXPECT_EQ(h.nodes.size(), 1u);
}

TEST_F(GraphTest, EveryKindOfDeclarationGetsItsEdge) {
  TVL_ASSIGN_OR_FAIL(auto g, walk(graph_request("GrRoot01")));
  std::vector<EdgeState> states;
  for (const auto& e : g.edges) states.push_back(e.state);
  // Edges follow the order of the declarations. Only a selected edge brings in a node, which is
  // why GrSole01 alone joins the root.
  EXPECT_EQ(states, (std::vector{EdgeState::Selected, EdgeState::ChoiceRequired, EdgeState::NotFollowed,
                                 EdgeState::ReferenceOnly, EdgeState::IncompatibleVersion, EdgeState::NotFollowed}));
  // A single matching version is chosen automatically. With two, as on the next edge, the walk
  // does not pick one: it lists both and leaves the selection empty.
  EXPECT_EQ(g.edges[0].candidates, (std::vector<std::string>{"GrSole01"}));
  EXPECT_EQ(g.edges[1].candidates, (std::vector<std::string>{"GrMany01", "GrMany02"}));
  EXPECT_EQ(g.edges[1].selected_version_id, std::nullopt);
  EXPECT_EQ(node_ids(g), (std::vector<std::string>{"GrRoot01", "GrSole01"}));
  // A declared incompatibility is an issue of its own and keeps the graph incomplete.
  EXPECT_EQ(g.issues, (std::vector{GraphIssue{GraphIssue::Kind::DeclaredIncompatible, {}, "GrRoot01", {"GrRoot01"}, 1}}));
  EXPECT_FALSE(g.complete);

  // A pin settles the project's choice without its list; the journal then
  // names the chosen versions.
  sites.route("/v2/project/PrMany01/version", answer_json("[]", 500));
  auto pinned = graph_request("GrRoot01");
  pinned.project_pins["PrMany01"] = "GrMany02";
  TVL_ASSIGN_OR_FAIL(auto p, walk(pinned));
  EXPECT_EQ(p.edges[1].state, EdgeState::Selected);
  EXPECT_EQ(node_ids(p), (std::vector<std::string>{"GrRoot01", "GrSole01", "GrMany02"}));
  // The journal has one entry per edge, in the same order. Where the walk chose a version its id
  // is filled in, as with GrMany02; an edge that was not followed keeps its declaration as it was.
  const auto journal = p.journal_declarations();
  ASSERT_EQ(journal.size(), p.edges.size());
  EXPECT_EQ(journal[1], (ModDependency{DependencyType::Required, "PrMany01", "GrMany02", std::nullopt}));
  EXPECT_EQ(journal[2], p.edges[2].declaration);
}

// Trouble with a dependency stays on its edge and the walk itself succeeds. The three declarations
// cover a version list that cannot be read, a version that does not exist, and a version that
// belongs to a project other than the declared one.
TEST_F(GraphTest, BadDependencyDataOnlyMarksItsEdge) {
  sites.route("/v2/version/GrRoot02",
              answer_json(R"({"id":"GrRoot02","project_id":"PrRoot02","game_versions":["1.20.1"],"loaders":["fabric"],)"
                          R"("dependencies":[{"dependency_type":"required","project_id":"PrBad001"},)"
                          R"({"dependency_type":"required","project_id":"PrBad001","version_id":"GrMiss01"},)"
                          R"({"dependency_type":"required","project_id":"PrOther1","version_id":"GrA00001"}]})"));
  sites.route("/v2/project/PrBad001/version",
              answer_json(R"([{"id":"X1","project_id":"PrBad001","version_type":"snapshot","game_versions":[],"loaders":[]}])"));
  TVL_ASSIGN_OR_FAIL(auto g, walk(graph_request("GrRoot02")));
  ASSERT_EQ(g.edges.size(), 3u);
  EXPECT_EQ(g.edges[0].state, EdgeState::MetadataUnavailable);
  EXPECT_EQ(g.edges[1].state, EdgeState::MetadataUnavailable);  // 404
  EXPECT_EQ(g.edges[2].state, EdgeState::ProjectMismatch);
  EXPECT_EQ(g.nodes.size(), 1u);
}

// Unlike a dependency, a root that does not match fails the whole walk: there is no edge on which
// to record it.
TEST_F(GraphTest, TheRootMustFitTheRequest) {
  EXPECT_THAT(walk(graph_request("GrA00001", "forge")),
              IsError(Kind::Conflict, "根版本与项目 ID 或所选 Minecraft 版本和加载器不符"));
  auto other = graph_request("GrA00001");
  other.project_id = "PrB00001";
  EXPECT_THAT(walk(other), IsError(Kind::Conflict, "根版本与项目 ID 或所选 Minecraft 版本和加载器不符"));
  // Must come last, because walk() uses this token and every later walk in the test would be
  // cancelled too.
  token.cancel();
  EXPECT_THAT(walk(graph_request("GrA00001")), IsErrorKind(Kind::Cancelled));
}

// The version's format and the pins are checked before anything is sent. Pins must use ids on both
// sides, so "not-an-id" is refused.
TEST_F(GraphTest, TheRegistryChecksTheRequestAndOnlyModrinthHasAGraph) {
  Sources all(builtin(), env.runtime());
  auto bad = graph_request("GrA00001");
  bad.game_version = "1.20 .1";
  EXPECT_THAT(modrinth_dependency_graph(all, bad, token),
              IsError(Kind::Invalid, "依赖图需要明确的 Minecraft 版本和加载器"));
  bad = graph_request("GrA00001");
  bad.project_pins["PrA00001"] = "not-an-id";
  EXPECT_THAT(modrinth_dependency_graph(all, bad, token), IsError(Kind::Invalid, "Modrinth 项目和版本须使用来源 ID"));
  EXPECT_TRUE(sites.requests().empty());
  TVL_ASSIGN_OR_FAIL(auto g, modrinth_dependency_graph(all, graph_request("GrA00001"), token));
  EXPECT_EQ(g.root_version_id, "GrA00001");
  // The request is one that Modrinth has just answered, so the refusal can only come from the
  // source.
  for (const auto& s : all.all()) {
    if (s->id() == "modrinth") continue;
    EXPECT_THAT(s->dependency_graph(graph_request("GrA00001"), token), IsError(Kind::Unsupported, "此来源不支持依赖图"));
  }
}

TEST_F(GraphTest, CancellingWhileTheWalkWaitsForTheSiteEndsIt) {
  // The dependency's version never answers; the root does.
  sites.route("/v2/version/GrB00001", [](test::HttpExchange& ex) { ex.stall(); });
  // launch::async guarantees a separate thread. A deferred call would not start until get(), and
  // the wait for requests below would never see one.
  auto walking = std::async(std::launch::async, [&] { return walk(graph_request("GrA00001")); });
  // The first request is for the root and the second for its dependency, so after two the walk is
  // waiting on the stalled answer when the token is cancelled.
  ASSERT_TRUE(sites.wait_for_requests(2));
  token.cancel();
  EXPECT_THAT(walking.get(), IsErrorKind(Kind::Cancelled));
}

}  // namespace
}  // namespace tvl::sources::providers
