/*
 * Turns SIGTERM and SIGINT into single bytes on a pipe: catch_quit_signals must run first to make
 * the pipe and install the handler, and wait_for_quit_signal then blocks until one byte arrives.
 */
#include "platform/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

namespace {

// Written by the handler, read by the waiting thread.
int g_pipe[2] = {-1, -1};

void on_signal(int signal) {
  // errno is saved and restored so the interrupted code never sees the handler's write error.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void catch_quit_signals() {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

std::optional<QuitSignal> wait_for_quit_signal() {
  if (g_pipe[0] < 0) return std::nullopt;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    // Any byte other than SIGTERM counts as SIGINT; the exit code is 128 plus the signal number,
    // so SIGTERM (15) gives 143.
    return QuitSignal{byte == SIGTERM ? "SIGTERM" : "SIGINT", 128 + byte};
  }
}

}  // namespace quorvel::platform
