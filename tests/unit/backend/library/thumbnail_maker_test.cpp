// The WEBP thumbnail maker.
#include "backend/library/thumbnail_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/imaging/image_inspect.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

using backend::testing::encode;
using backend::testing::noise;

// Our thumbnail of `bytes`, written to `file`, and the image library's own of the same file
// (in sRGB); nothing when we made none.
std::optional<std::pair<vips::VImage, vips::VImage>> ours_and_library(const std::filesystem::path& file,
                                                                      const std::string& bytes) {
  quorvel::test::write_file(file, bytes);
  const auto webp = make_thumbnail(file);
  if (!webp) return std::nullopt;
  // Decoded here: the image library reads a buffer lazily, and this one ends with the call.
  vips::VImage ours = vips::VImage::new_from_buffer(webp->data(), webp->size(), "").copy_memory();
  vips::VImage library =
      vips::VImage::thumbnail(file.c_str(), 320, vips::VImage::option()->set("height", 320)->set("size", VIPS_SIZE_DOWN))
          .colourspace(VIPS_INTERPRETATION_sRGB)
          .copy_memory();
  return std::pair{ours, library};
}

TEST(ThumbnailMaker, FitsIntoTheBoxAndKeepsTransparency) {
  quorvel::test::TempDir dir;
  quorvel::test::write_file(dir / "wide.png", encode(noise(800, 400), ".png"));
  const vips::VImage alpha = noise(100, 200).bandjoin(vips::VImage::black(100, 200) + 128);
  quorvel::test::write_file(dir / "alpha.png", encode(alpha.cast(VIPS_FORMAT_UCHAR), ".png"));
  quorvel::test::write_file(dir / "broken.png", "\x89PNG\r\n\x1a\nnot really");

  const auto wide = make_thumbnail(dir / "wide.png");
  ASSERT_TRUE(wide);
  const vips::VImage w = vips::VImage::new_from_buffer(wide->data(), wide->size(), "");
  EXPECT_EQ(w.width(), 320);
  EXPECT_EQ(w.height(), 160);
  EXPECT_EQ(w.bands(), 3);
  EXPECT_EQ(wide->substr(8, 4), "WEBP");

  const auto transparent = make_thumbnail(dir / "alpha.png");
  ASSERT_TRUE(transparent);
  const vips::VImage a = vips::VImage::new_from_buffer(transparent->data(), transparent->size(), "");
  EXPECT_EQ(a.height(), 200);  // never enlarged
  EXPECT_EQ(a.bands(), 4);

  EXPECT_FALSE(make_thumbnail(dir / "broken.png"));
  EXPECT_FALSE(make_thumbnail(dir / "missing.png"));
}

// The RIFF chunk names of a WEBP file, in order.
std::vector<std::string> chunks(const std::string& webp) {
  std::vector<std::string> names;
  for (size_t pos = 12; pos + 8 <= webp.size();) {
    names.push_back(webp.substr(pos, 4));
    const auto* p = reinterpret_cast<const unsigned char*>(webp.data() + pos + 4);
    const size_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (size_t{p[3]} << 24);
    pos += 8 + length + (length & 1);
  }
  return names;
}

