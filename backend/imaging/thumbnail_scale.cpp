/*
 * Shrinks a picture streamed in row by row to a thumbnail in two stages: an integer box average,
 * then a separable Lanczos-3 filter over the box result. fitted_size picks the output size and
 * lanczos_taps the weights of each output pixel. RowShrinker sums each block of factor_y input
 * rows, collapses it into a reduced row kept in a ring, and emits every output row whose vertical
 * taps are all present. Four-band pictures are averaged with colour weighted by alpha and divided
 * back at the end; callers add exactly height rows, then call finish.
 */
#include "backend/imaging/thumbnail_scale.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel::backend::assets {

namespace {

// The box shrink leaves at least this much for Lanczos, so that the box's blockiness is
// smoothed away while most of the work is done by the cheap box.
constexpr double kReducingGap = 3.0;
constexpr double kLanczosSupport = 3.0;
// One weighted channel adds at most 255 × 255 = 65025 per row, and 60,000 rows sum to
// 3,901,500,000, under 2^32.
constexpr int kMaxBlockRows = 60'000;
constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  // Returns the limit 1 at zero instead of dividing 0 by 0.
  if (x == 0.0) return 1.0;
  x *= kPi;
  return std::sin(x) / x;
}

double lanczos(double x) { return x > -kLanczosSupport && x < kLanczosSupport ? sinc(x) * sinc(x / kLanczosSupport) : 0.0; }

// Rounds to nearest and clamps, since negative Lanczos lobes can overshoot: −3 gives 0, 258 gives
// 255.
std::uint8_t to_byte(float v) { return v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<std::uint8_t>(v + 0.5f); }

}  // namespace

ScaledSize fitted_size(int width, int height, int box) {
  // Never enlarges: a picture already inside the box keeps its size.
  if (box >= width && box >= height) return {width, height};
  const double aspect = double(width) / double(height);
  // The whole number below or above `value` that `error` prefers (the lower on a tie), at least 1.
  const auto closer = [](double value, auto error) {
    const int low = static_cast<int>(std::floor(value));
    const int high = static_cast<int>(std::ceil(value));
    return std::max(error(high) < error(low) ? high : low, 1);
  };
  // The longer side becomes box, the other the floor or ceiling whose ratio lies closer to the
  // source aspect: 1000 × 333 in a box of 100 gives 33.3, and 33 (ratio 3.030) beats 34 (2.941)
  // against 3.003, so 100 × 33.
  if (aspect <= 1.0) {
    return {closer(box * aspect, [&](int n) { return std::abs(aspect - double(n) / box); }), box};
  }
  return {box, closer(box / aspect, [&](int n) { return n == 0 ? 0.0 : std::abs(aspect - double(box) / n); })};
}

std::vector<LanczosTaps> lanczos_taps(int in_size, double in_extent, int out_size) {
  const double scale = in_extent / out_size;
  // When shrinking, the kernel is stretched by the scale so it covers every input pixel an output
  // replaces.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLanczosSupport * filter_scale;
  std::vector<LanczosTaps> taps(out_size);
  for (int i = 0; i < out_size; ++i) {
    // Pixel centres sit at half-integers: with in_extent 300 and 100 outputs, scale is 3, support
    // 9, and output 0 centres at 1.5 and reads inputs 0 to 10.
    const double center = (i + 0.5) * scale;
    const int first = std::max(0, static_cast<int>(center - support + 0.5));
    const int end = std::min(in_size, static_cast<int>(center + support + 0.5));
    LanczosTaps& t = taps[i];
    t.first = first;
    double total = 0;
    std::vector<double> w;
    for (int x = first; x < end; ++x) {
      w.push_back(lanczos((x - center + 0.5) / filter_scale));
      total += w.back();
    }
    // Normalising the weights to sum 1 keeps windows clipped at an edge from darkening.
    for (const double v : w) t.weights.push_back(static_cast<float>(total != 0.0 ? v / total : v));
  }
  return taps;
}

