// Image inspection: formats, sizes, orientation and refusals.
#include "backend/imaging/image_inspect.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backend/imaging/image_fixtures.h"
#include "backend/errors.h"

namespace quorvel::backend {
namespace {

using testing::be32;
using testing::chunk;
using testing::encode;
using testing::noise;

// A JPEG with an EXIF block whose orientation tag is `orientation`, placed right after SOI.
std::string jpeg_with_orientation(int width, int height, int orientation) {
  const std::string plain = encode(noise(width, height), ".jpg[strip]");
  std::string tiff = std::string("MM\0\x2a", 4) + be32(8) + std::string("\0\x01", 2) +  // one entry
                     std::string("\x01\x12\0\x03", 4) + be32(1) +                     // orientation, SHORT, 1
                     std::string{'\0', static_cast<char>(orientation), '\0', '\0'} + be32(0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::uint16_t length = static_cast<std::uint16_t>(payload.size() + 2);
  const std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff) + payload;
  return plain.substr(0, 2) + app1 + plain.substr(2);
}

std::string message_of(const std::string& bytes, const ImageCheck& check = {}) {
  try {
    inspect_and_verify_image(bytes, check);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(ImageInspection, FormatsSizesAndOrientation) {
  const ImageInfo png = inspect_and_verify_image(encode(noise(64, 48), ".png"));
  EXPECT_EQ(png.extension, "png");
  EXPECT_EQ(png.width, 64);
  EXPECT_EQ(png.height, 48);
  EXPECT_EQ(inspect_and_verify_image(encode(noise(40, 30), ".webp")).extension, "webp");

  const ImageInfo rotated = inspect_and_verify_image(jpeg_with_orientation(400, 300, 6));
  EXPECT_EQ(rotated.extension, "jpg");
  EXPECT_EQ(rotated.width, 300);
  EXPECT_EQ(rotated.height, 400);
  const ImageInfo upright = inspect_and_verify_image(jpeg_with_orientation(400, 300, 3));
  EXPECT_EQ(upright.width, 400);
}

TEST(ImageInspection, Refusals) {
  const std::string kSize = "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片";
  const std::string kBroken = "图片已损坏或格式不支持，请重新选择";
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                        43);
  EXPECT_EQ(message_of(gif), kSize);
  const std::string png = encode(noise(128, 128), ".png");
  EXPECT_EQ(message_of(png.substr(0, png.size() / 2)), kBroken);
  EXPECT_EQ(message_of("not an image"), kBroken);
  ImageCheck small;
  small.max_pixels = 100;
  small.size_error = "太大";
  EXPECT_EQ(message_of(png, small), "太大");
  ImageCheck png_only;
  png_only.allowed_formats = {"png"};
  png_only.format_error = "只支持 PNG";
  EXPECT_EQ(message_of(encode(noise(8, 8), ".jpg"), png_only), "只支持 PNG");
  // A header that claims more pixels than any caller allows is refused before decoding.
  std::string bomb = png.substr(0, 8) + chunk("IHDR", be32(20000) + be32(10000) + std::string("\x08\x02\0\0\0", 5)) +
                     png.substr(33);
  EXPECT_EQ(message_of(bomb), "图片尺寸过大，请缩小后重试");
}

// libjpeg only warns of scan data that ends before the image does, cut short or cut with a marker
// put after it, and hands out the rest grey: such a JPEG is damaged. Whole files pass, progressive
// ones too, and so does data that is only untidy.
TEST(ImageInspection, JpegWhoseScansEndEarlyIsDamaged) {
  const std::string kBroken = "图片已损坏或格式不支持，请重新选择";
  const vips::VImage photo = noise(800, 600);
  const std::string baseline = encode(photo, ".jpg[Q=90]");
  const std::string progressive = encode(photo, ".jpg[Q=90,interlace]");
  const std::string grey = encode(photo[0].copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), ".jpg");
  const std::string restarts = encode(photo, ".jpg[restart_interval=2]");
  const std::string full_chroma = encode(photo, ".jpg[subsample_mode=off]");
  const std::string cmyk = encode(photo.colourspace(VIPS_INTERPRETATION_CMYK), ".jpg");
  const std::string end("\xff\xd9", 2);
  const auto third = [](const std::string& jpeg) { return jpeg.substr(0, jpeg.size() / 3); };
  const struct {
    const char* name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"baseline", baseline, true},
      {"progressive", progressive, true},
      {"grey", grey, true},
      {"with restart markers", restarts, true},
      {"without chroma subsampling", full_chroma, true},
      {"CMYK", cmyk, true},
      {"stray bytes before the end marker", baseline.substr(0, baseline.size() - 2) + std::string(3, '\0') + end, true},
      {"only the end marker missing", baseline.substr(0, baseline.size() - 2), true},
      {"cut to a third", third(baseline), false},
      {"cut to a third with an end marker", third(baseline) + end, false},
      {"cut to a third with a comment and an end marker", third(baseline) + std::string("\xff\xfe\x00\x04ok", 6) + end, false},
      {"cut to two thirds with an end marker", baseline.substr(0, baseline.size() * 2 / 3) + end, false},
      {"progressive cut in half with an end marker", progressive.substr(0, progressive.size() / 2) + end, false},
      {"progressive without its end marker", progressive.substr(0, progressive.size() - 2), false},
      {"grey cut to a third with an end marker", third(grey) + end, false},
      {"restart markers cut to a third with an end marker", third(restarts) + end, false},
      {"CMYK cut to a third with an end marker", third(cmyk) + end, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpeg_scans_complete(c.bytes), c.whole) << c.name;
    EXPECT_EQ(message_of(c.bytes), c.whole ? "" : kBroken) << c.name;
  }
  EXPECT_FALSE(jpeg_scans_complete(encode(photo, ".png")));
}

// The damaged forms every route that decodes a JPEG is tested with (image_fixtures.h), among them
// files whose first scans hold every block but whose later scans are missing: the picture would
// show coarse blocks or a colour left out. The whole files they are cut from pass.
TEST(ImageInspection, JpegsLackingScansAreDamaged) {
  const vips::VImage photo = noise(800, 600);
  for (const auto& [name, bytes] : testing::damaged_jpegs(photo)) {
    EXPECT_FALSE(jpeg_scans_complete(bytes)) << name;
    EXPECT_EQ(message_of(bytes), "图片已损坏或格式不支持，请重新选择") << name;
  }
  EXPECT_TRUE(jpeg_scans_complete(testing::jpeg_scan_per_component(photo)));
  EXPECT_TRUE(jpeg_scans_complete(encode(photo, ".jpg[Q=90,restart_interval=2]")));
  EXPECT_TRUE(jpeg_scans_complete(encode(photo, ".jpg[Q=90,interlace]")));
}

// A PNG cut short is never whole, however often it is offered; nor is any damaged JPEG. The
// whole files pass.
TEST(ImageInspection, PicturesCutShortAreNeverWhole) {
  const vips::VImage photo = noise(800, 600);
  for (int round = 0; round < testing::kCutRounds; ++round) {
    for (const auto& [name, bytes] : testing::cut_pngs(photo)) {
      ASSERT_FALSE(image_data_whole(bytes)) << name << ", round " << round;
      ASSERT_EQ(message_of(bytes), "图片已损坏或格式不支持，请重新选择") << name << ", round " << round;
    }
  }
  for (const auto& [name, bytes] : testing::damaged_jpegs(photo)) EXPECT_FALSE(image_data_whole(bytes)) << name;
  const std::string webp = encode(photo, ".webp");
  EXPECT_FALSE(image_data_whole(webp.substr(0, webp.size() * 95 / 100)));
  for (const char* suffix : {".png", ".png[interlace]", ".jpg", ".webp", ".gif"}) {
    EXPECT_TRUE(image_data_whole(encode(photo, suffix))) << suffix;
  }
}

// A PNG made by hand: IHDR fields, the filtered rows as given (deflated, split over `parts`
// IDAT chunks) and any extra chunks before the data.
std::string png_of(int width, int height, int depth, int colour, const std::string& rows, int parts = 1,
                   const std::string& before_data = "") {
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string deflated(size, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  deflated.resize(size);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) +
                    chunk("IHDR", be32(width) + be32(height) + std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0, 0}) +
                    before_data;
  const std::size_t step = deflated.size() / parts + 1;
  for (std::size_t at = 0; at < deflated.size(); at += step) out += chunk("IDAT", deflated.substr(at, step));
  return out + chunk("IEND", "");
}

