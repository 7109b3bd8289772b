/*
 * Formats each log line with a UTC stamp and appends it through a fresh append-mode open,
 * recreating the data folder if it has vanished. The state-based overload counts lines in shared
 * state and checks the size every 500th line, moving an oversized log to one older copy.
 */
#include "shell/desktop_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/file.h"
#include "platform/folders.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

fs::path desktop_log_path(const SharedState& state) { return state.desktop_data_dir / "desktop.log"; }

std::string log_time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Milliseconds are split into whole seconds for gmtime_r and a remainder for the fraction: a
  // count ending in 123 prints ".123".
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

void append_desktop_log(SharedState& state, std::string_view text) {
  // The atomic counter gives each call its own n, so exactly one call per 500 lines runs the size
  // check.
  const std::uint64_t n = state.log_line_count.fetch_add(1) + 1;
  if (n % kLogRotateEvery == 0) rotate_desktop_log(state, kLogRunningLimit);
  append_desktop_log(state.desktop_data_dir, text);
}

void append_desktop_log(const fs::path& data_dir, std::string_view text) {
  try {
    std::string line = log_time_stamp();
    line += ' ';
    line += text;
    line += '\n';
    const fs::path path = data_dir / "desktop.log";
    using platform::File;
    std::error_code ec;
    File file = File::open(path, File::Access::Append, ec, 0600);
    if (ec == std::errc::no_such_file_or_directory) {
      // The folder was removed while running: make it again.
      platform::create_private_dirs(data_dir);
      file = File::open(path, File::Access::Append, ec, 0600);
    }
    // Any open error other than a missing folder drops the line, as does a failed retry.
    if (ec) return;
    // One write per line keeps lines from several threads whole.
    file.write_all(line);
  } catch (...) {
  }
}

void rotate_desktop_log(const SharedState& state, std::uintmax_t limit) {
  const fs::path path = desktop_log_path(state);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size <= limit) return;
  fs::path older = path;
  older += ".1";
  fs::remove(older, ec);
  fs::rename(path, older, ec);
  // If the move fails, the log is emptied in place so it does not keep growing past the limit.
  if (ec) fs::resize_file(path, 0, ec);
}

}  // namespace quorvel::shell
