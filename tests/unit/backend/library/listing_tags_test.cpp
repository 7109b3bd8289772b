// Kept listing tags: valid only while nothing in the folder changed, whatever the change.
#include "backend/library/listing_tags.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/test_support.h"

namespace quorvel::backend::assets {
namespace {
namespace fs = std::filesystem;

TEST(ListingTags, AnyChangeInTheFolderForgetsTheTags) {
  test::TempDir dir;
  const fs::path root = dir.path() / "output";
  fs::create_directories(root / "sub");
  test::write_file(root / "a.png", "one");
  const struct {
    const char* change;
    std::function<void()> make;
  } cases[] = {
      {"a new file", [&] { test::write_file(root / "b.png", "new"); }},
      {"a file rewritten in place", [&] { test::write_file(root / "a.png", "two"); }},
      {"a file's time changed", [&] { fs::last_write_time(root / "a.png", fs::file_time_type::clock::now() - std::chrono::hours(1)); }},
      {"a file renamed", [&] { fs::rename(root / "a.png", root / "c.png"); fs::rename(root / "c.png", root / "a.png"); }},
      {"a file moved into a subfolder", [&] { fs::rename(root / "b.png", root / "sub" / "b.png"); }},
      {"a file removed", [&] { fs::remove(root / "sub" / "b.png"); test::write_file(root / "x", ""); fs::remove(root / "x"); }},
  };
  ListingTags tags;
  EXPECT_EQ(tags.unchanged(root, ""), std::nullopt);  // first sight: the watch starts
  for (const auto& c : cases) {
    tags.remember(root, "", "\"tag\"");
    tags.remember(root, "edit", "\"edit-tag\"");
    EXPECT_EQ(tags.unchanged(root, ""), "\"tag\"") << c.change;
    EXPECT_EQ(tags.unchanged(root, "edit"), "\"edit-tag\"") << c.change;
    EXPECT_EQ(tags.unchanged(root, "create"), std::nullopt) << c.change;
    c.make();
    EXPECT_EQ(tags.unchanged(root, ""), std::nullopt) << c.change;
    EXPECT_EQ(tags.unchanged(root, "edit"), std::nullopt) << c.change;
  }
}

TEST(ListingTags, ATagIsForItsFolderOnly) {
  test::TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  ListingTags tags;
  EXPECT_EQ(tags.unchanged(first, ""), std::nullopt);
  tags.remember(first, "", "\"one\"");
  tags.remember(second, "", "\"never\"");  // not the watched folder: not kept
  EXPECT_EQ(tags.unchanged(second, ""), std::nullopt);
  EXPECT_EQ(tags.unchanged(second, ""), std::nullopt);
  EXPECT_EQ(tags.unchanged(first, ""), std::nullopt);  // switching back starts over

  // The folder moved away and another made in its place: nothing of the old one is kept.
  tags.remember(first, "", "\"one\"");
  fs::rename(first, dir.path() / "moved");
  fs::create_directories(first);
  EXPECT_EQ(tags.unchanged(first, ""), std::nullopt);
  EXPECT_EQ(tags.unchanged(first, ""), std::nullopt);
  tags.remember(first, "", "\"fresh\"");
  EXPECT_EQ(tags.unchanged(first, ""), "\"fresh\"");
}

}  // namespace
}  // namespace quorvel::backend::assets
