#include "backend/assets/thumbnail_maker.h"

#include <vips/vips8>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

// Rows computed per request. Bounds what the resamplers hold for a large box (slimming fits
// into 1600) while keeping the requests few.
constexpr int kStripRows = 64;

// The pixels of `image` (8-bit, 3 or 4 bands), computed in the calling thread. A thumbnail is a
// few hundred rows; handing its strips to the image library's worker threads only adds wake-ups,
// which cost most when the machine is busy, and three decodes already run side by side.
std::vector<unsigned char> pixels_here(const vips::VImage& image) {
  const int width = image.width();
  const int height = image.height();
  const size_t row = size_t(width) * size_t(image.bands());
  std::vector<unsigned char> pixels(row * size_t(height));
  VipsRegion* region = vips_region_new(image.get_image());
  if (!region) throw vips::VError();
  for (int top = 0; top < height; top += kStripRows) {
    VipsRect strip{0, top, width, std::min(kStripRows, height - top)};
    if (vips_region_prepare(region, &strip) != 0) {
      g_object_unref(region);
      throw vips::VError();
    }
    for (int y = top; y < top + strip.height; ++y) {
      std::memcpy(pixels.data() + row * size_t(y), VIPS_REGION_ADDR(region, 0, y), row);
    }
  }
  g_object_unref(region);
  return pixels;
}

// Lossy WEBP of 8-bit RGB or RGBA pixels: libwebp's default preset at `quality`, `effort` as
// its method, no metadata.
std::string encode_webp(const std::vector<unsigned char>& pixels, int width, int height, int bands, int quality,
                        int effort) {
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, float(quality))) throw vips::VError("webp: bad version");
  config.method = effort;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw vips::VError("webp: bad version");
  picture.width = width;
  picture.height = height;
  const int imported = bands == 4 ? WebPPictureImportRGBA(&picture, pixels.data(), width * 4)
                                  : WebPPictureImportRGB(&picture, pixels.data(), width * 3);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool done = imported && WebPEncode(&config, &picture);
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  std::string bytes;
  if (done) bytes.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!done) throw vips::VError("webp: encode failed (" + std::to_string(error) + ")");
  return bytes;
}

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
  if (image.bands() != bands) throw vips::VError("thumbnail: unexpected bands");
  const std::vector<unsigned char> pixels = pixels_here(image);
  return encode_webp(pixels, image.width(), image.height(), bands, fit.quality, fit.effort);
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
