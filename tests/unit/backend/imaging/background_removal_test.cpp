// Background removal with tiny matting models (made by cutout_models/make_models.py).
#include "backend/imaging/background_removal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "backend/library/image_tool_routes.h"
#include "backend/imaging/png_srgb.h"
#include "backend/errors.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::encode;

// Model files live in the source tree under cutout_models, named by stem plus ".onnx", so
// QUORVEL_SOURCE_DIR must be defined at build time.
fs::path model(const char* name) {
  return fs::path(QUORVEL_SOURCE_DIR) / "tests/unit/backend/imaging/cutout_models" / (std::string(name) + ".onnx");
}

// A black RGB image with a red square [x0, x1) × [y0, y1).
std::string red_square(int width, int height, int x0, int y0, int x1, int y1) {
  // The square is a constant (255, 0, 0) image of (x1 − x0) × (y1 − y0) inserted at (x0, y0), so
  // x1 and y1 are exclusive; the result is 8-bit sRGB PNG bytes.
  ensure_image_library();
  vips::VImage black = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3));
  vips::VImage square = vips::VImage::black(x1 - x0, y1 - y0, vips::VImage::option()->set("bands", 3)).new_from_image({255, 0, 0});
  return encode(black.insert(square, x0, y0).cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
                ".png");
}

// Pixels are row-major, four bytes each with alpha last: pixel (2, 1) of a 10-wide image reads
// byte (1 × 10 + 2) × 4 + 3 = 51.
int alpha_at(const RgbaImage& image, int x, int y) {
  return static_cast<unsigned char>(image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3]);
}

// How many rows of column `x` are opaque.
int opaque_rows(const RgbaImage& image, int x) {
  // Only fully opaque pixels count; partly transparent edge pixels do not.
  int count = 0;
  for (int y = 0; y < image.height; ++y) count += alpha_at(image, x, y) == 255;
  return count;
}

TEST(BackgroundRemoval, RedSquareKeepsExactlyItsPixels) {
  // Alpha must be 255 inside [300, 700) × [200, 600) and 0 elsewhere, checked on every 7th row and
  // 3rd column to keep the test quick.
  const RgbaImage out = cutout(model("red"), red_square(1024, 1024, 300, 200, 700, 600));
  ASSERT_EQ(out.width, 1024);
  ASSERT_EQ(out.height, 1024);
  for (int y = 0; y < 1024; y += 7) {
    for (int x = 0; x < 1024; x += 3) {
      const bool inside = x >= 300 && x < 700 && y >= 200 && y < 600;
      ASSERT_EQ(alpha_at(out, x, y), inside ? 255 : 0) << x << "," << y;
    }
  }
  // Byte 0 of pixel (400, 400) is its red channel, which keeps the input value.
  EXPECT_EQ(static_cast<unsigned char>(out.pixels[(400 * 1024 + 400) * 4]), 255);  // colour kept
}

TEST(BackgroundRemoval, ShrinkErodesTheEdgeByItsRadius) {
  // A last argument of 3 removes three pixels from each edge: 400 − 2 × 3 = 394 opaque rows in
  // column 500; column 302 is cleared and 303 kept on the left, and 696 is kept and 697 cleared on
  // the right.
  const RgbaImage out = cutout(model("red"), red_square(1024, 1024, 300, 200, 700, 600), 0, 3);
  EXPECT_EQ(opaque_rows(out, 500), 400 - 6);
  EXPECT_EQ(alpha_at(out, 302, 400), 0);
  EXPECT_EQ(alpha_at(out, 303, 400), 255);
  EXPECT_EQ(alpha_at(out, 696, 400), 255);
  EXPECT_EQ(alpha_at(out, 697, 400), 0);
}

TEST(BackgroundRemoval, OwnAlphaLimitsTheMatte) {
  ensure_image_library();
  const vips::VImage rgba = vips::VImage::black(1024, 1024, vips::VImage::option()->set("bands", 4))
                                .new_from_image({255, 0, 0, 90})
                                .cast(VIPS_FORMAT_UCHAR)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const RgbaImage out = cutout(model("red"), encode(rgba, ".png"));
  // A flat map has no range: the red channel (0.5) is clipped, 127, then own alpha wins.
  EXPECT_EQ(alpha_at(out, 10, 10), 90);
}