// `count` rows of `bytes` bytes, each after the filter byte `filter`.
std::string rows(int count, int bytes, char filter = 1) {
  std::string out;
  for (int r = 0; r < count; ++r) {
    out += filter;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(r * 7 + i);
  }
  return out;
}

// The image data is checked as a decoder would (every row present with a known filter, a
// sound zlib stream, intact chunks) without the rows being decoded.
TEST(ImageInspection, PngDataCheckedWithoutDecoding) {
  const std::string kBroken = "图片已损坏或格式不支持，请重新选择";
  const std::string palette = chunk("PLTE", std::string(6, '\x40'));
  std::string bad_deflate = png_of(16, 8, 8, 2, rows(8, 48));
  {
    // Damage the deflate data inside the only IDAT and mend that chunk's checksum.
    const std::size_t idat = bad_deflate.find("IDAT");
    const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(bad_deflate[idat - 1]));
    for (std::size_t i = idat + 6; i < idat + 4 + length; ++i) bad_deflate[i] = '\xff';
    bad_deflate = bad_deflate.substr(0, idat - 4) +
                  chunk("IDAT", bad_deflate.substr(idat + 4, length)) + bad_deflate.substr(idat + 8 + length);
  }
  std::string bad_crc = png_of(16, 8, 8, 2, rows(8, 48), 1, chunk("tEXt", std::string("Comment\0hi", 10)));
  bad_crc[bad_crc.find("tEXt") + 14] ^= 1;
  const struct {
    const char* what;
    std::string bytes;
    bool sound;
  } cases[] = {
      {"rgb", png_of(16, 8, 8, 2, rows(8, 48)), true},
      {"rgb in three IDATs", png_of(16, 8, 8, 2, rows(8, 48), 3), true},
      {"grey 16 bit", png_of(5, 4, 16, 0, rows(4, 10)), true},
      {"palette", png_of(9, 3, 1, 3, rows(3, 2), 1, palette), true},
      {"interlaced", encode(noise(37, 23), ".png[interlace]"), true},
      {"grey and alpha", encode(noise(20, 10).extract_band(0).bandjoin(noise(20, 10).extract_band(0)), ".png"), true},
      {"a row short", png_of(16, 8, 8, 2, rows(7, 48)), false},
      {"a row cut", png_of(16, 8, 8, 2, rows(8, 48).substr(0, 8 * 49 - 1)), false},
      {"unknown filter", png_of(16, 8, 8, 2, rows(8, 48, 5)), false},
      {"palette missing", png_of(9, 3, 1, 3, rows(3, 2)), false},
      {"bad depth", png_of(16, 8, 4, 2, rows(8, 24)), false},
      {"deflate damaged", bad_deflate, false},
      {"checksum damaged", bad_crc, false},
      {"unknown critical chunk", png_of(16, 8, 8, 2, rows(8, 48), 1, chunk("ABCD", "x")), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(c.bytes), c.sound ? "" : kBroken) << c.what;
  }
}

