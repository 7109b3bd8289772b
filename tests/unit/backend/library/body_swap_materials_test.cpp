// The material library: indexes, custom pictures, paging, pictures and the library's edges.
#include "backend/library/body_swap_materials.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/library/image_tool_routes.h"
#include "backend/engine/engine_client.h"
#include "backend/errors.h"
#include "backend/imaging/image_fixtures.h"
#include "test_support.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::encode;

// Encodes a side-by-side noise image as PNG bytes, so each fixture picture is a real image file
// that can be decoded.
std::string png(int side = 4) { return encode(backend::testing::noise(side, side), ".png"); }

// The fixture builds one clothing library under `lib` that every test in this file shares. Its
// index mixes usable rows with rows that should be dropped, and its custom tree has a picture in a
// category folder, a loose top-level picture, a symlinked picture and a symlinked directory.
class Materials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first, so nothing cached while an earlier test's library was read carries over into
    // this freshly written one.
    clear_material_index_cache();
    fs::create_directories(lib / "costume/data");
    fs::create_directories(lib / "costume/img");
    // Four pictures sit in img. a_t.png is used as row a's thumbnail, and notes.txt is a
    // non-picture that the "text" row points at.
    for (const char* name : {"a.png", "a_t.png", "b.jpg", "c.png"}) test::write_file(lib / "costume/img" / name, png());
    test::write_file(lib / "costume/img/notes.txt", "text");
    test::write_file(dir / "outside.png", png());
    // link.png lies inside the folder but resolves to outside.png in the temp root, outside `lib`.
    fs::create_symlink(dir / "outside.png", lib / "costume/img/link.png");
    // Rows a and c are usable. Row 2 has a numeric id and a backslash path, and its thumbnail
    // leaves the folder. Rows up, abs, drive, link, text and gone each fail in a different way:
    // parent escape, absolute path, drive-letter path, symlink, non-picture and missing file. The
    // last entry is not an object. Only a, 2 and c are expected in listings.
    index({
        {{"id", "a"}, {"原图", "img/a.png"}, {"缩略图", "img/a_t.png"}, {"分类", "上衣"}, {"title", "Red Shirt"}},
        {{"id", 2}, {"原图", "img\\b.jpg"}, {"缩略图", "../outside.png"}, {"关键词", {"裙", "长"}}},
        {{"id", "c"}, {"原图", "img/c.png"}, {"分类", "上衣"}, {"检索", "Summer"}},
        {{"id", "up"}, {"原图", "../../outside.png"}, {"分类", "逃逸"}},
        {{"id", "abs"}, {"原图", (dir / "outside.png").string()}, {"分类", "逃逸"}},
        {{"id", "drive"}, {"原图", "C:/x.png"}, {"分类", "逃逸"}},
        {{"id", "link"}, {"原图", "img/link.png"}, {"分类", "逃逸"}},
        {{"id", "text"}, {"原图", "img/notes.txt"}, {"分类", "逃逸"}},
        {{"id", "gone"}, {"原图", "img/none.png"}, {"分类", "逃逸"}},
        "not a row",
    });
    fs::create_directories(lib / "自定义/服装/夏装");
    test::write_file(lib / "自定义/服装/夏装/白衬衫-short sleeve.png", png());
    test::write_file(lib / "自定义/服装/top-level.png", png());  // not inside a category folder
    // A symlinked picture inside a real category folder; fetching it is expected to give 404.
    fs::create_symlink(dir / "outside.png", lib / "自定义/服装/夏装/linked.png");
    fs::create_directories(dir / "elsewhere");
    test::write_file(dir / "elsewhere/far.png", png());
    // The 远方 category is a directory symlink to a folder outside the library; its far.png must not
    // be served.
    fs::create_directory_symlink(dir / "elsewhere", lib / "自定义/服装/远方");
  }
  // Overwrites the index that SetUp wrote, so tests can swap in other row sets or a malformed
  // index.
  void index(const json& rows) { test::write_file(lib / "costume/data/costume-zh.json", rows.dump()); }
  // Defaults ask for all categories, no search text, offset 0 and limit 60. The result goes
  // through dump and parse so assertions compare plain json.
  json list(const std::string& category = "", const std::string& q = "", long long offset = 0, long long limit = 60) {
    MaterialQuery query;
    query.type = "clothing";
    query.category = category;
    query.q = q;
    query.offset = offset;
    query.limit = limit;
    return json::parse(list_materials(lib, query).dump());
  }
  static std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["id"]);
    return out;
  }
  // The id is URL-encoded because custom ids carry slashes, spaces and non-ASCII text. Thumbnail
  // "0" asks for the full picture and "1" for the thumbnail.
  Response get(const std::string& type, const std::string& id, const std::string& thumbnail = "0") {
    Request request;
    request.method = "GET";
    request.query = "type=" + type + "&id=" + engine::url_encode(id) + "&thumbnail=" + thumbnail;
    return handle_material_image(request, lib);
  }
  // Yields "" when the body has no "error" field.
  static std::string error_of(const Response& r) { return json::parse(r.body).value("error", ""); }

  test::TempDir dir;
  fs::path lib = dir / "DVIL";
};

