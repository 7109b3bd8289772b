#include "backend/imaging/jpeg_shrink.h"

#include <jerror.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/imaging/jpeg_rows.h"
#include "backend/imaging/thumbnail_scale.h"

namespace quorvel::backend::imaging {
namespace {

constexpr int kApp1 = JPEG_APP0 + 1;
constexpr int kApp2 = JPEG_APP0 + 2;
constexpr int kDecodeRows = 16;  // rows decoded between two reports to the resamplers
constexpr int kChunkRows = 8;    // output rows a resampler takes at a time
// A file that warns this often is broken, not just untidy.
constexpr int kWarningLimit = 100;

JpegTrap& trap_of(j_common_ptr info) { return *reinterpret_cast<JpegTrap*>(info->err); }
void on_error(j_common_ptr info) { std::longjmp(trap_of(info).jump, 1); }
void on_message(j_common_ptr info, int level) {
  if (level >= 0) return;
  JpegTrap& trap = trap_of(info);
  ++trap.warnings;
  if (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER) trap.cut_short = true;
}
void on_output(j_common_ptr) {}

// The decoder and one resampler: resampling takes about a third of the decoder's time, and each
// further thread only adds wake-ups that cost the decoder its core on a busy machine.
int thread_count() { return std::min(2, std::max(1, static_cast<int>(std::thread::hardware_concurrency()))); }

std::uint8_t to_byte(float v) { return v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<std::uint8_t>(v + 0.5f); }

// The horizontal taps laid out flat, every output pixel with the same number of weights (the
// missing ones 0), so the inner loop has a fixed length.
struct FlatTaps {
  std::vector<int> first;
  std::vector<float> weights;
  int count = 0;
};

FlatTaps flatten(const std::vector<assets::LanczosTaps>& taps, int in_size) {
  FlatTaps flat;
  for (const auto& t : taps) flat.count = std::max(flat.count, static_cast<int>(t.weights.size()));
  flat.first.reserve(taps.size());
  flat.weights.assign(taps.size() * static_cast<std::size_t>(flat.count), 0.0f);
  for (std::size_t i = 0; i < taps.size(); ++i) {
    // Near the right edge the window moves left instead of running past the row.
    const int first = std::max(0, std::min(taps[i].first, in_size - flat.count));
    flat.first.push_back(first);
    for (std::size_t k = 0; k < taps[i].weights.size(); ++k) {
      flat.weights[i * static_cast<std::size_t>(flat.count) + static_cast<std::size_t>(taps[i].first - first) + k] =
          taps[i].weights[k];
    }
  }
  return flat;
}

// acc = w × row (first tap) or acc += w × row.
void scale_row(float* __restrict acc, const std::uint8_t* __restrict row, float w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = w * static_cast<float>(row[i]);
}
void add_row(float* __restrict acc, const std::uint8_t* __restrict row, float w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += w * static_cast<float>(row[i]);
}

// The decoded rows, `slots` of them in a ring: input row r lives in slot r % slots.
struct RowRing {
  std::uint8_t* rows;
  std::size_t stride;
  int slots;
  const std::uint8_t* row(int r) const { return rows + static_cast<std::size_t>(r % slots) * stride; }
};

// Output row `y`: down the columns through the input rows its taps name, then along the row.
void resample_row(const RowRing& in, const assets::LanczosTaps& down, const FlatTaps& across, std::vector<float>& acc,
                  std::uint8_t* out, int out_width) {
  const std::size_t n = acc.size();
  scale_row(acc.data(), in.row(down.first), down.weights[0], n);
  for (std::size_t k = 1; k < down.weights.size(); ++k) {
    add_row(acc.data(), in.row(down.first + static_cast<int>(k)), down.weights[k], n);
  }
  const int count = across.count;
  for (int x = 0; x < out_width; ++x) {
    const float* p = acc.data() + static_cast<std::size_t>(across.first[static_cast<std::size_t>(x)]) * 3;
    const float* w = across.weights.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(count);
    float r = 0, g = 0, b = 0;
    for (int k = 0; k < count; ++k, p += 3) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
    }
    out[0] = to_byte(r);
    out[1] = to_byte(g);
    out[2] = to_byte(b);
    out += 3;
  }
}

}  // namespace

void JpegTrap::attach(jpeg_decompress_struct& info) {
  jpeg_std_error(&manager);
  manager.error_exit = on_error;
  manager.emit_message = on_message;
  manager.output_message = on_output;
  info.err = &manager;
}

bool JpegTrap::intact() const { return !cut_short && warnings < kWarningLimit; }

