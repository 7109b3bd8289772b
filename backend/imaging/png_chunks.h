// PNG chunk listing and the opaque-RGBA to RGB rewrite of engine outputs. Text chunks are
// copied byte for byte and always placed before the first IDAT (the asset library's reader,
// assets/png_text, stops there; it also reads the texts for the post-processing).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backend::jobs {

struct PngChunk {
  std::string type;
  std::string_view data;  // payload
  std::string_view raw;   // length, type, payload and CRC
};

// Every chunk up to and including IEND; nothing when the bytes are not a whole PNG.
std::optional<std::vector<PngChunk>> png_chunks(std::string_view bytes);

// Colour type and bit depth from IHDR, and the smallest alpha value scaled to 0..255
// (only for RGBA images).
struct PngPixels {
  int color_type = -1;
  int bit_depth = 0;
  std::optional<int> min_alpha;
};
std::optional<PngPixels> inspect_png(std::string_view bytes);

// Smallest alpha that counts as opaque.
inline constexpr int kOpaqueAlpha = 200;

// An RGBA PNG whose alpha never goes below kOpaqueAlpha, re-encoded as RGB with its text
// chunks, colour-space chunks and physical size kept (text before IDAT) and the sRGB profile
// added when untagged. Nothing when the image is not such a PNG or cannot be re-encoded.
std::optional<std::string> opaque_rgba_to_rgb(std::string_view bytes);

}  // namespace quorvel::backend::jobs
