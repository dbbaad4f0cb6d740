#pragma once
// Shared by the command files of this module: the registration functions of
// each group of the commands the application's own services answer.
#include "ipc/commands/commands.h"
#include "shell/app/app.h"

namespace tvl::app {

using commands::Call;
using commands::Dispatcher;
using commands::answer;
using commands::blocking;

void register_file_commands(Dispatcher& d);
void register_mod_organization_locale_commands(Dispatcher& d);
void register_app_commands(Dispatcher& d);

}  // namespace tvl::app
