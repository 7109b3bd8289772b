#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

SpawnOptions sh(const std::string& script, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script, "sh"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Reads a pipe until `count` numbers (process ids printed by the child) arrived, or two seconds passed.
std::vector<pid_t> read_pids(int fd, size_t count) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (pids_in(text).size() < count && std::chrono::steady_clock::now() < deadline) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return pids_in(text);
}

TEST(Run, PassesArgumentsEnvironmentAndFolder) {
  TempDir dir;
  ::setenv("QUORVEL_TEST_UNSET", "inherited", 1);
  ::setenv("QUORVEL_TEST_KEPT", "kept", 1);
  auto o = sh("printf '%s|' \"$@\"; printf '%s:%s:%s:' \"$QUORVEL_TEST_SET\" \"${QUORVEL_TEST_UNSET-none}\" "
              "\"$QUORVEL_TEST_KEPT\"; pwd; echo oops >&2; exit 3",
              {"a b", "雪 花", "", "$HOME"});
  o.env_set = {{"QUORVEL_TEST_SET", "值 1"}};
  o.env_unset = {"QUORVEL_TEST_UNSET"};
  o.cwd = dir.path();
  const auto r = run(o, 10s);
  ::unsetenv("QUORVEL_TEST_UNSET");
  ::unsetenv("QUORVEL_TEST_KEPT");
  EXPECT_FALSE(r.spawn_error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "a b|雪 花||$HOME|值 1:none:kept:" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Run, ReportsStartFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    fs::path cwd;
    std::errc expected;
  };
  write_file(dir / "not-executable", "#!/bin/sh\n");
  const Case cases[] = {
      {"unknown program", {"quorvel-no-such-program"}, {}, std::errc::no_such_file_or_directory},
      {"missing path", {(dir / "missing").string()}, {}, std::errc::no_such_file_or_directory},
      {"not executable", {(dir / "not-executable").string()}, {}, std::errc::permission_denied},
      {"missing folder", {"true"}, dir / "missing", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    const auto r = run(o, 5s);
    EXPECT_EQ(r.spawn_error, c.expected) << r.spawn_error.message();
    EXPECT_EQ(r.exit_code, -1);
  }
}

TEST(Spawn, AppendsBothStreamsToOneFile) {
  TempDir dir;
  const auto log = dir / "engine.log";
  write_file(log, "--- Start ---\n");
  for (int i = 0; i < 2; ++i) {
    auto o = sh("echo out; echo err >&2; echo out2");
    o.out = o.err = Output::File;
    o.output_file = log;
    Child child;
    ASSERT_FALSE(spawn(o, child));
    EXPECT_EQ(child.stdout_fd(), -1);
    EXPECT_EQ(child.wait_for(10s), 0);
  }
  EXPECT_EQ(read_file(log), "--- Start ---\nout\nerr\nout2\nout\nerr\nout2\n");
}

TEST(Spawn, ChildSeesOnlyTheStandardDescriptors) {
  // Descriptors opened without close-on-exec, as a library might do.
  const int leaked = ::open("/dev/null", O_RDONLY);
  const int high = ::dup2(leaked, 57);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(high, 57);
  // No pipeline: a shell holds its pipe ends open while it starts the second command.
  auto o = sh("ls /proc/$$/fd; cat");
  o.out = Output::Pipe;
  o.err = Output::Null;
  Child child;
  const auto ec = spawn(o, child);
  ::close(leaked);
  ::close(high);
  ASSERT_FALSE(ec);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(text, "0\n1\n2\n") << "stdin is the null device, so cat ends at once";
  EXPECT_EQ(child.wait_for(10s), 0);
}

TEST(Spawn, ExitCodesAndWaits) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case c : {Case{"exit 0", 0}, Case{"exit 42", 42}, Case{"kill -9 $$", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.script);
    Child child;
    ASSERT_FALSE(spawn(sh(c.script), child));
    EXPECT_EQ(child.wait_for(10s), c.code);
    EXPECT_EQ(child.poll(), c.code) << "the code stays readable";
  }
  Child ended;
  ASSERT_FALSE(spawn(sh("exit 5"), ended));
  std::this_thread::sleep_for(100ms);
  const auto stop_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_process_tree(ended, 2s)) << "an ended child counts as stopped";
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 500ms);
  EXPECT_EQ(ended.poll(), 5);

  Child slow;
  ASSERT_FALSE(spawn(sh("sleep 30"), slow));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.wait_for(200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(slow.poll(), std::nullopt);
  EXPECT_TRUE(stop_process_tree(slow, 2s));
  EXPECT_EQ(slow.poll(), 128 + SIGTERM);
}

