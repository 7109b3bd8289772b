// The output image a character-studio request names.
#include "backend/library/character_reference.h"

#include <gtest/gtest.h>

#include "backend/errors.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A reference is read only when source_page is "character": without it, or with no
// output_reference, the result is nullopt. A missing or oversized output falls to
// fallback_reference. Exactly kMaxReferenceBytes is accepted and one byte more is not. Without a
// fallback, a missing or oversized file throws. A ".." name and a symlink each get their own
// message.
TEST(CharacterReference, ReadsTheNamedOutputOrItsFallback) {
  quorvel::test::TempDir dir;
  const fs::path output = dir / "output";
  fs::create_directories(output);
  quorvel::test::write_file(output / "Quorvel_a_.png", "first");
  quorvel::test::write_file(output / "Quorvel_b_.png", "second");
  quorvel::test::write_file(output / "Quorvel_big_.png", std::string(kMaxReferenceBytes + 1, 'x'));
  quorvel::test::write_file(output / "Quorvel_edge_.png", std::string(kMaxReferenceBytes, 'y'));

  auto ref = [&](const json& extra) {
    json request = {{"source_page", "character"}};
    request.update(extra);
    return character_reference(request, output);
  };
  EXPECT_EQ(ref({{"output_reference", "Quorvel_a_.png"}}), "first");
  EXPECT_EQ(ref({{"output_reference", "Quorvel_gone_.png"}, {"fallback_reference", "Quorvel_b_.png"}}), "second");
  EXPECT_EQ(ref({{"output_reference", "Quorvel_big_.png"}, {"fallback_reference", "Quorvel_b_.png"}}), "second");
  EXPECT_EQ(ref({{"output_reference", "Quorvel_edge_.png"}})->size(), kMaxReferenceBytes);
  EXPECT_EQ(character_reference({{"output_reference", "Quorvel_a_.png"}}, output), std::nullopt);
  EXPECT_EQ(ref(json::object()), std::nullopt);

  auto message = [&](const json& extra) {
    try {
      ref(extra);
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message({{"output_reference", "../secret.png"}}), "图片名称无效");
  EXPECT_EQ(message({{"output_reference", "Quorvel_gone_.png"}}), "无法读取参考图或图片超过 18 MB，请重新选择图片");
  EXPECT_EQ(message({{"output_reference", "Quorvel_big_.png"}}), "无法读取参考图或图片超过 18 MB，请重新选择图片");
  fs::create_symlink(output / "Quorvel_a_.png", output / "Quorvel_link_.png");
  EXPECT_EQ(message({{"output_reference", "Quorvel_link_.png"}}), "不允许符号链接或重解析点");
}

}  // namespace
}  // namespace quorvel::backend::assets
