// The row-by-row JPEG reader of thumbnails: which files it takes, the EXIF orientation, the
// DCT-scaled rows.
#include "backend/imaging/jpeg_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/library/library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

using backend::testing::display_p3_profile;
using backend::testing::encode;
using backend::testing::noise;

// An APP1 payload with one directory entry: `tag` = `value` (a SHORT).
std::string exif(bool big_endian, int tag, int value) {
  // Writes a 16-bit value in the chosen byte order, e.g. 0x0112 as bytes 01 12 big-endian or 12 01
  // little-endian.
  const auto n16 = [&](int v) {
    return big_endian ? std::string{char(v >> 8), char(v & 0xFF)} : std::string{char(v & 0xFF), char(v >> 8)};
  };
  // The first directory starts at offset 8, right after the eight-byte TIFF header.
  const std::string offset = big_endian ? std::string("\0\0\0\x08", 4) : std::string("\x08\0\0\0", 4);
  std::string tiff = (big_endian ? "MM" : "II") + n16(42) + offset;
  // One entry: tag, type 3 (SHORT), count 1, then the value in the first two bytes of its
  // four-byte field.
  tiff += n16(1) + n16(tag) + n16(3) + (big_endian ? std::string("\0\0\0\x01", 4) : std::string("\x01\0\0\0", 4)) +
          n16(value) + n16(0);
  // The six-byte Exif prefix is what exif_orientation expects and tiff_orientation goes without.
  return std::string("Exif\0\0", 6) + tiff;
}

TEST(JpegRows, ReadsTheExifOrientation) {
  EXPECT_EQ(JpegRows::exif_orientation(exif(true, 0x0112, 6)), 6);
  EXPECT_EQ(JpegRows::exif_orientation(exif(false, 0x0112, 8)), 8);
  // A matching value under any tag other than 0x0112 must read as 0.
  EXPECT_EQ(JpegRows::exif_orientation(exif(false, 0x0110, 8)), 0);  // another tag
  const std::string whole = exif(true, 0x0112, 6);
  // Every cut, the empty one included, must give 0 rather than a value read past the end.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_EQ(JpegRows::exif_orientation(whole.substr(0, cut)), 0) << cut;
  }
  EXPECT_EQ(JpegRows::exif_orientation("XMP stuff that is long enough"), 0);
  // Dropping the six-byte prefix leaves the bare TIFF block that a PNG's eXIf chunk carries.
  EXPECT_EQ(JpegRows::tiff_orientation(whole.substr(6)), 6);  // a PNG's eXIf chunk
}

TEST(JpegRows, TakesOnlyPlainUprightJpegs) {
  quorvel::test::TempDir dir;
  const vips::VImage picture = noise(203, 101);
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  };
  // Only JPEGs with no turn are taken: no orientation written, or orientation 1; orientation 6 is
  // refused.
  const Case cases[] = {
      {"plain", encode(picture, ".jpg"), true},
      {"grey", encode(picture[0].copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), ".jpg"),
       true},
      {"upright", encode(picture, ".jpg", 1), true},
      {"turned", encode(picture, ".jpg", 6), false},
      {"with a profile", encode(picture, ".jpg", 0, display_p3_profile()), true},
      {"png", encode(picture, ".png"), false},
      {"broken", std::string("\xFF\xD8\xFF\xE0garbage", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / c.name;
    quorvel::test::write_file(file, c.bytes);
    const auto jpeg = JpegRows::open(file);
    EXPECT_EQ(jpeg != nullptr, c.taken);
    if (!jpeg) continue;
    EXPECT_EQ(jpeg->width(), 203);
    EXPECT_EQ(jpeg->height(), 101);
    // A 1/4 DCT scale rounds up: 203/4 = 50.75 gives 51, and 101/4 = 25.25 gives 26.
    ASSERT_TRUE(jpeg->start(4));
    EXPECT_EQ(jpeg->scaled_width(), 51);
    EXPECT_EQ(jpeg->scaled_height(), 26);
    int rows = 0;
    // The callback runs once per scaled row, so 26 calls.
    EXPECT_TRUE(jpeg->each_row([&](const std::uint8_t*) { ++rows; }));
    EXPECT_EQ(rows, 26);
  }
}

}  // namespace
}  // namespace quorvel::backend::assets
