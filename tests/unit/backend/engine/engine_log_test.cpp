#include "backend/engine/engine_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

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

TEST(EngineLog, StartLineAndRotation) {
  test::TempDir dir;
  const std::filesystem::path log = dir / kEngineLogFile;
  const std::regex start_line(R"(\n--- Start \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---\n)");

  // A new log holds the start line only.
  EXPECT_EQ(begin_engine_log(dir.path()), log);
  EXPECT_TRUE(std::regex_match(test::read_file(log), start_line)) << test::read_file(log);

  // Below the size limit the next start appends.
  test::write_file(log, "earlier run\n");
  begin_engine_log(dir.path());
  const std::string appended = test::read_file(log);
  EXPECT_EQ(appended.rfind("earlier run\n\n--- Start ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "comfy-runtime.log.1"));

  // At the limit the log becomes the one older copy (replacing the previous one).
  const std::string full(kEngineLogRotateSize, 'x');
  test::write_file(log, full);
  test::write_file(dir / "comfy-runtime.log.1", "oldest");
  begin_engine_log(dir.path());
  EXPECT_EQ(test::read_file(dir / "comfy-runtime.log.1"), full);
  EXPECT_TRUE(std::regex_match(test::read_file(log), start_line));

  // Just below the limit nothing rotates.
  test::write_file(log, std::string(kEngineLogRotateSize - 1, 'y'));
  begin_engine_log(dir.path());
  EXPECT_EQ(test::read_file(dir / "comfy-runtime.log.1"), full);
  EXPECT_GT(std::filesystem::file_size(log), kEngineLogRotateSize);
}

}  // namespace
}  // namespace quorvel::backend::engine
