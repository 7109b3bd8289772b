// Leftovers of killed writers: only our own temporary names, only once they are old.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StaleTempFiles, RemovesOnlyOldTemporaryFilesOfTheWriter) {
  test::TempDir dir;
  const std::string hex(32, 'a');
  const std::string hex2 = "0123456789abcdef0123456789abcdef";
  const auto old_time = fs::file_time_type::clock::now() - 2min;
  // name, age (old or fresh), removed
  const struct {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".settings.json." + hex + ".tmp", true, true},
      {".comfy-process.json." + hex2 + ".tmp", true, true},
      {".a." + hex + ".tmp", true, true},
      {".settings.json." + hex + ".tmp.keep", true, false},  // another suffix
      {".settings.json." + hex2 + ".tmp", false, false},     // a writer may still be at work
      {"settings.json." + hex + ".tmp", true, false},        // no leading dot
      {".settings.json." + hex.substr(1) + ".tmp", true, false},  // 31 digits
      {".settings.json." + std::string(32, 'A') + ".tmp", true, false},  // not our lower-case hex
      {"." + hex + ".tmp", true, false},                      // no name
      {"settings.json", true, false},
      {".settings.json.tmp", true, false},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    test::write_file(dir / c.name, "x");
    if (c.old) fs::last_write_time(dir / c.name, old_time);
    if (!c.removed) kept.push_back(c.name);
  }
  // A folder with a matching name is not a leftover file.
  const std::string folder_name = ".folder." + hex + ".tmp";
  fs::create_directory(dir / folder_name);
  fs::last_write_time(dir / folder_name, old_time);
  kept.push_back(folder_name);
  std::sort(kept.begin(), kept.end());

  EXPECT_EQ(remove_stale_temp_files(dir.path(), 60s), 3);
  EXPECT_EQ(test::file_names(dir.path()), kept);
  EXPECT_EQ(remove_stale_temp_files(dir / "missing", 60s), 0);
}

TEST(StaleTempFiles, PermissionErrorsArePermanentOnLinux) { EXPECT_FALSE(permission_errors_may_pass()); }

}  // namespace
}  // namespace quorvel::platform
