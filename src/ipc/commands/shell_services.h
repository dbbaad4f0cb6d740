#pragma once
// tvl::commands — what commands need of the shell, as interfaces the shell
// implements and registers as managed state during start-up (the updater and
// analytics components do). A command takes one by type like any other
// state; a process that did not register one (a test, a core without the
// updater) answers that command with the frame's missing-state text.
//
// The calling window's label travels with each call (Call::window); the
// application itself (restart, opener) is `AppHandle`. Native dialogs join
// here as an interface once a command asks the window for them; none does
// yet.
//
// Implementations are called from command tasks on any thread.

#include <string>
#include <string_view>

#include "base/error/error.h"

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

// The application handle: what a command asks of the process that runs it.
// The window implements it over its shell; tolvane-headless writes each
// request as a line of its own.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Asks the application to restart: the event loop ends cleanly and the
  // executable starts again once this instance has gone. Returns at once.
  virtual void request_restart() const = 0;
  // Hands what the game actions built (a "steam://rungameid/" address or a
  // directory path) to the desktop's default handler; an error's text is the
  // reason it could not. The page never reaches it: only command bodies do.
  virtual Result<void> open(std::string_view target) const = 0;
};

// Usage analytics: queues one event by its fixed name without waiting; the
// event is dropped when analytics are off or the queue is full. Never fails.
// Not a parameter of the commands that report: one whose process registered
// none runs all the same and reports nothing. `enabled` says whether
// analytics are on for this run, so that a command can skip the work of
// choosing an event nobody would receive.
class Analytics {
 public:
  virtual ~Analytics() = default;
  virtual void track(std::string_view event) const = 0;
  virtual bool enabled() const = 0;
};

}  // namespace tvl::commands
