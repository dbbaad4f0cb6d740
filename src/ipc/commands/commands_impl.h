#pragma once
// Shared by the command files of this module: the registration functions of
// each group and the managed state types they take.
#include "shell/app/app.h"
#include "ipc/commands/commands.h"

namespace tvl::commands {

void register_file_commands(Dispatcher& d);
void register_mod_organization_locale_commands(Dispatcher& d);
void register_app_commands(Dispatcher& d);

}  // namespace tvl::commands
