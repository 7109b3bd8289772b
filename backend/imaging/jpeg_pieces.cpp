#include "backend/imaging/jpeg_pieces.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::backend::pipelines {
namespace {

constexpr int kMcu = 16;             // 4:2:0: an MCU is 16 x 16 pixels
constexpr int kBandRows = 64;        // decoded rows handed on for conversion at a time
constexpr int kMaxThreads = 8;
constexpr unsigned kMaxRestart = 65535;  // the restart interval field is 16 bits

int thread_count(int wanted) {
  if (wanted > 0) return std::min(wanted, kMaxThreads);
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(cores), 1, kMaxThreads);
}

// libjpeg reports errors through a jump back to the caller; warnings are counted.
struct ErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int warnings = 0;
};

void on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->jump, 1); }
void on_message(j_common_ptr info, int level) {
  if (level < 0) ++reinterpret_cast<ErrorTrap*>(info->err)->warnings;
}
void on_output(j_common_ptr) {}

void install(ErrorTrap& trap) {
  jpeg_std_error(&trap.manager);
  trap.manager.error_exit = on_error;
  trap.manager.emit_message = on_message;
  trap.manager.output_message = on_output;
}

// Compressed bytes appended to a string.
struct StringDestination {
  jpeg_destination_mgr manager;
  std::string* out = nullptr;
  std::array<JOCTET, 1 << 16> buffer;
};

void destination_init(j_compress_ptr info) {
  auto* d = reinterpret_cast<StringDestination*>(info->dest);
  d->manager.next_output_byte = d->buffer.data();
  d->manager.free_in_buffer = d->buffer.size();
}
boolean destination_flush(j_compress_ptr info) {
  auto* d = reinterpret_cast<StringDestination*>(info->dest);
  d->out->append(reinterpret_cast<const char*>(d->buffer.data()), d->buffer.size());
  destination_init(info);
  return TRUE;
}
void destination_end(j_compress_ptr info) {
  auto* d = reinterpret_cast<StringDestination*>(info->dest);
  d->out->append(reinterpret_cast<const char*>(d->buffer.data()), d->buffer.size() - d->manager.free_in_buffer);
}

// One compressor per thread, reused for every piece it encodes.
class PieceEncoder {
 public:
  explicit PieceEncoder(int quality) {
    install(trap_);
    info_.err = &trap_.manager;
    jpeg_create_compress(&info_);
    destination_.manager.init_destination = destination_init;
    destination_.manager.empty_output_buffer = destination_flush;
    destination_.manager.term_destination = destination_end;
    info_.dest = &destination_.manager;
    info_.input_components = 3;
    info_.in_color_space = JCS_RGB;
    if (setjmp(trap_.jump) != 0) {
      broken_ = true;
      return;
    }
    jpeg_set_defaults(&info_);  // 4:2:0, standard Huffman tables, islow DCT, no restarts
    jpeg_set_quality(&info_, quality, TRUE);
    info_.optimize_coding = FALSE;
  }
  ~PieceEncoder() { jpeg_destroy_compress(&info_); }
  PieceEncoder(const PieceEncoder&) = delete;
  PieceEncoder& operator=(const PieceEncoder&) = delete;

  // Encodes a width x height piece from its rows; `icc` only for the first piece, whose
  // headers become the file's.
  bool encode(int width, int height, const std::string* icc, std::string& out, unsigned char* const* rows) {
    if (broken_) return false;
    out.clear();
    destination_.out = &out;
    info_.image_width = static_cast<JDIMENSION>(width);
    info_.image_height = static_cast<JDIMENSION>(height);
    info_.write_JFIF_header = icc != nullptr;
    if (setjmp(trap_.jump) != 0) {
      jpeg_abort_compress(&info_);
      broken_ = true;
      return false;
    }
    jpeg_start_compress(&info_, TRUE);
    if (icc && !icc->empty()) {
      jpeg_write_icc_profile(&info_, reinterpret_cast<const JOCTET*>(icc->data()),
                             static_cast<unsigned>(icc->size()));
    }
    while (info_.next_scanline < info_.image_height) {
      const JDIMENSION first = info_.next_scanline;
      jpeg_write_scanlines(&info_, const_cast<JSAMPARRAY>(rows + first), info_.image_height - first);
    }
    jpeg_finish_compress(&info_);
    return true;
  }

 private:
  jpeg_compress_struct info_{};
  ErrorTrap trap_;
  StringDestination destination_;
  bool broken_ = false;
};

