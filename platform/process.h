// Processes: spawning with full control of arguments, environment, folder and
// output; waiting with time limits; stopping whole process trees; inspecting
// other processes (liveness, start time, command line, folder, executable).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel::platform {

// A process id as the operating system gives it.
using ProcessId = pid_t;

enum class Output { Inherit, Null, Pipe, File };

struct SpawnOptions {
  std::vector<std::string> argv;                    // argv[0] is the program (a path, or a name looked up on PATH)
  std::map<std::string, std::string> env_set;       // added to / replacing the inherited environment
  std::vector<std::string> env_unset;               // removed from the inherited environment
  std::filesystem::path cwd;                        // empty: the caller's
  Output out = Output::Inherit;
  Output err = Output::Inherit;                     // File: both streams append to output_file when both are File
  std::filesystem::path output_file;
  bool new_process_group = true;                    // its own group, so the tree can be stopped as one
  // Standard input is always the null device, and nothing but 0, 1 and 2 is inherited.
};

// What `run` reports.
struct RunResult {
  int exit_code = -1;        // -1 when it could not start
  bool timed_out = false;    // the tree was stopped at the limit
  std::string out;           // captured stdout (Output::Pipe is forced for both streams)
  std::string err;
  std::error_code spawn_error;
};

// A child process we started. Destroying it neither waits nor kills; it closes its descriptors.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  ProcessId pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }   // -1 unless Output::Pipe
  int stderr_fd() const { return err_fd_; }
  // Hands a pipe over to the caller (who closes it), e.g. to a reader thread that may outlive this object.
  int release_stdout_fd();
  int release_stderr_fd();
  // Waits up to `limit` for the exit; the exit code (128+signal when killed), or nothing on time-out.
  // A child reaped elsewhere reads as ended with code -1.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Reaps without waiting: the exit code when it has ended.
  std::optional<int> poll();

 private:
  friend std::error_code spawn(const SpawnOptions&, Child&);
  friend RunResult run(SpawnOptions, std::chrono::milliseconds);
  void close_all();
  ProcessId pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
};

// Starts a process; on failure `child` is left empty and the error is the operating system's.
std::error_code spawn(const SpawnOptions& options, Child& child);

// Runs to completion with captured output; at the time limit the whole tree is stopped.
RunResult run(SpawnOptions options, std::chrono::milliseconds limit);

// Stops a process and its descendants: SIGTERM to its group and each descendant,
// then SIGKILL to those left after `grace`. True when none is left (zombies count as ended).
bool stop_process_tree(ProcessId pid, std::chrono::milliseconds grace);
// The same for a child of ours, which is also reaped so its exit code stays readable.
bool stop_process_tree(Child& child, std::chrono::milliseconds grace);

// Asks any process to end (SIGTERM), or ends it at once when `force` (SIGKILL). True when sent or already gone.
bool terminate_process(ProcessId pid, bool force);
// Waits up to `limit` for any process (ours or not) to end. True when it is gone or a zombie.
bool wait_process_exit(ProcessId pid, std::chrono::milliseconds limit);

// Facts about any process on the machine (from /proc on Linux).
bool process_alive(ProcessId pid);                                   // exists and is not a zombie
std::optional<double> process_start_time(ProcessId pid);             // seconds since the epoch, ~10 ms precision, stable per process
std::optional<std::vector<std::string>> process_command_line(ProcessId pid);
std::optional<std::filesystem::path> process_working_dir(ProcessId pid);
std::optional<std::filesystem::path> process_executable(ProcessId pid);  // a trailing " (deleted)" is removed
// True when the file name of the process's executable contains `part` (ASCII, ignoring case);
// reads the one link and allocates nothing, for scans over every process.
bool process_executable_named_like(ProcessId pid, std::string_view part);
// True when the process's environment (as it was started) holds `entry` ("NAME=value"); false
// too when it cannot be read (gone, or another user's).
bool process_environment_has(ProcessId pid, std::string_view entry);
std::vector<ProcessId> process_children(ProcessId pid);
std::vector<ProcessId> all_processes();                              // every process id visible to us
std::filesystem::path current_executable();
ProcessId current_process_id();

}  // namespace quorvel::platform
