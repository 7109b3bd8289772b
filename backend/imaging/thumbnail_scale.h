// Shrinking rows as a decoder hands them over: an integer box average first (while the shrink
// left afterwards stays at least three times), then Lanczos-3 to the final size, the way Pillow
// makes its thumbnails. Only a few rows are held at any time, whatever the picture's height.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::backend::assets {

struct ScaledSize {
  int width;
  int height;
};

// The size of a picture fitted into box × box, never enlarged: the long side becomes the box,
// the short side the rounding (down or up) whose aspect ratio comes closer, at least 1.
ScaledSize fitted_size(int width, int height, int box);

// Which input indices feed one output index of a Lanczos-3 resample, with their weights
// (summing to 1).
struct LanczosTaps {
  int first;
  std::vector<float> weights;
};
// The taps of `out_size` outputs from `in_size` inputs that span `in_extent` input pixels (the
// size itself, or less when a last partial block lies beyond).
std::vector<LanczosTaps> lanczos_taps(int in_size, double in_extent, int out_size);

class RowShrinker {
 public:
  // `bands` 3 (RGB) or 4 (RGBA, resampled with premultiplied alpha). Output at most the input.
  RowShrinker(int width, int height, int bands, ScaledSize out);
  RowShrinker(const RowShrinker&) = delete;
  RowShrinker& operator=(const RowShrinker&) = delete;

  // The next input row: width × bands bytes.
  void add_row(const std::uint8_t* row);
  // The shrunk picture (out.width × out.height × bands bytes), once every row was added.
  std::vector<std::uint8_t> finish();

 private:
  using Taps = LanczosTaps;
  void reduced_row_done(int rows);
  void emit_ready_rows();

  int width_, height_, bands_;
  ScaledSize out_;
  int factor_x_, factor_y_;
  int reduced_width_, reduced_height_;
  std::vector<Taps> taps_x_, taps_y_;
  std::vector<std::uint32_t> sums_;  // the block's input rows summed, per input column
  int rows_in_block_ = 0;
  int input_rows_ = 0;
  // Reduced rows still needed by the output rows to come, in a ring; Lanczos runs down the
  // columns first (long contiguous runs), then along the few output rows.
  std::vector<std::vector<float>> ring_;
  int reduced_rows_ = 0;
  int next_out_row_ = 0;
  std::vector<float> column_;  // one output row resampled down the columns, at the reduced width
  std::vector<std::uint8_t> pixels_;
};

}  // namespace quorvel::backend::assets