TEST(ThumbnailMaker, MatchesTheImageLibraryAcrossStripsAndCarriesNoMetadata) {
  quorvel::test::TempDir dir;
  // Smooth ramps, so that a misplaced or missing strip of rows shows as a large difference.
  const vips::VImage xy = vips::VImage::xyz(300, 1400);
  const vips::VImage ramp = (xy[0] * 0.8).bandjoin(xy[1] * 0.18).bandjoin(xy[1] * -0.18 + 255);
  quorvel::test::write_file(dir / "tall.png", encode(ramp.cast(VIPS_FORMAT_UCHAR).copy(
                                                  vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
                                              ".png"));
  const vips::VImage alpha = noise(90, 60).bandjoin(vips::VImage::black(90, 60) + 200);
  quorvel::test::write_file(dir / "alpha.png", encode(alpha.cast(VIPS_FORMAT_UCHAR), ".png"));

  const auto tall = make_thumbnail(dir / "tall.png");
  ASSERT_TRUE(tall);
  EXPECT_EQ(chunks(*tall), std::vector<std::string>{"VP8 "});
  const vips::VImage got = vips::VImage::new_from_buffer(tall->data(), tall->size(), "");
  const vips::VImage want = vips::VImage::thumbnail((dir / "tall.png").c_str(), 320,
                                                    vips::VImage::option()->set("height", 320))
                                .copy_memory();
  ASSERT_EQ(got.width(), want.width());
  ASSERT_EQ(got.height(), 320);
  EXPECT_LT((got.cast(VIPS_FORMAT_FLOAT) - want).abs().avg(), 2.0);
  // Row by row: no band of rows may be far off, wherever a strip ends.
  const vips::VImage rows = (got.cast(VIPS_FORMAT_FLOAT) - want).abs().shrink(got.width(), 1);
  EXPECT_EQ(rows.height(), 320);
  EXPECT_LT(rows.max(), 6.0);

  const auto transparent = make_thumbnail(dir / "alpha.png");
  ASSERT_TRUE(transparent);
  const auto names = chunks(*transparent);
  EXPECT_EQ(names, (std::vector<std::string>{"VP8X", "ALPH", "VP8 "}));
}

TEST(ThumbnailMaker, EveryKindOfPngAgreesWithTheImageLibrary) {
  // 8-bit PNGs are read row by row; 16-bit, interlaced and turned ones go the image library's way.
  // Either way: the same size, RGBA exactly when the file carries transparency, and the
  // pixels of the image library's own thumbnail.
  quorvel::test::TempDir dir;
  const vips::VImage xy = vips::VImage::xyz(700, 500);
  const vips::VImage ramp = (xy[0] * 0.36).bandjoin(xy[1] * 0.5).bandjoin(xy[0] * -0.2 + xy[1] * 0.2 + 140);
  const auto srgb = [](const vips::VImage& image) {
    return image.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  };
  const vips::VImage rgb = srgb(ramp);
  const vips::VImage rgba = srgb(ramp.bandjoin(xy[0] * 0.3 + 30));
  const vips::VImage grey = rgb[1].copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  const vips::VImage grey_alpha = grey.bandjoin(rgba[3]);
  const vips::VImage deep = (ramp * 256).cast(VIPS_FORMAT_USHORT).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  // An eXIf chunk saying "turn by 90°" (orientation 6), right after the header.
  std::string turned_png = encode(rgb, ".png");
  turned_png.insert(33, backend::testing::chunk(
                            "eXIf", std::string("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26)));
  struct Case {
    const char* name;
    std::string bytes;
    int bands;
  };
  const Case cases[] = {
      {"rgb", encode(rgb, ".png"), 3},
      {"rgba", encode(rgba, ".png"), 4},
      {"palette", encode(rgb, ".png[palette]"), 3},
      {"palette with transparency", encode(rgba, ".png[palette]"), 4},
      {"grey", encode(grey, ".png"), 3},
      {"grey with alpha", encode(grey_alpha, ".png"), 4},
      {"one bit", encode(grey, ".png[bitdepth=1]"), 3},
      {"16 bits", encode(deep, ".png"), 3},
      {"turned", turned_png, 3},
      {"interlaced", encode(rgb, ".png[interlace]"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = ours_and_library(dir / (std::string(c.name) + ".png"), c.bytes);
    ASSERT_TRUE(made);
    auto [got, want] = *made;
    const bool turned = std::string_view(c.name) == "turned";  // upright, as the image library turns it
    EXPECT_EQ(got.width(), turned ? 229 : 320);
    EXPECT_EQ(got.height(), turned ? 320 : 229);
    ASSERT_EQ(got.width(), want.width());
    ASSERT_EQ(got.height(), want.height());
    EXPECT_EQ(got.bands(), c.bands);
    if (c.bands == 4) {
      // Colour is compared as seen over grey; alpha on its own.
      EXPECT_LT((got[3].cast(VIPS_FORMAT_FLOAT) - want[3]).abs().avg(), 2.0);
      const auto over_grey = vips::VImage::option()->set("background", std::vector<double>{128, 128, 128});
      got = got.flatten(over_grey);
      want = want.flatten(vips::VImage::option()->set("background", std::vector<double>{128, 128, 128}));
    }
    EXPECT_LT((got.cast(VIPS_FORMAT_FLOAT) - want.cast(VIPS_FORMAT_FLOAT)).abs().avg(), 2.0);
  }
}

TEST(ThumbnailMaker, JpegsAgreeWithTheImageLibrary) {
  // Plain JPEGs are read row by row, shrunk by the DCT; turned ones and those with a colour
  // profile go the image library's way (which turns them upright).
  quorvel::test::TempDir dir;
  const vips::VImage xy = vips::VImage::xyz(1700, 1100);
  const vips::VImage rgb = ((xy[0] * 0.15).bandjoin(xy[1] * 0.2).bandjoin(xy[0] * -0.05 + xy[1] * 0.1 + 100))
                               .cast(VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
  };
  const Case cases[] = {
      {"plain", encode(rgb, ".jpg"), 320, 207},
      {"grey", encode(rgb[1].copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), ".jpg"), 320,
       207},
      {"turned", encode(rgb, ".jpg", 6), 207, 320},
      {"small", encode(rgb.extract_area(0, 0, 200, 150), ".jpg"), 200, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = ours_and_library(dir / (std::string(c.name) + ".jpg"), c.bytes);
    ASSERT_TRUE(made);
    const auto& [got, want] = *made;
    EXPECT_EQ(got.width(), c.width);
    EXPECT_EQ(got.height(), c.height);
    EXPECT_EQ(got.bands(), 3);
    ASSERT_EQ(got.width(), want.width());
    ASSERT_EQ(got.height(), want.height());
    EXPECT_LT((got.cast(VIPS_FORMAT_FLOAT) - want.cast(VIPS_FORMAT_FLOAT)).abs().avg(), 2.0);
  }
  quorvel::test::write_file(dir / "broken.jpg", std::string("\xFF\xD8\xFF\xE0garbage", 11));
  EXPECT_FALSE(make_thumbnail(dir / "broken.jpg"));
}

TEST(ThumbnailMaker, ManyCallersAtOnceEachGetTheirOwnThumbnail) {
  // More callers than decoders, with pictures of different sizes and one broken file: each
  // answer belongs to its own request.
  quorvel::test::TempDir dir;
  quorvel::test::write_file(dir / "broken.png", "\x89PNG\r\n\x1a\nnot really");
  constexpr int kCallers = 10;
  for (int i = 1; i < kCallers; ++i) {
    quorvel::test::write_file(dir / (std::to_string(i) + ".png"), encode(noise(640, 40 * i), ".png"));
  }
  std::vector<std::optional<std::string>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { got[i] = make_thumbnail(dir / (i == 0 ? "broken.png" : std::to_string(i) + ".png")); });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_FALSE(got[0]);
  for (int i = 1; i < kCallers; ++i) {
    ASSERT_TRUE(got[i]) << i;
    const vips::VImage image = vips::VImage::new_from_buffer(got[i]->data(), got[i]->size(), "");
    EXPECT_EQ(image.width(), 320) << i;
    EXPECT_EQ(image.height(), 20 * i) << i;
  }
}

TEST(ThumbnailMaker, NoMoreThanThreeAreMadeAtOnce) {
  // Six callers; each thumbnail waits inside for a go. Three get in; every go lets one finish
  // and one more in, never a fourth at the same time.
  quorvel::test::TempDir dir;
  quorvel::test::write_file(dir / "a.png", encode(noise(64, 48), ".png"));
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0, most = 0, goes = 0;
  set_thumbnail_hook_for_tests([&] {
    std::unique_lock guard(lock);
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(guard, [&] { return goes > 0; });
    --goes;
    --inside;
    changed.notify_all();
  });
  std::vector<std::thread> callers;
  std::atomic<int> made{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (make_thumbnail(dir / "a.png")) ++made;
    });
  }
  for (int round = 0; round < 6; ++round) {
    std::unique_lock guard(lock);
    const int expected = std::min(3, 6 - round);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return inside == expected && goes == 0; }))
        << "round " << round << ": " << inside << " inside";
    ++goes;
    changed.notify_all();
  }
  for (std::thread& t : callers) t.join();
  set_thumbnail_hook_for_tests(nullptr);
  EXPECT_EQ(made, 6);
  EXPECT_EQ(most, 3);
}

TEST(ThumbnailMaker, RefusesCutShortAndOversizedPngs) {
  quorvel::test::TempDir dir;
  const std::string whole = encode(noise(600, 400), ".png");
  quorvel::test::write_file(dir / "cut.png", whole.substr(0, whole.size() * 3 / 5));
  quorvel::test::write_file(dir / "whole.png", whole);
  EXPECT_FALSE(make_thumbnail(dir / "cut.png"));
  ensure_image_library();
  // The header's pixel count is checked before anything is decoded.
  EXPECT_FALSE(fitted_webp(dir / "whole.png", {320, 600 * 400 - 1, 80, 3}));
  EXPECT_TRUE(fitted_webp(dir / "whole.png", {320, 600 * 400, 80, 3}));
}

}  // namespace
}  // namespace quorvel::backend::assets
