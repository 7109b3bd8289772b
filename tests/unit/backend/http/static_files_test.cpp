// The versioned index: which references get a tag, and the tag's formula.
#include "backend/http/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <regex>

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

// References far longer than any real one are scanned like short ones, without running out
// of stack: a run of "./" that names app.js is tagged, runs that name nothing stay as written,
// and the references after them are still tagged.
TEST(VersionedIndex, LongReferencesAreScannedLikeShortOnes) {
  test::TempDir dir;
  const fs::path site = dir / "site";
  file_at(site / "app.js", 100, 1'000'000'000LL);  // 1000 ^ (100 << 12) = 0x643e8
  std::string dots;
  for (int i = 0; i < 20000; ++i) dots += "./";
  const std::string nothing(40000, 'a');
  const std::string old_tag(40000, '1');
  const std::string tagged = R"(<script src="app.js?v=643e8">)";
  const struct {
    std::string html, rendered;
  } cases[] = {
      {"<script src=\"" + dots + "app.js\"><script src=\"app.js\">",
       "<script src=\"" + dots + "app.js?v=643e8\">" + tagged},
      {"<script src=\"" + nothing + ".js\"><script src=\"app.js\">", "<script src=\"" + nothing + ".js\">" + tagged},
      {"<img src=\"" + nothing + "\"><script src=\"app.js\">", "<img src=\"" + nothing + "\">" + tagged},
      {"<script src=\"app.js?v=" + old_tag + "\">", tagged},
      {"<script src=\"app.js?v=" + old_tag, "<script src=\"app.js?v=" + old_tag},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_versioned_index(c.html, fs::canonical(site)), c.rendered) << c.html.substr(0, 40);
  }
}

// The scan follows the rule the index was first scanned with, a regular expression: on many
// short pages made of the rule's own pieces, every match of the expression is rendered as it
// would be alone, and everything else is left as written.
TEST(VersionedIndex, ScanAgreesWithTheRegularExpressionOnShortPages) {
  test::TempDir dir;
  const fs::path site = dir / "site";
  file_at(site / "a.js", 1, 1'000'000'000LL);
  file_at(site / "a.css", 2, 2'000'000'000LL);
  file_at(site / "x" / "a.json", 3, 3'000'000'000LL);
  const fs::path root = fs::canonical(site);
  const std::regex rule(
      R"(((?:src|href)=["'])([A-Za-z0-9_./-]+\.(?:js|css|png|ico|webp|svg|json))(?:\?v=[^"']*)?(["']))");
  const std::vector<std::string> pieces = {"src=\"", "href='", "src='", "src=", "href=", "a.js", "a.css", "x/a.json",
                                           "b.js", "a", ".js", ".json", "?v=", "?v=9", "\"", "'", "=", " ", ".",
                                           "/", "x/", "?", "雪"};
  int matches = 0;
  std::mt19937 random(21);
  for (int round = 0; round < 20000; ++round) {
    std::string html;
    const int count = static_cast<int>(random() % 14);
    for (int k = 0; k < count; ++k) html += pieces[random() % pieces.size()];
    std::string expected;
    auto last = html.cbegin();
    for (std::sregex_iterator it(html.begin(), html.end(), rule), end; it != end; ++it) {
      expected.append(last, (*it)[0].first);
      expected += render_versioned_index((*it)[0].str(), root);
      last = (*it)[0].second;
      ++matches;
    }
    expected.append(last, html.cend());
    ASSERT_EQ(render_versioned_index(html, root), expected) << html;
  }
  EXPECT_GT(matches, 400) << "the pages hold enough references to mean something";
}

}  // namespace
}  // namespace quorvel::backend
