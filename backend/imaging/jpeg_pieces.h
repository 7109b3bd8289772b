// JPEG work spread over several threads for upload preparation. A baseline JPEG is encoded in
// pieces on several threads and joined with restart markers: every piece starts its DC
// prediction afresh, exactly as a decoder does after a restart marker, and all pieces share the
// quantisation and standard Huffman tables, so the joined file decodes to the same pixels as a
// one-piece encode at the same settings. A whole recode (decode, colour conversion, orientation,
// encode) overlaps its stages: bands are converted as they are decoded, and pieces are encoded
// as soon as the decoded rows they need are converted.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::backend::pipelines {

// Baseline, 4:2:0 chroma, standard Huffman tables, the islow DCT.
struct JpegPieceSettings {
  int quality = 95;
  std::string icc;  // embedded when not empty
  int threads = 0;  // 0: one per processor (at most 8)
};

// Converts `pixels` RGB pixels in place; called from several threads at once.
using RgbConverter = std::function<void(unsigned char* rgb, std::size_t pixels)>;

// Encodes 8-bit RGB pixels (rows `stride` bytes apart) in pieces on several threads.
std::string encode_jpeg_pieces(const unsigned char* rgb, int width, int height, std::size_t stride,
                               const JpegPieceSettings& settings);

// The same for pixels that are first converted in place by `convert` (none when null) and
// turned upright by the EXIF `orientation` (1-8) on the way, both on the encoding threads.
std::string encode_jpeg_pieces(unsigned char* rgb, int width, int height, std::size_t stride, int orientation,
                               const RgbConverter* convert, const JpegPieceSettings& settings);

// Decodes a three-component JPEG to RGB, converts its colours, applies the EXIF `orientation`
// (1-8) and encodes it as above. Nothing when the file has another layout or the decoder
// reports any error or warning (a cut file among them): the caller takes its general road then.
std::optional<std::string> recode_jpeg(std::string_view jpeg, const RgbConverter& convert, int orientation,
                                       const JpegPieceSettings& settings);

}  // namespace quorvel::backend::pipelines
