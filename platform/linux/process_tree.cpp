#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>

#include "platform/linux/proc_fs.h"
#include "platform/process.h"

namespace quorvel::platform {
namespace {

using linux_impl::ProcStat;
using linux_impl::UniqueFd;
using Clock = std::chrono::steady_clock;

// Time between liveness checks while waiting for processes to end.
constexpr std::chrono::milliseconds kCheckStep{20};
// How long processes get to vanish after SIGKILL.
constexpr std::chrono::milliseconds kKillWait{2000};

// One process of a tree, with its start so that a reused process id is never signalled.
struct Member {
  pid_t pid;
  unsigned long long start_ticks;
};

bool same_and_running(const Member& m) {
  const auto st = linux_impl::read_proc_stat(m.pid);
  return st && st->start_ticks == m.start_ticks && !linux_impl::ended_state(st->state);
}

std::vector<ProcStat> snapshot() {
  std::vector<ProcStat> all;
  for (pid_t pid : linux_impl::list_pids()) {
    if (auto st = linux_impl::read_proc_stat(pid)) all.push_back(*st);
  }
  return all;
}

// The running descendants of `root` (and the root itself) while it is still the process that started at
// `root_ticks`, plus the members of the group it leads. A group id is always the id of the process that made
// the group, and the kernel keeps that id from being reused while the group exists, so matching on it is safe
// even after the root is gone.
std::vector<Member> collect(pid_t root, std::optional<unsigned long long> root_ticks) {
  const auto all = snapshot();
  std::multimap<pid_t, const ProcStat*> by_parent;
  bool root_same = false;
  for (const auto& st : all) {
    by_parent.emplace(st.ppid, &st);
    if (st.pid == root) root_same = root_ticks && st.start_ticks == *root_ticks;
  }
  std::vector<Member> found;
  auto add = [&](const ProcStat& st) {
    if (st.pid == ::getpid() || linux_impl::ended_state(st.state)) return;
    for (const auto& m : found) {
      if (m.pid == st.pid) return;
    }
    found.push_back({st.pid, st.start_ticks});
  };
  std::vector<pid_t> queue;
  if (root_same) queue.push_back(root);
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    auto [lo, hi] = by_parent.equal_range(parent);
    for (auto it = lo; it != hi; ++it) {
      add(*it->second);
      queue.push_back(it->second->pid);
    }
  }
  for (const auto& st : all) {
    if (st.pid == root ? root_same : st.pgrp == root) add(st);
  }
  return found;
}

void merge(std::vector<Member>& into, const std::vector<Member>& more) {
  for (const auto& m : more) {
    const bool known = std::any_of(into.begin(), into.end(), [&](const Member& k) { return k.pid == m.pid; });
    if (!known) into.push_back(m);
  }
}

// Signals the group and every listed process still running; false when none is left.
bool signal_all(pid_t root, const std::vector<Member>& members, int sig) {
  bool any = false;
  bool group_left = false;
  for (const auto& m : members) {
    if (!same_and_running(m)) continue;
    any = true;
    if (auto st = linux_impl::read_proc_stat(m.pid); st && st->pgrp == root) group_left = true;
    ::kill(m.pid, sig);
  }
  // Never our own group: that would stop us too.
  if (group_left && ::getpgrp() != root) ::kill(-root, sig);
  return any;
}

bool wait_all_gone(std::vector<Member>& members, pid_t root, std::optional<unsigned long long> root_ticks,
                   Clock::time_point deadline) {
  for (;;) {
    // Children forked while we wait join the list, so they are stopped as well.
    merge(members, collect(root, root_ticks));
    const bool left = std::any_of(members.begin(), members.end(), same_and_running);
    if (!left) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kCheckStep);
  }
}

bool stop_tree(pid_t root, bool with_root, std::chrono::milliseconds grace) {
  if (root <= 0 || root == ::getpid()) return false;
  std::optional<unsigned long long> root_ticks;
  if (with_root) {
    if (const auto st = linux_impl::read_proc_stat(root)) root_ticks = st->start_ticks;
  }
  auto members = collect(root, root_ticks);
  if (!signal_all(root, members, SIGTERM)) return true;
  if (wait_all_gone(members, root, root_ticks, Clock::now() + grace)) return true;
  signal_all(root, members, SIGKILL);
  return wait_all_gone(members, root, root_ticks, Clock::now() + kKillWait);
}

}  // namespace

bool stop_process_tree(pid_t pid, std::chrono::milliseconds grace) { return stop_tree(pid, true, grace); }

bool stop_process_tree(Child& child, std::chrono::milliseconds grace) {
  if (child.pid() <= 0) return false;
  // Once reaped, the id may belong to someone else: only its group (if any is left) is still ours to stop.
  const bool reaped = child.poll().has_value();
  const bool stopped = stop_tree(child.pid(), !reaped, grace);
  if (!reaped) child.wait_for(stopped ? kKillWait : std::chrono::milliseconds(0));
  return stopped;
}

bool terminate_process(pid_t pid, bool force) {
  if (pid <= 0) return false;
  return ::kill(pid, force ? SIGKILL : SIGTERM) == 0 || errno == ESRCH;
}

bool wait_process_exit(pid_t pid, std::chrono::milliseconds limit) {
  if (!process_alive(pid)) return true;
  const auto deadline = Clock::now() + limit;
  UniqueFd pidfd(linux_impl::open_pidfd(pid));
  if (!pidfd && errno == ESRCH) return true;
  while (Clock::now() < deadline) {
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30))) > 0) return true;
    } else {
      std::this_thread::sleep_for(kCheckStep);
    }
    if (!process_alive(pid)) return true;
  }
  return !process_alive(pid);
}

}  // namespace quorvel::platform