std::uint16_t be16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// Where the scan header of a complete JPEG ends (its entropy-coded data begins); 0 if not found.
std::size_t scan_data_start(const std::string& jpeg) {
  std::size_t at = 2;  // after SOI
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t end = at + 2 + be16(jpeg, at + 2);
    if (marker == 0xDA) return end <= jpeg.size() ? end : 0;
    at = end;
  }
  return 0;
}

// The pieces' layout: rectangles of whole MCUs in raster order, each one restart interval.
struct Piece {
  int x, y, width, height;
  int needs_rows = 0;  // decoded source rows it reads
  std::string bytes;   // the piece's whole encoded file, later its entropy-coded data
};

// Pieces are spans of `span` MCUs within one MCU row when the source's rows are turned into
// columns (so a piece needs only some of the source rows), else bands of whole MCU rows.
std::vector<Piece> lay_out(int width, int height, bool transposed, int threads) {
  const int across = (width + kMcu - 1) / kMcu;
  const int down = (height + kMcu - 1) / kMcu;
  int span = across;
  int band = 1;
  if (transposed) {
    // The divisor of the MCU count nearest 64 MCUs (1024 pixels), so every span is whole.
    int best = across;
    for (int d = 8; d <= across / 2; ++d) {
      if (across % d == 0 && std::abs(d - 64) < std::abs(best - 64)) best = d;
    }
    span = best;
  }
  if (span == across) {
    const int wanted = std::max(1, down / (threads * 8));
    band = std::clamp(wanted, 1, static_cast<int>(kMaxRestart / static_cast<unsigned>(across)));
  }
  std::vector<Piece> pieces;
  for (int row = 0; row < down; row += band) {
    for (int column = 0; column < across; column += span) {
      Piece p;
      p.x = column * kMcu;
      p.y = row * kMcu;
      p.width = std::min(width, (column + span) * kMcu) - p.x;
      p.height = std::min(height, (row + band) * kMcu) - p.y;
      pieces.push_back(std::move(p));
    }
  }
  return pieces;
}

// The joined file: the first piece's headers with the full size and a restart interval, then
// every piece's entropy-coded data, restart markers between them.
std::optional<std::string> join(std::vector<Piece>& pieces, int width, int height) {
  if (pieces.size() == 1) return std::move(pieces[0].bytes);
  const std::string& first = pieces[0].bytes;
  const std::size_t data = scan_data_start(first);
  if (data == 0) return std::nullopt;
  std::size_t sos = 0;
  std::string header;
  // Walk the first piece's markers: the frame header gets the full size, a restart interval
  // goes just before the scan header.
  for (std::size_t at = 2; at < data;) {
    const unsigned char marker = static_cast<unsigned char>(first[at + 1]);
    const std::size_t end = at + 2 + be16(first, at + 2);
    if (marker == 0xC0) {
      header = first.substr(0, at + 5);
      header += static_cast<char>(height >> 8);
      header += static_cast<char>(height & 0xFF);
      header += static_cast<char>(width >> 8);
      header += static_cast<char>(width & 0xFF);
      header += first.substr(at + 9, end - at - 9);
    } else if (marker == 0xDA) {
      sos = at;
    } else if (!header.empty()) {
      header += first.substr(at, end - at);
    }
    at = end;
  }
  if (header.empty() || sos == 0) return std::nullopt;
  const unsigned interval = static_cast<unsigned>(((pieces[0].width + kMcu - 1) / kMcu) * ((pieces[0].height + kMcu - 1) / kMcu));
  if (interval > kMaxRestart) return std::nullopt;
  std::string out = header;
  out += std::string{'\xFF', '\xDD', 0, 4, static_cast<char>(interval >> 8), static_cast<char>(interval & 0xFF)};
  out += first.substr(sos, data - sos);
  std::size_t total = out.size();
  for (const Piece& p : pieces) total += p.bytes.size();
  out.reserve(total + 2 * pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& bytes = pieces[i].bytes;
    const std::size_t start = scan_data_start(bytes);
    if (start == 0 || bytes.size() < start + 2 || static_cast<unsigned char>(bytes[bytes.size() - 1]) != 0xD9) {
      return std::nullopt;
    }
    out.append(bytes, start, bytes.size() - 2 - start);
    if (i + 1 < pieces.size()) {
      out += '\xFF';
      out += static_cast<char>(0xD0 + i % 8);
    }
  }
  out += "\xFF\xD9";
  return out;
}

