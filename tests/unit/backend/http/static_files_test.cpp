// The versioned index: which references get a tag, and the tag's formula.
#include "backend/http/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "test_support.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;

// Writes `size` bytes to `path` and sets its modification time to `ns` nanoseconds.
void file_at(const fs::path& path, size_t size, long long ns) {
  test::write_file(path, std::string(size, 'x'));
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(VersionedIndex, TagsLocalReferencesFromTimeAndSize) {
  test::TempDir dir;
  const fs::path site = dir / "site";
  // (1,700,000,000,123,456,789 ns / 1,000,000) XOR (100 << 12) = 1700000000123 ^ 409600
  file_at(site / "app.js", 100, 1'700'000'000'123'456'789LL);
  file_at(site / "css" / "style.css", 5, 1'000'000'000LL);  // 1000 ^ (5 << 12) = 0x53e8
  file_at(dir / "outside.js", 10, 1'000'000'000LL);
  fs::create_symlink(dir / "outside.js", site / "linked.js");
  const std::string app = "?v=" + [] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", 1'700'000'000'123ULL ^ (100ULL << 12));
    return std::string(buf);
  }();

  const struct {
    std::string html, rendered;
  } cases[] = {
      {R"(<script src="app.js"></script>)", R"(<script src="app.js)" + app + R"("></script>)"},
      {R"(<link href='css/style.css?v=old-1'>)", R"(<link href='css/style.css?v=53e8'>)"},
      {R"(<script src="/app.js">)", R"(<script src="/app.js)" + app + R"(">)"},
      {R"(<script src="missing.js">)", R"(<script src="missing.js">)"},
      {R"(<script src="../outside.js">)", R"(<script src="../outside.js">)"},
      {R"(<script src="linked.js">)", R"(<script src="linked.js">)"},
      {R"(<img src="photo.gif">)", R"(<img src="photo.gif">)"},
      {R"(<script src="app.js?x=1">)", R"(<script src="app.js?x=1">)"},
      {R"(<a href="app.js">雪</a><b src="app.js">)",
       R"(<a href="app.js)" + app + R"(">雪</a><b src="app.js)" + app + R"(">)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_versioned_index(c.html, fs::canonical(site)), c.rendered) << c.html;
  }
}

}  // namespace
}  // namespace quorvel::backend
