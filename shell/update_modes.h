// The two command-line modes of the self-update: the apply mode run by the helper
// (a copy of the new program) and the clean-up that the new program runs at its start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.h"

namespace quorvel::shell {

// Arguments after "--apply-self-update": old process id, target program, update folder,
// and "--no-relaunch" anywhere after them. Returns the process exit code.
int run_apply_mode(const std::vector<std::string>& args, const platform::EnvLookup& env = {});

// Arguments after "--cleanup-update-temp": helper process id, helper path, backup path,
// update folder. Runs the clean-up to its end (the entry runs it on a thread of its own).
void run_update_cleanup(const std::vector<std::string>& args, const platform::EnvLookup& env = {});

// True when `dir` is the update folder this program would use (read from the
// environment and the program's place, without touching the disk).
bool is_own_update_dir(const std::filesystem::path& program, const std::filesystem::path& dir,
                       const platform::EnvLookup& env);

}  // namespace quorvel::shell
