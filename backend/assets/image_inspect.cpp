#include "backend/assets/image_inspect.h"

#include <vips/vips8>

#include <algorithm>
#include <mutex>

#include "backend/errors.h"

namespace quorvel::backend {
namespace {

constexpr std::string_view kBombMessage = "图片尺寸过大，请缩小后重试";
constexpr std::string_view kBrokenMessage = "图片已损坏或格式不支持，请重新选择";

// The file extension for a libvips loader type ("VipsForeignLoadPngBuffer"); other formats
// keep their loader name, which no caller allows.
std::string extension_of(std::string_view loader) {
  if (loader.find("Png") != std::string_view::npos) return "png";
  if (loader.find("Jpeg") != std::string_view::npos) return "jpg";
  if (loader.find("Webp") != std::string_view::npos) return "webp";
  return std::string(loader);
}

// True when the PNG's chunks run intact up to IEND. The decoder's own truncation check
// depends on where the cut falls, so a cut file is caught here first.
bool png_chunks_complete(std::string_view bytes) {
  size_t pos = 8;  // after the signature
  while (pos + 12 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (length > bytes.size() - pos - 12) return false;
    if (bytes.substr(pos + 4, 4) == "IEND") return true;
    pos += 12 + length;
  }
  return false;
}

}  // namespace

void ensure_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("quorvel") != 0) throw std::runtime_error("libvips could not start");
    // Decoded images are used once; the operation cache would only hold memory.
    vips_cache_set_max(0);
  });
}

ImageInfo inspect_and_verify_image(std::string_view bytes, const ImageCheck& check) {
  ensure_image_library();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    throw ValidationError(std::string(kBrokenMessage));
  }
  ImageInfo info;
  info.extension = extension_of(loader);
  const auto& allowed = check.allowed_formats;
  if (std::find(allowed.begin(), allowed.end(), info.extension) == allowed.end()) {
    throw ValidationError(check.format_error);
  }
  if (info.extension == "png" && !png_chunks_complete(bytes)) throw ValidationError(std::string(kBrokenMessage));
  try {
    const vips::VImage header = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const std::int64_t width = header.width();
    const std::int64_t height = header.height();
    if (width * height > kDecoderPixelLimit) throw ValidationError(std::string(kBombMessage));
    if (width <= 0 || height <= 0 || width * height > check.max_pixels) throw ValidationError(check.size_error);
    int orientation = 1;
    if (header.get_typeof(VIPS_META_ORIENTATION) != 0) orientation = header.get_int(VIPS_META_ORIENTATION);
    const bool swapped = orientation >= 5 && orientation <= 8;
    info.width = static_cast<int>(swapped ? height : width);
    info.height = static_cast<int>(swapped ? width : height);

    if (!check.full_decode) return info;
    // Full decode: truncated or corrupt pixel data fails here, not later in a route.
    const vips::VImage full = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    (void)full.avg();
  } catch (const vips::VError&) {
    vips_error_clear();
    throw ValidationError(std::string(kBrokenMessage));
  }
  return info;
}

}  // namespace quorvel::backend
