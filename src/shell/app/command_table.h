#pragma once
// The IPC command table: every command whose operation exists, registered
// in table order on a dispatcher. Called once per dispatcher, before the
// page or the headless driver sends its first call.
namespace tvl::commands {
class Dispatcher;
}

namespace tvl::app {

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tvl::app
