// Runs a piece of a test as an unprivileged user, so that folder permissions hold even when
// the tests run as root.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::test {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process under the "nobody" user (when this process is root; else as
// this user) and answers the text it returned, or "(failed)". The child ends with _exit, so
// nothing of the test program's state is torn down twice.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "(failed)";
  const pid_t pid = ::fork();
  if (pid < 0) return "(failed)";
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "(failed)";
    if (::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)) {
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("(exception) ") + e.what();
      }
    }
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Opens `folder` and its parents up to the temporary folder for others to pass through.
inline void let_others_pass(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path();
  for (fs::path p = folder; !p.empty() && p != top && p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
}

}  // namespace quorvel::test
