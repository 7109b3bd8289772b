// The optional shrink of a tool's source image before anything else happens to it: a source
// whose long edge is above the page's limit is brought down to exactly that edge (Lanczos),
// in sRGB and upright, and re-encoded (JPEG quality 94 for a JPEG, else PNG).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "backend/imaging/image_inspect.h"

namespace quorvel::backend::pipelines {

// Accepted limits of `max_source_edge`.
inline constexpr int kMinSourceEdge = 256;
inline constexpr int kMaxSourceEdge = 4096;
// The pixel cap of the inspection before shrinking.
inline constexpr std::int64_t kShrinkPixelLimit = 60'000'000;
inline constexpr int kShrunkJpegQuality = 94;

// Width and height after the shrink of an upright `width` x `height` to a long edge of
// `limit`: each side max(1, round(side x ratio)), halves to even.
std::pair<int, int> shrunk_size(int width, int height, int limit);

struct ShrunkSource {
  std::string bytes;
  std::string extension;  // "png", "jpg" or "webp"
  bool shrunk = false;
};
// `info` is the inspection of `bytes` (upright size). Sources within the limit come back as
// they are. Decoding failures throw ValidationError with the broken-file message.
ShrunkSource shrink_source(std::string bytes, const ImageInfo& info, int limit);

}  // namespace quorvel::backend::pipelines
