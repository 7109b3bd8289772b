// The launcher page's two start-up commands the windows depend on: its boot stages
// (splash progress and the ready signal) and the launcher configuration it reads first.
#pragma once

#include "shell/dispatcher.h"

namespace quorvel::shell {

class ShellApp;

// Gives "launcher_boot_stage" and "launcher_config" their bodies.
void register_boot_commands(ShellApp& app, Dispatcher& dispatcher);

}  // namespace quorvel::shell
