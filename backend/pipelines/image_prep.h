// Preparation of the images a creation request carries: a small gate on concurrent decoding,
// sRGB normalisation (three-colour probe, LittleCMS transform, EXIF orientation applied once,
// alpha kept exactly) and the whole road from data URL to checked, normalised bytes. Shared by
// every route that takes images.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/imaging/decode_slot.h"
#include "backend/imaging/image_inspect.h"
#include "backend/imaging/jpeg_pieces.h"
#include "backend/imaging/srgb_profile.h"
#include "backend/pipelines/request_values.h"

namespace quorvel::backend::pipelines {

using imaging::DecodeSlot;
using imaging::kDecodeConcurrency;
using imaging::profile_is_srgb_equivalent;
using imaging::srgb_profile_bytes;

// Converts 8-bit RGB in place from the ICC profile `icc` to the sRGB every upload is brought
// to (LittleCMS, perceptual); may be called from several threads at once. Nothing when the
// profile is unreadable or not RGB.
std::optional<RgbConverter> srgb_converter(std::string_view icc);

// Bytes ready for upload.
struct NormalizedImage {
  std::string bytes;
  std::string extension;  // "png", "jpg" or "webp"
  bool converted = false;
};
// Untagged and sRGB-equivalent images come back unchanged; others are converted to sRGB with
// the EXIF orientation applied and no orientation tag written back, alpha kept exactly, and
// written as PNG (alpha, or not a JPEG) or JPEG quality 95, with the sRGB profile. Any failure
// keeps the incoming bytes.
NormalizedImage normalize_image_srgb(std::string bytes, std::string_view extension);

// The facts of an image's header against `check` (format, size, pixel cap), no pixel decoded:
// the checks of a request that need no pixels all run before any of its images is decoded.
// Throws ValidationError with `check`'s messages.
ImageInfo inspect_header(std::string_view bytes, ImageCheck check);

// The pixels of an image whose header passed `check` (`extension` from it), under a decode slot:
// colour-normalised, and verified whole when the normalisation passed the bytes through (a
// converted image went through the decoder whole, failing on a cut file, which was its
// verification). Throws ValidationError with `check`'s messages.
NormalizedImage verified_normalized(std::string bytes, std::string_view extension, const ImageCheck& check);

// One image of a request, decoded, checked and normalised.
struct PreparedImage {
  NormalizedImage image;
  ImageInfo info;  // as inspected (size after orientation)
};
// Data URL -> bytes (byte cap before decoding) -> inspection (pixel cap from the header
// before decoding) -> normalisation, under a decode slot. Throws ValidationError.
PreparedImage prepare_request_image(const nlohmann::json& value, std::size_t byte_limit,
                                    const DataUrlMessages& messages, const ImageCheck& check);

}  // namespace quorvel::backend::pipelines
