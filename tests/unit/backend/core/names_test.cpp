// Upload names: content-addressed, and only names of that shape are taken back from the engine.
#include "backend/core/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quorvel::backend::core {
namespace {

TEST(UploadNames, AreContentAddressed) {
  const std::string bytes = "picture bytes";
  const struct {
    const char* extension;
    const char* ending;
  } cases[] = {{"JPEG", ".jpg"}, {"jpg", ".jpg"}, {".PNG", ".png"}, {"webp", ".webp"}, {"gif", ".png"}, {"", ".png"}};
  std::set<std::string> stems;
  for (const auto& c : cases) {
    const std::string name = upload_name(bytes, c.extension);
    EXPECT_EQ(name.size(), 8 + 32 + std::string(c.ending).size()) << name;
    EXPECT_EQ(name.substr(0, 8), "quorvel_");
    EXPECT_EQ(name.substr(40), c.ending);
    stems.insert(name.substr(0, 40));
  }
  EXPECT_EQ(stems.size(), 1u);
  EXPECT_EQ(upload_name(bytes, "JPEG"), upload_name(bytes, "jpg"));
  EXPECT_NE(upload_name("other", "png"), upload_name(bytes, "png"));
}

TEST(UploadNames, OnlyContentAddressedNamesAreTakenBack) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {upload_name("bytes", "png"), true},
      {upload_name("bytes", "jpg"), true},
      {"quorvel_" + hex + ".png", true},
      {"quorvel_" + hex + ".jpg", true},
      {"quorvel_" + hex + ".webp", true},
      // The engine may report the name in another letter case: it is still ours.
      {"quorvel_0123456789ABCDEF0123456789abcdef.png", true},
      {"Quorvel_0123456789ABCDEF0123456789ABCDEF.WEBP", true},
      {"", false},
      {"quorvel_" + hex, false},
      {"quorvel_" + hex.substr(1) + ".png", false},
      {"quorvel_" + hex + "0.png", false},
      {"quorvel_" + hex.substr(1) + "g.png", false},
      {"quorvel_" + hex + ".jpeg", false},
      {"quorvel_" + hex + ".gif", false},
      {"quorvel_" + hex + ".png.png", false},
      {"quorvel_" + hex + ".png/..", false},
      {"sub/quorvel_" + hex + ".png", false},
      {"../quorvel_" + hex + ".png", false},
      {"quorvel_" + hex + " (1).png", false},
      {"example.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_content_upload_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace quorvel::backend::core
