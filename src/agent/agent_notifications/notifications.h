#pragma once
// tvl::agent::agent_notifications — desktop notifications raised by agent
// events: a finished turn, a question or an approval that waits for the
// user, so that a user in another window learns of it.
//
// `notify` only tests the event on the caller's thread (whoever emits the
// event) and hands the notification to a blocking worker of its own; the
// worker reads the interface locale, takes the texts of that locale and
// shows them through the notification service the shell fills. A failure to
// show is logged at debug level and goes no further. Notifications of events
// that follow closely may appear in any order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events/events.h"
#include "base/error/error.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::agent::agent_notifications {

// Title "Tolvane"; no icon, sound or action.
struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// The desktop's notification service; fails when the desktop cannot show
// the notification (no notification daemon answering, a bus error).
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Result<void> show(const Notification& notification) const = 0;
};

// What a notification needs of the application. Copied into each worker.
struct AppHandle {
  // Runs the workers on its blocking pool; outlives every notification.
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<const NotificationService> service;
  // The effective interface locale, read when the notification is shown;
  // none while the application services are not registered ("en" then).
  std::function<std::optional<std::string>()> locale;
};

enum class Choice : std::uint8_t { TaskCompleted, AwaitingAnswer, AwaitingApproval };

// "done" with status "done" and an origin other than "mcp" → TaskCompleted;
// "approval-request" with a text title → AwaitingAnswer for "ask_user",
// else AwaitingApproval; nothing otherwise.
std::optional<Choice> choose(const events::AgentEvent& event);

// The notification of `choice` in `locale`.
Notification build(Choice choice, std::string_view locale);

// Raises the event's notification, if any, without waiting for it.
void notify(const AppHandle& app, const events::AgentEvent& event);

}  // namespace tvl::agent::agent_notifications