TEST_F(Materials, ListsUsableRowsAndCustomPictures) {
  const json page = list();
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a", "2", "c", "__custom__/夏装/白衬衫-short sleeve.png"}));
  // 上衣 comes from rows a and c. 未分类 appears for row 2, which has no 分类 field. 夏装 comes from the
  // custom folder.
  EXPECT_EQ(page["categories"], (json{"上衣", "未分类", "夏装"}));
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["has_more"], false);
  const json& a = page["items"][0];
  // A row with a title uses it as its name.
  EXPECT_EQ(a["name"], "Red Shirt");
  EXPECT_EQ(a["url"], "/api/body-swap/material-image?type=clothing&id=a");
  EXPECT_EQ(a["thumbnail_url"], "/api/body-swap/material-image?type=clothing&id=a&thumbnail=1");
  // Row 2 has no title, so its name is the id, " · ", then its keywords joined by spaces.
  EXPECT_EQ(page["items"][1]["name"], "2 · 裙 长");
  EXPECT_FALSE(page["items"][1].contains("thumbnail_url"));  // its thumbnail leaves the folder
  const json& custom = page["items"][3];
  EXPECT_EQ(custom["category"], "夏装");
  // The custom name is the part of the file name before the hyphen: "白衬衫-short sleeve.png" gives
  // "白衬衫".
  EXPECT_EQ(custom["name"], "白衬衫");
  EXPECT_FALSE(custom.contains("thumbnail_url"));
}

TEST_F(Materials, FiltersAndPages) {
  // Matching ignores case: "SHORT " finds "short sleeve" in the custom file name.
  EXPECT_EQ(ids(list("夏装", "SHORT ")), (std::vector<std::string>{"__custom__/夏装/白衬衫-short sleeve.png"}));
  // The search also reads c's 检索 field ("Summer"), and in the next line a's title.
  EXPECT_EQ(ids(list("", "summer")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids(list("", "red shirt")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(list("上衣")), (std::vector<std::string>{"a", "c"}));
  // Offset 1 with limit 2 over four items yields the second and third. has_more is true since 1 +
  // 2 < 4, and total counts every match, not just the page.
  const json page = list("", "", 1, 2);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"2", "c"}));
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["total"], 4);
  // An offset past the end gives an empty page, not an error.
  EXPECT_TRUE(list("", "", 9).at("items").empty());
}

TEST_F(Materials, RouteRefusals) {
  const auto listing = [&](const std::string& query) {
    Request request;
    request.query = query;
    return handle_materials(request, lib);
  };
  // Offset must be a non-negative integer and limit an integer from 1 to 200. Unparsable values
  // (x, 1.5) get a different message from out-of-range ones. Type person gives 503 because only
  // the costume folder exists.
  const struct {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"type=shoes", 400, "素材类型必须为 person、clothing、pose 或 hair"},
      {"type=clothing&offset=x", 400, "分页参数无效"},
      {"type=clothing&limit=1.5", 400, "分页参数无效"},
      {"type=clothing&offset=-1", 400, "offset 不能小于 0，limit 必须为 1 至 200"},
      {"type=clothing&limit=201", 400, "offset 不能小于 0，limit 必须为 1 至 200"},
      {"type=clothing&limit=0", 400, "offset 不能小于 0，limit 必须为 1 至 200"},
      {"type=person", 503, "本地素材库不完整，请将素材库复制到 ComfyUI/models/DVIL"},
  };
  for (const auto& c : cases) {
    const Response r = listing(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(error_of(r), c.error) << c.query;
  }
  // 200 is the inclusive upper bound for limit.
  EXPECT_EQ(listing("type=clothing&limit=200").status, 200);

  // An index that is a json object instead of an array is refused as badly formed.
  index(json::object());
  EXPECT_EQ(error_of(listing("type=clothing")), "素材索引格式无效");
  // When every row's picture is missing, the reply is a 503 with its own message, distinct from
  // the incomplete-library one.
  index({{{"id", "gone"}, {"原图", "img/none.png"}}});
  EXPECT_EQ(listing("type=clothing").status, 503);
  EXPECT_EQ(error_of(listing("type=clothing")), "素材索引存在，但素材图片缺失，请检查 ComfyUI/models/DVIL 目录");

  fs::remove_all(lib / "costume");
  // The costume folder replaced by a directory symlink is refused even though its target exists.
  fs::create_directory_symlink(dir / "elsewhere", lib / "costume");
  EXPECT_EQ(error_of(listing("type=clothing")), "素材目录超出本地图库");
}

