// The ends of log files for the diagnostics bundle, read backwards from the end so a huge log
// costs no more than a small one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backend::maintenance {

inline constexpr std::size_t kMaxTailBytes = 1024 * 1024;  // per log entry
inline constexpr std::size_t kMaxLineChars = 4096;         // longer lines are cut
inline constexpr std::size_t kDesktopTailLines = 500;
inline constexpr std::size_t kEngineTailLines = 800;

// The line cut to kMaxLineChars characters (a UTF-8 sequence is never split).
std::string cut_line(std::string_view line);

// The last `max_lines` lines of a text, each cut.
std::vector<std::string> last_lines(std::string_view text, std::size_t max_lines);

// The last `max_lines` lines of a regular file (links refused), reading at most `max_bytes`
// from its end; nothing when it is not a readable regular file.
std::optional<std::vector<std::string>> tail_file(const std::filesystem::path& file, std::size_t max_lines,
                                                  std::size_t max_bytes);

// The desktop log's last 500 lines from `<update folder>/../desktop.log`, topped up from
// "desktop.log.1" when shorter; nothing when neither file is there.
std::optional<std::string> desktop_log_tail(const std::filesystem::path& update_dir);

// Lines joined with line feeds, the last one ended too.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace quorvel::backend::maintenance
