#pragma once
// tvl::agent::policy — permission modes: how much a turn lets the agent do
// without asking, their text and JSON forms, and the one rule that combines a
// mode with a prepared call's effect class (applied after preparation by the
// runtime and the local MCP server). Pure functions; no state; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/tools/effect.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::agent::policy {

enum class PermissionMode : std::uint8_t { RequestApproval, AutoApprove, FullTrust };

// "request_approval", "auto_approve", "full_trust".
std::string_view text(PermissionMode mode);
// The mode of exactly one of the three texts (byte-exact), else none.
std::optional<PermissionMode> from_text(std::string_view text);

// Written as the JSON string of its text. Read from that string or from an
// object whose one key is a text and whose value is null. Everything else is
// a Json error: "invalid type: …, expected string or map", "unknown variant
// `x`, expected one of `request_approval`, `auto_approve`, `full_trust`",
// "invalid value: map, expected map with a single key", "invalid type: …,
// expected unit". A std::optional<PermissionMode> reads null as none.
Result<void> json_read(json::Node in, PermissionMode& out);
void json_write(json::Writer& w, PermissionMode mode);

// What happens to a prepared call.
enum class Approval : std::uint8_t {
  Run,       // at once
  Ask,       // store an approval and wait for the user
  Question,  // show the preview as a question; the answer is the result
};

// Class 0 runs; 1 asks only under request_approval; 2 to 6 ask unless the
// mode is full_trust; 7 is always a question; 8 is refused with Denied
// "此工具始终禁止执行".
Result<Approval> approval_for(tools::Effect effect, PermissionMode mode);

}  // namespace tvl::agent::policy
