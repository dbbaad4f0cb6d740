// Receipts of the adapter-package tools and the abbreviation of committed
// draft writes.

#include "agent/plugin_receipts/plugin_receipts.h"

#include <array>
#include <utility>

namespace tvl::agent::plugin_tools {
namespace {

using json::Value;

struct Field {
  std::string_view key;
  std::string_view path;  // dotted, into the full result
};

constexpr std::array kValidate{Field{"draftId", "draft.id"},        Field{"slug", "draft.slug"},
                               Field{"valid", "valid"},             Field{"transactionStatus", "transactionStatus"},
                               Field{"hashes", "hashes"},           Field{"issues", "issues"},
                               Field{"warnings", "warnings"}};
// `abbreviation_for` later reads "status", "draftPath" and "slug" back out of this receipt, so
// renaming one of these keys here must be matched there.
constexpr std::array kWrite{Field{"status", "status"},
                            Field{"draftId", "preview.draft.id"},
                            Field{"slug", "preview.draft.slug"},
                            Field{"draftPath", "preview.draft.path"},
                            Field{"transactionId", "plan.id"},
                            Field{"reconciliation", "reconciliation"},
                            Field{"reconcileWarning", "reconcileWarning"}};
constexpr std::array kInstall{Field{"status", "status"},
                              Field{"draftId", "preview.deployment.draftId"},
                              Field{"slug", "preview.deployment.slug"},
                              Field{"version", "preview.deployment.version"},
                              Field{"transactionId", "plan.id"},
                              Field{"warnings", "preview.warnings"},
                              Field{"reconciliation", "reconciliation"},
                              Field{"reconcileWarning", "reconcileWarning"}};

// The value at a dotted path; null past anything that is not an object.
Value at(const Value& root, std::string_view path) {
  const Value* node = &root;
  // Each round consumes one step: "preview.draft.id" goes through "preview", then "draft", then
  // "id". Without a dot left the rest becomes empty and the loop ends. An empty path yields the
  // root itself.
  while (!path.empty()) {
    const auto dot = path.find('.');
    const auto step = path.substr(0, dot);
    if (!node->is_object()) return Value();
    node = node->find(step);
    if (node == nullptr) return Value();
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return *node;
}

// Builds an object with the keys in table order. A value missing from the result is still added as
// null, so the model can tell "nothing there" from a key it does not know.
template <std::size_t N>
Value pick(const Value& result, const std::array<Field, N>& fields) {
  auto receipt = Value::object();
  for (const auto& f : fields) {
    // A warning only exists when a reconciliation after a commit failed; the
    // receipt carries it then, so the model does not redo a change that
    // happened.
    if (f.key == "reconcileWarning" && !result.find(f.key)) continue;
    receipt.add(std::string(f.key), at(result, f.path));
  }
  return receipt;
}

constexpr std::string_view kAdapterPointer = "[原文见回执 draftPath 下的 adapter.json；安装后用 read_plugin_package 读取]";
constexpr std::string_view kSkillPointer = "[原文见回执 draftPath 下的 SKILL.md；安装后用 read_plugin_package 读取]";

// Accepts any JSON value; one that is not an object or has no text role simply ends the run of
// tool messages.
bool is_tool_message(const Value& m) {
  const Value* role = m.is_object() ? m.find("role") : nullptr;
  return role != nullptr && role->is_string() && role->as_string() == "tool";
}

// The text the call's arguments become, when its tool message is a
// committed receipt with a draft folder.
std::optional<std::string> abbreviation_for(const Value& call, std::span<Value> tool_messages) {
  if (!call.is_object()) return std::nullopt;
  const Value* function = call.find("function");
  const Value* name = function != nullptr && function->is_object() ? function->find("name") : nullptr;
  if (name == nullptr || !name->is_string() || name->as_string() != "write_plugin_draft") return std::nullopt;
  const Value* id = call.find("id");
  // The id is compared as a JSON value, not as text. A call without an id matches no message, even
  // one that also lacks its id.
  const Value id_value = id != nullptr ? *id : Value();
  for (const auto& message : tool_messages) {
    const Value* answered = message.find("tool_call_id");
    // The first message with the call's id decides. If it is unreadable, not committed or without
    // a draft path, the call keeps its full text and later messages are not consulted.
    if (id == nullptr || answered == nullptr || !(*answered == id_value)) continue;
    const Value* content = message.find("content");
    if (content == nullptr || !content->is_string()) return std::nullopt;
    auto parsed = json::parse(content->as_string());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value* status = parsed->find("status");
    const Value* path = parsed->find("draftPath");
    // Only a committed write has its texts in the draft folder the pointers name. For any other
    // status the arguments may be the sole copy the model can see, so they stay.
    if (status == nullptr || !status->is_string() || status->as_string() != "committed") return std::nullopt;
    if (path == nullptr || !path->is_string()) return std::nullopt;
    const Value* slug = parsed->find("slug");
    // The slug comes from the receipt, not from the call's arguments, and becomes null when the
    // receipt has none.
    return abbreviated_draft_arguments(slug != nullptr ? *slug : Value());
  }
  return std::nullopt;
}

}  // namespace

// None means the tool has no short form, which differs from a receipt whose values are all null.
std::optional<json::Value> model_receipt(std::string_view tool_name, const json::Value& result) {
  if (tool_name == "validate_plugin") return pick(result, kValidate);
  if (tool_name == "write_plugin_draft") return pick(result, kWrite);
  if (tool_name == "install_plugin") return pick(result, kInstall);
  return std::nullopt;
}

std::string abbreviated_draft_arguments(const json::Value& slug) {
  auto args = Value::object();
  args.add("adapter_json", kAdapterPointer);
  args.add("skill_markdown", kSkillPointer);
  args.add("slug", slug);
  return json::to_text(args).value_or(std::string());
}

bool abbreviate_committed_drafts(std::span<json::Value> messages) {
  bool changed = false;
  std::size_t i = 0;
  while (i < messages.size()) {
    // `end` stops at the first message that is not a tool message, so [assistant, tool, tool,
    // user] at i = 0 gives end = 3 and the tools are messages 1 and 2.
    std::size_t end = i + 1;
    while (end < messages.size() && is_tool_message(messages[end])) ++end;
    Value& head = messages[i];
    Value* calls = head.is_object() ? head.find("tool_calls") : nullptr;
    if (calls != nullptr && calls->is_array() && !calls->items().empty() && end > i + 1) {
      auto tools = messages.subspan(i + 1, end - i - 1);
      for (auto& call : calls->items()) {
        auto text = abbreviation_for(call, tools);
        if (!text) continue;
        // Needs no null check: `abbreviation_for` returned a text only after finding "function" to
        // be an object with the right name.
        Value* function = call.find("function");
        Value* arguments = function->find("arguments");
        // Makes the pass repeatable: a call shortened earlier already holds this exact text, so a
        // second run over the same history reports no change.
        if (arguments != nullptr && arguments->is_string() && arguments->as_string() == *text) continue;
        function->set("arguments", Value(std::move(*text)));
        changed = true;
      }
    }
    // Tool messages just examined are skipped. `end` is at least i + 1, so the loop always
    // advances.
    i = end;
  }
  return changed;
}

}  // namespace tvl::agent::plugin_tools
