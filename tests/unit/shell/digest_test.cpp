// The update flow's file check: digest, length and first bytes, read in blocks.
#include "shell/digest.h"

#include <gtest/gtest.h>

#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

using test::TempDir;
using test::write_file;

TEST(FileCheck, DigestLengthAndHeadAcrossBlocks) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // Three 65,536-byte blocks hold 196,608 bytes, so 200,000 leaves 7,392 for a partial fourth
  // block, and the digest must carry across every block edge.
  std::string large(200'000, '\0');  // more than three 64 KiB blocks
  // Since 251 does not divide 65,536, each block starts at a different point in the pattern, so a
  // dropped or reordered block changes the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  for (const Case& c : {Case{"empty", ""}, Case{"shorter than the head", "\x7f" "E"},
                        Case{"several blocks", "\x7f" "ELF" + large}}) {
    write_file(dir / "file", c.content);
    const auto check = check_file(dir / "file");
    ASSERT_TRUE(check) << c.name << ": " << check.error;
    EXPECT_EQ(check->size, c.content.size()) << c.name;
    // substr clamps, so the empty file expects an empty head and the two-byte file expects both
    // bytes.
    EXPECT_EQ(check->head, c.content.substr(0, 4)) << c.name;
    EXPECT_EQ(check->sha256, sha256_hex({reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size()}))
        << c.name;
  }
}

TEST(FileCheck, AMissingFileNamesTheReason) {
  TempDir dir;
  const auto check = check_file(dir / "missing");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error, "无法读取更新文件：[Errno 2] No such file or directory");
}

}  // namespace
}  // namespace quorvel::shell