TEST(Run, TimeLimitStopsTheWholeTree) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = run(sh("sleep 30 & echo $!; sleep 30"), 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
  const auto pids = pids_in(r.out);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(process_alive(pids[0])) << "the background sleep was stopped too";
}

TEST(Run, ReturnsWhenTheChildEndsThoughAGrandchildHoldsThePipes) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = run(sh("sleep 3 & echo started"), 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
}

TEST(StopProcessTree, StopsDescendantsInsideAndOutsideTheGroup) {
  struct Case {
    const char* name;
    const char* script;  // prints the pids of the tree's members, then waits
    size_t members;
  };
  const Case cases[] = {
      {"grandchildren, one in its own session",
       "setsid sleep 30 & echo $!; sh -c 'sleep 30 & echo $!; wait' & echo $!; wait", 3},
      {"members that ignore SIGTERM", "trap '' TERM; sleep 30 & echo $!; sleep 30 & echo $!; wait", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = sh(c.script);
    o.out = Output::Pipe;
    Child child;
    ASSERT_FALSE(spawn(o, child));
    const auto members = read_pids(child.stdout_fd(), c.members);
    ASSERT_EQ(members.size(), c.members);
    for (pid_t p : members) EXPECT_TRUE(process_alive(p)) << p;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_process_tree(child, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    for (pid_t p : members) EXPECT_FALSE(process_alive(p)) << p;
    EXPECT_TRUE(child.poll().has_value()) << "our own child is reaped";
  }
}

TEST(ProcessInfo, DescribesOurChildUntilItEnds) {
  TempDir dir;
  // A copy of the program that is removed while it runs, as after a self-update.
  const auto program = dir / "quorvel 睡眠";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  SpawnOptions o;
  o.argv = {program.string(), "30", "0.5"};
  o.cwd = dir.path();
  o.env_set = {{"QUORVEL_TEST_RUN", "run-1"}};
  o.err = Output::Null;
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Child child;
  ASSERT_FALSE(spawn(o, child));
  std::this_thread::sleep_for(100ms);  // let the exec finish, so the command line is the new program's
  fs::remove(program);
  const pid_t pid = child.pid();

  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(process_command_line(pid), o.argv);
  EXPECT_EQ(process_working_dir(pid), fs::canonical(dir.path()));
  EXPECT_EQ(process_executable(pid), fs::canonical(dir.path()) / "quorvel 睡眠");
  EXPECT_TRUE(process_environment_has(pid, "QUORVEL_TEST_RUN=run-1"));
  EXPECT_FALSE(process_environment_has(pid, "QUORVEL_TEST_RUN=run")) << "a whole entry, not its start";
  const auto started = process_start_time(pid);
  ASSERT_TRUE(started);
  EXPECT_NEAR(*started, before, 2.0);
  EXPECT_EQ(process_start_time(pid), started) << "stable, so it can tell a reused id";
  const auto children = process_children(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
  const auto all = all_processes();
  EXPECT_NE(std::find(all.begin(), all.end(), pid), all.end());

  EXPECT_FALSE(wait_process_exit(pid, 100ms));
  ASSERT_TRUE(terminate_process(pid, true));
  EXPECT_TRUE(wait_process_exit(pid, 5s));
  EXPECT_FALSE(process_alive(pid)) << "a zombie is not alive";
  EXPECT_EQ(child.wait_for(5s), 128 + SIGKILL);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(process_start_time(pid), std::nullopt);
  EXPECT_EQ(process_command_line(pid), std::nullopt);
}

TEST(ProcessInfo, KnowsItsOwnExecutable) {
  EXPECT_EQ(current_executable().filename(), "unit_tests");
  EXPECT_EQ(process_executable(::getpid()), current_executable());
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
  const std::vector<std::pair<std::string, bool>> names = {
      {"unit_tests", true}, {"UNIT", true}, {"_test", true}, {"python", false}, {"unit_tests2", false}};
  for (const auto& [part, expected] : names) EXPECT_EQ(process_executable_named_like(::getpid(), part), expected) << part;
  EXPECT_FALSE(process_executable_named_like(-1, "unit"));
}

}  // namespace
}  // namespace quorvel::platform
