// Runs a piece of a test in a child process with a mount namespace of its own, where it may mount
// a small file system (a size-limited tmpfs) to fill: nothing else on the machine sees it, and it
// goes with the child. Needs root (CAP_SYS_ADMIN).
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quorvel::test {

// Whether this process may make a mount namespace.
inline bool can_mount_privately() { return ::geteuid() == 0; }

// A tmpfs of `bytes` bytes mounted on `folder`; only inside run_with_private_mounts.
inline void mount_small_disk(const std::filesystem::path& folder, std::uint64_t bytes) {
  std::filesystem::create_directories(folder);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error("cannot mount a tmpfs on " + folder.string());
  }
}

// Runs `body` in a child process with a mount namespace of its own and answers the text it
// returned: "(exception) <what>" when it threw, "(failed)" when the namespace could not be made,
// "(timed out)" when no answer came within `limit` (the child is killed then). The child ends
// with _exit, so nothing of the test program's state is torn down twice.
inline std::string run_with_private_mounts(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "(failed)";
  const pid_t pid = ::fork();
  if (pid < 0) return "(failed)";
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "(failed)";
    // Private below the root, so that no mount made here reaches the parent's namespace.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("(exception) ") + e.what();
      }
    }
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else {
      ended = true;
    }
  }
  ::close(fds[0]);
  if (!ended) {
    ::kill(pid, SIGKILL);
    out = "(timed out)";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace quorvel::test
