#include "backend/pipelines/mask_image.h"

#include <vips/vips8>

#include <algorithm>

#include "backend/assets/image_inspect.h"
#include "backend/errors.h"
#include "backend/jobs/png_chunks.h"

namespace quorvel::backend::pipelines {
namespace {

constexpr int kPngRgb = 2;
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
