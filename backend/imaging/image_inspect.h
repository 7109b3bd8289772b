// Inspection and verification of uploaded images: PNG read directly, JPEG and WEBP with libvips.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backend {

// Starts libvips once (idempotent); every user of libvips calls it first. Decoder failures
// surface as vips::VError: the set of errors that mean "unreadable image".
void ensure_image_library();

// The refusal of a picture whose data is damaged or cut short.
inline constexpr std::string_view kBrokenImageMessage = "图片已损坏或格式不支持，请重新选择";

// Above this many pixels the decoder refuses outright (decompression bomb).
inline constexpr std::int64_t kDecoderPixelLimit = 178'956'970;

struct ImageCheck {
  std::vector<std::string> allowed_formats{"png", "jpg", "webp"};
  std::int64_t max_pixels = 20'000'000;
  std::string size_error = "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片";
  std::string format_error = "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片";
  // False: format, size and pixel cap from the header only, for a caller that decodes the
  // whole image itself right after (and fails on truncation there).
  bool full_decode = true;
};

// What an inspected image is: "png", "jpg" or "webp", and its size after EXIF orientation.
struct ImageInfo {
  std::string extension;
  int width = 0;
  int height = 0;
};

// True when libjpeg decodes the JPEG whole: no error, the data of its scans holds every block
// of the image (it neither runs out nor meets a marker first, whatever marker that is), and the
// scans give every component all the header promises (a progressive file brings every
// coefficient to its last bit, a sequential one of several scans names every component). libjpeg
// only warns of data that ends early, hands out the missing blocks as grey and a progressive file
// missing its later scans as coarse 8 × 8 blocks, so every caller that decodes a JPEG from outside
// checks this. A single scan lacking only the end-of-image marker is whole; several scans without
// it are not, as whether the last one is whole cannot be told. The decode is at an eighth of the
// size: little more than reading the coded data.
bool jpeg_scans_complete(std::string_view bytes);

// True when an image's data is all there, decided here on the calling thread, the same for the
// same bytes every time: a PNG's chunks intact up to IEND and its image data inflating to every
// row; a JPEG's scans complete (above); any other format decoded whole, in order, failing on
// data cut short. The image library flags a PNG cut short only now and then (the flag is raised
// on a worker thread, and lost depending on timing), leaving the missing rows black or
// transparent, so every decode of a picture from outside asks this before its pixels are used.
// Read the header and check the pixel count first: this inflates or decodes everything.
bool image_data_whole(std::string_view bytes);

// Reads the header, checks format and pixel count, then decodes the whole image; every
// failure throws ValidationError with a Chinese message.
ImageInfo inspect_and_verify_image(std::string_view bytes, const ImageCheck& check = {});

}  // namespace quorvel::backend
