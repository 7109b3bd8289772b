// Character boards: snapshot normalisation and pruning that drops only what is proven gone.
#include "backend/library/character_boards.h"

#include <gtest/gtest.h>

#include "backend/library/history_store.h"
#include "backend/errors.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Board names are this prefix, 64 repeated characters and ".png". A name of another shape
// (Quorvel_s1_.png) is refused when saving.
const std::string kBoard = "Quorvel_character_board_" + std::string(64, 'a') + ".png";
const std::string kBoard2 = "Quorvel_character_board_" + std::string(64, 'b') + ".png";

// These build the smallest shot and image entries that normalisation keeps.
json shot(const std::string& id) { return {{"id", id}, {"title", "t"}, {"prompt", "p"}}; }
json image(const std::string& name) { return {{"filename", name}}; }

TEST(CharacterBoardNormalisation, FieldsAreCutAndDefaulted) {
  const std::string long_id(70, 'i');
  json snapshot = {
      {"updatedAt", 1712.9},
      {"description", std::string(1200, 'd')},
      {"model", "other"},
      {"megapixels", 3},
      {"hd", "yes"},
      {"shots", json::array({
                    {{"id", long_id}, {"title", 12}, {"ratio", ""}, {"category", nullptr}, {"prompt", std::string(600, 'p')},
                     {"presetId", "front"}, {"viewColumn", 2}},
                    "not an object",
                    {{"id", ""}},
                    {{"id", "b"}, {"presetId", 4}, {"viewColumn", 1.5}},
                })},
      {"shotImages", {{long_id, {{"filename", "Quorvel_x_.png"}, {"hd", {{"filename", "Quorvel_x_hd_.png"}}}}},
                      {"b", {{"filename", "../evil.png"}}}}},
  };
  // A null second argument means there is no earlier board to protect.
  const json board = normalize_board(snapshot, nullptr, false);
  // 1712.9 becomes 1712: the fraction is dropped, not rounded.
  EXPECT_EQ(board["updatedAt"], 1712);
  // The description is cut to 1000 characters, and a missing baseDescription becomes "".
  EXPECT_EQ(board["description"].get<std::string>().size(), 1000u);
  EXPECT_EQ(board["baseDescription"], "");
  // An unknown model falls back to z_image_turbo, while moss_image is kept (see below).
  EXPECT_EQ(board["model"], "z_image_turbo");
  // megapixels 3 becomes 1 here, while 4 is kept and true also becomes 1.
  EXPECT_EQ(board["megapixels"], 1);
  EXPECT_EQ(board["hd"], false);
  // Of four shot entries, the non-object and the one with an empty id are dropped.
  ASSERT_EQ(board["shots"].size(), 2u);
  const json first = board["shots"][0];
  // The id is cut to 64 characters and the numeric title becomes the text "12". An empty ratio
  // becomes "3:4", a null category becomes "custom", and the prompt is cut to 500 characters.
  EXPECT_EQ(first["id"], std::string(64, 'i'));
  EXPECT_EQ(first["title"], "12");
  EXPECT_EQ(first["ratio"], "3:4");
  EXPECT_EQ(first["category"], "custom");
  EXPECT_EQ(first["prompt"].get<std::string>().size(), 500u);
  EXPECT_EQ(first["presetId"], "front");
  EXPECT_EQ(first["viewColumn"], 2);
  // presetId 4 (not text) and viewColumn 1.5 (not an integer) are removed rather than defaulted.
  EXPECT_FALSE(board["shots"][1].contains("presetId"));
  EXPECT_FALSE(board["shots"][1].contains("viewColumn"));
  // The image found under the uncut id is stored under the cut one.
  const json expected_images = {
      {std::string(64, 'i'),
       {{"filename", "Quorvel_x_.png"},
        {"url", "/api/image?filename=Quorvel_x_.png&subfolder=&type=output"},
        {"hd", {{"filename", "Quorvel_x_hd_.png"}, {"url", "/api/image?filename=Quorvel_x_hd_.png&subfolder=&type=output"}}}}}};
  // Row b's "../evil.png" is dropped. Each kept image, the nested hd one included, gains a url
  // built from its filename with an empty subfolder and type output.
  EXPECT_EQ(board["shotImages"], expected_images);

  json many = json::array();
  for (int i = 0; i < 130; ++i) many.push_back(shot("s" + std::to_string(i)));
  // 130 shots are capped at 120.
  EXPECT_EQ(normalize_board({{"shots", many}, {"megapixels", 4}, {"model", "moss_image"}}, nullptr, false)["shots"].size(), 120u);
  EXPECT_EQ(normalize_board({{"megapixels", 4}}, nullptr, false)["megapixels"], 4);
  EXPECT_EQ(normalize_board({{"megapixels", true}}, nullptr, false)["megapixels"], 1);
  EXPECT_EQ(normalize_board({{"model", "moss_image"}}, nullptr, false)["model"], "moss_image");

  // A snapshot without shots does not wipe a board that has shots and images, unless allowed.
  const json existing = normalize_board(
      {{"shots", json::array({shot("a")})}, {"shotImages", {{"a", image("Quorvel_a_.png")}}}}, nullptr, false);
  // With false as the third argument, an empty shot list keeps the existing board's shots and
  // images; true lets the empty list replace them.
  EXPECT_EQ(normalize_board({{"shots", json::array()}}, existing, false)["shots"], existing["shots"]);
  EXPECT_EQ(normalize_board({{"shots", json::array()}}, existing, false)["shotImages"], existing["shotImages"]);
  EXPECT_EQ(normalize_board({{"shots", json::array()}}, existing, true)["shots"], json::array());
}

