// Desktop notifications from agent events, shown by a recording or a
// failing notification service on a real runtime's blocking pool.

#include "agent/agent_notifications/notifications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/logging/logging.h"
#include "platform/runtime/runtime.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::agent::agent_notifications {
namespace {

// Checks which agent events lead to a notification, in which language its text is built, and what
// remains when the service refuses it. The first test calls choose and build directly; the others
// pass events to notify through an AppHandle holding a runtime, the shared service and a locale
// callback. The service runs on a worker thread, so these tests wait until something was recorded
// before they look at it. The event helper dereferences its parse result unchecked, so a payload
// must be valid JSON.
events::AgentEvent event(std::string kind, std::string_view payload) {
  events::AgentEvent e;
  e.turn_id = "turn_1";
  e.conversation_id = "conv_a";
  e.kind = std::move(kind);
  e.payload = *json::parse(payload);
  return e;
}

// Stores the notification before deciding whether to fail, so a test can wait on shown() even when
// show returns an error. show is const, hence the mutable members; the mutex separates the worker
// that appends from the test thread that polls.
class Recording final : public NotificationService {
 public:
  explicit Recording(bool fail) : fail_(fail) {}
  Result<void> show(const Notification& n) const override {
    std::lock_guard lock(mutex_);
    shown_.push_back(n);
    if (fail_) return std::unexpected(AppError::other("no notification daemon"));
    return {};
  }
  std::vector<Notification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  bool fail_;
  mutable std::mutex mutex_;
  mutable std::vector<Notification> shown_;
};

// The kind has to match as well as the payload: the "delta" row carries a fitting status and title
// and still gives none. A missing origin or the number 7 does not suppress a completed task, "mcp"
// does; a title that is missing or not a string gives no choice.
TEST(NotificationsTest, ChoiceFollowsKindStatusOriginAndTitle) {
  struct Case {
    std::string kind;
    std::string payload;
    std::optional<Choice> choice;
  } cases[] = {
      {"done", R"({"status":"done"})", Choice::TaskCompleted},
      {"done", R"({"status":"done","origin":"user"})", Choice::TaskCompleted},
      {"done", R"({"status":"done","origin":7})", Choice::TaskCompleted},
      {"done", R"({"status":"done","origin":"mcp"})", std::nullopt},
      {"done", R"({"status":"cancelled"})", std::nullopt},
      {"approval-request", R"({"title":"ask_user"})", Choice::AwaitingAnswer},
      {"approval-request", R"({"title":"write_file"})", Choice::AwaitingApproval},
      {"approval-request", R"({"title":7})", std::nullopt},
      {"approval-request", R"({})", std::nullopt},
      {"delta", R"({"status":"done","title":"ask_user"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(event(c.kind, c.payload)), c.choice) << c.kind << " " << c.payload;
  EXPECT_EQ(build(Choice::TaskCompleted, "de"), (Notification{"Tolvane", "Der Agent hat die Aufgabe abgeschlossen."}));
}

TEST(NotificationsTest, QuestionNotificationInTheInterfaceLocale) {
  auto service = std::make_shared<Recording>(false);
  runtime::Runtime rt;
  AppHandle app{.runtime = &rt, .service = service, .locale = [] { return std::optional<std::string>("ja"); }};
  // Title 7 yields no choice, so nothing may be shown for this event. The shutdown before the
  // final comparison lets a stray notification arrive and spoil the one-element list.
  notify(app, event("approval-request", R"({"title":7})"));
  notify(app, event("approval-request", R"({"title":"ask_user"})"));
  ASSERT_TRUE(test::wait_until([&] { return !service->shown().empty(); }));
  rt.shutdown();
  EXPECT_EQ(service->shown(), (std::vector<Notification>{{"Tolvane", "エージェントが回答を待っています。"}}));
}

TEST(NotificationsTest, WithoutApplicationServicesTheTextsAreEnglish) {
  auto service = std::make_shared<Recording>(false);
  runtime::Runtime rt;
  // The callback has no locale to offer, which selects the English text.
  AppHandle app{.runtime = &rt, .service = service, .locale = [] { return std::optional<std::string>(); }};
  notify(app, event("done", R"({"status":"done"})"));
  ASSERT_TRUE(test::wait_until([&] { return !service->shown().empty(); }));
  EXPECT_EQ(service->shown()[0].body, "The Agent completed the task.");
}

TEST(NotificationsTest, FailureToShowLeavesOneDebugLine) {
  test::TempDir dir;
  auto guard = logging::init(dir.path());
  TVL_ASSERT_OK(guard);
  ASSERT_TRUE(guard->has_value());
  // The fixed filter passes info and above; this test lowers it to see the
  // debug line.
  logging::detail::threshold.store(static_cast<std::uint8_t>(logging::Level::Debug));
  auto service = std::make_shared<Recording>(true);
  {
    runtime::Runtime rt;
    AppHandle app{.runtime = &rt, .service = service, .locale = [] { return std::optional<std::string>("en"); }};
    notify(app, event("approval-request", R"({"title":"write_file"})"));
    // The recording is filled before show returns its error, so this wait can end ahead of the log
    // line; the shutdown that follows closes the gap.
    ASSERT_TRUE(test::wait_until([&] { return !service->shown().empty(); }));
    rt.shutdown();  // the worker has logged once it is joined
  }
  (*guard)->flush();
  std::string log;
  // Joins all files in the directory, so the test does not depend on the log file's name.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) log += test::read_file(entry.path());
  std::size_t lines = 0;
  for (std::size_t at = log.find("native Agent notification unavailable"); at != std::string::npos;
       at = log.find("native Agent notification unavailable", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("DEBUG"), std::string::npos) << log;
  EXPECT_NE(log.find("no notification daemon"), std::string::npos) << log;
}

}  // namespace
}  // namespace tvl::agent::agent_notifications
