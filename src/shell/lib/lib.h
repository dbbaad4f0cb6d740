#pragma once
// tvl::lib — the desktop application builder: the application configuration,
// the shell with its services, the command dispatcher, the start-up routine
// and the exit handler.
//
// run() owns the main thread until the application exits, and with it the
// process's one runtime and the one event sink of its window. Everything
// after that happens in callbacks registered here, all on the main thread
// except async commands, which run as tasks of that runtime.

#include <memory>
#include <optional>
#include <string>

#include "ipc/commands/commands.h"
#include "platform/events/events.h"
#include "platform/runtime/runtime.h"
#include "shell/app/app.h"
#include "shell/webview/webview.h"

namespace tvl::lib {

// The application configuration fixed at build time.
webview::AppConfig app_config();

// The ordered start-up routine. It runs on the main thread once the window
// "main" exists: registers the managed state (first the Emitter over the
// window's sink) and starts background work on the environment's runtime.
// An error ends the process; on success the running core is returned, kept
// until the process ends.
Result<std::unique_ptr<app::Core>> setup(const env::Env& env, commands::StateRegistry& states,
                                         events::Emitter emitter);

// SEAM for the window's test copy: defined only in tolvane-automation,
// where it reads the test overrides of outside addresses
// (shell/headless/test_overrides.h); the shipped window has no definition
// and `setup` skips the call.
void apply_test_overrides(commands::StateRegistry& states, app::Options& options, runtime::Runtime& runtime)
    __attribute__((weak));

// Runs the desktop application; returns the process status.
int run(int argc, char** argv);

}  // namespace tvl::lib
