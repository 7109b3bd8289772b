// Download names: cleaning, suffixes, device names, and never replacing a file.
#include "backend/library/download_names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNames, CleansTheRequestedName) {
  // Path and reserved characters become "_", and a run of them becomes one "_" (x<>|*"y becomes
  // x_y). Edge spaces and dots are trimmed. .exe turns into .png while .zip is kept, and a bare
  // name gets .png. Device names gain a leading "_" in any case, but lpt0 and console do not. The
  // stem is cut to 120 characters, not bytes: 119 a's plus 雪雪 keeps one 雪.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c?.png", "a_b_c_.png"},
      {"report.exe", "report.png"},
      {"  ..photo.JPG.. ", "photo.JPG"},
      {"x<>|*\"y.webp", "x_y.webp"},
      {"tab\there.gif", "tab_here.gif"},
      {"archive.zip", "archive.zip"},
      {"noext", "noext.png"},
      {"CON.png", "_CON.png"},
      {"com7.jpg", "_com7.jpg"},
      {"lpt0.png", "lpt0.png"},
      {"console.png", "console.png"},
      {"nul", "_nul.png"},
      {std::string(130, 'a') + ".png", std::string(120, 'a') + ".png"},
      {std::string(119, 'a') + "雪雪.png", std::string(119, 'a') + "雪.png"},
  };
  for (const auto& [requested, expected] : cases) EXPECT_EQ(clean_download_name(requested), expected) << requested;
  // A name that is empty after trimming is replaced by a generated Quorvel_ name of fixed length
  // ending in .png.
  const std::string empty = clean_download_name("  ..  ");
  EXPECT_TRUE(empty.starts_with("Quorvel_")) << empty;
  EXPECT_TRUE(empty.ends_with(".png"));
  EXPECT_EQ(empty.size(), std::string("Quorvel_20260101-000000.png").size());
}

// Chinese characters take three bytes: 83 of them and ".png" are 253 bytes, 84 are past the
// file system's 255.
std::string chinese(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "雪";
  return text;
}

TEST(DownloadNames, LongNamesFitTheFileSystemsByteLimit) {
  // The whole name stays within 255 bytes. "ab" plus 84 雪 and ".webp" keeps 82, because 2 + 246 +
  // 5 = 253 while 83 would reach 256. An emoji (4 bytes) plus 100 雪 with no extension keeps 82,
  // giving 4 + 246 + 4 = 254.
  const std::pair<std::string, std::string> cases[] = {
      {chinese(83) + ".png", chinese(83) + ".png"},
      {chinese(84) + ".png", chinese(83) + ".png"},
      {chinese(120) + ".jpeg", chinese(83) + ".jpeg"},
      {chinese(200) + ".zip", chinese(83) + ".zip"},
      {"a" + chinese(84) + ".png", "a" + chinese(83) + ".png"},
      {"ab" + chinese(84) + ".webp", "ab" + chinese(82) + ".webp"},
      {std::string(130, 'a') + ".png", std::string(120, 'a') + ".png"},
      {"😀" + chinese(100), "😀" + chinese(82) + ".png"},
  };
  for (const auto& [requested, expected] : cases) {
    const std::string name = clean_download_name(requested);
    EXPECT_EQ(name, expected) << requested;
    EXPECT_LE(name.size(), 255u) << requested;
  }
  // Saved for real, with clash numbers: every name is taken by the file system and ends in the suffix.
  quorvel::test::TempDir dir;
  // Twelve saves under one long name: the first keeps ".jpg", and later ones end in " (i).jpg"
  // while staying within 255 bytes. So the stem shrinks further to make room for the clash number.
  for (int i = 0; i < 12; ++i) {
    const fs::path p = dir / ".quorvel-dl-x.part";
    quorvel::test::write_file(p, std::to_string(i));
    const fs::path saved = place_download(p, dir.path(), chinese(100) + ".jpg");
    const std::string name = saved.filename().string();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.ends_with(i == 0 ? ".jpg" : " (" + std::to_string(i) + ").jpg")) << name;
    EXPECT_EQ(quorvel::test::read_file(saved), std::to_string(i));
  }
}

TEST(DownloadNames, NumbersClashesAndNeverReplaces) {
  quorvel::test::TempDir dir;
  const auto part = [&](const std::string& content) {
    const fs::path p = dir / ".quorvel-dl-x.part";
    quorvel::test::write_file(p, content);
    return p;
  };
  // The second save under the same cleaned name becomes " (1)", and the first file keeps its
  // content.
  EXPECT_EQ(place_download(part("one"), dir.path(), "a/b:c?.png").filename(), "a_b_c_.png");
  EXPECT_EQ(place_download(part("two"), dir.path(), "a/b:c?.png").filename(), "a_b_c_ (1).png");
  EXPECT_EQ(quorvel::test::read_file(dir / "a_b_c_.png"), "one");

  // Another program takes the name between the look and the move: its file stays.
  set_place_hook_for_tests([&](const fs::path& target) {
    // The hook runs just before the move into `target`. Writing race.png there makes the save fall
    // back to "race (1).png" and leave the other file as it was.
    if (target.filename() == "race.png") quorvel::test::write_file(target, "theirs");
  });
  EXPECT_EQ(place_download(part("ours"), dir.path(), "race.png").filename(), "race (1).png");
  set_place_hook_for_tests({});
  EXPECT_EQ(quorvel::test::read_file(dir / "race.png"), "theirs");
  EXPECT_EQ(quorvel::test::read_file(dir / "race (1).png"), "ours");
}

}  // namespace
}  // namespace quorvel::backend::assets
