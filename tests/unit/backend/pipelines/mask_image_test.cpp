// The painted mask: what marks something, which masks go up as sent and which are composited
// over black into RGB, and the size rule against the image's oriented size.
#include "backend/pipelines/mask_image.h"

#include <cmath>

#include "backend/imaging/image_fixtures.h"
#include "edit_fixtures.h"

namespace quorvel::backend::pipelines {
namespace {

using testing::decode;
using testing::encode;
using testing::flat;
using testing::marked;
using testing::message_of;

constexpr int kW = 40, kH = 30;

// The red channel the engine's mask loader reads, as uploaded.
vips::VImage red_of(const CheckedMask& mask) { return decode(mask.png)[0]; }

TEST(MaskImage, EachKindOfMaskMarksOrIsRefused) {
  const std::string kOk = "(no error)";
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
    bool reencoded;
  } cases[] = {
      {"opaque RGB with a white mark", encode(marked(kW, kH, {0, 0, 0}, {255, 255, 255}), ".png"), kOk, false},
      {"opaque RGBA", encode(marked(kW, kH, {0, 0, 0, 255}, {255, 0, 0, 255}), ".png"), kOk, false},
      {"RGBA painted on transparency", encode(marked(kW, kH, {0, 0, 0, 0}, {255, 255, 255, 255}), ".png"), kOk, true},
      {"grey", encode(marked(kW, kH, {0}, {255}), ".png"), kOk, true},
      {"grey with alpha", encode(marked(kW, kH, {255, 0}, {255, 255}), ".png"), kOk, true},
      {"1-bit", encode(marked(kW, kH, {0}, {255}), ".png[bitdepth=1]"), kOk, true},
      {"palette", encode(marked(kW, kH, {0, 0, 0}, {255, 255, 255}), ".png[palette]"), kOk, true},
      {"palette with transparency", encode(marked(kW, kH, {0, 0, 0, 0}, {255, 255, 255, 255}), ".png[palette]"), kOk,
       true},
      {"16-bit RGB", encode((marked(kW, kH, {0, 0, 0}, {255, 255, 255}) * 257)
                                .cast(VIPS_FORMAT_USHORT)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
                            ".png"), kOk,
       true},
      // Nothing marked.
      {"fully transparent white", encode(flat(kW, kH, {255, 255, 255, 0}), ".png"), std::string(kMaskEmpty), false},
      {"opaque black RGB", encode(flat(kW, kH, {0, 0, 0}), ".png"), std::string(kMaskEmpty), false},
      {"opaque black RGBA", encode(flat(kW, kH, {0, 0, 0, 255}), ".png"), std::string(kMaskEmpty), false},
      {"black grey", encode(flat(kW, kH, {0}), ".png"), std::string(kMaskEmpty), false},
      {"white grey fully transparent", encode(flat(kW, kH, {255, 0}), ".png"), std::string(kMaskEmpty), false},
      {"RGB too dark to have a grey value", encode(flat(kW, kH, {1, 0, 0}), ".png"), std::string(kMaskEmpty), false},
      // Not a mask of this image.
      {"wrong size", encode(marked(kW + 1, kH, {0}, {255}), ".png"), std::string(kMaskSizeMismatch), false},
      {"a JPEG", encode(marked(kW, kH, {0, 0, 0}, {255, 255, 255}), ".jpg"), std::string(kMaskSizeMismatch), false},
      {"not an image", "definitely not a picture", std::string(kMaskBroken), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { check_mask(c.bytes, kW, kH); }), c.message);
    if (c.message != kOk) continue;
    const CheckedMask mask = check_mask(c.bytes, kW, kH);
    EXPECT_EQ(mask.reencoded, c.reencoded);
    if (!c.reencoded) {
      EXPECT_EQ(mask.png, c.bytes);
      continue;
    }
    // Re-encoded: 8-bit RGB, the mark in the red channel, black elsewhere.
    const vips::VImage out = decode(mask.png);
    EXPECT_EQ(out.bands(), 3);
    EXPECT_EQ(out.format(), VIPS_FORMAT_UCHAR);
    EXPECT_EQ(out.getpoint(1, 1)[0], 255);
    EXPECT_EQ(out.getpoint(kW - 1, kH - 1)[0], 0);
  }
}

TEST(MaskImage, TransparencyIsCompositedOverBlack) {
  // Half-transparent white: the engine reads half the red the page painted.
  const CheckedMask half = check_mask(encode(marked(kW, kH, {255, 255, 255, 0}, {255, 255, 255, 128}), ".png"), kW, kH);
  EXPECT_TRUE(half.reencoded);
  EXPECT_EQ(red_of(half).getpoint(1, 1)[0], 128);
  // White paint where the alpha is 0 marks nothing that the engine could see.
  EXPECT_EQ(red_of(half).getpoint(kW - 1, kH - 1)[0], 0);
  // A faint mark that rounds to black once composited is no mark.
  EXPECT_EQ(message_of([&] { check_mask(encode(marked(kW, kH, {0, 0, 0, 0}, {1, 1, 1, 100}), ".png"), kW, kH); }),
            kMaskEmpty);
}

// The PNG with an eXIf chunk (big-endian TIFF, one entry: orientation) after its header.
std::string with_orientation(const std::string& png, int orientation) {
  using backend::testing::be32;
  using backend::testing::chunk;
  const std::string entry = std::string("\x01\x12\x00\x03", 4) + be32(1) + std::string(1, '\0') +
                            std::string(1, static_cast<char>(orientation)) + std::string(2, '\0');
  const std::string tiff = std::string("MM\x00\x2a", 4) + be32(8) + std::string("\x00\x01", 2) + entry + be32(0);
  const size_t after_header = 8 + 12 + 13;
  return png.substr(0, after_header) + chunk("eXIf", tiff) + png.substr(after_header);
}

