// web_search over a stand-in runtime root whose "bin/node" answers as the
// search script would: the definition, the argument rules, the preview
// without the query, and paging through the shared cursor store.

#include "agent/web_tools/web_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "engine_fixture.h"
#include "golden.h"
#include "json_text.h"
#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::agent::web_tools {
namespace {

using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;
using test::json_of;

// A runtime root whose node appends each request line to "bin/requests"
// and prints "bin/answer.json" (POSIX sh builtins only).
class StandIn {
 public:
  // Writes the whole root before any runtime is made from it. With with_script false only
  // bing-search.cjs is left out; node and its answer are still there, so the missing script is the
  // single difference.
  explicit StandIn(const std::string& answer, bool with_script = true) {
    std::filesystem::create_directories(dir.path() / "bin");
    if (with_script) test::write_file(dir.path() / "bin" / "bing-search.cjs", "// stand-in\n");
    // The script uses relative names, so it works only if node is started with bin as its working
    // directory. read fails on a last line without a newline but still fills out, hence the -n
    // test: the text from hits() has no final newline and would otherwise not be printed at all.
    test::write_file(dir.path() / "bin" / "node",
                     "#!/bin/sh\nIFS= read -r line\nprintf '%s\\n' \"$line\" >> requests\n"
                     "while IFS= read -r out || [ -n \"$out\" ]; do printf '%s\\n' \"$out\"; done < answer.json\n");
    // The kernel starts a "#!" file only if its execute bit is set, so the mode is set after the
    // write.
    std::filesystem::permissions(dir.path() / "bin" / "node", std::filesystem::perms::owner_all);
    test::write_file(dir.path() / "bin" / "answer.json", answer);
  }
  std::shared_ptr<const sources::web_search::BrowserRuntime> runtime() const {
    return std::make_shared<sources::web_search::RuntimeRoot>(dir.path());
  }
  // Counts newlines, as each start of node appends one line. The first start creates the file, so
  // a missing one means zero runs.
  std::size_t runs() const {
    const auto file = dir.path() / "bin" / "requests";
    if (!std::filesystem::exists(file)) return 0;
    const auto text = test::read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  test::TempDir dir{"tvl-web-tool-"};
};

// Builds one answer of n results numbered from 0, so hits(2) lists Hit 0 and Hit 1. next is pasted
// in as raw JSON after the last member and must therefore bring its own leading comma.
std::string hits(int n, std::string_view next = "") {
  std::string list;
  for (int i = 0; i < n; ++i)
    list += fmt::format(R"({}{{"title":"Hit {}","url":"https://example.com/mods/{}","snippet":"s{}"}})", i ? "," : "", i, i, i);
  return fmt::format(R"({{"status":"available","results":[{}],"truncated":false{}}})", list, next);
}

class WebToolsTest : public test::EngineFixture {
 protected:
  // The registry is local and gone on return, so the returned handle must hold the tool without
  // it.
  tools::SharedTool make(std::shared_ptr<const sources::web_search::BrowserRuntime> runtime) {
    tools::ToolRegistry registry;
    EXPECT_TRUE(register_tools(registry, std::move(runtime), env).has_value());
    return *registry.get("web_search");
  }
  // Each call names the same conversation and engine, so a cursor handed out in one call can be
  // used in the next.
  tools::ToolContext context() const {
    return tools::ToolContext{ResolutionScope::conversation("conv_1"), engine(), cancel, {}};
  }
  // Takes a call through both steps as a caller would. An error from prepare returns at once and
  // execute is not reached, so tests about execute alone call the two steps themselves.
  Result<json::Value> run(const tools::SharedTool& tool, const json::Value& args) {
    auto prepared = TVL_TRY(tool->prepare(context(), args));
    return tool->execute(context(), args, std::move(prepared));
  }

  // Read-only name for the fixture's environment. The tool is registered with it, so moving env_'s
  // clock moves the time the tool goes by.
  const test::TestEnv& env = env_;
  runtime::CancellationToken cancel;
};

TEST_F(WebToolsTest, TheDefinitionAndThePreviewHoldNoQueryText) {
  tools::ToolRegistry registry;
  TVL_ASSERT_OK(register_tools(registry, nullptr, env));
  test::expect_golden("agent_tools/web_tools.json", test::registry_definitions(registry));
  // A second registration in the same registry must fail on the taken name and not replace the
  // tool.
  EXPECT_THAT(register_tools(registry, nullptr, env), IsError(Kind::Conflict, "工具名冲突: web_search"));

  auto tool = make(nullptr);
  EXPECT_EQ(tool->definition().effect, tools::Effect::ReadOnly);
  EXPECT_EQ(tool->history_arguments(R"({"query":"x"})"), std::nullopt);
  // The query is three characters but nine bytes in UTF-8, so queryCharacters of 3 shows that
  // characters are counted. count is 5 because none was given.
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), json_of(R"({"query":"模组包"})")));
  EXPECT_EQ(*json::to_text(prepared.preview),
            R"({"continuation":false,"count":5,"provider":"bing","queryCharacters":3,"untrustedResults":true})");
  EXPECT_EQ(prepared.effect, tools::Effect::ReadOnly);
  EXPECT_FALSE(prepared.plan);
  // An explicit null cursor counts as no cursor, so this is still a new search.
  TVL_ASSIGN_OR_FAIL(auto resumed, tool->prepare(context(), json_of(R"({"query":"x","count":2,"cursor":null})")));
  EXPECT_EQ(resumed.preview.find("continuation")->as_bool(), false);
  EXPECT_EQ(resumed.preview.find("count")->as_unsigned(), 2u);
  // This cursor was never handed out, yet prepare accepts it: prepare looks at the UUID's form,
  // and whether the cursor is alive is settled in execute.
  TVL_ASSIGN_OR_FAIL(auto continued,
                     tool->prepare(context(), json_of(R"({"query":"x","cursor":"0B7F3C2E-8D4A-4F1B-9C6E-2A5D7E9F1B3C"})")));
  EXPECT_EQ(continued.preview.find("continuation")->as_bool(), true);
}