// Where output pixel (x, y) comes from in a width x height source under an EXIF orientation,
// and how the source position moves per output pixel to the right (in pixels).
struct Mapping {
  int orientation;
  int width, height;  // the source's
  void source(int x, int y, int& sx, int& sy) const {
    switch (orientation) {
      case 2: sx = width - 1 - x; sy = y; break;
      case 3: sx = width - 1 - x; sy = height - 1 - y; break;
      case 4: sx = x; sy = height - 1 - y; break;
      case 5: sx = y; sy = x; break;
      case 6: sx = y; sy = height - 1 - x; break;
      case 7: sx = width - 1 - y; sy = height - 1 - x; break;
      case 8: sx = width - 1 - y; sy = x; break;
      default: sx = x; sy = y; break;
    }
  }
  bool transposed() const { return orientation >= 5 && orientation <= 8; }
  // Source rows (from the top) a piece reads.
  int rows_needed(const Piece& p) const {
    switch (orientation) {
      case 3: case 4: return height - p.y;
      case 5: case 8: return p.x + p.width;
      case 6: case 7: return height - p.x;
      default: return p.y + p.height;
    }
  }
};

// The source picture and the work on it, shared by the threads.
class Job {
 public:
  Job(const unsigned char* pixels, std::size_t stride, Mapping mapping, const RgbConverter* convert,
      const JpegPieceSettings& settings, int threads)
      : pixels_(pixels), stride_(stride), map_(mapping), convert_(convert), settings_(settings) {
    const int out_w = map_.transposed() ? map_.height : map_.width;
    const int out_h = map_.transposed() ? map_.width : map_.height;
    out_w_ = out_w;
    out_h_ = out_h;
    pieces_ = lay_out(out_w, out_h, map_.transposed(), threads);
    for (Piece& p : pieces_) p.needs_rows = map_.rows_needed(p);
    order_.resize(pieces_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return pieces_[a].needs_rows < pieces_[b].needs_rows; });
    bands_done_.assign(static_cast<std::size_t>((map_.height + kBandRows - 1) / kBandRows), 0);
  }

  // Has the helper threads touch the pages of the bands still to be decoded, so the decoding
  // thread does not stop for the kernel at every new page. A band is touched or decoded, never
  // both at once: each is claimed first (`claim_band`).
  void touch_ahead(unsigned char* pixels) {
    std::lock_guard lock(mutex_);
    touch_base_ = pixels;
    band_states_ = std::make_unique<std::atomic<int>[]>(bands_done_.size());
    for (std::size_t b = 0; b < bands_done_.size(); ++b) touches_.push_back(b);
    wake_.notify_all();
  }
  // Called by the decoding thread before it writes band `b`.
  void claim_band(std::size_t b) {
    if (!band_states_) return;
    int expected = kFree;
    if (band_states_[b].compare_exchange_strong(expected, kDecoding)) return;
    while (band_states_[b].load() == kTouching) std::this_thread::yield();
  }

  // Rows [first, first + count) of the source are decoded (in order, whole bands).
  void decoded(int first, int count) {
    std::lock_guard lock(mutex_);
    if (convert_) {
      conversions_.push_back({first, count});
    } else {
      mark_ready(first, count);
    }
    wake_.notify_all();
  }
  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    wake_.notify_all();
  }

  // Takes work until every piece is encoded or the job failed.
  void work() {
    PieceEncoder encoder(settings_.quality);
    Scratch scratch;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] {
        return failed_ || done_ == pieces_.size() || !conversions_.empty() || !touches_.empty() ||
               (next_ < order_.size() && pieces_[order_[next_]].needs_rows <= ready_rows_);
      });
      if (failed_ || done_ == pieces_.size()) return;
      if (!touches_.empty()) {
        const std::size_t band = touches_.front();
        touches_.pop_front();
        lock.unlock();
        touch(band);
        lock.lock();
        continue;
      }
      if (!conversions_.empty()) {
        const auto [first, count] = conversions_.front();
        conversions_.pop_front();
        lock.unlock();
        auto* rows = const_cast<unsigned char*>(pixels_) + static_cast<std::size_t>(first) * stride_;
        for (int r = 0; r < count; ++r) (*convert_)(rows + static_cast<std::size_t>(r) * stride_, map_.width);
        lock.lock();
        mark_ready(first, count);
        wake_.notify_all();
        continue;
      }
      const std::size_t index = order_[next_++];
      lock.unlock();
      const bool ok = encode(encoder, scratch, index);
      lock.lock();
      if (!ok) failed_ = true;
      ++done_;
      wake_.notify_all();
    }
  }

  bool failed() const { return failed_; }
  std::optional<std::string> result() { return join(pieces_, out_w_, out_h_); }

 private:
  void mark_ready(int first, int count) {
    (void)count;
    bands_done_[static_cast<std::size_t>(first / kBandRows)] = 1;
    while (ready_band_ < bands_done_.size() && bands_done_[ready_band_]) ++ready_band_;
    ready_rows_ = std::min(map_.height, static_cast<int>(ready_band_) * kBandRows);
  }

  enum : int { kFree, kTouching, kTouched, kDecoding };

  // Writes a byte into every page of an unclaimed band (the decoder overwrites them all).
  void touch(std::size_t band) {
    int expected = kFree;
    if (!band_states_[band].compare_exchange_strong(expected, kTouching)) return;
    const std::size_t first = band * kBandRows * stride_;
    const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(map_.height), (band + 1) * kBandRows) * stride_;
    constexpr std::size_t kPage = 4096;
    for (std::size_t at = first; at < last; at = (at / kPage + 1) * kPage) touch_base_[at] = 0;
    band_states_[band].store(kTouched);
  }

  // A thread's room for the rows of a piece that are not rows of the source as they stand.
  struct Scratch {
    std::vector<unsigned char> pixels;
    std::vector<unsigned char*> rows;
  };

  bool encode(PieceEncoder& encoder, Scratch& scratch, std::size_t index) {
    Piece& p = pieces_[index];
    const std::size_t row_size = static_cast<std::size_t>(p.width) * 3;
    scratch.rows.resize(static_cast<std::size_t>(p.height));
    int sx = 0, sy = 0;
    if (map_.orientation == 1) {
      // Upright: the source rows themselves.
      for (int r = 0; r < p.height; ++r) {
        scratch.rows[static_cast<std::size_t>(r)] =
            const_cast<unsigned char*>(pixels_) + static_cast<std::size_t>(p.y + r) * stride_ + static_cast<std::size_t>(p.x) * 3;
      }
    } else {
      scratch.pixels.resize(row_size * static_cast<std::size_t>(p.height));
      for (int r = 0; r < p.height; ++r) scratch.rows[static_cast<std::size_t>(r)] = scratch.pixels.data() + r * row_size;
      if (map_.transposed()) {
        // Each output column is a stretch of one source row: read the source row by row
        // (a short run of bytes each) and spread it down the piece's rows.
        int nx = 0, ny = 0;
        map_.source(p.x, p.y, sx, sy);
        map_.source(p.x, p.y + 1, nx, ny);
        const std::ptrdiff_t down = (nx - sx) * 3;  // along a source row per output row
        for (int x = 0; x < p.width; ++x) {
          map_.source(p.x + x, p.y, sx, sy);
          const unsigned char* in = pixels_ + static_cast<std::size_t>(sy) * stride_ + static_cast<std::size_t>(sx) * 3;
          unsigned char* out = scratch.pixels.data() + static_cast<std::size_t>(x) * 3;
          for (int r = 0; r < p.height; ++r, in += down, out += row_size) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
          }
        }
      } else {
        for (int r = 0; r < p.height; ++r) {
          int nx = 0, ny = 0;
          map_.source(p.x, p.y + r, sx, sy);
          map_.source(p.x + 1, p.y + r, nx, ny);
          const std::ptrdiff_t step = (nx - sx) * 3;
          const unsigned char* in = pixels_ + static_cast<std::size_t>(sy) * stride_ + static_cast<std::size_t>(sx) * 3;
          unsigned char* out = scratch.rows[static_cast<std::size_t>(r)];
          for (int x = 0; x < p.width; ++x, in += step, out += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
          }
        }
      }
    }
    return encoder.encode(p.width, p.height, index == 0 ? &settings_.icc : nullptr, p.bytes, scratch.rows.data());
  }

  const unsigned char* pixels_;
  std::size_t stride_;
  Mapping map_;
  const RgbConverter* convert_;
  const JpegPieceSettings& settings_;
  int out_w_ = 0, out_h_ = 0;
  std::vector<Piece> pieces_;
  std::vector<std::size_t> order_;  // pieces by the rows they need

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<int, int>> conversions_;
  std::deque<std::size_t> touches_;
  unsigned char* touch_base_ = nullptr;
  std::unique_ptr<std::atomic<int>[]> band_states_;
  std::vector<char> bands_done_;
  std::size_t ready_band_ = 0;
  int ready_rows_ = 0;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool failed_ = false;
};

