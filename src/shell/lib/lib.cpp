#include "shell/lib/lib.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "agent/agent_notifications/notifications.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/shell_services.h"
#include "mcp/agent_attachment/conversions.h"
#include "shell/analytics/analytics.h"
#include "shell/app/app.h"
#include "shell/app_update/app_update.h"
#include "store/app_locale/app_locale.h"
#include "platform/env/env.h"
#include "platform/events/events.h"
#include "platform/runtime/runtime.h"

namespace tvl::lib {
namespace {

// The shell while one is attached: what reaches the shell through it stops
// when the window is gone, so that a task still running at exit never
// reaches a destroyed shell. The lock is held across each use, so that
// detach waits for a use still reaching the shell.
class AttachedShell {
 public:
  void attach(webview::Shell& shell) {
    std::lock_guard lock(mu_);
    shell_ = &shell;
  }
  void detach() {
    std::lock_guard lock(mu_);
    shell_ = nullptr;
  }

 protected:
  mutable std::mutex mu_;
  webview::Shell* shell_ = nullptr;
};

// Delivers core events to the page; events before the window exists and
// after it has gone are dropped.
class ShellSink final : public events::Sink, public AttachedShell {
 public:
  void deliver(const std::string& name, const std::string& payload) override {
    // Held only while the shell queues the event for its main loop.
    std::lock_guard lock(mu_);
    if (shell_) shell_->emit(name, payload);
  }
};

// Shows the agent's desktop notifications; after the window has gone a
// notification reports that it cannot show.
class ShellNotifications final : public agent::agent_notifications::NotificationService, public AttachedShell {
 public:
  Result<void> show(const agent::agent_notifications::Notification& notification) const override {
    // Held across the bus check.
    std::lock_guard lock(mu_);
    if (!shell_) return std::unexpected(AppError::other("the window has closed").keyed("shell.window_closed", {}));
    return shell_->notify("agent", notification.title, notification.body);
  }
};

// The application handle over the window's shell. A restart ends the loop
// through the normal exit (analytics flushed, a staged update handed over)
// and run() starts the executable again once this instance has let go of
// the single-instance guard.
class ShellApp final : public commands::AppHandle, public AttachedShell {
 public:
  void request_restart() const override {
    std::lock_guard lock(mu_);
    if (!shell_) return;
    restart_ = true;
    shell_->request_exit(0);
  }
  Result<void> open(std::string_view target) const override {
    std::lock_guard lock(mu_);
    if (!shell_) return std::unexpected(AppError::other("the window has closed").keyed("shell.window_closed", {}));
    return shell_->open_target(std::string(target));
  }
  bool restart_requested() const { return restart_; }

 private:
  mutable std::atomic<bool> restart_{false};
};

// Replaces this process with a new start of `executable`; returns only when
// that fails.
void start_again(const std::filesystem::path& executable, char** argv) {
  ::execv(executable.c_str(), argv);
  std::fprintf(stderr, "Tolvane could not restart itself\n");
}

// The generated configuration is materialised once on a short-lived thread
// with an 8 MiB stack, joined at once.
webview::AppConfig materialise_config() {
  webview::AppConfig out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    *static_cast<webview::AppConfig*>(p) = app_config();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &out) != 0) {
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "failed to build Tolvane: cannot start the configuration thread\n");
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return out;
}

}  // namespace

webview::AppConfig app_config() {
  webview::AppConfig c;
  c.product_name = "Tolvane";
  c.version = TVL_VERSION;
  c.identifier = "com.brennix.tvl";
  c.description = "Agent-driven cross-platform game mod manager";
  c.window = {};
  c.csp = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' asset: http://asset.localhost https: data: blob:"},
      {"font-src", "'self'"},
      {"connect-src", "'self' ipc: http://ipc.localhost https://ipc.localhost"},
      {"frame-src", "'none'"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
  };
  // The capability "default": what the page may call of the shell itself.
  // Notifications, the key-value store, the updater and reveal-in-folder are
  // used by the core only.
  c.allowed_shell_commands = {
      "plugin:app|version",    "plugin:app|name",     "plugin:app|identifier",
      "plugin:event|listen",   "plugin:event|unlisten", "plugin:event|emit",
      "plugin:dialog|message", "plugin:dialog|open",  "plugin:dialog|save",
      "plugin:opener|open_url",
  };
  return c;
}

Result<std::unique_ptr<app::Core>> setup(const env::Env& env, commands::StateRegistry& states,
                                         events::Emitter emitter) {
  states.manage(std::make_shared<events::Emitter>(std::move(emitter)));
  auto config = TVL_TRY(app::configure_from_process(env));
  if (apply_test_overrides != nullptr) apply_test_overrides(states, config.options, env.runtime());
  return app::startup(env, config.env, states, config.options);
}