TEST_F(WebToolsTest, ArgumentsOfAnyOtherShapeAreRefused) {
  auto tool = make(nullptr);
  const std::string shape = "web_search 只接受 query、count 和 cursor 参数";
  // The rows fail in stages. A wrong type, an unknown or doubled key, a negative count or 2.0
  // breaks the shape; a count of 0 has the right shape and fails on its value; a well-formed query
  // that names a local path or address is Denied, not Invalid.
  const struct {
    std::string arguments;
    Kind kind;
    std::string message;
  } cases[] = {
      {R"(["x"])", Kind::Invalid, shape},
      {R"({"count":5})", Kind::Invalid, shape},
      {R"({"query":"x","limit":5})", Kind::Invalid, shape},
      {R"({"query":"x","query":"y"})", Kind::Invalid, shape},
      {R"({"query":"x","count":-1})", Kind::Invalid, shape},
      {R"({"query":"x","count":2.0})", Kind::Invalid, shape},
      {R"({"query":"x","count":"2"})", Kind::Invalid, shape},
      {R"({"query":"x","cursor":"not-a-uuid"})", Kind::Invalid, shape},
      {R"({"query":"x","cursor":7})", Kind::Invalid, shape},
      {R"({"query":1})", Kind::Invalid, shape},
      {R"({"query":"x","count":0})", Kind::Invalid, "搜索词不能为空或包含控制字符，结果数量须为正整数"},
      {R"({"query":"   "})", Kind::Invalid, "搜索词不能为空或包含控制字符，结果数量须为正整数"},
      {R"({"query":"a\u202eb"})", Kind::Invalid, "搜索词不能为空或包含控制字符，结果数量须为正整数"},
      {R"({"query":"mods in /home/user/.ssh/id_rsa"})", Kind::Denied, "搜索词中不能包含本地路径或私人文件内容"},
      {R"({"query":"see http://127.0.0.1/admin"})", Kind::Denied, "搜索词中不能包含本地或带凭据的网址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_THAT(tool->prepare(context(), json_of(c.arguments)), IsError(c.kind, c.message));
    // An empty PreparedTool is passed on purpose: execute must check the arguments again and give
    // the same error as prepare.
    EXPECT_THAT(tool->execute(context(), json_of(c.arguments), tools::PreparedTool{}), IsError(c.kind, c.message));
  }
  // Comes last because the token stays cancelled. The arguments are valid, so the cancellation is
  // the only reason to fail.
  cancel.cancel();
  EXPECT_THAT(tool->prepare(context(), json_of(R"({"query":"x"})")), IsError(Kind::Cancelled, testing::_));
}

TEST_F(WebToolsTest, PagesContinueFromTheQueueWithASingleUseCursor) {
  // Ten hits make two pages at the default count of 5: 0 to 4, then 5 to 9.
  StandIn standin(hits(10));
  auto tool = make(standin.runtime());
  TVL_ASSIGN_OR_FAIL(auto first, run(tool, json_of(R"({"query":"lantern mod"})")));
  EXPECT_EQ(first.find("results")->items().size(), 5u);
  EXPECT_EQ(first.find("page_end")->as_string(), "more_results");
  // The script answered truncated false; the page says true because five hits still wait in the
  // queue.
  EXPECT_TRUE(first.find("truncated")->as_bool());
  EXPECT_TRUE(first.find("untrusted")->as_bool());
  EXPECT_EQ(first.find("provider")->as_string(), "bing");
  ASSERT_TRUE(first.find("next_cursor")->is_string());
  const std::string cursor = first.find("next_cursor")->as_string();
  EXPECT_EQ(standin.runs(), 1u);

  // The blanks around the query do not unbind the cursor, so the query is compared after trimming.
  const auto next = json_of(R"({"query":"  lantern mod ","cursor":")" + cursor + R"("})");
  TVL_ASSIGN_OR_FAIL(auto second, run(tool, next));
  const auto& rest = second.find("results")->items();
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0].find("url")->as_string(), "https://example.com/mods/5");
  EXPECT_EQ(second.find("page_end")->as_string(), "bing_exhausted");
  EXPECT_TRUE(second.find("next_cursor")->is_null());
  EXPECT_EQ(standin.runs(), 1u);  // served from the queue
  // Same arguments as the call that just succeeded. The cursor was spent there, so it is now
  // unknown.
  EXPECT_THAT(run(tool, next), IsError(Kind::NotFound, "搜索游标已结束、过期或不属于此搜索词，请重新搜索"));
}