void ScanWatch::attach(jpeg_decompress_struct& info) {
  manager.progress_monitor = [](j_common_ptr common) {
    const auto* decoder = reinterpret_cast<j_decompress_ptr>(common);
    auto* watch = reinterpret_cast<ScanWatch*>(decoder->progress);
    for (int i = 0; i < decoder->comps_in_scan; ++i) watch->components |= 1u << decoder->cur_comp_info[i]->component_index;
  };
  info.progress = &manager;
}

bool ScanWatch::complete(jpeg_decompress_struct& info) const {
  if (!jpeg_has_multiple_scans(&info)) return true;
  if (info.progressive_mode) {
    if (info.coef_bits == nullptr) return false;
    for (int c = 0; c < info.num_components; ++c) {
      for (int k = 0; k < DCTSIZE2; ++k) {
        if (info.coef_bits[c][k] != 0) return false;
      }
    }
    return true;
  }
  for (int c = 0; c < info.num_components; ++c) {
    if ((components >> c & 1u) == 0) return false;
  }
  return true;
}

JpegShrinker::JpegShrinker(std::string_view jpeg) {
  trap_.attach(info_);
  jpeg_create_decompress(&info_);
  if (jpeg.size() < 3 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8) {
    return;
  }
  jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  jpeg_save_markers(&info_, kApp1, 0xFFFF);
  jpeg_save_markers(&info_, kApp2, 0xFFFF);
  if (!start()) return;
  for (jpeg_saved_marker_ptr m = info_.marker_list; m; m = m->next) {
    if (m->marker != kApp1) continue;
    const int orientation =
        assets::JpegRows::exif_orientation(std::string(reinterpret_cast<const char*>(m->data), m->data_length));
    if (orientation != 0) {
      orientation_ = orientation >= 1 && orientation <= 8 ? orientation : 1;
      break;
    }
  }
  usable_ = info_.num_components == 3 && (info_.jpeg_color_space == JCS_YCbCr || info_.jpeg_color_space == JCS_RGB) &&
            info_.image_width > 0 && info_.image_height > 0;
}

JpegShrinker::~JpegShrinker() { jpeg_destroy_decompress(&info_); }

int JpegShrinker::width() const { return static_cast<int>(info_.image_width); }
int JpegShrinker::height() const { return static_cast<int>(info_.image_height); }

// The header and the ICC profile (kept in memory libjpeg frees, so copied here).
bool JpegShrinker::start() {
  JOCTET* icc = nullptr;
  unsigned int icc_size = 0;
  if (setjmp(trap_.jump) != 0) return false;
  if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK) return false;
  if (jpeg_read_icc_profile(&info_, &icc, &icc_size) && icc) {
    icc_.assign(reinterpret_cast<const char*>(icc), icc_size);
    std::free(icc);
  }
  return true;
}

bool JpegShrinker::read(unsigned char* const* rows, int count) {
  if (setjmp(trap_.jump) != 0) return false;
  for (int done = 0; done < count;) {
    const JDIMENSION got = jpeg_read_scanlines(&info_, const_cast<JSAMPARRAY>(rows) + done, static_cast<JDIMENSION>(count - done));
    if (got == 0) return false;
    done += static_cast<int>(got);
  }
  return trap_.intact();
}

namespace {

// Starts the decoder at the largest DCT shrink that leaves at least `width` x `height`.
bool start_scaled(jpeg_decompress_struct& info, JpegTrap& trap, ScanWatch& scans, int width, int height) {
  if (setjmp(trap.jump) != 0) return false;
  scans.attach(info);
  info.out_color_space = JCS_RGB;
  info.scale_num = 1;
  for (const unsigned denominator : {8u, 4u, 2u, 1u}) {
    info.scale_denom = denominator;
    jpeg_calc_output_dimensions(&info);
    if (static_cast<int>(info.output_width) >= width && static_cast<int>(info.output_height) >= height) break;
  }
  // A progressive file is read whole here, so a cut one, or one lacking scans, shows now.
  jpeg_start_decompress(&info);
  return info.output_components == 3 && scans.complete(info);
}

}  // namespace

