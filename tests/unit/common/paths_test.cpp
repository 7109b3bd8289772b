/*
 * Checks that resolve_path gives each folder one form. Links are followed, "." and ".." parts and
 * trailing separators are removed, and any missing tail is normalised after the existing part is
 * resolved.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ResolvePath, OneFormPerFolder) {
  TempDir dir;
  // The temp folder is made canonical first, so that the expected paths carry no link from the
  // temp location itself.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "Engine" / "sub");
  fs::create_symlink(real / "Engine", real / "link");
  struct Case {
    fs::path given;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {real / "Engine", real / "Engine"},
      {real / "Engine" / "", real / "Engine"},                      // trailing separator
      {real / "Engine" / "sub" / ".." / ".", real / "Engine"},       // dots
      {real / "link" / "sub", real / "Engine" / "sub"},              // links resolved
      {real / "link" / "missing" / "..", real / "Engine"},           // missing rest normalised
      {real / "link" / "missing" / "x", real / "Engine" / "missing" / "x"},
      {"/no/such/Folder/", "/no/such/Folder"},                       // letter case kept
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.given), c.expected) << c.given;
  // A relative path that does not exist is placed under the current directory.
  EXPECT_EQ(resolve_path("missing-relative"), fs::current_path() / "missing-relative");
}

}  // namespace
}  // namespace quorvel
