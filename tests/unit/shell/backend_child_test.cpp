#include "shell/backend_child.h"

#include <gtest/gtest.h>

#include "shell/shell_fixtures.h"

namespace quorvel::shell {
namespace {

TEST(BackendChild, StopWithoutAChildIsFalseAndAnEndedChildIsTrue) {
  test::TempDir dir;
  auto state = testing::state_in(dir.path());
  EXPECT_FALSE(stop_backend_child(*state, std::chrono::milliseconds(2500)));

  platform::SpawnOptions options;
  options.argv = {"/bin/true"};
  platform::Child child;
  ASSERT_FALSE(platform::spawn(options, child));
  child.wait_for(std::chrono::seconds(10));
  state->backend_child.set(std::move(child));
  EXPECT_TRUE(stop_backend_child(*state, std::chrono::milliseconds(2500)));
  EXPECT_FALSE(state->backend_child.take().has_value());
}

}  // namespace
}  // namespace quorvel::shell
