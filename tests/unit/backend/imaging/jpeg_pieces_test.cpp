// JPEG pieces encoded on several threads and joined with restart markers decode to exactly the
// pixels of a one-piece encode at the same settings, and a strict decoder reads them without a
// warning; the recode turns every orientation as a one-piece encode of the turned picture.
#include "backend/imaging/jpeg_pieces.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <vips/vips8>

#include <random>
#include <string>
#include <vector>

#include "backend/imaging/image_inspect.h"

namespace quorvel::backend::pipelines {
namespace {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// Smooth colour fields with grain, so every piece has real work and edges matter.
Rgb grainy_rgb(int width, int height) {
  Rgb p{width, height, std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* px = &p.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      px[0] = static_cast<unsigned char>((x * 255) / std::max(1, width - 1) / 2 + random() % 60);
      px[1] = static_cast<unsigned char>((y * 255) / std::max(1, height - 1) / 2 + random() % 60);
      px[2] = static_cast<unsigned char>(((x + y) * 3) % 200 + random() % 40);
    }
  }
  return p;
}

struct Trap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
void trap_error(j_common_ptr info) { std::longjmp(reinterpret_cast<Trap*>(info->err)->jump, 1); }

// The same settings as the pieces, in one piece: quality, 4:2:0, standard tables, no restarts.
std::string encode_whole(const Rgb& p, int quality) {
  jpeg_compress_struct info{};
  Trap trap;
  info.err = jpeg_std_error(&trap.manager);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(p.width);
  info.image_height = static_cast<JDIMENSION>(p.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(&p.pixels[static_cast<std::size_t>(info.next_scanline) * p.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// Decodes with libjpeg, counting warnings (a strict reader refuses any); empty on an error.
Rgb decode_strict(const std::string& jpeg, int& warnings) {
  jpeg_decompress_struct info{};
  Trap trap;
  info.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = trap_error;
  Rgb out;
  jpeg_create_decompress(&info);
  if (setjmp(trap.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &out.pixels[static_cast<std::size_t>(info.output_scanline) * out.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  warnings = static_cast<int>(trap.manager.num_warnings);
  jpeg_destroy_decompress(&info);
  return out;
}

int restart_markers(const std::string& jpeg) {
  int count = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    const auto b = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && b >= 0xD0 && b <= 0xD7) ++count;
  }
  return count;
}

// libvips, told to fail on any warning, reads the joined file whole.
bool vips_reads_strictly(const std::string& jpeg) {
  ensure_image_library();
  try {
    const vips::VImage image = vips::VImage::new_from_buffer(
        jpeg.data(), jpeg.size(), "", vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_WARNING));
    (void)image.avg();
    return true;
  } catch (const vips::VError&) {
    vips_error_clear();
    return false;
  }
}

TEST(JpegPieces, JoinedPiecesDecodeAsOneEncode) {
  const struct {
    int width, height, threads;
  } cases[] = {
      {64, 48, 1},     // one piece
      {1000, 35, 8},   // bands of one MCU row, a short last row
      {37, 23, 3},     // edges inside the MCUs
      {17, 700, 4},    // narrow and tall: many bands
      {2001, 130, 8},  // a wide odd edge
  };
  for (const auto& c : cases) {
    const Rgb p = grainy_rgb(c.width, c.height);
    JpegPieceSettings settings;
    settings.threads = c.threads;
    settings.icc = "not really a profile, but carried as one";
    const std::string joined = encode_jpeg_pieces(p.pixels.data(), p.width, p.height, p.width * 3u, settings);
    int warnings = -1;
    const Rgb ours = decode_strict(joined, warnings);
    EXPECT_EQ(warnings, 0) << c.width << "x" << c.height;
    int ignored = 0;
    const Rgb whole = decode_strict(encode_whole(p, settings.quality), ignored);
    ASSERT_EQ(ours.width, c.width);
    ASSERT_EQ(ours.height, c.height);
    EXPECT_TRUE(ours.pixels == whole.pixels) << c.width << "x" << c.height;
    EXPECT_TRUE(vips_reads_strictly(joined)) << c.width << "x" << c.height;
    if (c.threads > 1 && c.height > 16) {
      EXPECT_GT(restart_markers(joined), 0) << c.width << "x" << c.height;
    }
  }
}

// Orientation o turns the w x h source as EXIF says; the expected picture is built pixel by pixel.
Rgb oriented(const Rgb& in, int o) {
  const bool swap = o >= 5;
  Rgb out{swap ? in.height : in.width, swap ? in.width : in.height, {}};
  out.pixels.resize(in.pixels.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2: sx = in.width - 1 - x; break;
        case 3: sx = in.width - 1 - x; sy = in.height - 1 - y; break;
        case 4: sy = in.height - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = in.height - 1 - x; break;
        case 7: sx = in.width - 1 - y; sy = in.height - 1 - x; break;
        case 8: sx = in.width - 1 - y; sy = x; break;
        default: break;
      }
      for (int k = 0; k < 3; ++k) {
        out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 3 + k] =
            in.pixels[(static_cast<std::size_t>(sy) * in.width + sx) * 3 + k];
      }
    }
  }
  return out;
}

TEST(JpegPieces, RecodeConvertsAndTurnsEveryOrientation) {
  // 1024 source rows (16 bands): a turned picture is 64 MCUs wide, so pieces are spans within
  // MCU rows, encoded while later bands are still being decoded.
  const std::string source = encode_whole(grainy_rgb(147, 1024), 92);
  int warnings = 0;
  const Rgb decoded = decode_strict(source, warnings);
  // An inverting "colour conversion", so a band converted twice or never would show.
  const RgbConverter invert = [](unsigned char* rgb, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels * 3; ++i) rgb[i] = static_cast<unsigned char>(255 - rgb[i]);
  };
  Rgb inverted = decoded;
  for (auto& v : inverted.pixels) v = static_cast<unsigned char>(255 - v);
  for (int o = 1; o <= 8; ++o) {
    const Rgb expected = decode_strict(encode_whole(oriented(inverted, o), 95), warnings);
    for (int threads : {2, 8}) {
      JpegPieceSettings settings;
      settings.threads = threads;
      const auto out = recode_jpeg(source, invert, o, settings);
      ASSERT_TRUE(out.has_value()) << o;
      const Rgb ours = decode_strict(*out, warnings);
      EXPECT_EQ(warnings, 0) << o;
      ASSERT_EQ(ours.width, expected.width) << o;
      ASSERT_EQ(ours.height, expected.height) << o;
      EXPECT_TRUE(ours.pixels == expected.pixels) << "orientation " << o << ", " << threads << " threads";
      EXPECT_GT(restart_markers(*out), 0) << o;
    }
  }
}

TEST(JpegPieces, RecodeRefusesWhatItCannotReadWhole) {
  const RgbConverter keep = [](unsigned char*, std::size_t) {};
  const std::string whole = encode_whole(grainy_rgb(300, 200), 90);
  EXPECT_TRUE(recode_jpeg(whole, keep, 1, {}).has_value());
  EXPECT_FALSE(recode_jpeg(whole.substr(0, whole.size() / 2), keep, 1, {}).has_value());
  EXPECT_FALSE(recode_jpeg("not a picture", keep, 1, {}).has_value());
  ensure_image_library();
  const vips::VImage grey = vips::VImage::black(40, 30) + 128;
  void* buffer = nullptr;
  size_t size = 0;
  vips_jpegsave_buffer(grey.cast(VIPS_FORMAT_UCHAR).get_image(), &buffer, &size, nullptr);
  const std::string grey_jpeg(static_cast<char*>(buffer), size);
  g_free(buffer);
  EXPECT_FALSE(recode_jpeg(grey_jpeg, keep, 1, {}).has_value());
}

}  // namespace
}  // namespace quorvel::backend::pipelines
