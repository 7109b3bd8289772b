// Log tails read backwards: line counts, byte limits, cut lines, the older file, links.
#include "backend/maintenance/log_tail.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(LogTail, LastLinesOfATextAndCutLines) {
  EXPECT_EQ(last_lines("a\nb\r\nc\n", 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(last_lines("a\nb", 5), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(last_lines("", 5).empty());
  std::string long_line;
  for (int i = 0; i < 5000; ++i) long_line += "长";
  const auto cut = last_lines(long_line, 1);
  EXPECT_EQ(cut[0].size(), kMaxLineChars * 3);  // characters, never a split sequence
}

TEST(LogTail, ReadsOnlyTheEndOfAFile) {
  TempDir dir;
  const fs::path log = dir / "big.log";
  {
    std::ofstream out(log, std::ios::binary);
    const std::string filler(1000, 'f');
    for (int i = 0; i < 4000; ++i) out << filler << "\n";  // ~4 MB that must not be read
    out << numbered(1, 10);
  }
  const auto lines = tail_file(log, 5, kMaxTailBytes);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"line 6", "line 7", "line 8", "line 9", "line 10"}));
  // A byte limit inside a line drops the cut line.
  const auto few = tail_file(log, 100, 27);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->front(), "line 8");
  EXPECT_FALSE(tail_file(dir / "missing.log", 5, 100));
  fs::create_symlink(log, dir / "link.log");
  EXPECT_FALSE(tail_file(dir / "link.log", 5, 100));
  fs::create_directory(dir / "folder.log");
  EXPECT_FALSE(tail_file(dir / "folder.log", 5, 100));
}

TEST(LogTail, DesktopLogBesideTheUpdateFolderToppedUpFromTheOlderFile) {
  TempDir dir;
  const fs::path updates = dir / "desktop/updates";
  fs::create_directories(updates);
  EXPECT_FALSE(desktop_log_tail(updates));
  write_file(dir / "desktop/desktop.log.1", numbered(1, 1000));
  write_file(dir / "desktop/desktop.log", numbered(1001, 1100));
  const auto tail = desktop_log_tail(updates);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, numbered(601, 1100));
  write_file(dir / "desktop/desktop.log", numbered(1, 700));
  EXPECT_EQ(*desktop_log_tail(updates), numbered(201, 700));
  fs::remove(dir / "desktop/desktop.log");
  EXPECT_EQ(*desktop_log_tail(updates), numbered(501, 1000));
  EXPECT_FALSE(desktop_log_tail(fs::path()));
}

}  // namespace
}  // namespace quorvel::backend::maintenance
