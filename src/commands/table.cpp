// The IPC command table, in registration order. Each subsystem adds its
// commands here as its operations exist.
#include "commands/commands.h"

namespace tvl::commands {

void register_all(Dispatcher&) {}

}  // namespace tvl::commands