// A PNG's header is read without the image library; what it finds must be what the library's
// decoder finds: the size, the orientation of an eXIf before the data, and the same refusals.
TEST(ImageInspection, PngHeaderAsTheImageLibraryReadsIt) {
  const std::string kBroken = "图片已损坏或格式不支持，请重新选择";
  const auto exif = [](int orientation, bool little) {
    const auto short16 = [&](int v) { return little ? std::string{char(v & 0xff), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xff)}; };
    const auto long32 = [&](std::uint32_t v) {
      std::string b = be32(v);
      return little ? std::string(b.rbegin(), b.rend()) : b;
    };
    return chunk("eXIf", (little ? std::string("II\x2a\0", 4) : std::string("MM\0\x2a", 4)) + long32(8) + short16(1) +
                             short16(0x0112) + short16(3) + long32(1) + short16(orientation) + short16(0) + long32(0));
  };
  const std::string data = rows(8, 48);
  std::string damaged_exif = png_of(16, 8, 8, 2, data, 1, exif(6, false));
  damaged_exif[damaged_exif.find("eXIf") + 8] ^= 1;
  std::string damaged_header = png_of(16, 8, 8, 2, data);
  damaged_header[20] ^= 1;
  const std::string plain = png_of(16, 8, 8, 2, data);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", plain},
      {"grey 16 bit", png_of(5, 4, 16, 0, rows(4, 10))},
      {"interlaced", encode(noise(37, 23), ".png[interlace]")},
      {"eXIf little-endian 8", png_of(16, 8, 8, 2, data, 1, exif(8, true))},
      {"eXIf damaged", damaged_exif},
      {"eXIf after the data", plain.substr(0, plain.size() - 12) + exif(6, false) + chunk("IEND", "")},
      {"header damaged", damaged_header},
      {"header too short", plain.substr(0, 8) + chunk("IHDR", plain.substr(16, 12)) + plain.substr(33)},
      {"data first", plain.substr(0, 8) + chunk("IDAT", "x") + plain.substr(8)},
      {"no width", png_of(0, 8, 8, 2, data)},
      {"colour type 5", png_of(16, 8, 8, 5, data)},
      {"ten million wide", png_of(10'000'000, 1, 1, 0, std::string(1'250'001, '\0'))},
      {"past ten million wide", png_of(10'000'001, 1, 1, 0, std::string(1'250'002, '\0'))},
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    cases.push_back({"eXIf " + std::to_string(orientation), png_of(16, 8, 8, 2, data, 1, exif(orientation, false))});
  }
  ImageCheck header_only;
  header_only.full_decode = false;
  header_only.max_pixels = 20'000'000;
  for (const auto& [what, bytes] : cases) {
    std::string expected;
    try {
      const vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
      const int orientation = image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
      const bool swapped = orientation >= 5 && orientation <= 8;
      expected = std::to_string(swapped ? image.height() : image.width()) + "x" +
                 std::to_string(swapped ? image.width() : image.height());
    } catch (const vips::VError&) {
      vips_error_clear();
      expected = kBroken;
    }
    std::string found;
    try {
      const ImageInfo info = inspect_and_verify_image(bytes, header_only);
      found = std::to_string(info.width) + "x" + std::to_string(info.height);
    } catch (const ValidationError& e) {
      found = e.what();
    }
    EXPECT_EQ(found, expected) << what;
  }
}

