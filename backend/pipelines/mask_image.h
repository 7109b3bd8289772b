// The painted mask of the remove, repaint and edit-by-mask routes: checked against its image
// (a PNG of the image's oriented size that marks something) and turned into the bytes the
// engine's red-channel mask loader reads as the check judged them.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::backend::pipelines {

inline constexpr std::string_view kMaskSizeMismatch = "蒙版尺寸与图片不一致，请重新涂抹";
inline constexpr std::string_view kMaskEmpty = "请先涂抹需要处理的区域";
inline constexpr std::string_view kMaskBroken = "蒙版图片已损坏或格式不支持，请重新涂抹";

// The checks of a mask that need no pixels: a PNG (else kMaskSizeMismatch) of exactly `width` ×
// `height`. Throws ValidationError with kMaskSizeMismatch or kMaskBroken.
void check_mask_header(std::string_view bytes, int width, int height);

// A checked mask, ready for upload as PNG.
struct CheckedMask {
  std::string png;
  bool reencoded = false;  // false: the sent bytes go up unchanged
};

// Checks `bytes` against an image of `width` × `height` (after the image's orientation; the
// mask's own orientation tag is ignored) and answers the upload bytes. An opaque 8-bit RGB or
// RGBA mask without an EXIF block goes up as sent; any other mask is composited over opaque
// black and written as an 8-bit RGB PNG without metadata or colour correction. Throws
// ValidationError with one of the three messages above.
CheckedMask check_mask(std::string_view bytes, int width, int height);

}  // namespace quorvel::backend::pipelines
