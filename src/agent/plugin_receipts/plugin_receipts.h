#pragma once
// tvl::agent::plugin_tools receipts (this module extends the agent's
// plugin_tools namespace from the agent layer, since the runtime itself
// calls it): what the model reads back from the adapter-package tools whose
// results carry whole package texts, and the shortening of earlier
// committed draft writes before a history is compacted.
//
// `model_receipt` picks a fixed set of keys out of a full result; every key
// is present, null where the result has nothing at its place. The full
// result stays with the stored tool call. `abbreviate_committed_drafts`
// replaces the two long texts of a committed `write_plugin_draft` call's
// arguments by pointers to the draft folder its receipt names, so the model
// does not pay for text it wrote once.
//
// Plain JSON work: no storage, no locks; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace tvl::agent::plugin_tools {

// The receipt of "validate_plugin", "write_plugin_draft" or "install_plugin";
// none for every other tool.
std::optional<json::Value> model_receipt(std::string_view tool_name, const json::Value& result);

// The compact argument text of a committed draft write, keys in byte order:
// {"adapter_json": <pointer>, "skill_markdown": <pointer>, "slug": slug}.
std::string abbreviated_draft_arguments(const json::Value& slug);

// Rewrites, in the model-facing list, the "arguments" of each
// "write_plugin_draft" call whose own tool message (directly after its
// assistant message, matched by id) is a committed receipt with a
// "draftPath"; true when any text changed. Nothing is added or removed.
bool abbreviate_committed_drafts(std::span<json::Value> messages);

}  // namespace tvl::agent::plugin_tools
