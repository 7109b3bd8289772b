// A JPEG read by libjpeg one row at a time, shrunk while decoding by the DCT (1/2, 1/4, 1/8):
// the thumbnail maker's way for plain JPEGs, without an image-library pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::backend::assets {

class JpegRows {
 public:
  // Nothing when the file is not a JPEG this reader takes as it is: not a JPEG, colours other
  // than RGB or grey (CMYK), or an orientation other than upright.
  static std::unique_ptr<JpegRows> open(const std::filesystem::path& path);
  ~JpegRows();
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;

  int width() const;
  int height() const;

  // Starts decoding at 1/`scale` (1, 2, 4 or 8) as RGB; false when the data is broken.
  bool start(int scale);
  int scaled_width() const;
  int scaled_height() const;
  // Every scaled row (scaled_width × 3 bytes), in order, into `take`; false when the data is
  // broken. Damage libjpeg can paper over (a file cut short) still gives every row.
  bool each_row(const std::function<void(const std::uint8_t*)>& take);

  // The EXIF orientation in the payload of an APP1 marker, or 0 when it says none.
  static int exif_orientation(const std::string& app1);
  // The same from the TIFF structure alone (what a PNG's eXIf chunk holds).
  static int tiff_orientation(std::string_view tiff);

 private:
  struct State;
  JpegRows();
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::backend::assets
