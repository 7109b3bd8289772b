// Closing the engine when the program ends: the owned engine after the shell is gone (the
// parent watchdog, and the mode `--close-owned-on-exit`), and any verified engine of a folder
// (the mode `--close-comfy-on-exit`, the shell's fallback before exit or update). Both modes
// take CONFIG_DIR ENGINE_FOLDER; the shell itself calls only the second.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/engine/folders.h"

namespace quorvel::backend::engine {

// Kills the engine this backend started for `engine_folder`; {closed}. Throws ValidationError.
nlohmann::ordered_json force_close_owned_for_exit(const EnginePlace& place, const std::string& engine_folder);

// Ends whichever verified engine runs `engine_folder`; {closed}. Throws ValidationError.
nlohmann::ordered_json close_comfy_for_exit(const EnginePlace& place, const std::string& engine_folder);

// The command-line modes: args are the mode and its two folders. Prints one JSON
// line and answers the exit code.
int run_close_on_exit_mode(int argc, char** argv);

// The parent watchdog's engine step: stops an idle owned engine, force-closes a hung one.
void stop_owned_engine_on_parent_exit(const EnginePlace& place);

}  // namespace quorvel::backend::engine