// Rows of a photograph-sized picture that compress like one: runs of noise and runs repeated
// from the row above, so the data is inflated in parts on several threads.
std::string photo_rows(int count, int bytes) {
  std::string out;
  std::uint32_t state = 12345;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int r = 0; r < count; ++r) {
    out += static_cast<char>(r % 5);
    for (int i = 0; i < bytes;) {
      const int run = std::min(bytes - i, static_cast<int>(20 + (next() >> 8) % 300));
      const bool copy = r > 0 && (next() >> 8) % 3 == 0;
      for (int k = 0; k < run; ++k, ++i) {
        out += copy ? out[out.size() - static_cast<std::size_t>(bytes) - 1] : static_cast<char>(next() >> 24);
      }
    }
  }
  return out;
}

// A large PNG's data is checked in parts with the same verdicts as the small ones'.
TEST(ImageInspection, LargePngDataCheckedInParts) {
  const std::string kBroken = "图片已损坏或格式不支持，请重新选择";
  const int width = 2000, height = 1400;
  const std::string rows = photo_rows(height, width * 3);
  const std::string png = png_of(width, height, 8, 2, rows, 700);
  std::string bad_filter_rows = rows;
  bad_filter_rows[static_cast<std::size_t>(900) * (width * 3 + 1)] = 7;
  // A middle IDAT's deflate data damaged, its checksum mended; another's checksum damaged.
  const std::size_t middle = png.find("IDAT", png.size() / 2);
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(png[middle - 4])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(png[middle - 3])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(png[middle - 2])} << 8) |
                               static_cast<unsigned char>(png[middle - 1]);
  std::string body = png.substr(middle + 4, length);
  for (std::size_t i = 100; i < 140; ++i) body[i] = static_cast<char>(~body[i]);
  const std::string bad_deflate = png.substr(0, middle - 4) + chunk("IDAT", body) + png.substr(middle + 8 + length);
  std::string bad_crc = png;
  bad_crc[middle + 4 + 10] ^= 1;
  ImageCheck check;
  check.max_pixels = 3'000'000;
  EXPECT_EQ(message_of(png, check), "");
  EXPECT_EQ(message_of(png_of(width, height, 8, 2, bad_filter_rows, 700), check), kBroken);
  EXPECT_EQ(message_of(bad_deflate, check), kBroken);
  EXPECT_EQ(message_of(bad_crc, check), kBroken);
  EXPECT_EQ(message_of(png_of(width, height + 1, 8, 2, rows, 700), check), kBroken);
}

}  // namespace
}  // namespace quorvel::backend
