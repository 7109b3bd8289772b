#include "backend/pipelines/source_shrink.h"

#include <spng.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "backend/errors.h"
#include "backend/imaging/jpeg_pieces.h"
#include "backend/imaging/jpeg_shrink.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/request_values.h"

namespace quorvel::backend::pipelines {
namespace {

int orientation_of(const vips::VImage& image) {
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  return image.get_int(VIPS_META_ORIENTATION);
}

// The largest JPEG shrink-on-load factor that still leaves at least the target edge (as libvips'
// own thumbnailer chooses): the decoder's DCT scaling averages properly, Lanczos does the rest.
int load_shrink(int long_edge, int target) {
  for (int factor : {8, 4, 2}) {
    if (long_edge / factor >= target) return factor;
  }
  return 1;
}

// The shrunk picture (8-bit, in memory) as PNG, written by libspng in this thread: libvips'
// threaded PNG writer crashed now and then on these images (a race inside the library).
std::string encode_png(const vips::VImage& image) {
  const int bands = image.bands();
  static constexpr std::uint8_t kColourType[] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                                 SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  if (image.format() != VIPS_FORMAT_UCHAR || bands < 1 || bands > 4) throw ValidationError(std::string(kBrokenImageMessage));
  size_t size = 0;
  std::unique_ptr<void, decltype(&g_free)> pixels(image.write_to_memory(&size), &g_free);
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  if (!ctx || !pixels) throw ValidationError(std::string(kBrokenImageMessage));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(image.width());
  ihdr.height = static_cast<std::uint32_t>(image.height());
  ihdr.bit_depth = 8;
  ihdr.color_type = kColourType[bands];
  bool failed = spng_set_ihdr(ctx.get(), &ihdr) != 0;
  if (!failed && image.get_typeof(VIPS_META_ICC_NAME) != 0) {
    size_t icc_size = 0;
    const void* icc = image.get_blob(VIPS_META_ICC_NAME, &icc_size);
    spng_iccp iccp{};
    std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "%s", "icc");
    iccp.profile_len = icc_size;
    iccp.profile = static_cast<char*>(const_cast<void*>(icc));
    failed = spng_set_iccp(ctx.get(), &iccp) != 0;
  }
  if (!failed) failed = spng_encode_image(ctx.get(), pixels.get(), size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0;
  size_t encoded_size = 0;
  int error = 0;
  std::unique_ptr<char, decltype(&std::free)> encoded(
      failed ? nullptr : static_cast<char*>(spng_get_png_buffer(ctx.get(), &encoded_size, &error)), &std::free);
  if (!encoded || error) throw ValidationError(std::string(kBrokenImageMessage));
  return std::string(encoded.get(), encoded_size);
}

// Exactly `width` x `height`: vips rounds the scaled size itself, so a side may be one off.
vips::VImage exact_size(vips::VImage image, int width, int height) {
  if (image.width() > width || image.height() > height) {
    image = image.extract_area(0, 0, std::min(width, image.width()), std::min(height, image.height()));
  }
  if (image.width() < width || image.height() < height) {
    image = image.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return image;
}

// A YCbCr or RGB JPEG the quick way: decoded at a fraction by the DCT and resampled while the
// decoder reads on, then converted to sRGB, turned upright and encoded on several threads.
// Nothing for a JPEG this road does not take (grey, CMYK, an unusable profile): the general
// road decides then.
std::optional<ShrunkSource> shrink_jpeg(std::string_view bytes, const ImageInfo& info, int target_w, int target_h) {
  imaging::JpegShrinker jpeg(bytes);
  if (!jpeg.usable()) return std::nullopt;
  const int orientation = jpeg.orientation();
  const bool swapped = orientation >= 5 && orientation <= 8;
  // The inspection read the same orientation; should it not have, the general road decides.
  if ((swapped ? jpeg.height() : jpeg.width()) != info.width || (swapped ? jpeg.width() : jpeg.height()) != info.height) {
    return std::nullopt;
  }
  JpegPieceSettings settings;
  settings.quality = kShrunkJpegQuality;
  settings.icc = jpeg.icc();
  std::optional<RgbConverter> convert;
  if (!jpeg.icc().empty() && !srgb_profile_bytes().empty()) {
    bool srgb = true;
    try {
      srgb = profile_is_srgb_equivalent(jpeg.icc());
    } catch (const std::exception&) {
      // an unreadable profile is left as the normaliser would leave it
    }
    if (!srgb) {
      convert = srgb_converter(jpeg.icc());
      if (!convert) return std::nullopt;
      settings.icc = srgb_profile_bytes();
    }
  }
  const int stored_w = swapped ? target_h : target_w;
  const int stored_h = swapped ? target_w : target_h;
  // The whole file is decoded here, so truncated data fails here.
  const std::unique_ptr<unsigned char[]> pixels = jpeg.shrink(stored_w, stored_h);
  if (!pixels) throw ValidationError(std::string(kBrokenImageMessage));
  ShrunkSource result;
  result.bytes = encode_jpeg_pieces(pixels.get(), stored_w, stored_h, std::size_t(stored_w) * 3, orientation,
                                    convert ? &*convert : nullptr, settings);
  if (result.bytes.empty()) throw ValidationError(std::string(kBrokenImageMessage));
  result.extension = "jpg";
  result.shrunk = true;
  return result;
}

}  // namespace

std::pair<int, int> shrunk_size(int width, int height, int limit) {
  const double ratio = static_cast<double>(limit) / std::max(width, height);
  const auto side = [&](int s) { return std::max(1, static_cast<int>(round_even(s * ratio))); };
  return {side(width), side(height)};
}

ShrunkSource shrink_source(std::string bytes, const ImageInfo& info, int limit) {
  if (std::max(info.width, info.height) <= limit) return {std::move(bytes), info.extension, false};
  const auto [target_w, target_h] = shrunk_size(info.width, info.height, limit);
  ensure_image_library();
  if (info.extension == "jpg") {
    if (std::optional<ShrunkSource> quick = shrink_jpeg(bytes, info, target_w, target_h)) return std::move(*quick);
  }
  // The image library fills in data cut short (grey, black or transparent) rather than fail.
  if (!image_data_whole(bytes)) throw ValidationError(std::string(kBrokenImageMessage));
  try {
    vips::VImage probe = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    const int orientation = orientation_of(probe);
    const bool swapped = orientation >= 5 && orientation <= 8;
    // Resize in the stored orientation and turn the small result upright afterwards.
    const int stored_w = swapped ? target_h : target_w;
    const int stored_h = swapped ? target_w : target_h;

    auto options = vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    if (info.extension == "jpg") {
      options->set("shrink", load_shrink(std::max(probe.width(), probe.height()), std::max(stored_w, stored_h)));
    }
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
    if (image.format() != VIPS_FORMAT_UCHAR) {
      image = image.cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", true));
    }
    image = image.resize(static_cast<double>(stored_w) / image.width(),
                         vips::VImage::option()
                             ->set("vscale", static_cast<double>(stored_h) / image.height())
                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
    image = exact_size(image, stored_w, stored_h).copy_memory();
    image = image.autorot();

    // Colours to sRGB the same way as every upload (profiles that already act as sRGB stay).
    bool convert = false;
    if (image.get_typeof(VIPS_META_ICC_NAME) != 0) {
      size_t icc_size = 0;
      const void* icc = image.get_blob(VIPS_META_ICC_NAME, &icc_size);
      try {
        convert = !profile_is_srgb_equivalent(std::string_view(static_cast<const char*>(icc), icc_size));
      } catch (const std::exception&) {
        convert = false;  // an unreadable profile is left as the normaliser would leave it
      }
    }
    if (convert && !srgb_profile_bytes().empty()) {
      image = image.icc_transform("srgb", vips::VImage::option()
                                              ->set("embedded", true)
                                              ->set("intent", VIPS_INTENT_PERCEPTUAL)
                                              ->set("depth", 8));
      if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
      image = image.copy();
      const std::string& profile = srgb_profile_bytes();
      image.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(profile.data()), profile.size());
    } else if (image.interpretation() == VIPS_INTERPRETATION_CMYK) {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB).copy();
      if (image.get_typeof(VIPS_META_ICC_NAME) != 0) image.remove(VIPS_META_ICC_NAME);
    } else {
      image = image.copy();
    }
    // The pixels are upright now: no orientation may travel on.
    for (const char* name : {VIPS_META_ORIENTATION, VIPS_META_EXIF_NAME, VIPS_META_XMP_NAME}) {
      if (image.get_typeof(name) != 0) image.remove(name);
    }

    ShrunkSource result;
    if (info.extension == "jpg" && !image.has_alpha()) {
      void* out = nullptr;
      size_t out_size = 0;
      const int failed = vips_jpegsave_buffer(image.get_image(), &out, &out_size, "Q", kShrunkJpegQuality,
                                              "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, nullptr);
      if (failed || !out) {
        vips_error_clear();
        throw ValidationError(std::string(kBrokenImageMessage));
      }
      result.bytes.assign(static_cast<const char*>(out), out_size);
      g_free(out);
      result.extension = "jpg";
    } else {
      result.bytes = encode_png(image.copy_memory());
      result.extension = "png";
    }
    result.shrunk = true;
    return result;
  } catch (const vips::VError&) {
    vips_error_clear();
    throw ValidationError(std::string(kBrokenImageMessage));
  }
}

}  // namespace quorvel::backend::pipelines
