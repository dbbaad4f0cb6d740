// Receipts of the adapter-package tools and the abbreviation of committed
// draft writes in a model-facing message list.

#include "agent/plugin_receipts/plugin_receipts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.h"

namespace tvl::agent::plugin_tools {
namespace {

using test::json_of;

// Checks two ways of keeping tool traffic short for the model: a receipt that picks a few keys
// from a tool's result, and the replacement of long draft arguments once a receipt says the write
// was committed. Receipts are compared as canonical text, so the order in which keys were added
// does not matter. The message tests build a small conversation, run the rewrite in place and
// compare with a copy taken before. A call and its receipt are joined by the call id, within the
// group of tool messages that directly follows the assistant message.
std::string canonical(const json::Value& v) { return *json::to_canonical_text(v); }

TEST(ModelReceipt, PicksItsKeysAndNullsWhatIsMissing) {
  struct Case {
    const char* tool;
    const char* result;
    const char* receipt;  // canonical text; nullptr for none
  };
  const Case cases[] = {
      {"validate_plugin",
       R"({"draft":{"id":"d1","slug":"s"},"valid":true,"transactionStatus":"committed","package":{"big":1},)"
       R"("hashes":{"a":"1"},"issues":[],"warnings":["w"]})",
       R"({"draftId":"d1","hashes":{"a":"1"},"issues":[],"slug":"s","transactionStatus":"committed","valid":true,)"
       R"("warnings":["w"]})"},
      {"validate_plugin", R"({"valid":false,"issues":[{"code":"x"}]})",
       R"({"draftId":null,"hashes":null,"issues":[{"code":"x"}],"slug":null,"transactionStatus":null,"valid":false,)"
       R"("warnings":null})"},
      {"write_plugin_draft",
       R"({"status":"committed","plan":{"id":"tx1","entries":[]},"reconciliation":{"registered":[]},)"
       R"("preview":{"draft":{"id":"d1","slug":"s","path":"/p/d1"},"adapterJson":"long","trust":"x"}})",
       R"({"draftId":"d1","draftPath":"/p/d1","reconciliation":{"registered":[]},"slug":"s","status":"committed",)"
       R"("transactionId":"tx1"})"},
      {"install_plugin",
       R"({"status":"committed","plan":{"id":"tx2"},"reconciliation":null,"reconcileWarning":"db locked",)"
       R"("preview":{"deployment":{"draftId":"d1","slug":"s","version":"1.0.0"},"warnings":["w"],"package":{}}})",
       R"({"draftId":"d1","reconcileWarning":"db locked","reconciliation":null,"slug":"s","status":"committed",)"
       R"("transactionId":"tx2","version":"1.0.0","warnings":["w"]})"},
      {"write_plugin_draft", R"("not an object")",
       R"({"draftId":null,"draftPath":null,"reconciliation":null,"slug":null,"status":null,"transactionId":null})"},
      {"read_plugin_package", R"({"slug":"s","adapterJson":"x"})", nullptr},
      {"list_plugin_packages", R"({"packages":[]})", nullptr},
      {"read_file", R"({})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.result);
    auto receipt = model_receipt(c.tool, json_of(c.result));
    // The tools that read or list have no receipt, which must show as an empty optional and not as
    // an object of nulls.
    if (c.receipt == nullptr) {
      EXPECT_FALSE(receipt.has_value());
    } else {
      ASSERT_TRUE(receipt.has_value());
      EXPECT_EQ(canonical(*receipt), c.receipt);
    }
  }
}

// The replacement is itself valid JSON with the same argument names, where the two long texts
// become notes that say where the original can be read.
TEST(AbbreviatedArguments, PointAtTheDraftFolder) {
  const auto text = abbreviated_draft_arguments(json::Value("demo"));
  EXPECT_EQ(text,
            R"({"adapter_json":"[原文见回执 draftPath 下的 adapter.json；安装后用 read_plugin_package 读取]",)"
            R"("skill_markdown":"[原文见回执 draftPath 下的 SKILL.md；安装后用 read_plugin_package 读取]","slug":"demo"})");
  // The size is in UTF-8 bytes, not characters. The two notes differ only in the file name, 12
  // bytes against 8, hence 89 and 85.
  EXPECT_EQ(std::string_view("[原文见回执 draftPath 下的 adapter.json；安装后用 read_plugin_package 读取]").size(), 89u);
  EXPECT_EQ(std::string_view("[原文见回执 draftPath 下的 SKILL.md；安装后用 read_plugin_package 读取]").size(), 85u);
}

// Builds the smallest receipt these tests use for a committed write. The slug is inserted without
// escaping, so it must not contain quotes or backslashes.
std::string committed(const char* slug) {
  return std::string(R"({"status":"committed","draftId":"d","draftPath":"/drafts/d","slug":")") + slug + "\"}";
}

// The content is a string even when it holds JSON, so the rewrite has to parse it and cope with
// text that does not parse.
json::Value tool_message(const char* id, const std::string& content) {
  auto m = json::Value::object();
  m.add("role", "tool");
  m.add("tool_call_id", id);
  m.add("content", content);
  return m;
}

// Builds an assistant message with one call per id and name pair. The calls get identical
// arguments, so a difference found later comes from the rewrite and not from the setup.
json::Value assistant(std::vector<std::pair<const char*, const char*>> calls) {
  auto list = json::Value::array();
  for (auto [id, name] : calls) {
    auto function = json::Value::object();
    function.add("name", name);
    // The arguments are JSON inside a string, as chat messages with tool calls carry them.
    function.add("arguments", R"({"slug":"x","adapter_json":"LONG","skill_markdown":"LONG"})");
    auto call = json::Value::object();
    call.add("id", id);
    call.add("type", "function");
    call.add("function", std::move(function));
    list.push_back(std::move(call));
  }
  auto m = json::Value::object();
  m.add("role", "assistant");
  // A default value is null: the message has calls but no text.
  m.add("content", json::Value());
  m.add("tool_calls", std::move(list));
  return m;
}

json::Value user(const char* text) {
  auto m = json::Value::object();
  m.add("role", "user");
  m.add("content", text);
  return m;
}

// Works only on messages built by assistant(), with an index below the number of calls. The
// lookups are not checked, and the other messages have no tool_calls.
std::string arguments_of(const json::Value& message, std::size_t call) {
  return message.find("tool_calls")->items()[call].find("function")->find("arguments")->as_string();
}

// A write is shortened when its receipt parses, has the status committed, names a draftPath and
// stands in the group of its call. The calls after the first group each break one of these
// conditions.
TEST(AbbreviateCommittedDrafts, RewritesOnlyCommittedWritesMatchedInTheirGroup) {
  std::vector<json::Value> messages{
      user("write two"),
      assistant({{"c1", "write_plugin_draft"}, {"c2", "write_plugin_draft"}, {"c3", "install_plugin"}}),
      tool_message("c2", committed("second")),
      tool_message("c1", committed("first")),
      tool_message("c3", R"({"status":"committed","draftPath":"/x"})"),
      assistant({{"c4", "write_plugin_draft"}}),
      tool_message("c4", "工具执行失败"),  // an error text, not JSON
      assistant({{"c5", "write_plugin_draft"}}),
      tool_message("c5", R"({"status":"rolled_back","draftPath":"/x","slug":"s"})"),
      assistant({{"c6", "write_plugin_draft"}}),
      tool_message("c6", R"({"status":"committed","slug":"s"})"),  // no draftPath
      assistant({{"c7", "write_plugin_draft"}}),
      user("a user message in between"),
      tool_message("c7", committed("late")),
  };
  // The rewrite changes the vector in place, so the original is kept for comparison.
  const auto before = messages;
  EXPECT_TRUE(abbreviate_committed_drafts(messages));
  // The receipt for c1 comes after the one for c2. Getting first here shows that ids are matched
  // and not positions.
  EXPECT_EQ(arguments_of(messages[1], 0), abbreviated_draft_arguments(json::Value("first")));
  EXPECT_EQ(arguments_of(messages[1], 1), abbreviated_draft_arguments(json::Value("second")));
  EXPECT_EQ(arguments_of(messages[1], 2), arguments_of(before[1], 2));  // install_plugin keeps its arguments
  // These are the assistant messages of c4 to c7: an error text, a rolled back write, a receipt
  // without draftPath, and a receipt cut off from its call by a user message.
  for (std::size_t i : {5u, 7u, 9u, 11u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(arguments_of(messages[i], 0), arguments_of(before[i], 0));
  }
  // Must hold before the loop below, which uses the same index in both vectors.
  ASSERT_EQ(messages.size(), before.size());
  // Starts after message 1, the one that was meant to change. Receipts and later messages must
  // stay equal as a whole.
  for (std::size_t i = 2; i < messages.size(); ++i) EXPECT_EQ(messages[i], before[i]) << i;

  // A second run finds nothing left to change.
  const auto once = messages;
  // The return value says whether anything changed, so repeating the rewrite on shortened messages
  // gives false.
  EXPECT_FALSE(abbreviate_committed_drafts(messages));
  EXPECT_EQ(messages, once);
}

// Status and draftPath are enough for the rewrite. A missing slug becomes null in the new
// arguments, and the slug x from the original call is not used instead.
TEST(AbbreviateCommittedDrafts, AReceiptWithoutSlugPointsWithNull) {
  std::vector<json::Value> messages{assistant({{"c1", "write_plugin_draft"}}),
                                    tool_message("c1", R"({"status":"committed","draftPath":"/d"})")};
  EXPECT_TRUE(abbreviate_committed_drafts(messages));
  EXPECT_EQ(arguments_of(messages[0], 0), abbreviated_draft_arguments(json::Value()));
}

}  // namespace
}  // namespace tvl::agent::plugin_tools
