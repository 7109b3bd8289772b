/*
 * Reads facts about processes from /proc: whether they still run, when they started, their command
 * line, working folder, executable, environment and children. Start times combine the boot time in
 * /proc/stat with the start tick count from read_proc_stat. Executable paths have the kernel's
 * deleted marker removed. Lists of pids come back sorted.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include "platform/linux/proc_fs.h"
#include "platform/process.h"

namespace quorvel::platform {
namespace {

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// Boot time in whole seconds since the epoch, read fresh so that every process computes the same start times.
std::optional<long long> boot_time() {
  const auto text = linux_impl::read_whole_file("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string key;
  long long value = 0;
  while (in >> key) {
    // Each line starts with a key, and other lines are skipped whole, so only the value on the
    // btime line is taken.
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> link_without_deleted(const std::string& link) {
  auto target = linux_impl::read_link(link);
  if (!target) return std::nullopt;
  // The kernel marks a replaced or removed executable so; the path is still the one that was started.
  static constexpr std::string_view kDeleted = " (deleted)";
  // The length check keeps a path that is exactly the marker from shrinking to empty.
  if (target->size() > kDeleted.size() && target->ends_with(kDeleted)) target->resize(target->size() - kDeleted.size());
  return std::filesystem::path(*target);
}

// The entries of a /proc file that separates them with NULs (cmdline, environ); a NUL at the end
// ends the last entry.
std::vector<std::string_view> nul_separated(std::string_view text) {
  std::vector<std::string_view> entries;
  // For example, a\0b\0 gives a and b, a\0\0b gives a, an empty entry, then b, and empty text
  // gives no entries.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

}  // namespace

bool process_alive(pid_t pid) {
  const auto st = linux_impl::read_proc_stat(pid);
  // A zombie still has a stat file, so its state decides; a missing or unreadable file also counts
  // as not alive.
  return st && !linux_impl::ended_state(st->state);
}

std::optional<double> process_start_time(pid_t pid) {
  const auto st = linux_impl::read_proc_stat(pid);
  const auto boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!st || !boot || ticks <= 0) return std::nullopt;
  // Gives seconds since the epoch with fractions; for example, boot 1000 and 250 ticks at 100 per
  // second give 1002.5.
  return static_cast<double>(*boot) + static_cast<double>(st->start_ticks) / static_cast<double>(ticks);
}

std::optional<std::vector<std::string>> process_command_line(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto text = linux_impl::read_whole_file(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  const auto args = nul_separated(*text);
  return std::vector<std::string>(args.begin(), args.end());
}

std::optional<std::filesystem::path> process_working_dir(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // The working folder is returned as read, without the deleted-marker trimming used for
  // executables.
  auto target = linux_impl::read_link(proc_path(pid, "cwd"));
  if (!target) return std::nullopt;
  return std::filesystem::path(*target);
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return link_without_deleted(proc_path(pid, "exe"));
}

// Matches part against the executable's file name only, ignoring case for ASCII letters. An empty
// part matches any non-empty name.
bool process_executable_named_like(pid_t pid, std::string_view part) {
  if (pid <= 0) return false;
  char link[48];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // A result that fills the whole buffer may have been cut off, so it is treated as unreadable.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return false;
  std::string_view path(target, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  // With no slash, npos + 1 wraps to 0, so the whole path becomes the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(name.begin(), name.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != name.end();
}

bool process_environment_has(pid_t pid, std::string_view entry) {
  if (pid <= 0 || entry.empty()) return false;
  const auto text = linux_impl::read_whole_file(proc_path(pid, "environ"));
  if (!text) return false;
  const auto entries = nul_separated(*text);
  // The entry must equal a whole NAME=value pair exactly; a name alone does not match.
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

std::vector<pid_t> process_children(pid_t pid) {
  std::vector<pid_t> children;
  if (pid <= 0) return children;
  for (pid_t p : linux_impl::list_pids()) {
    const auto st = linux_impl::read_proc_stat(p);
    // Processes that end or cannot be read during the scan are skipped.
    if (st && st->ppid == pid) children.push_back(p);
  }
  std::sort(children.begin(), children.end());
  return children;
}

std::vector<pid_t> all_processes() {
  auto pids = linux_impl::list_pids();
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::filesystem::path current_executable() {
  // Returns an empty path when the link cannot be read.
  return link_without_deleted("/proc/self/exe").value_or(std::filesystem::path());
}

ProcessId current_process_id() { return ::getpid(); }

}  // namespace quorvel::platform
