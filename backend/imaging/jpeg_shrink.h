// A large JPEG brought down to an exact size in one pass: decoded from memory at a fraction of
// its size by the DCT (1/2, 1/4, 1/8, the largest that leaves at least the target), and
// resampled with Lanczos-3 on several threads while the (serial) decoder is still reading the
// rows further down. Nothing is held but the scaled decode and the result.
#pragma once

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <memory>
#include <string>
#include <string_view>

#include <jpeglib.h>

namespace quorvel::backend::imaging {

// libjpeg's error manager with the jump back to the call that failed; warnings are counted and
// the data ending before the image does is remembered: a cut file, or a scan whose data meets a
// marker (an end-of-image marker put after a cut, say) while blocks are still to come. libjpeg
// only warns of either and hands out the missing blocks as grey.
struct JpegTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int warnings = 0;
  bool cut_short = false;

  // Becomes the error manager of `info`; before jpeg_create_decompress.
  void attach(jpeg_decompress_struct& info);
  // Neither cut short nor warned of so often that the data is broken, not just untidy.
  bool intact() const;
};

// What the scans of a JPEG of several scans (progressive, or sequential with components in scans
// of their own) gave, against what its header promises. A file that lacks its later scans (cut
// where a scan begins, an end-of-image marker put after it) may hold every block and still show
// coarse 8 × 8 blocks or leave a colour out; libjpeg does not even warn of it.
struct ScanWatch {
  jpeg_progress_mgr manager{};
  unsigned components = 0;  // a bit per component index a scan named

  // Becomes the progress monitor of `info`, before jpeg_start_decompress, which reads every scan
  // of such a file and calls the monitor between its steps.
  void attach(jpeg_decompress_struct& info);
  // After jpeg_start_decompress: for a progressive file, every coefficient of every component
  // brought to its last bit (libjpeg keeps, per component and coefficient, the lowest bit its
  // scans reached); for a sequential one, every component named by a scan. True for a file of
  // one scan, which the decoder checks block by block as it reads.
  bool complete(jpeg_decompress_struct& info) const;
};

class JpegShrinker {
 public:
  // Reads the header of `jpeg`, which must outlive the shrinker.
  explicit JpegShrinker(std::string_view jpeg);
  ~JpegShrinker();
  JpegShrinker(const JpegShrinker&) = delete;
  JpegShrinker& operator=(const JpegShrinker&) = delete;

  // False for what this reader leaves to the general road: a header libjpeg refuses, or colours
  // other than three-component YCbCr or RGB (grey, CMYK).
  bool usable() const { return usable_; }
  int width() const;
  int height() const;
  // The EXIF orientation (1-8; 1 when there is none) and the embedded ICC profile (empty: none).
  int orientation() const { return orientation_; }
  const std::string& icc() const { return icc_; }

  // RGB pixels of exactly `width` x `height` (at most the stored size, rows width x 3 bytes
  // apart), in the stored orientation. Nothing when the data is broken: cut short, or an error
  // libjpeg cannot get past.
  std::unique_ptr<unsigned char[]> shrink(int width, int height);

 private:
  bool start();
  bool read(unsigned char* const* rows, int count);

  jpeg_decompress_struct info_{};
  JpegTrap trap_{};
  ScanWatch scans_{};
  bool usable_ = false;
  int orientation_ = 1;
  std::string icc_;
};

}  // namespace quorvel::backend::imaging