TEST_F(Materials, PicturesOnlyForListedItems) {
  const Response a = get("clothing", "a");
  ASSERT_EQ(a.status, 200) << a.body;
  // A stored PNG is returned byte for byte.
  EXPECT_EQ(a.body, test::read_file(lib / "costume/img/a.png"));
  EXPECT_EQ(a.header("Content-Type"), "image/png");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(get("clothing", "a", "1").body, test::read_file(lib / "costume/img/a_t.png"));
  EXPECT_EQ(get("clothing", "__custom__/夏装/白衬衫-short sleeve.png").status, 200);

  // Thumbnail values other than 0 and 1 give 400. Every other refusal shares one 404 message:
  // unknown id, an escaping thumbnail, a parent escape, a symlinked file or directory, ".." inside
  // a custom id, a loose top-level custom picture, and a thumbnail request for a custom picture.
  const struct {
    std::string id, thumbnail;
    int status;
    std::string error;
  } cases[] = {
      {"a", "2", 400, "缩略图参数无效"},
      {"2", "1", 404, "找不到素材图片"},       // its thumbnail leaves the folder
      {"up", "0", 404, "找不到素材图片"},
      {"link", "0", 404, "找不到素材图片"},
      {"missing", "0", 404, "找不到素材图片"},
      {"__custom__/夏装/linked.png", "0", 404, "找不到素材图片"},
      {"__custom__/远方/far.png", "0", 404, "找不到素材图片"},
      {"__custom__/夏装/../../../outside.png", "0", 404, "找不到素材图片"},
      {"__custom__/top-level.png", "0", 404, "找不到素材图片"},
      {"__custom__/夏装/白衬衫-short sleeve.png", "1", 404, "找不到素材图片"},
  };
  for (const auto& c : cases) {
    const Response r = get("clothing", c.id, c.thumbnail);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(error_of(r), c.error) << c.id;
  }
}

TEST_F(Materials, OtherFormatsBecomePngAndBrokenOnesAreRefused) {
  // The image library is started before any conversion or decoding below.
  ensure_image_library();
  test::write_file(lib / "costume/img/g.gif", encode(backend::testing::noise(6, 5), ".gif"));
  // The first 40 bytes of a PNG make a truncated file.
  test::write_file(lib / "costume/img/broken.png", png().substr(0, 40));
  index({{{"id", "g"}, {"原图", "img/g.gif"}}, {{"id", "broken"}, {"原图", "img/broken.png"}}});
  const Response g = get("clothing", "g");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.header("Content-Type"), "image/png");
  // Decoding the reply shows it is a real image. The 6-pixel width survives, and it comes back
  // with four bands.
  const vips::VImage back = vips::VImage::new_from_buffer(g.body, "");
  EXPECT_EQ(back.width(), 6);
  EXPECT_EQ(back.bands(), 4);
  const Response broken = get("clothing", "broken");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(error_of(broken), "素材图片已损坏或尺寸过大");
}

// A stored JPEG is handed out as it is only when it is whole.
TEST_F(Materials, DamagedJpegsAreRefused) {
  // Each damaged JPEG comes with a label. Each is written as i.jpg under id i, and the label is
  // printed when a case fails.
  const auto damaged = backend::testing::damaged_jpegs(backend::testing::noise(400, 300));
  json rows = json::array();
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    test::write_file(lib / "costume/img" / (std::to_string(i) + ".jpg"), damaged[i].second);
    rows.push_back({{"id", std::to_string(i)}, {"原图", "img/" + std::to_string(i) + ".jpg"}});
  }
  index(rows);
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const Response r = get("clothing", std::to_string(i));
    EXPECT_EQ(r.status, 400) << damaged[i].first;
    EXPECT_EQ(error_of(r), "素材图片已损坏或尺寸过大") << damaged[i].first;
  }
}

}  // namespace
}  // namespace quorvel::backend::assets