RowShrinker::RowShrinker(int width, int height, int bands, ScaledSize out)
    : width_(width), height_(height), bands_(bands), out_(out) {
  if (width < 1 || height < 1 || (bands != 3 && bands != 4) || out.width < 1 || out.height < 1 || out.width > width ||
      out.height > height) {
    throw std::invalid_argument("thumbnail: bad shrink");
  }
  // The box factor leaves about kReducingGap for Lanczos: 4000 wide to 200 gives 4000 / 200 / 3 =
  // 6.67, so factor 6, 667 reduced columns, which Lanczos shrinks to 200.
  factor_x_ = std::max(1, static_cast<int>(double(width) / out.width / kReducingGap));
  factor_y_ = std::max(1, static_cast<int>(double(height) / out.height / kReducingGap));
  // Block sums of alpha-weighted colour must fit 32 bits: only a sliver of a picture could ask
  // more, and Lanczos then shrinks the rest.
  factor_y_ = std::min(factor_y_, kMaxBlockRows);
  reduced_width_ = (width + factor_x_ - 1) / factor_x_;
  reduced_height_ = (height + factor_y_ - 1) / factor_y_;
  // The reduced picture spans width / factor of its pixels; a last partial block lies beyond.
  taps_x_ = lanczos_taps(reduced_width_, double(width) / factor_x_, out.width);
  taps_y_ = lanczos_taps(reduced_height_, double(height) / factor_y_, out.height);
  // The ring holds as many reduced rows as the widest vertical tap window, the most that one
  // output row reads.
  std::size_t window = 1;
  for (const Taps& t : taps_y_) window = std::max(window, t.weights.size());
  // Full-width column sums over the rows of one block; columns are collapsed only when the block
  // is done.
  sums_.assign(std::size_t(width) * bands, 0);
  ring_.assign(window, std::vector<float>(std::size_t(reduced_width_) * bands));
  column_.assign(std::size_t(reduced_width_) * bands, 0.0f);
  pixels_.assign(std::size_t(out.width) * out.height * bands, 0);
}

namespace {

void add_plain(std::uint32_t* __restrict sums, const std::uint8_t* __restrict in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sums[i] += in[i];
}

// Colour weighted by its alpha, so that what is transparent does not bleed into its edge.
void add_weighted(std::uint32_t* __restrict sums, const std::uint8_t* __restrict in, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    // Colour is premultiplied by alpha, and the fourth band sums alpha itself.
    const std::uint32_t a = in[i + 3];
    sums[i] += in[i] * a;
    sums[i + 1] += in[i + 1] * a;
    sums[i + 2] += in[i + 2] * a;
    sums[i + 3] += a;
  }
}

}  // namespace

void RowShrinker::add_row(const std::uint8_t* row) {
  if (input_rows_ >= height_) throw std::logic_error("thumbnail: too many rows");
  const std::size_t n = std::size_t(width_) * bands_;
  if (bands_ == 3) {
    add_plain(sums_.data(), row, n);
  } else {
    add_weighted(sums_.data(), row, n);
  }
  ++input_rows_;
  // A block ends after factor_y rows or at the last row: 1000 rows with factor 6 leave a final
  // block of 4, and that count is passed so it is averaged over 4 rows.
  if (++rows_in_block_ == factor_y_ || input_rows_ == height_) {
    reduced_row_done(rows_in_block_);
    rows_in_block_ = 0;
  }
}

