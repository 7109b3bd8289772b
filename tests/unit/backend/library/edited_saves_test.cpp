// Edited PNG images stored as library images.
#include "backend/library/edited_saves.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/imaging/png_srgb.h"
#include "backend/engine/settings.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::library_png;

// Builds a request whose body and content type are set by the fixture's post_body helper. The
// query string can carry a filename for kinds that replace a named file.
Request png_request(const std::string& body, const std::string& type = "image/png", const std::string& query = "") {
  Request request;
  request.query = query;
  backend::testing::post_body(request, body, type);
  return request;
}

// Saving the same bytes as a board twice returns the same name and leaves the file's modification
// time unchanged, so the second save writes nothing.
TEST(EditedSaves, StoresBoardsOnceAndNamesTheOthers) {
  quorvel::test::TempDir dir;
  const fs::path output = dir / "output";
  fs::create_directories(output);
  engine::set_active_folders({dir.path().string(), output.string()});
  const std::string png = library_png();

  Request first = png_request(png);
  const Response board = save_edited_image(first, EditedKind::Board);
  ASSERT_EQ(board.status, 200) << board.body;
  const std::string name = json::parse(board.body)["filename"];
  EXPECT_TRUE(name.starts_with("Quorvel_character_board_"));
  // The stored bytes are compared with ensure_png_srgb of the upload, not with the raw upload.
  EXPECT_EQ(quorvel::test::read_file(output / name), ensure_png_srgb(png));
  const auto before = fs::last_write_time(output / name);
  Request second = png_request(png);
  EXPECT_EQ(json::parse(save_edited_image(second, EditedKind::Board).body)["filename"], name);
  EXPECT_EQ(fs::last_write_time(output / name), before);

  Request color = png_request(png);
  const std::string color_name = json::parse(save_edited_image(color, EditedKind::Color).body)["filename"];
  // A color name is the prefix plus 32 characters plus ".png", so 14 + 32 + 4 = 50 characters.
  EXPECT_EQ(color_name.size(), std::string("Quorvel_color_").size() + 32 + 4);
  EXPECT_TRUE(fs::exists(output / color_name));

  const std::string cutout = "Quorvel_background_removal_" + std::string(32, 'a') + ".png";
  // A cutout may replace a file named in the query, but only when the name has the
  // background_removal prefix. A create name gets 400.
  Request replace = png_request(png, "image/png", "filename=" + cutout);
  EXPECT_EQ(json::parse(save_edited_image(replace, EditedKind::Cutout).body)["filename"], cutout);
  Request bad_name = png_request(png, "image/png", "filename=Quorvel_create_1.png");
  EXPECT_EQ(save_edited_image(bad_name, EditedKind::Cutout).status, 400);
  // A PNG body declared as image/jpeg is refused before any decoding.
  Request jpeg = png_request(png, "image/jpeg");
  EXPECT_EQ(save_edited_image(jpeg, EditedKind::Color).status, 400);
  // A PNG signature followed by garbage gets an error message in the body instead of a stored
  // file.
  Request broken = png_request("\x89PNG\r\n\x1a\nbroken");
  EXPECT_EQ(json::parse(save_edited_image(broken, EditedKind::Color).body)["error"], "图片过大或格式不支持");
}

}  // namespace
}  // namespace quorvel::backend::assets