int run(int argc, char** argv) {
  webview::keep_gl_drivers_out();
  // The process's one runtime, declared first so that it goes last: what
  // the environment, the callbacks and the core below hold may still reach
  // it until it has shut down.
  runtime::Runtime runtime;
  const auto env = env::make_system_env(app::resource_directory(), runtime);
  // The running core, kept until the process ends.
  std::unique_ptr<app::Core> core;
  auto states = std::make_shared<commands::StateRegistry>();
  // Async commands each run as a task of the runtime; their file, database
  // and archive work goes to its blocking pool.
  // Cancelled first at exit: commands still waiting on the network or a
  // child process give up then, rather than at their own time limits.
  const runtime::CancellationToken quit = runtime.shutdown_token().child();
  auto dispatcher = std::make_shared<commands::Dispatcher>(states, commands::runtime_executor(runtime),
                                                           commands::runtime_blocking_runner(runtime), quit);
  commands::register_commands(*dispatcher);
  auto sink = std::make_shared<ShellSink>();
  auto notifications = std::make_shared<ShellNotifications>();
  states->manage(std::shared_ptr<agent::agent_notifications::NotificationService>(notifications));
  auto app_handle = std::make_shared<ShellApp>();
  states->manage(std::shared_ptr<commands::AppHandle>(app_handle));
  // Read now: an update installed at exit may replace the file.
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);

  auto exit_kind = app_update::ExitKind::Clean;
  webview::Callbacks cb;
  cb.invoke = [dispatcher](commands::Invocation inv) { return dispatcher->dispatch(std::move(inv)); };
  cb.setup = [states, sink, notifications, app_handle, &env, &core](webview::Shell& shell) -> Result<void> {
    sink->attach(shell);
    notifications->attach(shell);
    app_handle->attach(shell);
    core = TVL_TRY(setup(*env, *states, events::Emitter(sink)));
    return {};
  };
  // A data folder another running instance holds, or a lock file or data
  // folder the start cannot use: the user reads why nothing opened, in the
  // system's language (the stored choice is in the database that instance
  // holds, or in the folder that cannot be opened).
  cb.shown_failure = [&env](const AppError& error) -> std::string {
    const error::NativeMessage message = error.presentation();
    if (!message.key.starts_with("instance.")) return {};
    const auto locales = env->system_locales();
    return error::localized(message, app_locale::match_locale(locales).value_or(app_locale::kFallback));
  };
  cb.run_event = [&exit_kind, states, sink, notifications, app_handle, quit](const webview::RunEvent& ev) {
    if (ev.kind == webview::RunEventKind::ExitRequested) {
      // The last request wins.
      const bool clean = !ev.exit_code || *ev.exit_code == 0;
      exit_kind = clean ? app_update::ExitKind::Clean : app_update::ExitKind::Failure;
      return;
    }
    // Exit: the commands still waiting on the outside give up while the
    // rest of the exit runs; hand over a staged update (clean exits only),
    // flush analytics for at most half a second, then install the update.
    quit.cancel();
    auto staged = app_update::take_at_exit(*states, exit_kind);
    analytics::finish();
    if (staged) std::move(*staged).install_at_exit();
    sink->detach();
    notifications->detach();
    app_handle->detach();
  };
  cb.window_event = [states](const std::string& label, webview::WindowEventKind kind) {
    // A destroyed window's conversions stop: waiting ones go, running ones
    // are cancelled and remove themselves.
    if (kind != webview::WindowEventKind::Destroyed) return;
    if (auto conversions = states->get<agent_attachment::AttachmentConversions>()) conversions->cancel_window(label);
  };
  cb.second_instance = [](webview::Shell& shell, const std::vector<std::string>&, const std::string&) {
    if (shell.has_window("main")) shell.show_and_focus("main");
  };

  webview::Shell shell(materialise_config(), std::move(cb));
  int status = shell.run(argc, argv);
  // The commands still in flight are abandoned where they wait on the
  // outside (a server being started is ended and reaped), also when the
  // loop ended without its exit event; the shutdown below then joins them.
  quit.cancel();
  // What the components serve or run on threads of their own ends first
  // (the local MCP server among them): the runtime's shutdown joins those
  // threads, and the managed state that holds them outlives it.
  if (core) core->close();
  runtime.shutdown();
  // Components stop in reverse order once no background task runs; the log
  // writer goes last.
  core.reset();
  // The loop has ended and the guard is released: the new start applies a
  // scheduled relocation before anything opens the data folder. A window
  // driven through WebDriver is started by its driver, which cannot follow
  // a process that replaces itself: that run ends here, and the driver's
  // next session is the new start.
  if (app_handle->restart_requested() && !executable.empty() && !shell.automated()) start_again(executable, argv);
  return status;
}

}  // namespace tvl::lib
