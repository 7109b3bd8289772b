// Files: crash-safe replacement of a file's content.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/file.h"

namespace quorvel::platform {

struct WriteOptions {
  bool sync = true;       // fsync the file before the rename and the folder after it
  FileMode mode = 0644;   // permission bits of a new file (secret files use 0600)
};

// Writes `data` to a temporary file in the target's folder and renames it over
// the target, so a reader sees the old or the new content, never a torn one.
// The temporary file is removed on any failure.
std::error_code atomic_write(const std::filesystem::path& target, std::string_view data,
                             const WriteOptions& options = {});

}  // namespace quorvel::platform
