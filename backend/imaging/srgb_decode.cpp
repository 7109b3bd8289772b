/*
 * Turns outside image bytes into a decoded 8-bit sRGB image held in memory, and encodes such an
 * image back as a PNG tagged with the sRGB profile. decode_srgb refuses, in order, bytes with no
 * known loader, an unreadable header, a pixel count above the limit and data not whole; only then
 * does it convert colours and decode. Every libvips failure clears the libvips error buffer and
 * becomes a ValidationError carrying one of the caller's messages.
 */
#include "backend/imaging/srgb_decode.h"

#include "backend/imaging/image_inspect.h"
#include "backend/imaging/png_srgb.h"
#include "backend/errors.h"
#include "backend/imaging/srgb_profile.h"

namespace quorvel::backend::assets {

vips::VImage decode_srgb(std::string_view bytes, std::int64_t max_pixels, const DecodeMessages& messages,
                         bool* palette) {
  ensure_image_library();
  vips::VImage image;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    throw ValidationError(messages.unreadable);
  }
  try {
    // Only the header here; the data is checked whole below, after the pixel count.
    image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                          vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  } catch (const vips::VError&) {
    vips_error_clear();
    throw ValidationError(messages.unreadable);
  }
  // Multiplied in 64 bits: a 100000 × 100000 header gives 10^10 pixels, beyond the range of int.
  if (static_cast<std::int64_t>(image.width()) * image.height() > max_pixels) throw ValidationError(messages.too_large);
  // Data cut short would decode with the part it lacks grey, black or transparent.
  if (!image_data_whole(bytes)) throw ValidationError(messages.unreadable);
  if (palette) {
    *palette = std::string_view(loader).find("Gif") != std::string_view::npos ||
               image.get_typeof("palette-bit-depth") != 0 || image.get_typeof("palette") != 0;
  }
  // libvips runs lazily, so errors from the operations below can surface anywhere up to
  // copy_memory, all caught here.
  try {
    // A profile is converted only when it differs from sRGB; when the reference profile could not
    // be built, the embedded one is left as it is.
    if (image.get_typeof(VIPS_META_ICC_NAME) != 0 && !imaging::srgb_profile_bytes().empty()) {
      size_t icc_size = 0;
      const void* icc = image.get_blob(VIPS_META_ICC_NAME, &icc_size);
      bool same = true;
      try {
        same = imaging::profile_is_srgb_equivalent(std::string_view(static_cast<const char*>(icc), icc_size));
      } catch (const std::exception&) {
        same = true;  // an unreadable or non-RGB profile: the pixels are taken as they are
      }
      if (!same) {
        image = image.icc_transform("srgb", vips::VImage::option()
                                                ->set("embedded", true)
                                                ->set("intent", VIPS_INTENT_PERCEPTUAL)
                                                ->set("depth", 8));
      }
    }
    image = image.autorot();
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.bands() < 3) {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // With shift the value is scaled by bit shifting, so a 16-bit 65535 becomes 255 instead of
    // being clipped.
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", true));
    // After the conversions above three or four bands are expected; any other count is refused.
    if (image.bands() != 3 && image.bands() != 4) throw ValidationError(messages.unreadable);
    // Decode now, once: every later step reads the pixels.
    return image.copy_memory();
  } catch (const vips::VError&) {
    vips_error_clear();
    throw ValidationError(messages.unreadable);
  }
}

std::string encode_srgb_png(const vips::VImage& image) {
  ensure_image_library();
  vips::VImage out = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // The profile is removed and the save strips metadata, so the file ends up carrying only the
  // iCCP chunk that ensure_png_srgb inserts.
  if (out.get_typeof(VIPS_META_ICC_NAME) != 0) out.remove(VIPS_META_ICC_NAME);
  void* data = nullptr;
  size_t size = 0;
  if (vips_pngsave_buffer(out.get_image(), &data, &size, "compression", 6, "filter", VIPS_FOREIGN_PNG_FILTER_ALL,
                          "strip", TRUE, nullptr) != 0 ||
      !data) {
    vips_error_clear();
    throw std::runtime_error("cannot encode the PNG");
  }
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return ensure_png_srgb(std::move(bytes));
}

}  // namespace quorvel::backend::assets