TEST_F(WebToolsTest, ACursorThatExpiresAfterPrepareFailsAtExecute) {
  StandIn standin(hits(10));
  auto tool = make(standin.runtime());
  TVL_ASSIGN_OR_FAIL(auto first, run(tool, json_of(R"({"query":"lantern mod"})")));
  const auto next = json_of(R"({"query":"lantern mod","cursor":")" + first.find("next_cursor")->as_string() + R"("})");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), next));
  // The order matters: prepare passes while the cursor is alive, then the test clock moves on 15
  // minutes, so only a fresh check in execute can notice the expiry.
  env_.advance(std::chrono::seconds(900));
  EXPECT_THAT(tool->execute(context(), next, prepared),
              IsError(Kind::NotFound, "搜索游标已结束、过期或不属于此搜索词，请重新搜索"));
}

TEST_F(WebToolsTest, ABrowserThatCannotRunIsAPageEndNotAnError) {
  // The answer holds one hit, so the empty results expected below show that it was not used.
  const StandIn scriptless(hits(1), false);
  const struct {
    const char* name;
    std::shared_ptr<const sources::web_search::BrowserRuntime> runtime;
    std::string status;
    std::string end;
  } cases[] = {
      {"no runtime", nullptr, "unavailable", "bing_unavailable"},
      {"no script", scriptless.runtime(), "needs_configuration", "needs_configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVL_ASSIGN_OR_FAIL(auto page, run(make(c.runtime), json_of(R"({"query":"lantern mod"})")));
    EXPECT_EQ(page.find("status")->as_string(), c.status);
    EXPECT_EQ(page.find("page_end")->as_string(), c.end);
    EXPECT_TRUE(page.find("results")->items().empty());
    EXPECT_TRUE(page.find("next_cursor")->is_null());
  }
}

}  // namespace
}  // namespace tvl::agent::web_tools
