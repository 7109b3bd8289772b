/*
 * Tests the site fingerprint in four ways: which files of a site folder are digested, that the
 * digest follows their content and the build id but not other files, and a fixed SHA-256 answer
 * for its byte framing. A last test checks that the embedded site archive holds index.html and
 * version.json.
 */
#include "common/site_fingerprint.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "common/embedded_site.h"
#include "test_support.h"

namespace quorvel {
namespace {

using test::TempDir;
using test::write_file;

TEST(SiteFingerprint, ChoosesTheMemberFiles) {
  TempDir dir;
  for (const char* name : {"app.js", "Test_x.py", "test_x.py", "README.md", "style.css", "index.html", "version.json",
                           "model_sources.json", "other.json", "workflows/edit.json", "workflows/a/b.json",
                           "workflows/Old.JSON", "sounds/a.js"}) {
    write_file(dir / name, "x");
  }
  // As expected here: .js, .css and .html files are kept, and of the two test files only Test_x.py
  // is. So are version.json and model_sources.json at the top, and .json under workflows at any
  // depth. The list is in byte order, so capitals come first. sounds/a.js, README.md, other.json
  // and Old.JSON are left out.
  EXPECT_EQ(site_fingerprint_names(dir.path()),
            (std::vector<std::string>{"Test_x.py", "app.js", "index.html", "model_sources.json", "style.css",
                                      "version.json", "workflows/a/b.json", "workflows/edit.json"}));
}

TEST(SiteFingerprint, ChangesWithContentNotWithOtherFiles) {
  TempDir dir;
  write_file(dir / "style.css", "body{}");
  write_file(dir / "app.js", "1");
  const auto first = site_fingerprint(dir.path(), false, "b1");
  ASSERT_TRUE(first);
  // 64 characters, the length of a SHA-256 digest written in hex.
  EXPECT_EQ(first->size(), 64u);
  write_file(dir / "notes.txt", "n");
  EXPECT_EQ(site_fingerprint(dir.path(), false, "b1"), first);
  EXPECT_NE(site_fingerprint(dir.path(), false, "b2"), first) << "the build id is part of the digest";
  // One added newline in a member file changes the digest.
  write_file(dir / "style.css", "body{}\n");
  EXPECT_NE(site_fingerprint(dir.path(), false, "b1"), first);
}

// The framing is what shell and backend must agree on byte for byte: name, zero byte,
// content, zero byte per file in name order, then the build entry. The answer was
// worked out apart from this code:
//   printf 'app.js\0a\0style.css\0\0workflows/x/y.json\0{}\0backend-build\0b1\0' | sha256sum
TEST(SiteFingerprint, FixedAnswerForASmallSite) {
  TempDir dir;
  write_file(dir / "workflows/x/y.json", "{}");
  write_file(dir / "style.css", "");
  write_file(dir / "app.js", "a");
  write_file(dir / "notes.txt", "left out");
  // The empty style.css is still framed, as its name and two zero bytes, while notes.txt adds
  // nothing.
  EXPECT_EQ(site_fingerprint(dir.path(), true, "b1"),
            std::optional<std::string>("60d6a6e62aab38794a404ba84cc9d09528697a61cf372eb038c0082b66fb31c3"));
}

TEST(EmbeddedSite, HoldsThePageAndVersion) {
  const auto bytes = embedded_site_archive();
  ASSERT_GT(bytes.size(), 100u);
  zip_error_t error;
  // With freep set to 0, the archive never frees the buffer, so bytes must outlive it until
  // zip_close.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_GE(zip_name_locate(archive, "index.html", 0), 0);
  EXPECT_GE(zip_name_locate(archive, "version.json", 0), 0);
  zip_close(archive);
}

}  // namespace
}  // namespace quorvel
