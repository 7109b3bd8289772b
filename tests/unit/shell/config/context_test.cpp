// The shell context: product facts and permission tables, built on a stack of its own.
#include "shell/config/context.h"

#include <gtest/gtest.h>

namespace quorvel::shell::config {
namespace {

TEST(ShellContext, BuildsOnItsOwnStack) {
  const auto context = build_shell_context_on_large_stack();
  ASSERT_TRUE(context) << context.error;
  EXPECT_EQ(context->product.identifier, "local.quorvel.desktop");
  EXPECT_EQ(context->package.version, "1.1.0");
  EXPECT_EQ(context->package.description, "羽澄 Quorvel - AI 图像创作工作台");
  EXPECT_TRUE(context->permissions->allowed("launcher_config", "main", {true, "quorvel://localhost/launcher.html"}));
}

}  // namespace
}  // namespace quorvel::shell::config