TEST(MaskImage, SizeIsTheStoredSizeWhateverItsOrientationTag) {
  // A mask tagged as rotated still has to match the image as stored; it goes up without the tag,
  // so the engine's loader cannot turn it.
  const std::string tagged = with_orientation(encode(marked(kW, kH, {0, 0, 0}, {255, 255, 255}), ".png"), 6);
  EXPECT_EQ(message_of([&] { check_mask(tagged, kH, kW); }), kMaskSizeMismatch);
  const CheckedMask mask = check_mask(tagged, kW, kH);
  EXPECT_TRUE(mask.reencoded);
  EXPECT_EQ(mask.png.find("eXIf"), std::string::npos);
  const vips::VImage out = decode(mask.png);
  EXPECT_EQ(out.width(), kW);
  EXPECT_EQ(out.getpoint(1, 1)[0], 255);
}

TEST(MaskImage, TruncatedPngIsBroken) {
  const std::string whole = encode(marked(kW, kH, {0, 0, 0}, {255, 255, 255}), ".png");
  EXPECT_EQ(message_of([&] { check_mask(whole.substr(0, whole.size() - 20), kW, kH); }), kMaskBroken);
  // Whole chunks, but the picture data stops early.
  for (const char* suffix : {".png", ".png[interlace]"}) {
    SCOPED_TRACE(suffix);
    const std::string png = encode(backend::testing::noise(kW, kH).bandjoin(flat(kW, kH, {255})), suffix);
    const size_t idat = png.find("IDAT") - 4;
    const std::uint32_t size = static_cast<std::uint32_t>(static_cast<unsigned char>(png[idat])) << 24 |
                               static_cast<unsigned char>(png[idat + 1]) << 16 |
                               static_cast<unsigned char>(png[idat + 2]) << 8 | static_cast<unsigned char>(png[idat + 3]);
    const std::string cut = png.substr(0, idat) + backend::testing::chunk("IDAT", png.substr(idat + 8, size / 2)) +
                            backend::testing::chunk("IEND", "");
    EXPECT_EQ(message_of([&] { check_mask(cut, kW, kH); }), kMaskBroken);
    // A damaged checksum of the picture data: damaged, not "nothing painted".
    std::string damaged = png;
    damaged[idat + 8 + size] = static_cast<char>(damaged[idat + 8 + size] ^ 0x55);
    EXPECT_EQ(message_of([&] { check_mask(damaged, kW, kH); }), kMaskBroken);
  }
}

TEST(MaskImage, TransparencyDataCountsAsAlpha) {
  // An RGB mask whose tRNS chunk makes one colour transparent: white marks on black.
  const std::string rgb = encode(marked(kW, kH, {0, 0, 0}, {255, 255, 255}), ".png");
  const size_t after_header = 8 + 12 + 13;
  auto with_trns = [&](int value) {
    const std::string colour = std::string(1, '\0') + std::string(1, static_cast<char>(value));
    return rgb.substr(0, after_header) + backend::testing::chunk("tRNS", colour + colour + colour) +
           rgb.substr(after_header);
  };
  // White transparent: nothing is left once composited over black.
  EXPECT_EQ(message_of([&] { check_mask(with_trns(255), kW, kH); }), kMaskEmpty);
  // Black transparent: the white mark stays, and the mask is composited, not sent as it came.
  const CheckedMask mask = check_mask(with_trns(0), kW, kH);
  EXPECT_TRUE(mask.reencoded);
  EXPECT_EQ(red_of(mask).getpoint(1, 1)[0], 255);
  EXPECT_EQ(red_of(mask).getpoint(kW - 1, kH - 1)[0], 0);
}

TEST(MaskImage, GreyWithAlphaCompositesEveryPairExactly) {
  // Grey x over alpha y: the engine must read round(x × y ÷ 255), for every pair.
  const vips::VImage xy = vips::VImage::xyz(256, 256).cast(VIPS_FORMAT_UCHAR);
  const vips::VImage mask = xy.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  for (const char* suffix : {".png", ".png[interlace]"}) {
    SCOPED_TRACE(suffix);
    const CheckedMask checked = check_mask(encode(mask, suffix), 256, 256);
    ASSERT_TRUE(checked.reencoded);
    const vips::VImage out = decode(checked.png);
    ASSERT_EQ(out.bands(), 3);
    const vips::VImage pixels = out.copy_memory();
    const auto* rgb = static_cast<const unsigned char*>(pixels.data());
    int wrong = 0;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        const int expected = static_cast<int>(std::lround(x * y / 255.0));
        for (int band = 0; band < 3; ++band) wrong += rgb[(y * 256 + x) * 3 + band] != expected ? 1 : 0;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(MaskImage, RgbaOpaqueAtTheTopThenTransparentIsComposited) {
  // Rows seen opaque before the first transparent pixel still reach the upload.
  const vips::VImage y = vips::VImage::xyz(kW, kH)[1];
  const vips::VImage colour = flat(kW, kH, {200, 100, 0});
  const vips::VImage alpha = (y < kH - 2).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
  const vips::VImage rgba = colour.bandjoin(alpha).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const CheckedMask mask = check_mask(encode(rgba, ".png"), kW, kH);
  ASSERT_TRUE(mask.reencoded);
  const vips::VImage out = decode(mask.png);
  EXPECT_EQ(out.getpoint(3, 0), (std::vector<double>{200, 100, 0}));
  EXPECT_EQ(out.getpoint(3, kH - 3), (std::vector<double>{200, 100, 0}));
  EXPECT_EQ(out.getpoint(3, kH - 1), (std::vector<double>{0, 0, 0}));
}

}  // namespace
}  // namespace quorvel::backend::pipelines
