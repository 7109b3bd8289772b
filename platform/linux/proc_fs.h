// Linux-only helpers shared by the platform files: an owned descriptor and /proc readers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform::linux_impl {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The whole content of a small file (a /proc entry), or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

// The target of a symbolic link (a /proc link), or nothing.
std::optional<std::string> read_link(const std::string& path);

// The fields of /proc/<pid>/stat that the platform layer uses.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

std::optional<ProcStat> read_proc_stat(pid_t pid);

// A pidfd for any process (close-on-exec), or -1 with errno set. Debian 12's <sys/pidfd.h> lacks C++ linkage.
int open_pidfd(pid_t pid);

// Every numeric entry of /proc.
std::vector<pid_t> list_pids();

// True for the states of a process that has ended (zombie, dead).
inline bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace quorvel::platform::linux_impl