TEST(BackgroundRemoval, FlatMapsAreClippedAndResizedToTheImage) {
  // The constant map is resized to the 300 × 200 input, so opposite corners carry the same value.
  const RgbaImage constant = cutout(model("constant"), red_square(300, 200, 10, 10, 20, 20));
  ASSERT_EQ(constant.width, 300);
  ASSERT_EQ(constant.height, 200);
  EXPECT_EQ(alpha_at(constant, 0, 0), 178);    // 0.7 × 255, cut to a whole number
  EXPECT_EQ(alpha_at(constant, 299, 199), 178);

  ensure_image_library();
  const std::string grey =
      encode(vips::VImage::black(64, 48).new_from_image({128}).cast(VIPS_FORMAT_UCHAR)
                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)),
             ".png");
  const RgbaImage mean = cutout(model("mean"), grey);
  ASSERT_EQ(mean.width, 64);
  EXPECT_EQ(alpha_at(mean, 5, 5), 127);  // sigmoid(128/255 − 0.5) ≈ 0.5005
  // The first colour byte of pixel (0, 0) keeps the grey input value 128.
  EXPECT_EQ(static_cast<unsigned char>(mean.pixels[0]), 128);
}

TEST(BackgroundRemoval, TheModelIsReloadedWhenItsFileChanges) {
  test::TempDir dir;
  const fs::path place = dir / "model.onnx";
  fs::copy_file(model("red"), place);
  const std::string image = red_square(1024, 1024, 300, 200, 700, 600);
  // The same path gives a different matte once the file's contents change, so a model loaded
  // earlier is not reused after the file is replaced.
  EXPECT_EQ(alpha_at(cutout(place, image), 10, 10), 0);
  fs::copy_file(model("constant"), place, fs::copy_options::overwrite_existing);
  EXPECT_EQ(alpha_at(cutout(place, image), 10, 10), 178);
}

TEST(BackgroundRemoval, AModelFileThatCannotBeUsedIsNamedForDownloadingAgain) {
  test::TempDir dir;
  const fs::path place = dir / "background_removal" / "model.onnx";
  const std::string image = red_square(64, 64, 16, 16, 48, 48);
  const std::string red = test::read_file(model("red"));
  // Two unusable files are tried: a single byte, and the first half of a working model.
  for (const std::string& bytes : {std::string("x"), red.substr(0, red.size() / 2)}) {
    test::write_file(place, bytes);
    try {
      cutout(place, image);
      ADD_FAILURE() << "a " << bytes.size() << "-byte model was used";
    } catch (const ModelUnreadableError& e) {
      EXPECT_EQ(std::string(e.what()), "抠图模型文件无法使用：" + place.string() +
                                           "。文件可能下载不完整或已损坏，请重新下载抠图模型 "
                                           "background_removal/model.onnx 后重试");
      // Besides the message naming the path, the error carries a non-empty detail.
      EXPECT_FALSE(e.detail().empty());
    }
  }
  // Downloaded again, it is used.
  fs::copy_file(model("red"), place, fs::copy_options::overwrite_existing);
  // A failed load is not remembered: once the file is good again, the square's centre is opaque.
  EXPECT_EQ(alpha_at(cutout(place, image), 32, 32), 255);
}

// The demo's cut-out model (scripts/make-demo-cutout-model) keeps a subject that stands out from
// its background and drops the background.
TEST(BackgroundRemoval, TheDemoModelCutsOutASubject) {
  test::TempDir dir;
  const fs::path place = dir / "model.onnx";
  const std::string command = "/usr/bin/python3 '" QUORVEL_SOURCE_DIR "/scripts/make-demo-cutout-model' '" +
                              place.string() + "'";
  // The script runs under /usr/bin/python3; a non-zero exit stops the test and prints the command.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ensure_image_library();
  const vips::VImage grey = vips::VImage::black(800, 600, vips::VImage::option()->set("bands", 3)).new_from_image({200, 205, 210});
  const vips::VImage subject = vips::VImage::black(300, 360, vips::VImage::option()->set("bands", 3)).new_from_image({40, 60, 140});
  const std::string picture = encode(grey.insert(subject, 250, 120).cast(VIPS_FORMAT_UCHAR)
                                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
                                     ".png");
  // The subject covers x 250 to 549 and y 120 to 479 of the 800 × 600 field, so (400, 300) is
  // inside and every point checked below is background.
  const RgbaImage out = cutout(place, picture);
  ASSERT_EQ(out.width, 800);
  EXPECT_EQ(alpha_at(out, 400, 300), 255);
  for (const auto& [x, y] : {std::pair{5, 5}, {795, 5}, {5, 595}, {795, 595}, {100, 300}, {700, 300}}) {
    EXPECT_LT(alpha_at(out, x, y), 16) << x << "," << y;
  }
}

