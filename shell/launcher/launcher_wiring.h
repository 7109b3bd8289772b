// Hooks the launcher into the shell: the launcher commands and app_apply_update get their
// dispatcher bodies, and the exit flow closes the engine through the launcher's shutdown.
#pragma once

#include "shell/dispatcher.h"

namespace quorvel::shell {

class ShellApp;

void register_launcher_commands(ShellApp& app, Dispatcher& dispatcher);

}  // namespace quorvel::shell