// Runs `job.work()` on up to threads - 1 helpers and the calling thread after `lead` returns.
template <typename Lead>
void run(Job& job, int threads, Lead&& lead) {
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(threads - 1));
  try {
    for (int i = 0; i + 1 < threads; ++i) helpers.emplace_back([&job] { job.work(); });
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do the work.
  }
  lead();
  job.work();
  for (std::thread& t : helpers) t.join();
}

// A JPEG decoder over a buffer; every call answers false after an error.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) {
    install(trap_);
    info_.err = &trap_.manager;
    jpeg_create_decompress(&info_);
    jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  }
  ~Decoder() { jpeg_destroy_decompress(&info_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool start() {
    if (setjmp(trap_.jump) != 0) return false;
    if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK || info_.num_components != 3) return false;
    info_.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info_);
    return info_.output_components == 3 && trap_.warnings == 0;
  }
  int width() const { return static_cast<int>(info_.output_width); }
  int height() const { return static_cast<int>(info_.output_height); }

  // Decodes `count` rows into `rows` (rows `stride` bytes apart).
  bool read(unsigned char* rows, std::size_t stride, int count) {
    if (setjmp(trap_.jump) != 0) return false;
    std::array<JSAMPROW, kBandRows> pointers{};
    for (int r = 0; r < count; ++r) pointers[r] = rows + static_cast<std::size_t>(r) * stride;
    for (int done = 0; done < count;) {
      done += static_cast<int>(jpeg_read_scanlines(&info_, pointers.data() + done, static_cast<JDIMENSION>(count - done)));
    }
    return trap_.warnings == 0;
  }
  bool finish() {
    if (setjmp(trap_.jump) != 0) return false;
    jpeg_finish_decompress(&info_);
    return trap_.warnings == 0;
  }

 private:
  jpeg_decompress_struct info_{};
  ErrorTrap trap_;
};

}  // namespace

