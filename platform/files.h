// Files: crash-safe replacement of a file's content.
#pragma once

#include <chrono>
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

// True when a permission failure may mean another program holds the file for a moment (a
// sharing violation), so a retry can succeed. On Linux permission errors are permanent: false.
bool permission_errors_may_pass();

// Removes from `folder` the temporary files atomic_write leaves when its process is killed
// (".<name>.<32 hex digits>.tmp", regular files) last changed at least `min_age` ago; other
// files are never touched. Answers how many were removed.
int remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::seconds min_age);

}  // namespace quorvel::platform
