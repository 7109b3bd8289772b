// The test program's hang guard (test_support.cpp): a test that hangs is named, and the program
// ends with no process of the test left running and its temporary folder gone.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Hangs on purpose, only when the test below runs it: a temporary folder with a file in it, and
// a child that has a child of its own, both told on standard output, then no end.
TEST(HangGuardDemo, Hangs) {
  if (!std::getenv("QUORVEL_UNIT_HANG_DEMO")) GTEST_SKIP() << "run only by HangGuard.AHangingTestIsNamedAndLeavesNothing";
  TempDir dir;
  write_file(dir / "left.txt", "a test's file");
  const std::filesystem::path pid_file = dir / "grandchild.pid";
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 600 & echo $! > \"$0\"; exec sleep 600", pid_file.string()};
  platform::Child child;
  ASSERT_FALSE(platform::spawn(options, child));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_file(pid_file).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::printf("demo processes: %d %s\n", child.pid(), read_file(pid_file).c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(HangGuard, AHangingTestIsNamedAndLeavesNothing) {
  TempDir temp;  // the checked program's temporary folder goes here
  platform::SpawnOptions options;
  options.argv = {platform::current_executable().string(), "--gtest_filter=HangGuardDemo.Hangs"};
  // Time enough for the demo to start its processes on a loaded machine.
  options.env_set = {{"QUORVEL_UNIT_HANG_DEMO", "1"}, {"QUORVEL_UNIT_HANG_S", "20"}, {"TMPDIR", temp.path().string()}};
  const platform::RunResult result = platform::run(options, 120s);
  ASSERT_FALSE(result.timed_out) << "the guard did not end the hanging test\n" << result.out << result.err;
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("[  HANG  ] HangGuardDemo.Hangs (" __FILE__), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("ran past 20 s"), std::string::npos) << result.err;

  const auto told = result.out.find("demo processes: ");
  ASSERT_NE(told, std::string::npos) << "the demo did not start its processes within the guard's 20 s\n" << result.out;
  std::istringstream pids(result.out.substr(told + 16));
  std::vector<platform::ProcessId> started;
  for (platform::ProcessId pid = 0; pids >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u) << result.out;
  for (const platform::ProcessId pid : started) {
    EXPECT_TRUE(platform::wait_process_exit(pid, 10s)) << "process " << pid << " outlived the hanging test";
  }
  EXPECT_EQ(file_names(temp.path()), std::vector<std::string>{}) << "the program's temporary folder is left";
}

}  // namespace
}  // namespace quorvel::test
