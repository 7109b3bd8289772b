// Opens a folder or file with the desktop's default handler (xdg-open on Linux).
// Tests select a scripted opener with QUORVEL_SCRIPTED_OPENER, naming a file to
// which each opened path is appended as one line.
#pragma once

#include <filesystem>
#include <system_error>

namespace quorvel::platform {

// Starts the handler for `path` (one argument, never through a shell) and does not wait for it.
std::error_code open_with_default_handler(const std::filesystem::path& path);

}  // namespace quorvel::platform
