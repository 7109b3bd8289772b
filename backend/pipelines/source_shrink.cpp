#include "backend/pipelines/source_shrink.h"

#include <vips/vips8>

#include <algorithm>

#include "backend/errors.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/request_values.h"

namespace quorvel::backend::pipelines {
namespace {

constexpr std::string_view kBrokenImage = "图片已损坏或格式不支持，请重新选择";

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
  try {
    vips::VImage probe = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    const int orientation = orientation_of(probe);
    const bool swapped = orientation >= 5 && orientation <= 8;
    // Resize in the stored orientation and turn the small result upright afterwards.
    const int stored_w = swapped ? target_h : target_w;
    const int stored_h = swapped ? target_w : target_h;

    // The whole file is decoded here, so truncated data fails here.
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

    void* out = nullptr;
    size_t out_size = 0;
    ShrunkSource result;
    int failed;
    if (info.extension == "jpg" && !image.has_alpha()) {
      failed = vips_jpegsave_buffer(image.get_image(), &out, &out_size, "Q", kShrunkJpegQuality, "subsample_mode",
                                    VIPS_FOREIGN_SUBSAMPLE_ON, nullptr);
      result.extension = "jpg";
    } else {
      failed = vips_pngsave_buffer(image.get_image(), &out, &out_size, "compression", 1, "filter",
                                   VIPS_FOREIGN_PNG_FILTER_ALL, nullptr);
      result.extension = "png";
    }
    if (failed || !out) {
      vips_error_clear();
      throw ValidationError(std::string(kBrokenImage));
    }
    result.bytes.assign(static_cast<const char*>(out), out_size);
    g_free(out);
    result.shrunk = true;
    return result;
  } catch (const vips::VError&) {
    vips_error_clear();
    throw ValidationError(std::string(kBrokenImage));
  }
}

}  // namespace quorvel::backend::pipelines