namespace {

// One reduced row from the block sums: each run of `factor` columns averaged over its
// `rows` × columns pixels (fewer at the right edge); alpha-weighted colour (`Bands` 4) comes
// back to the 0-255 scale.
template <int Bands>
void collapse_columns(const std::uint32_t* __restrict sums, float* __restrict reduced, int width, int factor,
                      int rows) {
  // Weighted colour sums are colour × alpha, so dividing by 255 gives colour × alpha / 255: colour
  // 200 at alpha 128 averages to about 100.4, with alpha 128.
  const float colour_scale = Bands == 4 ? 1.0f / 255.0f : 1.0f;
  for (int x0 = 0; x0 < width; x0 += factor) {
    const int x1 = std::min(width, x0 + factor);
    std::uint64_t s[Bands] = {};
    for (const std::uint32_t* p = sums + std::size_t(x0) * Bands; p < sums + std::size_t(x1) * Bands; p += Bands) {
      for (int b = 0; b < Bands; ++b) s[b] += p[b];
    }
    const float inverse = 1.0f / float((x1 - x0) * rows);
    for (int b = 0; b < Bands; ++b) reduced[b] = float(s[b]) * inverse * (b < 3 ? colour_scale : 1.0f);
    reduced += Bands;
  }
}

}  // namespace

void RowShrinker::reduced_row_done(int rows) {
  float* reduced = ring_[std::size_t(reduced_rows_) % ring_.size()].data();
  if (bands_ == 3) {
    collapse_columns<3>(sums_.data(), reduced, width_, factor_x_, rows);
  } else {
    collapse_columns<4>(sums_.data(), reduced, width_, factor_x_, rows);
  }
  // Cleared for the next block, since add_row only adds.
  std::fill(sums_.begin(), sums_.end(), 0);
  ++reduced_rows_;
  emit_ready_rows();
}

namespace {

// `acc` += `w` × `src` over `n` floats.
void add_scaled(float* __restrict acc, const float* __restrict src, float w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += w * src[i];
}

}  // namespace

void RowShrinker::emit_ready_rows() {
  const int bands = bands_;
  const std::size_t n = column_.size();
  while (next_out_row_ < out_.height) {
    const Taps& t = taps_y_[next_out_row_];
    // An output row waits until every reduced row its vertical taps read has been produced.
    if (t.first + int(t.weights.size()) > reduced_rows_) return;
    float* acc = column_.data();
    std::fill(column_.begin(), column_.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      add_scaled(acc, ring_[(std::size_t(t.first) + k) % ring_.size()].data(), t.weights[k], n);
    }
    std::uint8_t* out = pixels_.data() + std::size_t(out_.width) * bands * next_out_row_;
    for (int x = 0; x < out_.width; ++x) {
      const Taps& tx = taps_x_[x];
      float v[4] = {0, 0, 0, 0};
      const float* p = acc + std::size_t(tx.first) * bands;
      if (bands == 3) {
        for (const float w : tx.weights) {
          v[0] += w * p[0];
          v[1] += w * p[1];
          v[2] += w * p[2];
          p += 3;
        }
        out[0] = to_byte(v[0]);
        out[1] = to_byte(v[1]);
        out[2] = to_byte(v[2]);
        out += 3;
      } else {
        for (const float w : tx.weights) {
          v[0] += w * p[0];
          v[1] += w * p[1];
          v[2] += w * p[2];
          v[3] += w * p[3];
          p += 4;
        }
        // Undoes the alpha weighting: 100.4 × 255 / 128 gives back 200; where alpha is 0 the
        // colour is written as 0.
        const float undo = v[3] > 0.0f ? 255.0f / v[3] : 0.0f;
        out[0] = to_byte(v[0] * undo);
        out[1] = to_byte(v[1] * undo);
        out[2] = to_byte(v[2] * undo);
        out[3] = to_byte(v[3]);
        out += 4;
      }
    }
    ++next_out_row_;
  }
}

std::vector<std::uint8_t> RowShrinker::finish() {
  // Every input row and every output row must be done before the pixels are handed over.
  if (input_rows_ != height_ || next_out_row_ != out_.height) throw std::logic_error("thumbnail: rows missing");
  return std::move(pixels_);
}

}  // namespace quorvel::backend::assets
