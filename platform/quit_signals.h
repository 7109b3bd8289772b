// The signals that ask a program to end (SIGTERM, SIGINT on Linux), turned into
// messages one thread waits for: a handler may run on any thread, since libraries start
// threads with signal masks of their own.
#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

// A quit request: its name for the log and the exit code the signal would have given.
struct QuitSignal {
  std::string name;
  int exit_code = 0;
};

// Starts catching the quit signals; call once, early.
void catch_quit_signals();

// Waits for the next caught quit signal; nothing when catching never started.
std::optional<QuitSignal> wait_for_quit_signal();

}  // namespace quorvel::platform
