#pragma once
// tvl::commands — what commands need of the shell, as interfaces the shell
// implements and registers as managed state during start-up (the updater and
// analytics components do). A command takes one by type like any other
// state; a process that did not register one (a test, a core without the
// updater) answers that command with the frame's missing-state text.
//
// The calling window's label travels with each call (Call::window). The
// window's opener and native dialogs join here as an interface once a
// command asks the window for them; none does yet.
//
// Implementations are called from command tasks on any thread.

#include <string>
#include <string_view>

namespace tvl::commands {

// The self-updater, as the update commands see it.
class Updater {
 public:
  virtual ~Updater() = default;
  // The current status, written as the page reads it: an object tagged by
  // "status", with "version" or "message" where the status has one. Starts
  // nothing.
  virtual std::string status_json() const = 0;
  // Starts a check where one may start (idle, up to date, after an error)
  // and answers "checking"; otherwise starts nothing and answers the current
  // status, in the same form.
  virtual std::string start_check_json() const = 0;
};

// Usage analytics: queues one event by its fixed name without waiting; the
// event is dropped when analytics are off or the queue is full. Never fails.
// Not a parameter of the commands that report: one whose process registered
// none runs all the same and reports nothing.
class Analytics {
 public:
  virtual ~Analytics() = default;
  virtual void track(std::string_view event) const = 0;
};

}  // namespace tvl::commands
