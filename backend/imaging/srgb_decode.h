// Decoding of outside images for the local image services: pixel count checked from the
// header before any pixel is decoded, the data checked whole (image_data_whole), colours
// converted to sRGB when the embedded profile differs, EXIF orientation applied, 8 bits per
// sample.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::backend::assets {

struct DecodeMessages {
  std::string unreadable;  // not an image, or broken
  std::string too_large;   // above the pixel limit
};

// The decoded image in memory: 8-bit sRGB, three bands or four with alpha (grey becomes RGB).
// `palette` is set when the source was a palette image (GIF, indexed PNG). Throws
// ValidationError with the messages.
vips::VImage decode_srgb(std::string_view bytes, std::int64_t max_pixels, const DecodeMessages& messages,
                         bool* palette = nullptr);

// PNG bytes of an 8-bit sRGB image, tagged with the sRGB profile.
std::string encode_srgb_png(const vips::VImage& image);

}  // namespace quorvel::backend::assets
