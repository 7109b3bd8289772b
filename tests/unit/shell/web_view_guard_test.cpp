/*
 * Checks the guard mode of the program: started with a shell's process id and a run name, it waits
 * until that process is gone and then ends the web view helpers whose environment names that run.
 * The processes under test are copies of sleep given the shell, helper and backend names, so the
 * test controls which program name each one runs under. Ended holders terminate each child when
 * the test leaves, pass or fail. The second test checks that malformed argument lists make
 * run_web_view_guard return 2.
 */
#include "shell/web_view_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "platform/process.h"
#include "test_support.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that sleeps as `program` (a copy of sleep under that name), with the environment entry given.
platform::Child sleeping_as(const fs::path& program, const std::map<std::string, std::string>& env) {
  // The copy is made only when the path is new. The name a process runs under is what separates a
  // web view helper from the shell or the backend.
  if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
  platform::SpawnOptions options;
  options.argv = {program.string(), "60"};
  options.env_set = env;
  platform::Child child;
  // spawn gives a false value on success. On failure the program path is reported and the test
  // goes on.
  EXPECT_FALSE(platform::spawn(options, child)) << program;
  return child;
}

// Ends the process, whatever the test's outcome.
struct Ended {
  platform::Child& child;
  ~Ended() {
    platform::terminate_process(child.pid(), true);
    // The wait is bounded at five seconds, so a child that does not end cannot hang teardown.
    child.wait_for(5s);
  }
};

TEST(WebViewGuard, OnceTheShellIsGoneItEndsTheWebViewHelpersOfItsRunOnly) {
  test::TempDir dir;
  const std::string variable(kWebViewRunVariable);
  platform::Child shell = sleeping_as(dir / "quorvel-shell", {});
  platform::Child page = sleeping_as(dir / "WebKitWebProcess", {{variable, "run-1"}});
  platform::Child other_run = sleeping_as(dir / "WebKitNetworkProcess", {{variable, "run-2"}});
  platform::Child backend = sleeping_as(dir / "quorvel-backend", {{variable, "run-1"}});
  Ended ends[] = {{shell}, {page}, {other_run}, {backend}};

  platform::SpawnOptions options;
  // The guard gets the shell's pid and run-1. The page and the backend carry run-1, and other_run
  // carries run-2, so only the page matches both a helper name and the run.
  options.argv = {QUORVEL_EXE, "--end-web-views-after", std::to_string(shell.pid()), "run-1"};
  platform::Child guard;
  ASSERT_FALSE(platform::spawn(options, guard));
  Ended guard_ends{guard};
  // It waits for the shell, however long it runs.
  EXPECT_EQ(guard.wait_for(500ms), std::nullopt);
  EXPECT_TRUE(platform::process_alive(page.pid()));

  platform::terminate_process(shell.pid(), true);
  EXPECT_EQ(guard.wait_for(20s), 0) << "the guard ends once the shell is gone";
  EXPECT_TRUE(page.wait_for(5s).has_value()) << "the run's web view helper is ended";
  EXPECT_TRUE(platform::process_alive(other_run.pid())) << "another run's helper is left";
  EXPECT_TRUE(platform::process_alive(backend.pid())) << "a process of the run that is no web view helper is left";
}

TEST(WebViewGuard, WrongArgumentsEndItAtOnce) {
  // The cases are no arguments, a pid without a run, a non-numeric pid, pid 0, and an empty run
  // name.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"12"}, {"x", "m"}, {"0", "m"}, {"12", ""}}) {
    EXPECT_EQ(run_web_view_guard(args), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace quorvel::shell
