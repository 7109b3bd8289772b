#include "backend/engine/engine_log.h"

#include <gtest/gtest.h>

namespace quorvel::backend::engine {
namespace {

struct CleanCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(CleanLog, CleansTerminalCodesAndRepairsBars) {
  const std::vector<CleanCase> cases = {
      {"colour codes go", "\x1b[32mok\x1b[0m done\x1b[1;2 q!", "ok done!"},
      {"control characters go, tabs stay", std::string("a\x01\x07\x0b\x0c\x1f\x7f\tb\0c", 12), "a\tbc"},
      {"carriage returns become line feeds", "10%\r20%\r\nend", "10%\n20%\nend"},
      {"mojibake progress bar repaired", "60%|鈻堚枅鈻堚枅鈻堚枅    | 6/10 [00:03<00:02]",
       "60%|██████    | 6/10 [00:03<00:02]"},
      {"two bars on one line", "1%|鈻堚枅| 100%|鈻堚枅|", "1%|██| 100%|██|"},
      {"a bar that is already right stays", "60%|██████    | 6/10", "60%|██████    | 6/10"},
      {"mojibake that is not a bar stays", "60%|鈻堥敊| 6/10", "60%|鈻堥敊| 6/10"},
      {"no digits before the percent sign", "%|鈻堚枅|", "%|鈻堚枅|"},
      {"a blank bar stays", "5%|    | 1/20", "5%|    | 1/20"},
      {"longer than 200 characters stays", "5%|" + std::string(201, ' ') + "|", "5%|" + std::string(201, ' ') + "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvel::backend::engine
