/*
 * Turns an agent event into at most one desktop notification. The event is classified first, on
 * the emitting thread, and an event that yields no choice costs no worker. Only the choice and a
 * copy of the application handle go to the worker, which looks up the locale, builds the text and
 * shows it.
 */
#include "agent/agent_notifications/notifications.h"

#include <string_view>
#include <utility>

#include "agent/chat_strings/chat_strings.h"
#include "platform/logging/logging.h"
#include "platform/runtime/runtime.h"

namespace tvl::agent::agent_notifications {
namespace {

constexpr std::string_view kTitle = "Tolvane";

// A null pointer or a non-string value counts as no match, so a "done" event without an origin
// still notifies.
bool is_text(const json::Value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

}  // namespace

std::optional<Choice> choose(const events::AgentEvent& event) {
  if (event.kind == "done") {
    // A turn the local MCP server started notifies nobody.
    if (is_text(event.payload.find("status"), "done") && !is_text(event.payload.find("origin"), "mcp"))
      return Choice::TaskCompleted;
    return std::nullopt;
  }
  if (event.kind == "approval-request") {
    // For approvals raised by Approvals::request the title is the tool name, which is why it can
    // be compared with "ask_user".
    const json::Value* title = event.payload.find("title");
    if (!title || !title->is_string()) return std::nullopt;
    return title->as_string() == "ask_user" ? Choice::AwaitingAnswer : Choice::AwaitingApproval;
  }
  return std::nullopt;
}

Notification build(Choice choice, std::string_view locale) {
  const auto& strings = chat_strings::for_locale(locale);
  std::string_view body = strings.task_completed;
  if (choice == Choice::AwaitingAnswer) body = strings.awaiting_answer;
  else if (choice == Choice::AwaitingApproval) body = strings.awaiting_approval;
  return Notification{std::string(kTitle), std::string(body)};
}

void notify(const AppHandle& app, const events::AgentEvent& event) {
  const auto choice = choose(event);
  if (!choice || !app.runtime) return;
  // The task handle is dropped: nobody waits for a notification.
  (void)app.runtime->spawn_blocking([app, choice = *choice] {
    // Declared outside the call because the string_view passed to `build` points into it.
    std::optional<std::string> locale;
    if (app.locale) locale = app.locale();
    const auto notification = build(choice, locale ? std::string_view(*locale) : std::string_view("en"));
    // A missing service becomes an ordinary failed result, so both failures share the log line
    // below.
    auto shown = app.service ? app.service->show(notification)
                             : Result<void>(std::unexpected(AppError::unsupported("桌面通知服务未注册")));
    if (!shown) {
      const std::string error = shown.error().debug();
      TVL_DEBUG("tvl::agent_notifications", {{"error", error}}, "native Agent notification unavailable");
    }
  });
}

}  // namespace tvl::agent::agent_notifications
