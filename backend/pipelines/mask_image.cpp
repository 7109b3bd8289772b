#include "backend/pipelines/mask_image.h"

#include <spng.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "backend/assets/image_inspect.h"
#include "backend/errors.h"
#include "backend/jobs/png_chunks.h"

namespace quorvel::backend::pipelines {
namespace {

constexpr int kPngGrey = 0;
constexpr int kPngRgb = 2;
constexpr int kPngGreyAlpha = 4;
constexpr int kPngRgba = 6;

[[noreturn]] void refuse(std::string_view message) { throw ValidationError(std::string(message)); }

// The image as 8-bit values (16-bit PNGs keep their high byte, 1-bit ones become 0 and 255).
vips::VImage as_uchar(const vips::VImage& image) {
  if (image.format() == VIPS_FORMAT_UCHAR) return image;
  if (image.format() == VIPS_FORMAT_USHORT) return image.cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", true));
  return image.cast(VIPS_FORMAT_UCHAR);
}

// Colour bands composited over opaque black: round(colour × alpha ÷ 255), 8-bit, in memory
// (it is read twice: the check and the encoder).
vips::VImage over_black(const vips::VImage& image) {
  if (!image.has_alpha()) return image;
  const vips::VImage alpha = image[image.bands() - 1];
  const vips::VImage colour = image.extract_band(0, vips::VImage::option()->set("n", image.bands() - 1));
  return (colour * alpha / 255.0 + 0.5).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

vips::VImage as_rgb(const vips::VImage& colour) {
  const vips::VImage rgb = colour.bands() == 1 ? colour.bandjoin(colour).bandjoin(colour) : colour;
  return rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The largest grey value (the engine's L: 0.299 R + 0.587 G + 0.114 B, rounded) is 0.
bool grey_is_black(const vips::VImage& colour) {
  if (colour.bands() == 1) return colour.max() == 0;
  const vips::VImage grey = colour[0] * 0.299 + colour[1] * 0.587 + colour[2] * 0.114;
  return grey.max() < 0.5;
}

std::string png_bytes(const vips::VImage& image) {
  void* out = nullptr;
  size_t size = 0;
  // Masks are large flat areas: row filters and strong compression gain little here and cost
  // more than the rest; the file only travels to the local engine.
  vips_pngsave_buffer(image.get_image(), &out, &size, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_NONE,
                      "strip", TRUE, nullptr);
  if (!out) throw vips::VError("mask could not be encoded");
  std::string bytes(static_cast<const char*>(out), size);
  g_free(out);
  return bytes;
}


using SpngCtx = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// round(colour × alpha ÷ 255), exactly (no value falls on a half).
inline unsigned char times_alpha(unsigned c, unsigned a) { return static_cast<unsigned char>((2 * c * a + 255) / 510); }

// RGB rows written as a PNG while they are made: no filter, fast run-length compression (a mask
// is long runs of equal bytes); the file only travels to the local engine.
class RgbPngWriter {
 public:
  RgbPngWriter(std::uint32_t width, std::uint32_t height) : ctx_(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free) {
    if (!ctx_) throw vips::VError("mask encoder");
    spng_set_option(ctx_.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_STRATEGY, 3);  // Z_RLE
    spng_set_option(ctx_.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    if (spng_set_ihdr(ctx_.get(), &ihdr) != 0 ||
        spng_encode_image(ctx_.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
      throw vips::VError("mask encoder");
    }
  }
  void row(const unsigned char* rgb, std::size_t size) {
    const int error = spng_encode_row(ctx_.get(), rgb, size);
    if (error != 0 && error != SPNG_EOI) throw vips::VError("mask encoder");
  }
  std::string finish() {
    std::size_t size = 0;
    int error = 0;
    std::unique_ptr<char, decltype(&std::free)> out(static_cast<char*>(spng_get_png_buffer(ctx_.get(), &size, &error)),
                                                    &std::free);
    if (!out || error != 0) throw vips::VError("mask encoder");
    return std::string(out.get(), size);
  }

 private:
  SpngCtx ctx_;
};

// An 8-bit grey, grey-with-alpha, RGB or RGBA PNG without transparency data, not interlaced:
// decoded once, row by row, checked and composited in the same pass and written as it goes.
// Answers the same as the general path below.
CheckedMask plain_mask(std::string_view bytes, const spng_ihdr& ihdr, bool may_pass) {
  SpngCtx ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) throw vips::VError("mask decoder");
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  const int type = ihdr.color_type;
  const std::size_t width = ihdr.width;
  std::size_t row_size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &row_size) != 0 ||
      spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0) {
    refuse(kMaskBroken);
  }
  row_size /= ihdr.height;
  std::vector<unsigned char> in(row_size);
  std::vector<unsigned char> rgb(width * 3);
  // Opaque RGB(A) without an EXIF block may go up as sent: for RGBA that is known only at the
  // end, so its rows are held (they equal their composite while opaque) until a pixel is not.
  const bool rgba_may_pass = type == kPngRgba && may_pass;
  const bool rgb_pass = type == kPngRgb && may_pass;
  std::optional<RgbPngWriter> writer;
  if (!rgb_pass && !rgba_may_pass) writer.emplace(ihdr.width, ihdr.height);
  std::vector<unsigned char> held;
  bool opaque = true;
  unsigned marked = 0;  // any composited value above 0 (grey value at least 0.5 for RGB)
  unsigned colour_max = 0;
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    const int error = spng_decode_row(ctx.get(), in.data(), in.size());
    if (error != 0 && !(error == SPNG_EOI && y + 1 == ihdr.height)) refuse(kMaskBroken);
    const unsigned char* p = in.data();
    unsigned char* o = rgb.data();
    if (type == kPngGrey) {
      for (std::size_t x = 0; x < width; ++x, o += 3) {
        marked |= p[x];
        o[0] = o[1] = o[2] = p[x];
      }
    } else if (type == kPngGreyAlpha) {
      for (std::size_t x = 0; x < width; ++x, o += 3) {
        const unsigned char c = times_alpha(p[2 * x], p[2 * x + 1]);
        marked |= c;
        o[0] = o[1] = o[2] = c;
      }
    } else if (type == kPngRgb) {
      for (std::size_t x = 0; x < width; ++x) {
        const unsigned l = 299u * p[3 * x] + 587u * p[3 * x + 1] + 114u * p[3 * x + 2];
        marked |= l >= 500 ? 1u : 0u;
      }
      if (writer) writer->row(p, width * 3);
      continue;
    } else {
      unsigned alpha_min = 255;
      for (std::size_t x = 0; x < width; ++x, o += 3) {
        const unsigned a = p[4 * x + 3];
        alpha_min = std::min(alpha_min, a);
        colour_max = std::max({colour_max, unsigned{p[4 * x]}, unsigned{p[4 * x + 1]}, unsigned{p[4 * x + 2]}});
        o[0] = times_alpha(p[4 * x], a);
        o[1] = times_alpha(p[4 * x + 1], a);
        o[2] = times_alpha(p[4 * x + 2], a);
        marked |= o[0] | o[1] | o[2];
      }
      if (rgba_may_pass && opaque && alpha_min < 255) {
        opaque = false;
        writer.emplace(ihdr.width, ihdr.height);
        for (std::size_t at = 0; at < held.size(); at += width * 3) writer->row(held.data() + at, width * 3);
        std::vector<unsigned char>().swap(held);
      } else if (rgba_may_pass && opaque) {
        held.insert(held.end(), rgb.begin(), rgb.end());
        continue;
      }
    }
    writer->row(rgb.data(), rgb.size());
  }
  // The rest of the file to its end, so a damaged checksum after the last row is found too.
  if (spng_decode_chunks(ctx.get()) != 0) refuse(kMaskBroken);
  if (rgba_may_pass && opaque) {
    if (colour_max == 0) refuse(kMaskEmpty);
    return {std::string(bytes), false};
  }
  if (marked == 0) refuse(kMaskEmpty);
  if (rgb_pass) return {std::string(bytes), false};
  return {writer->finish(), true};
}

}  // namespace

CheckedMask check_mask(std::string_view bytes, int width, int height) {
  ensure_image_library();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    refuse(kMaskBroken);
  }
  if (std::string_view(loader).find("Png") == std::string_view::npos) refuse(kMaskSizeMismatch);
  const auto chunks = jobs::png_chunks(bytes);
  if (!chunks || chunks->empty() || chunks->front().type != "IHDR" || chunks->front().data.size() < 13) {
    refuse(kMaskBroken);
  }
  const auto& ihdr = chunks->front().data;
  const int bit_depth = static_cast<unsigned char>(ihdr[8]);
  const int colour_type = static_cast<unsigned char>(ihdr[9]);
  auto has_chunk = [&](std::string_view type) {
    return std::any_of(chunks->begin(), chunks->end(), [&](const jobs::PngChunk& c) { return c.type == type; });
  };
  const bool transparency_data = has_chunk("tRNS");
  // An EXIF block may carry an orientation that the engine's loader would apply to the mask.
  const bool exif = has_chunk("eXIf");
  const int interlace = static_cast<unsigned char>(ihdr[12]);
  if (bit_depth == 8 && interlace == 0 && !transparency_data &&
      (colour_type == kPngGrey || colour_type == kPngGreyAlpha || colour_type == kPngRgb || colour_type == kPngRgba)) {
    // The usual masks take one decode; the stored size is the IHDR's, whatever orientation tag.
    spng_ihdr header{};
    header.width = (std::uint32_t{static_cast<unsigned char>(ihdr[0])} << 24) |
                   (std::uint32_t{static_cast<unsigned char>(ihdr[1])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(ihdr[2])} << 8) | static_cast<unsigned char>(ihdr[3]);
    header.height = (std::uint32_t{static_cast<unsigned char>(ihdr[4])} << 24) |
                    (std::uint32_t{static_cast<unsigned char>(ihdr[5])} << 16) |
                    (std::uint32_t{static_cast<unsigned char>(ihdr[6])} << 8) | static_cast<unsigned char>(ihdr[7]);
    header.bit_depth = 8;
    header.color_type = static_cast<std::uint8_t>(colour_type);
    if (header.width == 0 || header.height == 0) refuse(kMaskBroken);
    if (header.width != static_cast<std::uint32_t>(width) || header.height != static_cast<std::uint32_t>(height)) {
      refuse(kMaskSizeMismatch);
    }
    try {
      return plain_mask(bytes, header, !exif);
    } catch (const vips::VError&) {
      refuse(kMaskBroken);
    }
  }

