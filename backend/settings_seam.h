// Stand-ins for state that the settings, engine and model-download modules own. Each reads
// the launch environment directly and is replaced by a call into the owning module.
#pragma once

#include <filesystem>

namespace quorvel::backend {

// The configuration folder: QUORVEL_CONFIG_DIR (trimmed), else the portable folder
// <engine parent>/quorvel_data/settings when it exists, else <user config folder>/Quorvel.
std::filesystem::path seam_config_dir();

// Model downloads queued, downloading or verifying; 0 until the download module exists.
int seam_active_downloads();

}  // namespace quorvel::backend
