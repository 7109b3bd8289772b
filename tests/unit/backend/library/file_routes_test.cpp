// The library file routes: images, uploads with their slimmed previews, cached thumbnails.
#include "backend/library/file_routes.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "backend/library/history_index.h"
#include "backend/library/thumbnail_key.h"
#include "backend/engine/settings.h"
#include "backend/service_context.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using backend::testing::encode;
using backend::testing::noise;
using backend::testing::put_image;

// An upload name is the lowercase prefix, 32 hex characters and .png. handle_source refuses other
// names with 400, as other.png shows.
constexpr std::string_view kUpload = "quorvel_0123456789abcdef0123456789abcdef.png";

Request get(const std::string& query) {
  Request request;
  request.method = "GET";
  request.query = query;
  return request;
}

// Returns the "error" field of a JSON reply, or an empty string when the field is absent. The body
// must parse as JSON, or this throws.
std::string error_of(const Response& reply) { return nlohmann::json::parse(reply.body).value("error", ""); }

class FileRoutes : public ::testing::Test {
 protected:
  // Points the active folders at the temporary tree and writes one 640x320 noise PNG with a
  // library name into output, which every test here reads.
  void SetUp() override {
    fs::create_directories(output);
    fs::create_directories(comfy / "input");
    engine::set_active_folders({comfy.string(), output.string()});
    quorvel::test::write_file(output / "Quorvel_create_1.png", encode(noise(640, 320), ".png"));
  }
  quorvel::test::TempDir dir;
  fs::path comfy = dir / "comfy";
  fs::path output = dir / "comfy/output";
  fs::path cache = dir / "cache";
};

// The trash folder is refused in any letter case, even when it is reached through an encoded slash
// in subfolder. A request without type is served like type=output, while type=input is refused for
// this name.
TEST_F(FileRoutes, ImageRefusesTheTrashAndOtherTypes) {
  fs::create_directories(output / ".quorvel-trash");
  quorvel::test::write_file(output / ".quorvel-trash" / "x.png", "x");
  struct Case {
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"filename=Quorvel_create_1.png&type=output", 200},
      {"filename=Quorvel_create_1.png", 200},
      {"filename=Quorvel_create_1.png&type=input", 400},
      {"filename=&type=output", 400},
      {"filename=x.png&subfolder=.quorvel-trash", 400},
      {"filename=x.png&subfolder=.QUORVEL-TRASH", 400},
      {"filename=x.png&subfolder=a%2F.Quorvel-Trash", 400},
  };
  for (const Case& c : cases) {
    Request request = get(c.query);
    EXPECT_EQ(handle_image(request).status, c.status) << c.query;
  }
}

// A source request that finds no file gets 404. With only the .webp of the same stem under
// input/.quorvel-preview, that preview is served. Once the raw upload exists in input, it takes
// precedence, as the content type switching from image/webp to image/png shows.
TEST_F(FileRoutes, SourceFallsBackToTheSlimmedPreview) {
  Request bad = get("filename=other.png");
  EXPECT_EQ(handle_source(bad).status, 400);

  Request request = get("filename=" + std::string(kUpload));
  EXPECT_EQ(handle_source(request).status, 404);

  fs::create_directories(comfy / "input" / ".quorvel-preview");
  quorvel::test::write_file(comfy / "input" / ".quorvel-preview" / "quorvel_0123456789abcdef0123456789abcdef.webp",
                            "RIFF....WEBP");
  const Response preview = handle_source(request);
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("Content-Type"), "image/webp");

  quorvel::test::write_file(comfy / "input" / std::string(kUpload), "raw");
  const Response raw = handle_source(request);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("Content-Type"), "image/png");
}