std::string encode_jpeg_pieces(const unsigned char* rgb, int width, int height, std::size_t stride,
                               const JpegPieceSettings& settings) {
  return encode_jpeg_pieces(const_cast<unsigned char*>(rgb), width, height, stride, 1, nullptr, settings);
}

std::string encode_jpeg_pieces(unsigned char* rgb, int width, int height, std::size_t stride, int orientation,
                               const RgbConverter* convert, const JpegPieceSettings& settings) {
  const int threads = thread_count(settings.threads);
  Job job(rgb, stride, Mapping{orientation >= 2 && orientation <= 8 ? orientation : 1, width, height}, convert,
          settings, threads);
  run(job, threads, [&] {
    for (int row = 0; row < height; row += kBandRows) job.decoded(row, std::min(kBandRows, height - row));
  });
  std::optional<std::string> out = job.failed() ? std::nullopt : job.result();
  return out ? std::move(*out) : std::string();
}

std::optional<std::string> recode_jpeg(std::string_view jpeg, const RgbConverter& convert, int orientation,
                                       const JpegPieceSettings& settings) {
  Decoder decoder(jpeg);
  if (!decoder.start()) return std::nullopt;
  const int width = decoder.width();
  const int height = decoder.height();
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  const std::size_t size = stride * static_cast<std::size_t>(height);
  const auto pixels = std::make_unique_for_overwrite<unsigned char[]>(size);
  const int threads = thread_count(settings.threads);
  Job job(pixels.get(), stride, Mapping{orientation, width, height}, &convert, settings, threads);
  if (threads > 1) job.touch_ahead(pixels.get());
  bool ok = true;
  run(job, threads, [&] {
    for (int row = 0; row < height && ok; row += kBandRows) {
      const int count = std::min(kBandRows, height - row);
      job.claim_band(static_cast<std::size_t>(row / kBandRows));
      ok = decoder.read(pixels.get() + static_cast<std::size_t>(row) * stride, stride, count);
      if (ok) job.decoded(row, count);
    }
    ok = ok && decoder.finish();
    if (!ok) job.fail();
  });
  if (!ok || job.failed()) return std::nullopt;
  return job.result();
}

}  // namespace quorvel::backend::pipelines