TEST(BackgroundRemoval, RefusalsSayWhy) {
  test::TempDir dir;
  // A missing model file raises ModelMissingError, a separate type from the ValidationError caught
  // below.
  EXPECT_THROW(cutout(dir / "model.onnx", red_square(8, 8, 0, 0, 4, 4)), ModelMissingError);
  const auto message = [](std::string_view bytes) {
    try {
      cutout(model("red"), bytes);
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(""), "没有收到图片");
  EXPECT_EQ(message("not an image"), "图片格式不支持或已损坏");
  // A header claiming 8000 × 5001 pixels is refused before decoding.
  std::string png = red_square(8, 8, 0, 0, 4, 4);
  // Bytes 8 to 32 are the original IHDR chunk, and bytes 24 to 28 are its fields after width and
  // height, reused so that only the size changes, to 8000 × 5001 = 40 008 000 pixels.
  png.replace(8, 25, backend::testing::chunk("IHDR", backend::testing::be32(8000) + backend::testing::be32(5001) +
                                                         png.substr(24, 5)));
  EXPECT_EQ(message(png), "图片太大，无法抠图");
}

// The minimum over a (2r + 1)² square with replicated edges, the slow way.
std::string naive_min(const std::string& alpha, int width, int height, int r) {
  // Clamping the sample coordinates repeats the edge pixels, and each minimum starts from 255, the
  // largest alpha.
  std::string out(alpha.size(), '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char m = 255;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          const int sx = std::clamp(x + dx, 0, width - 1), sy = std::clamp(y + dy, 0, height - 1);
          m = std::min(m, static_cast<unsigned char>(alpha[static_cast<std::size_t>(sy) * width + sx]));
        }
      }
      out[static_cast<std::size_t>(y) * width + x] = static_cast<char>(m);
    }
  }
  return out;
}

TEST(BackgroundRemoval, ShrinkIsTheSquareMinimumForEveryRadius) {
  constexpr int kWidth = 53, kHeight = 31;
  // The fixed seed keeps the map identical on every run; about one pixel in four gets a random
  // value and the rest stay 255.
  std::mt19937 random(7);
  std::string alpha(kWidth * kHeight, '\0');
  for (char& a : alpha) a = static_cast<char>(random() % 4 == 0 ? random() % 256 : 255);
  // Radii run from 0, which must leave the map unchanged, to 20, more than half the 31-pixel
  // height, so windows wider than the image are covered.
  for (int r = 0; r <= 20; ++r) {
    std::string fast = alpha;
    shrink_alpha(fast, kWidth, kHeight, r);
    ASSERT_EQ(fast, naive_min(alpha, kWidth, kHeight, r)) << "radius " << r;
  }
}

TEST(BackgroundRemoval, FeatherBlursTheEdgeSymmetrically) {
  constexpr int kWidth = 60, kHeight = 5;
  std::string alpha(kWidth * kHeight, '\0');
  // Columns 0 to 29 are transparent and 30 to 59 opaque in every row, a straight vertical edge.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 30; x < kWidth; ++x) alpha[y * kWidth + x] = static_cast<char>(255);
  }
  feather_alpha(alpha, kWidth, kHeight, 3);
  const auto at = [&](int x) { return static_cast<int>(static_cast<unsigned char>(alpha[2 * kWidth + x])); };
  EXPECT_EQ(at(0), 0);
  EXPECT_EQ(at(kWidth - 1), 255);
  EXPECT_GT(at(27), 10);  // the blur reaches past one σ
  // Over 12 pixels on each side, alpha never falls moving right, and pixels mirrored about the
  // edge sum to 255 within 1 for rounding.
  for (int d = 0; d < 12; ++d) {
    EXPECT_LE(at(29 - d - 1), at(29 - d));
    EXPECT_NEAR(at(29 - d) + at(30 + d), 255, 1) << d;
  }
  std::string unchanged = alpha;
  feather_alpha(unchanged, kWidth, kHeight, 0);
  EXPECT_EQ(unchanged, alpha);
}

class CutoutRoute : public ::testing::Test {
 protected:
  // post_body's reader refers to `request`, which stays alive here until handle_background_removal
  // returns.
  Response post(std::string body, const std::string& query = "", const std::string& type = "image/png",
                const fs::path& with = model("red")) {
    Request request;
    request.query = query;
    backend::testing::post_body(request, std::move(body), type);
    return handle_background_removal(request, with);
  }
  // Gives an empty string when the JSON has no "error" key; a body that is not JSON makes
  // json::parse throw.
  static std::string error_of(const Response& r) { return json::parse(r.body).value("error", ""); }
  static RgbaImage decode(const Response& r) {
    const vips::VImage image = vips::VImage::new_from_buffer(r.body, "");
    RgbaImage out{image.width(), image.height(), {}};
    size_t size = 0;
    // write_to_memory packs each pixel's bands together, so a 4-band 8-bit PNG matches RgbaImage's
    // layout for alpha_at; the buffer is copied before g_free.
    void* data = image.write_to_memory(&size);
    out.pixels.assign(static_cast<const char*>(data), size);
    g_free(data);
    return out;
  }
  std::string square = red_square(1024, 1024, 300, 200, 700, 600);
};

