/*
 * Starts child processes with posix_spawn and waits for them. spawn builds the child's
 * environment, finds the program on that environment's PATH, prepares the output file and pipes,
 * and records the pid, pidfd and pipe read ends in a Child. Child::poll and wait_for reap the
 * child, sleeping on the pidfd when one exists. run calls spawn with both streams piped and reads
 * them until the child ends or the limit passes, stopping the process tree on timeout. It then
 * drains the output that remains.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/linux/proc_fs.h"
#include "platform/process.h"

// The parent's environment, which child_environment copies and edits for the child.
extern "C" char** environ;

namespace quorvel::platform {
namespace {

using linux_impl::UniqueFd;
using Clock = std::chrono::steady_clock;

// How long `run` keeps reading after the child ended, for output still on its way (a grandchild may hold the pipes).
constexpr std::chrono::milliseconds kRunDrainIdle{200};
// How long `run` lets the tree end after SIGTERM at the time limit before SIGKILL.
constexpr std::chrono::milliseconds kRunStopGrace{1000};
// Sleep between checks when no pidfd is available.
constexpr std::chrono::milliseconds kWaitStep{10};
// PATH when the child's environment has none.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention, so death by signal 15 gives 143; any other status gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Milliseconds for poll(2), rounded up so a short wait never turns into a busy loop.
int poll_ms(Clock::duration d) {
  // A wait that has already passed, or is zero, gives 0, so poll returns at once.
  if (d <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::vector<std::string> child_environment(const SpawnOptions& o) {
  auto unset = [&](std::string_view name) {
    return std::find(o.env_unset.begin(), o.env_unset.end(), name) != o.env_unset.end();
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    // Names in env_set are dropped here and added back below with their new values; a name that is
    // both set and unset ends up absent.
    if (o.env_set.count(name) || unset(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : o.env_set) {
    if (!unset(name)) env.push_back(name + "=" + value);
  }
  return env;
}

// Finds the program the way a shell does, but on the child's PATH and never in the current folder by an empty entry.
std::error_code resolve_program(const std::string& name, const std::vector<std::string>& env, std::string& out) {
  if (name.empty()) return errno_code(ENOENT);
  // A name holding a slash skips the PATH search and is used as given.
  if (name.find('/') != std::string::npos) {
    out = name;
    return {};
  }
  std::string path = kDefaultPath;
  for (const auto& e : env) {
    // If several PATH= entries exist, the last one wins.
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  int err = ENOENT;
  size_t start = 0;
  // The <= lets a trailing colon yield a final empty entry, which is skipped like any empty one;
  // for example, /a::/b tries /a and then /b.
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // Missing files, folders and other non-regular files are passed over.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) {
      out = candidate;
      return {};
    }
    // A match that is not executable turns the final error into EACCES instead of ENOENT, but
    // later folders are still searched.
    err = EACCES;
  }
  return errno_code(err);
}

// Keeps a descriptor of ours above 2, so placing one stream never overwrites another one still to be placed.
std::error_code lift_above_stdio(UniqueFd& fd) {
  if (!fd || fd.get() > 2) return {};
  // Gives the lowest free descriptor at 3 or above with close-on-exec set; reset then closes the
  // low one.
  const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (high < 0) return errno_code(errno);
  fd.reset(high);
  return {};
}

std::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // Both ends are close-on-exec; the child receives only the copy that dup2 places, which clears
  // that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (auto ec = lift_above_stdio(read_end)) return ec;
  return lift_above_stdio(write_end);
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  // Owns the action list, so every early return in spawn destroys it.
  FileActions() { ::posix_spawn_file_actions_init(&fa); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

// Adds the file action that sets the child's stdout or stderr, returning 0 or an error number as
// the posix_spawn calls do.
int place_stream(posix_spawn_file_actions_t* fa, Output mode, int target, const UniqueFd& pipe_end,
                 const UniqueFd& file) {
  switch (mode) {
    case Output::Inherit:
      return 0;
    case Output::Null:
      // Opened inside the child, so it needs no descriptor of ours.
      return ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
    case Output::Pipe:
      return ::posix_spawn_file_actions_adddup2(fa, pipe_end.get(), target);
    case Output::File:
      // Both streams may share the one output file, which was opened for appending.
      return ::posix_spawn_file_actions_adddup2(fa, file.get(), target);
  }
  return EINVAL;
}

}  // namespace

// The moved-from Child is left with pid -1 and no descriptors, so its destructor closes nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Only our descriptors are closed; the old child process is neither waited for nor signalled.
    close_all();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { close_all(); }

void Child::close_all() {
  // The pid and status are kept; only descriptors are dropped.
  for (int* fd : {&pidfd_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The caller takes ownership of the descriptor, and close_all then leaves it alone.
int Child::release_stdout_fd() { return std::exchange(out_fd_, -1); }
int Child::release_stderr_fd() { return std::exchange(err_fd_, -1); }

std::optional<int> Child::poll() {
  // Once the child is reaped, the cached status answers every later call without another waitpid.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // r == 0 means the child is still running, so status_ stays empty.
  if (r == pid_) {
    status_ = exit_code_of(status);
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // reaped elsewhere: ended, code unknown
  }
  return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  // Returns at once when the child has already ended.
  if (auto s = poll()) return s;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = deadline - Clock::now();
    // The pidfd becomes readable when the child ends, so poll sleeps until then or until the
    // deadline; the poll() call below decides the outcome.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, poll_ms(left));
    } else if (left > Clock::duration::zero()) {
      // Without a pidfd, it sleeps in steps of at most 10 ms; for example, 25 ms left gives 10,
      // 10, then 5.
      std::this_thread::sleep_for(std::min<Clock::duration>(left, kWaitStep));
    }
    if (auto s = poll()) return s;
    // Checked after the final poll, so a child that ends right at the deadline is still reported.
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

std::error_code spawn(const SpawnOptions& o, Child& child) {
  // Resetting first means a failed spawn leaves child empty, with anything it held already closed.
  child = Child();
  if (o.argv.empty()) return errno_code(EINVAL);
  const bool wants_file = o.out == Output::File || o.err == Output::File;
  // Only File output needs a path; Pipe, Null and Inherit do not.
  if (wants_file && o.output_file.empty()) return errno_code(EINVAL);

  std::vector<std::string> env = child_environment(o);
  std::string program;
  if (auto ec = resolve_program(o.argv[0], env, program)) return ec;

  UniqueFd out_r, out_w, err_r, err_w, file;
  if (wants_file) {
    file.reset(::open(o.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!file) return errno_code(errno);
    if (auto ec = lift_above_stdio(file)) return ec;
  }
  if (o.out == Output::Pipe) {
    if (auto ec = make_pipe(out_r, out_w)) return ec;
  }
  if (o.err == Output::Pipe) {
    if (auto ec = make_pipe(err_r, err_w)) return ec;
  }

  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  // Standard input always comes from /dev/null, so the child never shares ours.
  int rc = ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = place_stream(fa, o.out, 1, out_w, file);
  if (!rc) rc = place_stream(fa, o.err, 2, err_w, file);
  // The folder change happens in the child before exec.
  if (!rc && !o.cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(fa, o.cwd.c_str());
  // Our descriptors are close-on-exec already; this also catches those a library opened without it.
  if (!rc) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc) return errno_code(rc);

  SpawnAttr attr;
  // SETSIGMASK with an empty set unblocks every signal in the child, and SETSIGDEF resets the
  // signals listed in defaults to their default action.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  // A child should not inherit our ignored SIGPIPE or blocked signals.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  rc = ::posix_spawnattr_setflags(&attr.attr, flags);
  if (!rc) rc = ::posix_spawnattr_setsigmask(&attr.attr, &empty);
  if (!rc) rc = ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its own pid.
  if (!rc && o.new_process_group) rc = ::posix_spawnattr_setpgroup(&attr.attr, 0);
  if (rc) return errno_code(rc);

  std::vector<char*> argv;
  // posix_spawn takes non-const pointers; the strings these point into live in o and env until
  // after the call.
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), fa, &attr.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc) return errno_code(rc);

  child.pid_ = pid;
  child.pidfd_ = linux_impl::open_pidfd(pid);  // -1 on old kernels: waits then fall back to polling
  // The read ends move into child, while the write ends close when spawn returns, so our copies do
  // not keep the pipes open after the child exits.
  child.out_fd_ = out_r.release();
  child.err_fd_ = err_r.release();
  return {};
}

RunResult run(SpawnOptions options, std::chrono::milliseconds limit) {
  // Both streams are forced to pipes, so all output lands in the result whatever the caller asked
  // for.
  options.out = Output::Pipe;
  options.err = Output::Pipe;
  RunResult result;
  Child child;
  if (auto ec = spawn(options, child)) {
    result.spawn_error = ec;
    return result;
  }
  struct Stream {
    int fd;
    std::string* sink;
    bool open;
  };
  // The descriptors stay owned by child; streams only borrow them for reading.
  Stream streams[2] = {{child.out_fd_, &result.out, true}, {child.err_fd_, &result.err, true}};

  // One round of poll(2) over the open pipes (and the pidfd while the child runs); false when nothing was ready.
  auto pump = [&](Clock::duration wait, bool watch_exit) {
    pollfd fds[3];
    // owner maps each pollfd slot back to its stream; the pidfd slot has no owner and only wakes
    // the loop.
    Stream* owner[3] = {nullptr, nullptr, nullptr};
    nfds_t n = 0;
    for (auto& s : streams) {
      if (s.open) {
        fds[n] = {s.fd, POLLIN, 0};
        owner[n++] = &s;
      }
    }
    if (watch_exit && child.pidfd_ >= 0) fds[n++] = {child.pidfd_, POLLIN, 0};
    // Without a pidfd, nothing wakes the loop when the child ends, so each round waits at most 10
    // ms before checking again.
    if (watch_exit && child.pidfd_ < 0) wait = std::min<Clock::duration>(wait, kWaitStep);
    const int ready = ::poll(fds, n, poll_ms(wait));
    // A timeout or error returns false; an interrupted poll returns true, so the drain loop keeps
    // going.
    if (ready <= 0) return ready < 0 && errno == EINTR;
    for (nfds_t i = 0; i < n; ++i) {
      Stream* s = owner[i];
      // POLLHUP or POLLERR with no data left makes read return 0 or fail, which closes the stream;
      // EAGAIN and EINTR keep it open for the next round.
      if (!s || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t got = ::read(s->fd, buf, sizeof buf);
      if (got > 0) {
        s->sink->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        s->open = false;
      }
    }
    return true;
  };

  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The child is reaped or timed out here, while pump keeps reading, so a child that fills a
    // pipe is never left blocked on writing.
    if (child.poll()) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      // Set before the stop, so the drain below only takes data that is already waiting.
      result.timed_out = true;
      stop_process_tree(child, kRunStopGrace);
      break;
    }
    pump(left, true);
  }
  // Output written just before the end may still be in the pipes; a silent pipe held by a grandchild ends the read.
  while ((streams[0].open || streams[1].open) && Clock::now() < deadline + kRunDrainIdle) {
    // Without a timeout, each round waits up to 200 ms for more output, and a silent round ends
    // the drain.
    if (!pump(result.timed_out ? Clock::duration::zero() : kRunDrainIdle, false)) break;
  }
  // Gives -1 when the child could not be reaped, for example if it is still running after the
  // stop.
  result.exit_code = child.poll().value_or(-1);
  return result;
}

}  // namespace quorvel::platform
