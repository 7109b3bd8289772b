// Serving image files beneath a folder: the name rules, links, streaming and the sRGB chunk.
#include "backend/library/image_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/imaging/png_srgb.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using backend::testing::library_png;

// The streamed body of a reply.
std::string body_of(const Response& reply) {
  if (!reply.stream) return reply.body;
  std::string out;
  reply.stream([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::string served_error_of(const Response& reply) { return nlohmann::json::parse(reply.body).value("error", ""); }

class ImageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "sub" / ".quorvel-trash");
    fs::create_directories(outside);
    quorvel::test::write_file(root / "a.png", library_png());
    quorvel::test::write_file(root / "sub" / "b.jpg", "jpeg bytes");
    quorvel::test::write_file(root / "sub" / ".quorvel-trash" / "t.webp", "webp bytes");
    quorvel::test::write_file(outside / "secret.png", library_png());
    fs::create_symlink(outside / "secret.png", root / "out.png");
    fs::create_symlink(outside, root / "away");
    fs::create_directories(root / "dir.png");
  }
  quorvel::test::TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
};

TEST_F(ImageServer, AnswersEachCase) {
  struct Case {
    std::string name, sub;
    int status;
    std::string error_or_type;
  };
  const Case cases[] = {
      {"a.png", "", 200, "image/png"},
      {"b.jpg", "sub", 200, "image/jpeg"},
      {"b.jpg", "sub/", 200, "image/jpeg"},
      {"t.webp", "sub/.quorvel-trash", 200, "image/webp"},
      {"", "", 400, "图片路径无效"},
      {"..", "", 400, "图片路径无效"},
      {"sub/b.jpg", "", 400, "图片路径无效"},
      {"a\\b.png", "", 400, "图片路径无效"},
      {"c:a.png", "", 400, "图片路径无效"},
      {"b.jpg", "/sub", 400, "图片路径无效"},
      {"b.jpg", "\\sub", 400, "图片路径无效"},
      {"b.jpg", "sub/../sub", 400, "图片路径无效"},
      {"a.png", "./", 400, "图片路径无效"},
      {"a.png", "x:y", 400, "图片路径无效"},
      {"a.txt", "", 400, "图片格式无效"},
      {"a", "", 400, "图片格式无效"},
      {"out.png", "", 400, "图片路径无效"},      // a link out of the root
      {"secret.png", "away", 400, "图片路径无效"},  // a linked folder
      {"missing.png", "", 404, "图片不存在或无法读取"},
      {"dir.png", "", 404, "图片不存在或无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in '" + c.sub + "'");
    const Response reply = serve_image(root, c.name, c.sub);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.header("Content-Type"), c.error_or_type);
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(served_error_of(reply), c.error_or_type);
    }
  }
}

TEST_F(ImageServer, InsertsTheSrgbChunkIntoUntaggedPngsAndCountsIt) {
  ASSERT_FALSE(srgb_iccp_chunk().empty());
  const std::string png = library_png();
  const Response reply = serve_image(root, "a.png");
  const std::string body = body_of(reply);
  EXPECT_EQ(body, ensure_png_srgb(png));
  EXPECT_EQ(body.size(), png.size() + srgb_iccp_chunk().size());
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));

  // Already tagged: served as it is.
  quorvel::test::write_file(root / "tagged.png", body);
  EXPECT_EQ(body_of(serve_image(root, "tagged.png")), body);
  // Not PNG inside: untouched.
  EXPECT_EQ(body_of(serve_image(root, "b.jpg", "sub")), "jpeg bytes");
}

TEST_F(ImageServer, StreamsLargeFilesInBlocksAndStopsWhenTheClientLeaves) {
  std::string big(kServeBlock * 2 + 123, 'x');
  quorvel::test::write_file(root / "big.bmp", big);
  const Response reply = serve_image(root, "big.bmp");
  ASSERT_TRUE(reply.stream);
  std::vector<std::size_t> pieces;
  std::string out;
  reply.stream([&](std::string_view piece) {
    pieces.push_back(piece.size());
    out.append(piece);
    return true;
  });
  EXPECT_EQ(out, big);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{kServeBlock, kServeBlock, 123}));
  int calls = 0;
  reply.stream([&](std::string_view) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

TEST(UploadName, MatchesTheUploadPattern) {
  EXPECT_TRUE(is_upload_name("quorvel_0123456789abcdef0123456789abcdef.png"));
  EXPECT_TRUE(is_upload_name("QUORVEL_0123456789ABCDEF0123456789abcdef.JPG"));
  EXPECT_TRUE(is_upload_name("quorvel_0123456789abcdef0123456789abcdef.webp"));
  EXPECT_FALSE(is_upload_name("quorvel_0123456789abcdef0123456789abcde.png"));
  EXPECT_FALSE(is_upload_name("quorvel_0123456789abcdef0123456789abcdeg.png"));
  EXPECT_FALSE(is_upload_name("quorvel_0123456789abcdef0123456789abcdef.gif"));
  EXPECT_FALSE(is_upload_name("x/quorvel_0123456789abcdef0123456789abcdef.png"));
}

}  // namespace
}  // namespace quorvel::backend::assets
