// The service ends when the process that started it is gone.
#include "backend/parent_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>

#include "backend/backend_harness.h"
#include "platform/process.h"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using test::BackendProcess;
using test::SiteFixture;

TEST(BackendWatchdog, EndsWhenTheParentIsGone) {
  SiteFixture site;
  platform::Child parent;
  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "60"};
  ASSERT_FALSE(platform::spawn(sleeper, parent));
  BackendProcess backend(site.site(), {{"QUORVEL_PARENT_PID", std::to_string(parent.pid())}});
  EXPECT_FALSE(backend.wait_exit(300ms).has_value());  // the parent lives: the service goes on
  const auto killed = std::chrono::steady_clock::now();
  platform::stop_process_tree(parent, 1s);
  const auto code = backend.wait_exit(5s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms);

  // A parent id that names no process: the service ends at once.
  BackendProcess orphan(site.site(), {{"QUORVEL_PARENT_PID", std::to_string(parent.pid())}});
  EXPECT_TRUE(orphan.wait_exit(3s).has_value());
}

}  // namespace
}  // namespace quorvel::backend
