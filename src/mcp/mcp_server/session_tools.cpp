// The session's conversation and its two tools.

#include <limits>

#include "agent/history/history.h"
#include "mcp/mcp_server/desktop_session.h"

namespace tvl::mcp::mcp_server {

namespace {

// Counted in bytes, not characters: 128 two-byte characters fill it.
constexpr std::size_t kMaxTitleBytes = 256;
constexpr std::string_view kDefaultTitle = "MCP session";

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F).
bool has_control(std::string_view text) {
  // C1 controls are matched only after a C2 lead byte, because 80 to 9F also occur as continuation
  // bytes of ordinary characters. C2 85 is refused, while C2 A9 and the dash E2 80 93 pass. A C2
  // at the very end has no next byte to read and is not counted.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The arguments of `tool` hold no member but the allowed ones; the peer
// reads `message`, the window the tool's name.
Result<void> only(const json::Value& arguments, std::initializer_list<std::string_view> allowed,
                  std::string_view message, std::string_view tool) {
  auto refused = [&] {
    return std::unexpected(
        AppError::invalid(std::string(message)).keyed("mcp.argument_unexpected", {{"tool", std::string(tool)}}));
  };
  // Refusing non-objects first means the callers can look members up without checking again.
  if (!arguments.is_object()) return refused();
  for (const auto& m : arguments.members())
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) return refused();
  return {};
}

}  // namespace

Result<std::string> DesktopSession::conversation(std::optional<std::string_view> title) const {
  auto& slot = *conversation_;
  // Held through the creation, so two first calls at once cannot create two conversations: the
  // second waits and finds the id.
  std::lock_guard lock(slot.mu);
  // Once the conversation exists the title is ignored, not even validated; it cannot rename.
  if (slot.id) return *slot.id;
  const std::string_view chosen = title.value_or(kDefaultTitle);
  if (chosen.size() > kMaxTitleBytes || has_control(chosen))
    return std::unexpected(
        AppError::invalid("Invalid MCP conversation title").keyed("mcp.conversation_title_invalid", {}));
  const Desktop& desktop = shared().desktop();
  // fault: the desktop is assembled with its settings before the server starts
  if (!desktop.settings) return std::unexpected(AppError::other("local MCP server has no settings"));
  auto created = TVL_TRY(history::History(desktop.settings->db())
                             .create_conversation_with_workspace(chosen, std::nullopt, std::nullopt, {}));
  // Set only after creation succeeded, so a failed attempt leaves the slot empty and the next call
  // tries again.
  slot.id = created.id;
  return created.id;
}

Result<ToolOutcome> session_tool(const DesktopSession& session, const json::Value& arguments) {
  TVL_TRY(only(arguments, {"title"}, "Unexpected session argument", kSessionTool));
  std::optional<std::string_view> title;
  // A title that is not a string is treated as absent and leads to the default one.
  if (const json::Value* t = arguments.find("title"); t && t->is_string()) title = t->as_string();
  auto id = TVL_TRY(session.conversation(title));
  json::Value v = json::Value::object();
  v.add("conversationId", std::move(id));
  return ToolOutcome{std::move(v), false};
}

Result<ToolOutcome> events_tool(const DesktopSession& session, const json::Value& arguments) {
  TVL_TRY(only(arguments, {"after", "limit"}, "Unexpected event argument", kEventsTool));
  // Reading events first also creates the conversation, under the default title, which a later
  // session call can no longer choose.
  auto id = TVL_TRY(session.conversation());
  std::int64_t after = 0;
  if (const json::Value* a = arguments.find("after")) {
    if (a->type() == json::Type::Signed) {
      after = a->as_signed();
    } else if (a->type() == json::Type::Unsigned &&
               a->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      after = static_cast<std::int64_t>(a->as_unsigned());
    } else {
      return std::unexpected(AppError::invalid("Invalid event cursor").keyed("mcp.event_cursor_invalid", {}));
    }
  }
  std::uint64_t limit = 100;
  if (const json::Value* l = arguments.find("limit")) {
    // 1 and 200 pass, 0 and 201 do not; without the argument the limit is 100.
    if (l->type() != json::Type::Unsigned || l->as_unsigned() < 1 || l->as_unsigned() > 200)
      return std::unexpected(AppError::invalid("Invalid event limit").keyed("mcp.event_limit_invalid", {}));
    limit = l->as_unsigned();
  }
  const Desktop& desktop = session.shared().desktop();
  // fault: the desktop is assembled with its event log before the server starts
  if (!desktop.events) return std::unexpected(AppError::other("local MCP server has no event log"));
  auto events = TVL_TRY(desktop.events->replay(id, after, limit));
  json::Value v = json::Value::object();
  v.add("conversationId", std::move(id));
  v.add("events", TVL_TRY(json::to_value(events)));
  // Event content may quote the token, so the whole object is redacted here; a page whose text
  // exceeds the size limit fails the call, and a smaller `limit` can bring it under.
  auto redacted = TVL_TRY(session.shared().secret()->value(v));
  return ToolOutcome{std::move(redacted), false};
}

}  // namespace tvl::mcp::mcp_server
