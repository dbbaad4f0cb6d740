#pragma once
// tvl::agent::workspace permission modes: how much a conversation lets the
// agent do without asking, and the one rule that combines a mode with a
// prepared call's effect class. The agent runtime and the local MCP server
// both apply it after preparation. Pure functions; no state.

#include <cstdint>
#include <span>
#include <string_view>

#include "agent/tools/effect.h"
#include "base/error/error.h"

namespace tvl::agent::workspace {

// Stored per conversation as "request_approval", "auto_approve" or
// "full_trust".
enum class PermissionMode : std::uint8_t { RequestApproval, AutoApprove, FullTrust };
std::span<const std::string_view> json_variants(PermissionMode);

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

}  // namespace tvl::agent::workspace
