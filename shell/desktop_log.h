// The desktop log: one plain-text file in the desktop data folder, time-stamped
// lines, rotated by size to one older copy, safe to append from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/state.h"

namespace quorvel::shell {

inline constexpr std::uint64_t kLogRotateEvery = 500;                // lines between size checks
inline constexpr std::uintmax_t kLogRunningLimit = 4 * 1024 * 1024;  // checked every 500th line
inline constexpr std::uintmax_t kLogStartLimit = 2 * 1024 * 1024;    // checked once at start

// desktop_data_dir/"desktop.log".
std::filesystem::path desktop_log_path(const SharedState& state);

// Appends "<UTC time with milliseconds>Z <text>\n" with one write. Never fails.
void append_desktop_log(SharedState& state, std::string_view text);

// The same line for a process without the shell's state (the update modes): appended to
// `data_dir`/"desktop.log", without the size rotation.
void append_desktop_log(const std::filesystem::path& data_dir, std::string_view text);

// Moves the log to "desktop.log.1" when it is larger than `limit` bytes (empties it
// when the move fails).
void rotate_desktop_log(const SharedState& state, std::uintmax_t limit);

// The time stamp of a log line for the current time, e.g. 2026-03-01T08:15:42.107Z.
std::string log_time_stamp();

}  // namespace quorvel::shell
