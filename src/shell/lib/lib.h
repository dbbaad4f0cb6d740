#pragma once
// tvl::lib — the desktop application builder: the application configuration,
// the shell with its services, the command dispatcher, the start-up routine
// and the exit handler.
//
// run() owns the main thread until the application exits. Everything after
// that happens in callbacks registered here, all on the main thread except
// async commands, which run as tasks of the process runtime.

#include <optional>
#include <string>

#include "ipc/commands/commands.h"
#include "shell/webview/webview.h"

namespace tvl::lib {

// The application configuration fixed at build time.
webview::AppConfig app_config();

// Seam: the ordered start-up routine. It runs on the main thread once the
// window "main" exists, registers the managed state and starts background
// work; an error ends the process. Until the start-up sequence is built it
// only connects the event sink.
Result<void> setup(webview::Shell& shell, commands::StateRegistry& states);

// Runs the desktop application; returns the process status.
int run(int argc, char** argv);

}  // namespace tvl::lib