  try {
    // The stored size, whatever orientation tag the mask carries: the page paints it upright.
    const vips::VImage header = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    if (header.width() != width || header.height() != height) refuse(kMaskSizeMismatch);
    const bool alpha = header.has_alpha();
    const int colour_bands = alpha ? header.bands() - 1 : header.bands();
    if (colour_bands != 1 && colour_bands != 3) refuse(kMaskBroken);
    const bool plain_rgb = bit_depth == 8 && ((colour_type == kPngRgb && !transparency_data) || colour_type == kPngRgba);
    const bool may_pass = plain_rgb && !exif;

    // Each pass streams a fresh decode, so at most the composited mask is ever held whole.
    const auto decode = [&] {
      return as_uchar(vips::VImage::new_from_buffer(
          bytes.data(), bytes.size(), "",
          vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED)));
    };
    if (!alpha) {
      if (grey_is_black(decode())) refuse(kMaskEmpty);
      if (may_pass) return {std::string(bytes), false};
      return {png_bytes(as_rgb(decode())), true};
    }
    if (may_pass) {
      // An RGBA mask opaque everywhere goes up as sent; one pass gives every band's range
      // (stats: column 0 the minimum, 1 the maximum; row 1 + b for band b).
      const vips::VImage ranges = decode().stats();
      if (ranges.getpoint(0, 4)[0] == 255) {
        const double colour_max =
            std::max({ranges.getpoint(1, 1)[0], ranges.getpoint(1, 2)[0], ranges.getpoint(1, 3)[0]});
        if (colour_max == 0) refuse(kMaskEmpty);
        return {std::string(bytes), false};
      }
    }
    // An alpha empty everywhere composites to black, so this one check covers it too.
    const vips::VImage composited = over_black(decode());
    if (composited.max() == 0) refuse(kMaskEmpty);
    return {png_bytes(as_rgb(composited)), true};
  } catch (const vips::VError&) {
    vips_error_clear();
    refuse(kMaskBroken);
  }
}

}  // namespace quorvel::backend::pipelines
