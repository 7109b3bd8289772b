// Runs a piece of a test in a forked child that answers a text through a pipe: for what must not
// touch the test program itself (another user, a mount namespace of its own).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace quorvel::test {

// Runs `body` in a child process once `enter` has made it ready (false: the child answers
// "(failed)") and answers the text `body` returned: "(exception) <what>" when it threw,
// "(timed out)" when no answer came within `limit` (the child is killed then). The child ends
// with _exit, so nothing of the test program's state is torn down twice.
inline std::string run_in_child(const std::function<bool()>& enter, const std::function<std::string()>& body,
                                std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "(failed)";
  const pid_t pid = ::fork();
  if (pid < 0) return "(failed)";
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "(failed)";
    if (enter()) {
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
