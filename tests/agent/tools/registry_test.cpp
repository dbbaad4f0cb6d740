// The registry's all-or-nothing batches, its name rule, lookups and
// listings, and the definitions' chat-completions form.

#include "agent/tools/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "result_matchers.h"

namespace tvl::agent::tools {
namespace {

using error::Kind;
using test::IsError;

// A tool whose name and inbound text are chosen per test. The tests here only register, look up
// and list it, so prepare and execute simply hand the arguments back.
class NamedTool : public AgentTool {
 public:
  explicit NamedTool(std::string name, std::string inbound_description = {})
      : name_(std::move(name)), inbound_(std::move(inbound_description)) {}
  ToolDefinition definition() const override {
    return {.name = name_, .description = "d", .parameters = json::Value::object(), .effect = Effect::Change};
  }
  ToolDefinition inbound_definition() const override {
    // An empty inbound text falls back to the ordinary definition. Otherwise only the description
    // changes, so both forms share name, parameters and effect.
    if (inbound_.empty()) return definition();
    auto d = definition();
    d.description = inbound_;
    return d;
  }
  Result<PreparedTool> prepare(const ToolContext&, const json::Value& arguments) const override {
    return PreparedTool{.preview = arguments, .effect = Effect::Change};
  }
  Result<json::Value> execute(const ToolContext&, json::Value arguments, PreparedTool) const override {
    return arguments;
  }

 private:
  std::string name_;
  std::string inbound_;
};

// Each call makes a new object, so two calls with the same name give distinct tools that can clash
// only by name.
SharedTool tool(std::string name) { return std::make_shared<NamedTool>(std::move(name)); }

TEST(ToolRegistry, BatchWithOneInvalidNameRegistersNothing) {
  ToolRegistry registry;
  // The valid name comes first, so the empty listing below shows that "good" was not kept when the
  // later name failed.
  EXPECT_THAT(registry.register_batch({tool("good"), tool("bad-name")}), IsError(Kind::Invalid, "工具名无效"));
  EXPECT_TRUE(registry.names().empty());
}

TEST(ToolRegistry, NameRule) {
  // 128 characters is the longest name accepted and 129 the first refused. Letters of both cases,
  // digits and underscores pass; an empty name, a hyphen, a space or a non-ASCII letter does not.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
               {"a-b", false},               {"é", false},                  {"snake_Case_09", true},
               {"a b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry per case keeps an earlier name from influencing the result.
    ToolRegistry registry;
    auto r = registry.register_tool(tool(c.name));
    if (c.ok) {
      TVL_EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, IsError(Kind::Invalid, "工具名无效"));
    }
  }
}

TEST(ToolRegistry, RepeatedNameInBatchConflicts) {
  ToolRegistry registry;
  // The registry is empty here, so the conflict can only come from comparing the batch with
  // itself, and neither copy may stay.
  EXPECT_THAT(registry.register_batch({tool("same"), tool("same")}), IsError(Kind::Conflict, "工具名冲突: same"));
  EXPECT_TRUE(registry.names().empty());
}

TEST(ToolRegistry, ClashWithRegisteredNameRegistersNoneOfTheBatch) {
  ToolRegistry registry;
  TVL_ASSERT_OK(registry.register_batch({tool("zeta"), tool("beta")}));
  // The clashing name sits between two new ones, so the final listing would expose a tool added
  // either before or after the clash was found.
  EXPECT_THAT(registry.register_batch({tool("one"), tool("zeta"), tool("two")}),
              IsError(Kind::Conflict, "工具名冲突: zeta"));
  // Of two clashes the first in byte order is named.
  EXPECT_THAT(registry.register_batch({tool("zeta"), tool("beta")}), IsError(Kind::Conflict, "工具名冲突: beta"));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"beta", "zeta"}));
}

TEST(ToolRegistry, UnregisterIgnoresUnknownNamesAndFreesTheName) {
  ToolRegistry registry;
  TVL_ASSERT_OK(registry.register_batch({tool("a"), tool("b")}));
  // The unknown name goes first: it has to be skipped without stopping the removal of "a".
  const std::vector<std::string> names = {"never", "a"};
  registry.unregister(names);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"b"}));
  EXPECT_THAT(registry.get("a"), IsError(Kind::NotFound, "工具未注册: a"));
  // This would be a conflict if the removed tool still held its name.
  TVL_EXPECT_OK(registry.register_tool(tool("a")));
}

TEST(ToolRegistry, CopiesShareTheMap) {
  ToolRegistry registry;
  // The copy is taken while the registry is empty and the tool is added through the copy, so
  // finding it through the original proves that both see one map.
  ToolRegistry copy = registry;
  TVL_ASSERT_OK(copy.register_tool(tool("shared")));
  TVL_ASSIGN_OR_FAIL(auto found, registry.get("shared"));
  EXPECT_EQ(found->definition().name, "shared");
}

TEST(ToolRegistry, DefinitionsInNameOrderAndInboundFilter) {
  ToolRegistry registry;
  TVL_ASSERT_OK(registry.register_batch(
      {tool("b_tool"), std::make_shared<NamedTool>("a_tool", "outside"), tool("C_tool")}));
  // Order is by byte, not alphabetical without case: 'C' (0x43) sorts before 'a' (0x61), so C_tool
  // leads.
  std::vector<std::string> listed;
  for (const auto& d : registry.definitions()) listed.push_back(d.find("function")->find("name")->as_string());
  EXPECT_EQ(listed, (std::vector<std::string>{"C_tool", "a_tool", "b_tool"}));

  // The predicate keeps a_tool alone, and the final true asks for the inbound form, so the
  // description is "outside" rather than "d".
  auto inbound = registry.definitions_for([](std::string_view n) { return n == "a_tool"; }, true);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].find("function")->find("description")->as_string(), "outside");
}

TEST(ToolDefinition, ChatCompletionsFormLeavesTheEffectOut) {
  // An effect is set, and the whole text is compared, so an extra key for it would fail the test.
  ToolDefinition d{.name = "n", .description = "text", .parameters = json::Value::object(), .effect = Effect::Launch};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(d.as_json()));
  EXPECT_EQ(text, R"({"function":{"description":"text","name":"n","parameters":{}},"type":"function"})");
}

class ContextTest : public test::EngineFixture {};

TEST_F(ContextTest, PageScopeNamesTheCaller) {
  using sources::resolutions::ResolutionScope;
  // The desktop scope has a fixed name; the other two put a prefix before their id, as "conv_1"
  // becomes "agent:conv_1".
  struct Case {
    ResolutionScope scope;
    std::string expected;
  } cases[] = {{ResolutionScope::desktop(), "desktop-tool"},
               {ResolutionScope::conversation("conv_1"), "agent:conv_1"},
               {ResolutionScope::mcp_session("s-9"), "mcp:s-9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ToolContext context{.scope = c.scope, .engine = engine()};
    EXPECT_EQ(context.read_page_scope(), c.expected);
  }
}

TEST_F(ContextTest, ProgressReachesTheCallbackWhenThereIsOne) {
  std::vector<json::Value> seen;
  ToolContext context{.scope = {}, .engine = engine(), .progress = [&](const json::Value& v) { seen.push_back(v); }};
  context.report_progress(json::Value(3));
  // This context has no callback, so its report of 4 must be dropped quietly; the list still holds
  // only the 3 sent through the first context.
  ToolContext silent{.scope = {}, .engine = engine()};
  silent.report_progress(json::Value(4));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], json::Value(3));
}

}  // namespace
}  // namespace tvl::agent::tools
