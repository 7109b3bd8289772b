#include "backend/library/thumbnail_maker.h"

#include <spng.h>
#include <vips/vips8>
#include <webp/encode.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/imaging/image_inspect.h"
#include "backend/imaging/jpeg_rows.h"
#include "backend/library/thumbnail_key.h"
#include "backend/imaging/thumbnail_scale.h"

namespace quorvel::backend::assets {

namespace {

std::function<void()> thumbnail_hook;

// At most three thumbnails are made at once. A request that finds a place free and nobody
// waiting makes its thumbnail in its own thread; the others queue, in order of arrival, for three
// decoder threads. A decoder that finishes one goes straight on with the next, where a request
// thread freeing a place would first have to wake the next one (which, on a busy machine, waits
// for a core while the place stays empty).
class Decoders {
 public:
  using Work = std::function<std::optional<std::string>()>;

  static Decoders& shared() {
    static Decoders* decoders = new Decoders();  // never destroyed: its threads live as long
    return *decoders;
  }

  // Runs `work` and answers its result (or throws what it threw).
  std::optional<std::string> run(Work work) {
    std::unique_lock guard(lock_);
    if (waiting_.empty() && running_ < kThumbnailEncodeLimit) {
      ++running_;
      guard.unlock();
      struct Leave {
        Decoders& d;
        ~Leave() {
          bool queued;
          {
            std::lock_guard g(d.lock_);
            --d.running_;
            queued = !d.waiting_.empty();
          }
          if (queued) d.changed_.notify_one();  // a decoder takes the place
        }
      } leave{*this};
      return work();
    }
    start_threads();
    auto task = std::make_shared<std::packaged_task<std::optional<std::string>()>>(std::move(work));
    std::future<std::optional<std::string>> done = task->get_future();
    waiting_.push_back([task] { (*task)(); });
    guard.unlock();
    changed_.notify_one();
    return done.get();
  }

 private:
  void start_threads() {
    for (; started_ < kThumbnailEncodeLimit; ++started_) {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "thumbnails");
        std::unique_lock guard(lock_);
        for (;;) {
          changed_.wait(guard, [this] { return !waiting_.empty() && running_ < kThumbnailEncodeLimit; });
          std::function<void()> next = std::move(waiting_.front());
          waiting_.pop_front();
          ++running_;
          guard.unlock();
          try {
            next();  // the task hands its own failures to its waiter
          } catch (...) {
          }
          guard.lock();
          --running_;
        }
      }).detach();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  int running_ = 0;  // thumbnails being made, by requests or decoders
  int started_ = 0;
};

// Rows computed per request. Bounds what the resamplers hold for a large box (slimming fits
// into 1600) while keeping the requests few.
constexpr int kStripRows = 64;

// The pixels of `image` (8-bit, 3 or 4 bands), computed in the calling thread. A thumbnail is a
// few hundred rows; handing its strips to the image library's worker threads only adds wake-ups,
// which cost most when the machine is busy, and three decodes already run side by side.
std::vector<unsigned char> pixels_here(const vips::VImage& image) {
  const int width = image.width();
  const int height = image.height();
  const size_t row = size_t(width) * size_t(image.bands());
  std::vector<unsigned char> pixels(row * size_t(height));
  VipsRegion* region = vips_region_new(image.get_image());
  if (!region) throw vips::VError();
  for (int top = 0; top < height; top += kStripRows) {
    VipsRect strip{0, top, width, std::min(kStripRows, height - top)};
    if (vips_region_prepare(region, &strip) != 0) {
      g_object_unref(region);
      throw vips::VError();
    }
    for (int y = top; y < top + strip.height; ++y) {
      std::memcpy(pixels.data() + row * size_t(y), VIPS_REGION_ADDR(region, 0, y), row);
    }
  }
  g_object_unref(region);
  return pixels;
}

// Lossy WEBP of 8-bit RGB or RGBA pixels: libwebp's default preset at `quality`, `effort` as
// its method, no metadata.
std::string encode_webp(const std::vector<unsigned char>& pixels, int width, int height, int bands, int quality,
                        int effort) {
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, float(quality))) throw vips::VError("webp: bad version");
  config.method = effort;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw vips::VError("webp: bad version");
  picture.width = width;
  picture.height = height;
  const int imported = bands == 4 ? WebPPictureImportRGBA(&picture, pixels.data(), width * 4)
                                  : WebPPictureImportRGB(&picture, pixels.data(), width * 3);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool done = imported && WebPEncode(&config, &picture);
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  std::string bytes;
  if (done) bytes.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!done) throw vips::VError("webp: encode failed (" + std::to_string(error) + ")");
  return bytes;
}

