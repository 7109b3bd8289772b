// The launcher page's two start-up commands the windows depend on: its boot stages
// (splash progress and the ready signal) and the launcher configuration it reads first.
#pragma once

#include <nlohmann/json.hpp>

#include "shell/dispatcher.h"
#include "shell/state.h"

namespace quorvel::shell {

class ShellApp;

// Gives "launcher_boot_stage" and "launcher_config" their bodies.
// What "launcher_config" answers the launcher page: of the desktop configuration view only
// `root` (a text, empty when it is none), `deviceKey` (when a text) and `needsOnboarding`, with
// the bundle `version` and `portableRuntime` added.
nlohmann::json launcher_page_config(const nlohmann::ordered_json& view, const SharedState& state);

void register_boot_commands(ShellApp& app, Dispatcher& dispatcher);

}  // namespace quorvel::shell
