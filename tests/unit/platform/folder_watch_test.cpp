// Kernel notices of changed folders: entry changes, the folder itself moving, shared watches.
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::vector<FolderWatch::Change> changes_of(FolderWatch& watch) {
  std::vector<FolderWatch::Change> out;
  EXPECT_TRUE(watch.changes(out));
  return out;
}

bool has(const std::vector<FolderWatch::Change>& changes, int id, bool itself) {
  return std::any_of(changes.begin(), changes.end(),
                     [&](const FolderWatch::Change& c) { return c.id == id && c.itself == itself; });
}

// A watch and a temporary folder; skipped where that folder lies on a file system without notices.
class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FolderWatch::reliable(dir.path())) GTEST_SKIP() << "the temporary folder lies on a file system without notices";
  }
  TempDir dir;
  FolderWatch watch;
};

TEST_F(FolderWatchTest, ReportsEntryChangesAndTheFolderMovingAway) {
  fs::create_directories(dir.path() / "a/sub");
  const int a = watch.add(dir.path() / "a", false);
  const int sub = watch.add(dir.path() / "a/sub", false);
  ASSERT_GE(a, 0);
  ASSERT_GE(sub, 0);
  EXPECT_TRUE(changes_of(watch).empty());
  write_file(dir.path() / "a/sub/f.bin", "x");
  auto seen = changes_of(watch);
  EXPECT_TRUE(has(seen, sub, false));
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [&](const auto& c) { return c.id == a; }));  // only the folder's own entries
  fs::rename(dir.path() / "a", dir.path() / "b");
  EXPECT_TRUE(has(changes_of(watch), a, true));
  // A link is not followed unless asked; a file is no folder.
  fs::create_directory_symlink(dir.path() / "b", dir.path() / "link");
  EXPECT_EQ(watch.add(dir.path() / "link", false), -1);
  EXPECT_GE(watch.add(dir.path() / "link", true), 0);
  EXPECT_EQ(watch.add(dir.path() / "b/sub/f.bin", false), -1);
}

TEST_F(FolderWatchTest, OneFolderAddedTwiceStaysWatchedUntilBothAreRemoved) {
  fs::create_directories(dir.path() / "a");
  const int first = watch.add(dir.path() / "a", false);
  EXPECT_EQ(watch.add(dir.path() / "a", false), first);
  watch.remove(first);
  write_file(dir.path() / "a/one", "x");
  EXPECT_TRUE(has(changes_of(watch), first, false));
  watch.remove(first);
  write_file(dir.path() / "a/two", "x");
  EXPECT_FALSE(has(changes_of(watch), first, false));
}

}  // namespace
}  // namespace quorvel::platform
