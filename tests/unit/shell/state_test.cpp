// The state record's own parsers and the folder-name comparison text.
#include "shell/state.h"

#include <gtest/gtest.h>

#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ProcessIds, ParseAsUnsigned32BitOrZero) {
  EXPECT_EQ(parse_process_id("1234"), 1234u);
  EXPECT_EQ(parse_process_id("4294967295"), 4294967295u);
  // Any text other than plain decimal digits in 0..4294967295 gives 0: a leading space, a sign,
  // trailing letters, and one past the 32-bit maximum.
  for (const char* bad : {"", "abc", "-5", "4294967296", "12x", " 12"}) EXPECT_EQ(parse_process_id(bad), 0u) << bad;
}

TEST(PathText, ComparesCanonicalFoldersWithoutFoldingCase) {
  TempDir dir;
  fs::create_directories(dir / "Engine");
  fs::create_directories(dir / "x");
  // A trailing slash and a ".." through an existing sibling both give the same text as the plain
  // folder path.
  EXPECT_EQ(normalize_path_text((dir / "Engine").string() + "/"), normalize_path_text((dir / "Engine").string()));
  EXPECT_EQ(normalize_path_text((dir / "x" / ".." / "Engine").string()), normalize_path_text((dir / "Engine").string()));
  EXPECT_NE(normalize_path_text((dir / "engine").string()), normalize_path_text((dir / "Engine").string()))
      << "letter case is significant on Linux";
  // A missing relative path is made absolute against the current folder; a missing absolute path
  // comes back exactly as written.
  EXPECT_EQ(normalize_path_text("missing-relative"), (fs::current_path() / "missing-relative").string());
  EXPECT_EQ(normalize_path_text("/no/such/Folder"), "/no/such/Folder");
}

}  // namespace
}  // namespace quorvel::shell
