/*
 * Implements the small /proc readers: whole-file reads, link targets, selected fields of
 * /proc/<pid>/stat, pidfd opening and the list of numeric /proc entries. read_proc_stat builds on
 * read_whole_file. On failure, each reader returns nothing rather than partial data.
 */
#include "platform/linux/proc_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

namespace quorvel::platform::linux_impl {

std::optional<std::string> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error after some data has arrived still returns nothing.
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // A result that fills the whole buffer may have been cut off, so the buffer doubles and the
    // read repeats: 256, 512, 1024 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses, so the fields start after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  ProcStat st;
  st.pid = pid;
  std::string field;
  // Fields 3.. of proc(5): state, ppid, pgrp, then 16 others, then starttime (field 22).
  if (!(in >> st.state >> st.ppid >> st.pgrp)) return std::nullopt;
  // i counts proc(5) field numbers; fields 6 to 21 are read and dropped, which leaves field 22
  // next.
  for (int i = 6; i < 22; ++i) {
    if (!(in >> field)) return std::nullopt;
  }
  if (!(in >> st.start_ticks)) return std::nullopt;
  return st;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    // Names such as self, or any name with text after its digits, fail the whole-name check and
    // are skipped.
    if (ec == std::errc() && *end == '\0' && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

}  // namespace quorvel::platform::linux_impl
