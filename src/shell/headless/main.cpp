// tolvane-headless: the command dispatcher without a window, for integration
// tests and for debugging a command by hand.
//
// Reads one JSON object per line on standard input:
//   {"command": "list_games", "payload": {...}}            (JSON arguments)
//   {"command": "...", "bytes": "<base64>", "headers": {}} (raw payload)
// each optionally with "window": the label of the calling window (default
// "main"), so that calls of several windows can be told apart;
// and writes one line per answer, in the order answers arrive:
//   {"id": N, "ok": true|false, "value": <JSON>}
// where N counts input lines from 1; a line that is no call (nested too
// deeply, not JSON, not an object, no command) is answered false with a
// text that says so (commands::read_call_message). Pushed events are
// written as
//   {"event": "<name>", "payload": <JSON>}
// and what a command asks of the application as
//   {"request": "restart"}                     (a restart: nothing restarts)
//   {"request": "open", "target": "<text>"}    (the opener: nothing opens)
// Before the first line it runs the same start-up as the window (data folder
// under $XDG_DATA_HOME or $HOME/.local/share, logging, database, managed
// state); a start-up failure prints {"startup": false, "error": "..."} and
// exits 1; a refusal made as a catalog message (a data folder that a
// running instance holds: "instance.already_running", at once; a lock file
// or data folder it cannot use: "instance.*") adds
// "message": {key, args, message} and "text", that message in the system's
// language as the window's dialog shows it. End of input quits: commands still waiting on the network or a
// child process are abandoned (their servers ended), then it waits for the
// outstanding answers, lets analytics flush
// (at most half a second, as the window's exit does), closes what the
// components serve (a running local MCP server), then exits 0. The
// configuration (TVL_ANALYTICS_COLLECTOR, TVL_ANALYTICS_APP_KEY, ...) is
// taken from the environment exactly as the window takes it. The test
// overrides of outside addresses (test_overrides.h) are read here and by
// the window's test copy, tolvane-automation; never by the shipped window.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ipc/commands/call_message.h"
#include "ipc/commands/shell_services.h"
#include "shell/analytics/analytics.h"
#include "shell/app/app.h"
#include "shell/headless/test_overrides.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "store/app_locale/app_locale.h"
#include "platform/events/events.h"
#include "platform/runtime/runtime.h"

namespace {

// Answers and events come from many threads; each line goes out whole.
void write_line(const std::string& line) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutSink final : public tvl::events::Sink {
 public:
  void deliver(const std::string& name, const std::string& payload) override {
    write_line(fmt::format("{{\"event\":{},\"payload\":{}}}", tvl::commands::json_string(name), payload));
  }
};

// The application handle: each request becomes a line for the driver.
class LineApp final : public tvl::commands::AppHandle {
 public:
  void request_restart() const override { write_line(R"({"request":"restart"})"); }
  tvl::Result<void> open(std::string_view target) const override {
    write_line(fmt::format("{{\"request\":\"open\",\"target\":{}}}", tvl::commands::json_string(target)));
    return {};
  }
};

std::vector<std::uint8_t> base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<std::uint8_t>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

int main() {
  // The process's one runtime, declared first so that it goes last.
  tvl::runtime::Runtime runtime;
  auto states = std::make_shared<tvl::commands::StateRegistry>();
  std::mutex mu;
  std::condition_variable cv;
  int outstanding = 0;
  // Cancelled at the end of input, before the answers are waited for, as the
  // window's exit cancels its own.
  const tvl::runtime::CancellationToken quit = runtime.shutdown_token().child();
  tvl::commands::Dispatcher dispatcher(states, tvl::commands::runtime_executor(runtime),
                                       tvl::commands::runtime_blocking_runner(runtime), quit);
  tvl::commands::register_commands(dispatcher);
  states->manage(std::make_shared<tvl::events::Emitter>(std::make_shared<StdoutSink>()));
  states->manage<tvl::commands::AppHandle>(std::make_shared<LineApp>());
  // The same configuration as the window: a run here must report to the
  // collector the deployment chose, never to the built-in one.
  const auto env =
      tvl::env::make_system_env(tvl::test_overrides::resource_directory(tvl::app::resource_directory()), runtime);
  auto config = tvl::app::configure_from_process(*env);
  if (config) tvl::test_overrides::apply(*states, config->options, runtime);
  tvl::Result<std::unique_ptr<tvl::app::Core>> started =
      config ? tvl::app::startup(*env, config->env, *states, config->options)
             : tvl::Result<std::unique_ptr<tvl::app::Core>>(std::unexpected(config.error()));
  if (!started) {
    // The display text; for a refusal made as a catalog message (a data
    // folder another instance holds), also the keyed message the window
    // shows.
    const auto& failure = started.error();
    std::string message;
    if (failure.is(tvl::error::Kind::Presented)) {
      const std::string locale(
          tvl::app_locale::match_locale(env->system_locales()).value_or(tvl::app_locale::kFallback));
      message = ",\"message\":" + failure.to_ipc_json() + ",\"text\":" +
                tvl::commands::json_string(tvl::error::localized(failure.presentation(), locale));
    }
    write_line(fmt::format("{{\"startup\":false,\"error\":{}{}}}", tvl::commands::json_string(failure.display()),
                           message));
    runtime.shutdown();
    return 1;
  }

  std::string line;
  int id = 0;
  while (std::getline(std::cin, line)) {
    ++id;
    if (line.empty()) continue;
    auto answer = [id, &mu, &cv, &outstanding](tvl::commands::Reply r) {
      write_line(fmt::format("{{\"id\":{},\"ok\":{},\"value\":{}}}", id, r.ok ? "true" : "false", r.json));
      std::lock_guard lock(mu);
      --outstanding;
      cv.notify_all();
    };
    {
      std::lock_guard lock(mu);
      ++outstanding;
    }
    // Read by the core's reader alone: a line nested deeper than it takes
    // is refused before anything recursive sees it, and the driver goes on.
    auto msg = tvl::commands::read_call_message(line, "request line");
    if (!msg) {
      answer({false, tvl::commands::json_string(msg.error())});
      continue;
    }
    tvl::commands::Invocation inv;
    inv.command = std::move(msg->command);
    // The calling window's label; the window's own page is "main".
    inv.window_label = msg->window.value_or("main");
    inv.headers = std::move(msg->headers);
    if (msg->bytes)
      inv.payload = base64_decode(*msg->bytes);
    else
      inv.payload = std::move(msg->payload);
    inv.resolve = answer;
    const std::string command = inv.command;
    if (!dispatcher.dispatch(std::move(inv)))
      answer({false, tvl::commands::json_string(tvl::commands::not_found_text(command))});
  }
  // A command still waiting on the outside (a server's handshake, a
  // request) gives up now rather than at its own time limit.
  quit.cancel();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outstanding == 0; });
  lock.unlock();
  // As the window's exit does: what analytics queued gets its half second,
  // and what the components serve ends before the runtime shuts down.
  tvl::analytics::finish();
  (*started)->close();
  runtime.shutdown();
  started->reset();
  return 0;
}
