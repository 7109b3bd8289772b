// Opening a file inside a folder so that neither links nor ".." can lead out of it.
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/file.h"

namespace quorvel::platform {

// Opens `relative` (no leading slash) beneath the folder `root` for reading, following no link
// on the way (the folder itself may be reached through links). On failure the File is empty and
// `ec` says why: std::errc::cross_device_link when the path leads out of `root`,
// std::errc::too_many_symbolic_link_levels when a link stood in the way.
File open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, std::error_code& ec);

}  // namespace quorvel::platform