// A v equal to the current thumbnail key makes the reply cacheable for a year (31536000 seconds)
// and stores the WebP under that key in the cache. A stale v still gets the same body, but with
// no-cache.
TEST_F(FileRoutes, ThumbnailCacheHeaderFollowsTheVersion) {
  const std::string key = thumbnail_key(fs::canonical(output / "Quorvel_create_1.png"));
  Request current = get("filename=Quorvel_create_1.png&v=" + key);
  const Response first = handle_thumbnail(current, cache);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(first.header("Content-Type"), "image/webp");
  EXPECT_EQ(quorvel::test::read_file(cache / (key + ".webp")), first.body);

  Request old = get("filename=Quorvel_create_1.png&v=0000");
  const Response second = handle_thumbnail(old, cache);
  EXPECT_EQ(second.header("Cache-Control"), "no-cache");
  EXPECT_EQ(second.body, first.body);
  for (const auto& entry : fs::directory_iterator(cache)) {
    // Each entry must be a finished .webp, so a temporary file used while writing the cache would
    // fail here.
    EXPECT_EQ(entry.path().extension(), ".webp");  // no temporary file left
  }
}

// Here "blocked" is a regular file, so no cache folder can be created at that path. The reply is
// still a WebP, with bytes 8 to 11 of the RIFF container spelling WEBP. The file is left
// unchanged.
TEST_F(FileRoutes, AThumbnailThatCannotBeCachedIsServedAnyway) {
  // A cache folder that cannot hold files (as on a full disk): the thumbnail is still made.
  const fs::path blocked = dir / "blocked";
  quorvel::test::write_file(blocked, "not a folder");
  const std::string key = thumbnail_key(fs::canonical(output / "Quorvel_create_1.png"));
  Request request = get("filename=Quorvel_create_1.png&v=" + key);
  const Response reply = handle_thumbnail(request, blocked);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "image/webp");
  EXPECT_EQ(reply.body.substr(8, 4), "WEBP");
  EXPECT_EQ(quorvel::test::read_file(blocked), "not a folder");
}

// Names with path parts or outside the library pattern get 400 with one message. A symlink to a
// file outside output, a missing file and an undecodable PNG all get 404 with another message.
TEST_F(FileRoutes, ThumbnailRefusals) {
  const fs::path elsewhere = dir / "elsewhere.png";
  quorvel::test::write_file(elsewhere, encode(noise(10, 10), ".png"));
  fs::create_symlink(elsewhere, output / "Quorvel_create_link.png");
  quorvel::test::write_file(output / "Quorvel_create_broken.png", "\x89PNG\r\n\x1a\nbroken");
  struct Case {
    std::string name;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"../x.png", 400, "图片路径无效"},
      {"photo.png", 400, "图片路径无效"},
      {"Quorvel_create_link.png", 404, "无法读取缩略图"},
      {"Quorvel_create_missing.png", 404, "无法读取缩略图"},
      {"Quorvel_create_broken.png", 404, "无法读取缩略图"},
  };
  for (const Case& c : cases) {
    Request request = get("filename=" + c.name);
    const Response reply = handle_thumbnail(request, cache);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
  }
}

// The library cannot ask the jobs itself: the clean routes take the answer from the service.
TEST_F(FileRoutes, UploadCleanAsksTheServiceWhetherAJobRuns) {
  const fs::path upload = comfy / "input" / std::string(kUpload);
  // Each pass builds a fresh ServiceContext whose jobs_active callback returns the fixed flag. The
  // same ten-minute-old upload is therefore kept when the flag is true and deleted when it is
  // false.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "a job runs" : "no job runs");
    ServiceContext service;
    service.folders.cache_dir = cache;
    service.jobs_active = [running] { return running; };
    service.history_indexes = std::make_shared<HistoryIndexes>(cache);
    register_file_routes(service);
    // Ten minutes old: within the grace of a running job's inputs, past the idle one.
    put_image(upload, encode(noise(8, 8), ".png"), std::time(nullptr) - 600);
    Request request;
    request.method = "POST";
    request.json = {{"scope", "unused"}};
    // Routes are found by "METHOD path" once register_file_routes has bound them. The handler's
    // reply may be empty, so it is checked before use.
    const BoundRoute* route = service.routes.find("POST /api/uploads/clean");
    ASSERT_NE(route, nullptr);
    const auto reply = route->handler(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(fs::exists(upload), running);
  }
}

}  // namespace
}  // namespace quorvel::backend::assets
