#include "backend/assets/thumbnail_maker.h"

#include <vips/vips8>

#include "backend/assets/image_inspect.h"
#include "backend/assets/thumbnail_key.h"

namespace quorvel::backend::assets {

namespace {

// Holds one of the decode slots for its lifetime.
class DecodeSlot {
 public:
  DecodeSlot() { thumbnail_encode_slots().acquire(); }
  ~DecodeSlot() { thumbnail_encode_slots().release(); }
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
};

}  // namespace

std::optional<std::string> fitted_webp(const std::filesystem::path& path, const WebpFit& fit) {
  // The header alone says how large the decode would be; a bomb is refused before it allocates.
  const vips::VImage header = vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  if (std::int64_t(header.width()) * header.height() > fit.max_pixels) return std::nullopt;
  vips::VImage image = vips::VImage::thumbnail(
      path.c_str(), fit.box,
      vips::VImage::option()->set("height", fit.box)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_ERROR));
  const bool alpha = image.has_alpha();
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  const int bands = alpha ? 4 : 3;
  if (image.bands() > bands) image = image.extract_band(0, vips::VImage::option()->set("n", bands));
  void* data = nullptr;
  size_t size = 0;
  image.write_to_buffer(".webp", &data, &size,
                        vips::VImage::option()->set("Q", fit.quality)->set("effort", fit.effort)->set("strip", true));
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

std::optional<std::string> make_thumbnail(const std::filesystem::path& path, int box) {
  ensure_image_library();
  DecodeSlot slot;
  try {
    return fitted_webp(path, {box, kDecoderPixelLimit, kThumbnailQuality, kThumbnailEffort});
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

}  // namespace quorvel::backend::assets