// A PNG read by libspng one row at a time: the rows go straight into the shrinker, so neither
// the whole picture nor an image-library pipeline is ever set up. Taken for 8-bit (or fewer)
// upright pictures that are not interlaced, which is what the engine and our own saves write.
class PngRows {
 public:
  // Nothing when the file is not such a PNG (or not a PNG at all): the caller goes the general way.
  static std::unique_ptr<PngRows> open(const std::filesystem::path& path) {
    std::unique_ptr<PngRows> png(new PngRows());
    png->file_ = std::fopen(path.c_str(), "rbe");
    if (!png->file_) return nullptr;
    std::setvbuf(png->file_, nullptr, _IOFBF, 1 << 16);
    // Every chunk's CRC is still checked, the image data's included; the second checksum over
    // the inflated rows adds nothing to that and costs a pass over every byte.
    png->ctx_ = spng_ctx_new(SPNG_CTX_IGNORE_ADLER32);
    if (!png->ctx_ || spng_set_png_file(png->ctx_, png->file_) != 0) return nullptr;
    // Text chunks of a library image hold its settings; nothing honest comes near this.
    spng_set_chunk_limits(png->ctx_, 64u << 20, 64u << 20);
    spng_ihdr ihdr{};
    if (spng_get_ihdr(png->ctx_, &ihdr) != 0 || ihdr.bit_depth > 8 || ihdr.interlace_method != 0) return nullptr;
    spng_trns trns{};
    const bool transparent = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                             ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(png->ctx_, &trns) == 0;
    png->width_ = int(ihdr.width);
    png->height_ = int(ihdr.height);
    png->bands_ = transparent ? 4 : 3;
    png->format_ = transparent ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    if (png->width_ < 1 || png->height_ < 1) return nullptr;
    // A turned picture is turned upright by the image library.
    spng_exif exif{};
    if (spng_get_exif(png->ctx_, &exif) == 0 && JpegRows::tiff_orientation(std::string_view(exif.data, exif.length)) > 1) {
      return nullptr;
    }
    return png;
  }
  ~PngRows() {
    if (ctx_) spng_ctx_free(ctx_);
    if (file_) std::fclose(file_);
  }
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int bands() const { return bands_; }

  // Every row, in order, into `take`; throws when the data is broken.
  template <typename Take>
  void each_row(Take take) {
    if (spng_decode_image(ctx_, nullptr, 0, format_, SPNG_DECODE_PROGRESSIVE | (bands_ == 4 ? SPNG_DECODE_TRNS : 0)) != 0) {
      throw vips::VError("png: cannot decode");
    }
    std::vector<std::uint8_t> row(std::size_t(width_) * bands_);
    for (int y = 0; y < height_; ++y) {
      const int status = spng_decode_row(ctx_, row.data(), row.size());
      if (status != 0 && !(status == SPNG_EOI && y == height_ - 1)) {
        throw vips::VError(std::string("png: ") + spng_strerror(status));
      }
      take(row.data());
    }
  }

 private:
  PngRows() = default;
  std::FILE* file_ = nullptr;
  spng_ctx* ctx_ = nullptr;
  int width_ = 0, height_ = 0, bands_ = 3;
  spng_format format_ = SPNG_FMT_RGB8;
};

}  // namespace

std::optional<std::string> fitted_webp(const std::filesystem::path& path, const WebpFit& fit) {
  if (const auto png = PngRows::open(path)) {
    if (std::int64_t(png->width()) * png->height() > fit.max_pixels) return std::nullopt;
    const ScaledSize size = fitted_size(png->width(), png->height(), fit.box);
    RowShrinker shrinker(png->width(), png->height(), png->bands(), size);
    png->each_row([&](const std::uint8_t* row) { shrinker.add_row(row); });
    const std::vector<std::uint8_t> pixels = shrinker.finish();
    return encode_webp(pixels, size.width, size.height, png->bands(), fit.quality, fit.effort);
  }
  if (const auto jpeg = JpegRows::open(path)) {
    if (std::int64_t(jpeg->width()) * jpeg->height() > fit.max_pixels) return std::nullopt;
    const ScaledSize size = fitted_size(jpeg->width(), jpeg->height(), fit.box);
    // The DCT shrinks by the largest of 8, 4 and 2 that leaves at least the final size (by
    // averaging, as a box would); Lanczos does the rest.
    int scale = 8;
    const auto scaled = [](int side, int by) { return (side + by - 1) / by; };
    while (scale > 1 && (scaled(jpeg->width(), scale) < size.width || scaled(jpeg->height(), scale) < size.height)) {
      scale /= 2;
    }
    if (!jpeg->start(scale)) throw vips::VError("jpeg: cannot decode");
    RowShrinker shrinker(jpeg->scaled_width(), jpeg->scaled_height(), 3, size);
    if (!jpeg->each_row([&](const std::uint8_t* row) { shrinker.add_row(row); })) {
      throw vips::VError("jpeg: cannot decode");
    }
    const std::vector<std::uint8_t> pixels = shrinker.finish();
    return encode_webp(pixels, size.width, size.height, 3, fit.quality, fit.effort);
  }
  // The header alone says how large the decode would be; a bomb is refused before it allocates.
  const vips::VImage header = vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  if (std::int64_t(header.width()) * header.height() > fit.max_pixels) return std::nullopt;
  vips::VImage image = vips::VImage::thumbnail(
      path.c_str(), fit.box,
      vips::VImage::option()->set("height", fit.box)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_ERROR));
  const bool alpha = image.has_alpha();
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  const int bands = alpha ? 4 : 3;
  if (image.bands() > bands) image = image.extract_band(0, vips::VImage::option()->set("n", bands));
  if (image.bands() != bands) throw vips::VError("thumbnail: unexpected bands");
  const std::vector<unsigned char> pixels = pixels_here(image);
  return encode_webp(pixels, image.width(), image.height(), bands, fit.quality, fit.effort);
}

std::optional<std::string> make_thumbnail(const std::filesystem::path& path, int box) {
  ensure_image_library();
  return Decoders::shared().run([path, box]() -> std::optional<std::string> {
    if (thumbnail_hook) thumbnail_hook();
    try {
      return fitted_webp(path, {box, kDecoderPixelLimit, kThumbnailQuality, kThumbnailEffort});
    } catch (const vips::VError&) {
      return std::nullopt;
    }
  });
}

void set_thumbnail_hook_for_tests(std::function<void()> hook) { thumbnail_hook = std::move(hook); }

}  // namespace quorvel::backend::assets
