// The dependency-graph request, its checks, and the records of the answer.
#include "mods/dependency_graph/dependency_graph.h"

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::sources::providers::dependency_graph {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

// The three required members without braces, so that a test can put further members before or
// after them.
constexpr std::string_view kBase = R"("version_id":"AbC12345","game_version":"1.20.1","loader":"fabric")";

Result<DependencyGraphRequest> read(std::string_view text) { return json::from_text<DependencyGraphRequest>(text); }

// A request can be read from an object or from an array whose elements follow the field order,
// project id first.
TEST(DependencyGraphRequest, Reading) {
  TVL_ASSIGN_OR_FAIL(auto plain, read("{" + std::string(kBase) + "}"));
  EXPECT_EQ(plain.project_id, std::nullopt);
  EXPECT_TRUE(plain.project_pins.empty());
  // An explicit null project means the same as leaving the member out.
  TVL_ASSIGN_OR_FAIL(auto null_project, read(R"({"project_id":null,)" + std::string(kBase) + "}"));
  EXPECT_EQ(null_project.project_id, std::nullopt);
  // Pins are kept sorted by key: "b" is written first, yet "a" comes out first.
  TVL_ASSIGN_OR_FAIL(auto pins, read("{" + std::string(kBase) + R"(,"project_pins":{"b":"2","a":"1"}})"));
  EXPECT_EQ(pins.project_pins.begin()->first, "a");
  // Four elements are enough; the pins, in fifth place, may be left off the end.
  TVL_ASSIGN_OR_FAIL(auto array, read(R"(["Pr1","AbC12345","1.20.1","fabric"])"));
  EXPECT_EQ(array.project_id, "Pr1");
  EXPECT_EQ(array.loader, "fabric");
  TVL_ASSIGN_OR_FAIL(auto five, read(R"([null,"AbC12345","1.20.1","fabric",{"p":"v"}])"));
  EXPECT_EQ(five.project_pins.at("p"), "v");

  // In order: an unknown camel-case name, null for the pins (which, unlike the project, may be
  // absent but not null), a pin that is not a string, a missing game version, a repeated key, and
  // an array with a sixth element.
  const std::string refused[] = {
      "{" + std::string(kBase) + R"(,"gameVersion":"1.20.1"})",
      "{" + std::string(kBase) + R"(,"project_pins":null})",
      "{" + std::string(kBase) + R"(,"project_pins":{"a":1}})",
      R"({"version_id":"AbC12345","loader":"fabric"})",
      R"({"version_id":"AbC12345","version_id":"AbC12345","game_version":"1.20.1","loader":"fabric"})",
      R"([null,"AbC12345","1.20.1","fabric",{},1])",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THAT(read(text), IsErrorKind(Kind::Json));
  }
}

// Reading checks the shape only; check_request judges the values. One message covers the ids,
// meaning project, version and both sides of a pin, and the other covers game version and loader.
TEST(DependencyGraphRequest, Checks) {
  constexpr std::string_view kId = "Modrinth 项目和版本须使用来源 ID";
  constexpr std::string_view kFilter = "依赖图需要明确的 Minecraft 版本和加载器";
  struct Case {
    const char* name;
    std::function<void(DependencyGraphRequest&)> change;
    std::optional<std::string_view> error;
  };
  // The rules differ by field: "-" is fine in a loader but not in a version id or a pinned
  // version. An empty project is refused although an absent one passes, as "fine" shows, because
  // the request below sets none. The two length cases use 65 characters for a game version and 33
  // for a pin's key.
  const Case cases[] = {
      {"fine", [](auto&) {}, std::nullopt},
      {"loader with - and _", [](auto& r) { r.loader = "fab-ric_2"; }, std::nullopt},
      {"empty pins", [](auto& r) { r.project_pins.clear(); }, std::nullopt},
      {"empty project", [](auto& r) { r.project_id = ""; }, kId},
      {"bad version", [](auto& r) { r.version_id = "a-b"; }, kId},
      {"space in game version", [](auto& r) { r.game_version = "1.20 .1"; }, kFilter},
      {"empty loader", [](auto& r) { r.loader = ""; }, kFilter},
      {"65-character game version", [](auto& r) { r.game_version = std::string(65, '1'); }, kFilter},
      {"pin with -", [](auto& r) { r.project_pins["Pr1"] = "a-b"; }, kId},
      {"33-character pin", [](auto& r) { r.project_pins[std::string(33, 'p')] = "v"; }, kId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one case's change cannot leak into the next.
    DependencyGraphRequest r;
    r.version_id = "AbC12345";
    r.game_version = "1.20.1";
    r.loader = "fabric";
    c.change(r);
    if (c.error) { EXPECT_THAT(check_request(r), IsError(Kind::Invalid, std::string(*c.error))); }
    else TVL_EXPECT_OK(check_request(r));
  }
}

TEST(DependencyGraph, WritingAndTheJournal) {
  DependencyGraph g;
  g.root_version_id = "Root0001";
  g.nodes = {{"PrRoot01", "Root0001", true}, {"PrLib001", "Lib00002", false}};
  // The declaration names a project without a version; the version chosen for it is held by the
  // edge, and the declaration stays as it was declared.
  DependencyEdge selected{"Root0001", {DependencyType::Required, "PrLib001", std::nullopt, std::nullopt},
                          EdgeState::Selected, "Lib00002", {"Lib00002"}};
  // With two candidates nothing is selected, so selected_version_id is written as null and both
  // candidates are listed.
  DependencyEdge choice{"Root0001", {DependencyType::Required, "PrMany01", std::nullopt, std::nullopt},
                        EdgeState::ChoiceRequired, std::nullopt, {"M1", "M2"}};
  // An optional dependency is not followed even though it names an exact version.
  DependencyEdge optional{"Root0001", {DependencyType::Optional, "PrOpt001", "Opt00001", std::nullopt},
                          EdgeState::NotFollowed, std::nullopt, {}};
  g.edges = {selected, choice, optional};
  // One struct serves both kinds of issue, but only the members that belong to the kind are
  // written: the first has no from_version_id or match_count in the JSON below, the second has no
  // project_id.
  g.issues = {GraphIssue{GraphIssue::Kind::ConflictingVersions, "PrLib001", {}, {"a", "b"}, 0},
              GraphIssue{GraphIssue::Kind::DeclaredIncompatible, {}, "Root0001", {"Lib00002"}, 1}};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(g));
  EXPECT_EQ(text,
            R"({"root_version_id":"Root0001","complete":false,"truncated":false,"nodes":[)"
            R"({"project_id":"PrRoot01","version_id":"Root0001","declarations_known":true},)"
            R"({"project_id":"PrLib001","version_id":"Lib00002","declarations_known":false}],"edges":[)"
            R"({"from_version_id":"Root0001","declaration":{"dependency_type":"required","project_id":"PrLib001","version_id":null,"file_name":null},"state":"selected","selected_version_id":"Lib00002","candidates":["Lib00002"]},)"
            R"({"from_version_id":"Root0001","declaration":{"dependency_type":"required","project_id":"PrMany01","version_id":null,"file_name":null},"state":"choice_required","selected_version_id":null,"candidates":["M1","M2"]},)"
            R"({"from_version_id":"Root0001","declaration":{"dependency_type":"optional","project_id":"PrOpt001","version_id":"Opt00001","file_name":null},"state":"not_followed","selected_version_id":null,"candidates":[]}],"issues":[)"
            R"({"kind":"conflicting_versions","project_id":"PrLib001","version_ids":["a","b"]},)"
            R"({"kind":"declared_incompatible","from_version_id":"Root0001","version_ids":["Lib00002"],"match_count":1}]})");

  // One declaration per edge, in edge order. For the selected edge the chosen version fills the
  // gap, so PrLib001 without a version becomes PrLib001 at Lib00002. The other two are passed on
  // as declared.
  const auto journal = g.journal_declarations();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], (ModDependency{DependencyType::Required, "PrLib001", "Lib00002", std::nullopt}));
  EXPECT_EQ(journal[1], choice.declaration);
  EXPECT_EQ(journal[2], optional.declaration);

  // Empty lists are written as "[]" and not left out, so a reader of the JSON can rely on both
  // keys.
  DependencyGraph empty;
  empty.root_version_id = "Root0001";
  empty.nodes = {{"PrRoot01", "Root0001", true}};
  TVL_ASSIGN_OR_FAIL(auto bare, json::to_text(empty));
  EXPECT_NE(bare.find(R"("edges":[],"issues":[])"), std::string::npos);
}

}  // namespace
}  // namespace tvl::sources::providers::dependency_graph