// The fixture writes two board images and two shot images as library PNGs. It points the trash
// clock at `now`, so a test moves time by changing that field; TearDown puts the default clock
// back.
class CharacterBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(output);
    for (const std::string& name : {kBoard, kBoard2, std::string("Quorvel_s1_.png"), std::string("Quorvel_s2_.png")}) {
      backend::testing::put_image(output / name, backend::testing::library_png());
    }
    set_trash_clock_for_tests([this] { return now; });
  }
  void TearDown() override { set_trash_clock_for_tests({}); }
  json save(const std::string& name, const json& snapshot) {
    return save_board(output, {{"filename", name}, {"snapshot", snapshot}});
  }

  quorvel::test::TempDir dir;
  fs::path output = dir / "output";
  double now = 1'800'000'000.0;
};

TEST_F(CharacterBoards, SavingChecksTheBoardImage) {
  // Maps a ValidationError to its text, a filesystem error to "file error", and a successful save
  // to "".
  auto message = [&](const json& request) {
    try {
      save_board(output, request);
    } catch (const ValidationError& e) {
      return std::string(e.what());
    } catch (const fs::filesystem_error&) {
      return std::string("file error");
    }
    return std::string();
  };
  EXPECT_EQ(message({{"filename", "Quorvel_s1_.png"}, {"snapshot", json::object()}}), "设定板名称无效");
  EXPECT_EQ(message({{"filename", kBoard}, {"snapshot", json::array()}}), "设定板信息无效");
  // A well-formed board name whose image file does not exist fails with a filesystem error, not a
  // validation message.
  EXPECT_EQ(message({{"filename", "Quorvel_character_board_" + std::string(64, 'c') + ".png"}, {"snapshot", json::object()}}),
            "file error");
  EXPECT_EQ(message({{"filename", kBoard}, {"snapshot", json::object()}}), "");
}

TEST_F(CharacterBoards, PruningDropsOnlyWhatIsGoneFromFolderAndTrash) {
  save(kBoard, {{"shots", json::array({shot("1"), shot("2"), shot("3")})},
                {"shotImages", {{"1", image("Quorvel_s1_.png")}, {"2", image("Quorvel_s2_.png")}}}});
  save(kBoard2, {{"shots", json::array({shot("1")})}});
  // A shot image in the trash still counts; one deleted for good is dropped with its shot.
  delete_image(output, "Quorvel_s1_.png");
  // Shot image 1 went to the trash with delete_image, while shot image 2 is removed from disk for
  // good.
  fs::remove(output / "Quorvel_s2_.png");
  json boards = read_boards(output);
  ASSERT_TRUE(boards.contains(kBoard));
  // Shot 2 is dropped along with its image; shot 3 never had an image, so it stays.
  EXPECT_EQ(boards[kBoard]["shots"].size(), 2u);  // shot 3 has no image yet: kept
  EXPECT_TRUE(boards[kBoard]["shotImages"].contains("1"));
  EXPECT_FALSE(boards[kBoard]["shotImages"].contains("2"));
  // Pruning writes its result back: the stored file equals the returned boards.
  EXPECT_EQ(json::parse(quorvel::test::read_file(output / ".quorvel-character-boards.json")), boards);

  // A board whose image is in the trash stays until the trash entry expires.
  delete_image(output, kBoard2);
  EXPECT_TRUE(read_boards(output).contains(kBoard2));
  // Moving the clock by the full retention time and listing the trash expires the entry, and only
  // then does the board drop out.
  now += kTrashRetentionSeconds;
  list_trash(output);
  EXPECT_FALSE(read_boards(output).contains(kBoard2));
}

TEST_F(CharacterBoards, AFolderWithoutLibraryImagesPrunesNothing) {
  save(kBoard, {{"shots", json::array({shot("1")})}, {"shotImages", {{"1", image("Quorvel_s1_.png")}}}});
  const std::string before = quorvel::test::read_file(output / ".quorvel-character-boards.json");
  // Removing every Quorvel_ file leaves a folder with no library images at all.
  for (const auto& e : fs::directory_iterator(output)) {
    if (e.path().filename().string().starts_with("Quorvel_")) fs::remove(e.path());
  }
  EXPECT_TRUE(read_boards(output).contains(kBoard));
  // The stored file is byte-identical afterwards, so nothing was rewritten.
  EXPECT_EQ(quorvel::test::read_file(output / ".quorvel-character-boards.json"), before);
}

TEST_F(CharacterBoards, ADamagedFileIsQuarantined) {
  // The key is not a board name, and the read answers with an empty object instead of throwing.
  quorvel::test::write_file(output / ".quorvel-character-boards.json", R"({"Quorvel_x_.png":{}})");
  EXPECT_EQ(read_boards(output), json::object());
}

}  // namespace
}  // namespace quorvel::backend::assets