std::unique_ptr<unsigned char[]> JpegShrinker::shrink(int width, int height) {
  if (!usable_ || width < 1 || height < 1 || width > this->width() || height > this->height()) return nullptr;
  if (!start_scaled(info_, trap_, scans_, width, height) || !trap_.intact()) return nullptr;
  const int in_w = static_cast<int>(info_.output_width);
  const int in_h = static_cast<int>(info_.output_height);
  const std::size_t in_stride = static_cast<std::size_t>(in_w) * 3;
  const std::size_t out_stride = static_cast<std::size_t>(width) * 3;
  auto out = std::make_unique_for_overwrite<unsigned char[]>(out_stride * static_cast<std::size_t>(height));
  const std::vector<assets::LanczosTaps> down = assets::lanczos_taps(in_h, in_h, height);
  const FlatTaps across = flatten(assets::lanczos_taps(in_w, in_w, width), in_w);

  // Output rows go in chunks, taken in order; a chunk reads input rows [lowest, needed).
  const int chunks = (height + kChunkRows - 1) / kChunkRows;
  const auto lowest = [&](int c) { return down[static_cast<std::size_t>(c) * kChunkRows].first; };
  const auto needed = [&](int c) {
    const assets::LanczosTaps& last = down[static_cast<std::size_t>(std::min(height, (c + 1) * kChunkRows) - 1)];
    return last.first + static_cast<int>(last.weights.size());
  };
  int span = 1;
  for (int c = 0; c < chunks; ++c) span = std::max(span, needed(c) - lowest(c));
  // Room for every thread's chunk and the decoder's next rows: the decoder seldom waits, and no
  // more than a sliver of the scaled picture is ever held.
  const int threads = thread_count();
  const int slots = std::min(in_h, std::max(256, span * (threads + 2)) + kDecodeRows);
  auto ring_rows = std::make_unique_for_overwrite<unsigned char[]>(in_stride * static_cast<std::size_t>(slots));
  const RowRing ring{ring_rows.get(), in_stride, slots};

  // The decoder (this thread) publishes how many rows are in; resamplers wait for the rows
  // their chunk needs, and the decoder for the slots of rows no chunk still to finish needs.
  std::atomic<int> decoded{0};
  std::atomic<bool> failed{false};
  std::atomic<int> next_chunk{0};
  std::mutex lock;
  std::condition_variable arrived;  // rows decoded, or a failure
  std::condition_variable freed;    // the lowest row still needed moved on
  std::vector<char> finished(static_cast<std::size_t>(chunks), 0);
  int finished_below = 0;           // chunks before this one are all done (under `lock`)
  const auto run_chunk = [&](int c, std::vector<float>& acc) {
    for (int y = c * kChunkRows; y < std::min(height, (c + 1) * kChunkRows); ++y) {
      resample_row(ring, down[static_cast<std::size_t>(y)], across, acc, out.get() + static_cast<std::size_t>(y) * out_stride,
                   width);
    }
    {
      std::lock_guard guard(lock);
      finished[static_cast<std::size_t>(c)] = 1;
      while (finished_below < chunks && finished[static_cast<std::size_t>(finished_below)]) ++finished_below;
    }
    freed.notify_all();
  };
  const auto resample = [&] {
    std::vector<float> acc(in_stride);
    for (int c = next_chunk.fetch_add(1); c < chunks; c = next_chunk.fetch_add(1)) {
      if (decoded.load(std::memory_order_acquire) < needed(c)) {
        std::unique_lock guard(lock);
        arrived.wait(guard, [&] { return failed.load() || decoded.load(std::memory_order_acquire) >= needed(c); });
      }
      if (failed.load()) return;
      run_chunk(c, acc);
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (int i = 1; i < threads; ++i) helpers.emplace_back(resample);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do the work.
  }
  std::vector<float> acc(in_stride);
  // While waiting for room, the decoder resamples a chunk whose rows are all in: with no helper
  // thread at all, it alone makes the room.
  const auto help = [&] {
    for (int c = next_chunk.load(); c < chunks && needed(c) <= decoded.load(std::memory_order_acquire);) {
      if (next_chunk.compare_exchange_weak(c, c + 1)) {
        run_chunk(c, acc);
        return true;
      }
    }
    return false;
  };
  bool ok = true;
  std::vector<unsigned char*> rows(kDecodeRows);
  for (int row = 0; row < in_h && ok; row += kDecodeRows) {
    const int count = std::min(kDecodeRows, in_h - row);
    const auto room = [&] { return finished_below >= chunks || row + count <= lowest(finished_below) + slots; };
    for (;;) {
      {
        std::unique_lock guard(lock);
        if (room()) break;
      }
      if (help()) continue;
      std::unique_lock guard(lock);
      freed.wait(guard, [&] { return room() || (next_chunk.load() < chunks && needed(next_chunk.load()) <= decoded.load()); });
    }
    for (int r = 0; r < count; ++r) rows[static_cast<std::size_t>(r)] = ring_rows.get() + static_cast<std::size_t>((row + r) % slots) * in_stride;
    ok = read(rows.data(), count);
    {
      std::lock_guard guard(lock);
      if (ok) {
        decoded.store(row + count, std::memory_order_release);
      } else {
        failed.store(true);
      }
    }
    arrived.notify_all();
  }
  if (ok) resample();
  for (std::thread& t : helpers) t.join();
  if (!ok || failed.load()) return nullptr;
  return out;
}

}  // namespace quorvel::backend::imaging