TEST_F(CutoutRoute, AnswersAnSrgbPngAndClampsItsEdges) {
  const Response plain = post(square);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header("Content-Type"), "image/png");
  EXPECT_EQ(plain.header("Cache-Control"), "no-store");
  // A false png_needs_srgb means the answer already carries the sRGB profile.
  EXPECT_FALSE(png_needs_srgb(plain.body));
  const RgbaImage out = decode(plain);
  ASSERT_EQ(out.pixels.size(), 1024u * 1024 * 4);
  EXPECT_EQ(alpha_at(out, 500, 400), 255);

  // 25 is taken as 20 and −4 as 0.
  EXPECT_EQ(post(square, "feather=25&shrink=-4").body, post(square, "feather=20&shrink=0").body);
  EXPECT_NE(post(square, "feather=20").body, plain.body);
  // shrink=7.4 acts as 7: 400 − 2 × 7 = 386 opaque rows.
  EXPECT_EQ(opaque_rows(decode(post(square, "shrink=7.4")), 500), 400 - 14);
}

TEST_F(CutoutRoute, RefusalsTable) {
  test::TempDir dir;
  const struct {
    std::string body, query, type;
    int status;
    std::string error;
  } cases[] = {
      {square, "feather=abc", "image/png", 400, "抠图参数无效"},
      {square, "shrink=", "image/png", 400, "抠图参数无效"},
      {square, "shrink=nan", "image/png", 400, "抠图参数无效"},
      {square, "", "image/gif", 400, "图片过大或格式不支持"},
      {"", "", "image/png", 400, "图片过大或格式不支持"},
      {"garbage", "", "application/octet-stream", 400, "图片格式不支持或已损坏"},
  };
  // Each case pairs a bad query, type or body with its expected 400 and message.
  for (const auto& c : cases) {
    const Response r = post(c.body, c.query, c.type);
    EXPECT_EQ(r.status, c.status) << c.query << " " << c.type;
    EXPECT_EQ(error_of(r), c.error) << c.query << " " << c.type;
  }
  Request large;
  large.headers.emplace("Content-Type", "image/png");
  large.headers.emplace("Content-Length", std::to_string(kCutoutMaxBytes + 1));
  // The declared length is one byte over kCutoutMaxBytes and the reader always refuses, giving the
  // same message as the GIF and empty-body cases.
  large.read_body = [](std::size_t) { return false; };
  EXPECT_EQ(error_of(handle_background_removal(large, model("red"))), "图片过大或格式不支持");

  const Response missing = post(square, "", "image/png", dir / "model.onnx");
  // A missing model gives 503 with kModelMissing rather than the 400 used for bad pictures.
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(error_of(missing), kModelMissing);

  test::write_file(dir / "model.onnx", "x");
  const Response broken = post(square, "", "image/png", dir / "model.onnx");
  EXPECT_EQ(broken.status, 503);
  // An unusable model also gives 503, and its message names the file's path and asks for it to be
  // downloaded again.
  EXPECT_NE(error_of(broken).find((dir / "model.onnx").string()), std::string::npos) << error_of(broken);
  EXPECT_NE(error_of(broken).find("请重新下载"), std::string::npos) << error_of(broken);
}

// A damaged JPEG, or a PNG cut short, decodes without failing, the part it lacks grey, empty or
// in coarse blocks, so the cut-out would answer a picture that was never sent: refused like any
// broken file.
TEST_F(CutoutRoute, DamagedPicturesAreRefused) {
  const vips::VImage photo = backend::testing::noise(800, 600);
  auto damaged = backend::testing::damaged_jpegs(photo);
  for (const char* suffix : {".png", ".webp"}) {
    const std::string whole = encode(photo, suffix);
    damaged.emplace_back(std::string(suffix) + " cut to a third", whole.substr(0, whole.size() / 3));
  }
  // A PNG cut short, every time it is sent.
  for (int round = 0; round < backend::testing::kCutRounds; ++round) {
    for (const auto& cut : backend::testing::cut_pngs(photo)) damaged.push_back(cut);
  }
  for (const auto& [name, bytes] : damaged) {
    const Response r = post(bytes, "", "application/octet-stream");
    // A picture that was answered is reported by name, and its status and message checks are
    // skipped.
    if (r.status == 200) {
      ADD_FAILURE() << name << " was cut out";
      continue;
    }
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(error_of(r), "图片格式不支持或已损坏") << name;
  }
}

}  // namespace
}  // namespace quorvel::backend::assets
