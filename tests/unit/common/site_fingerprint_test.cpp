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
  EXPECT_EQ(first->size(), 64u);
  write_file(dir / "notes.txt", "n");
  EXPECT_EQ(site_fingerprint(dir.path(), false, "b1"), first);
  EXPECT_NE(site_fingerprint(dir.path(), false, "b2"), first) << "the build id is part of the digest";
  write_file(dir / "style.css", "body{}\n");
  EXPECT_NE(site_fingerprint(dir.path(), false, "b1"), first);
}

TEST(EmbeddedSite, HoldsThePageAndVersion) {
  const auto bytes = embedded_site_archive();
  ASSERT_GT(bytes.size(), 100u);
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_GE(zip_name_locate(archive, "index.html", 0), 0);
  EXPECT_GE(zip_name_locate(archive, "version.json", 0), 0);
  zip_close(archive);
}

}  // namespace
}  // namespace quorvel
