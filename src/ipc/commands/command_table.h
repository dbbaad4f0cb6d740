#pragma once
// tvl::commands — the IPC command table: every command whose operation
// exists, registered in table order on a dispatcher. The shell calls it once
// per dispatcher, before the page or the headless driver sends its first
// call.
namespace tvl::commands {

class Dispatcher;

void register_commands(Dispatcher& dispatcher);

}  // namespace tvl::commands
