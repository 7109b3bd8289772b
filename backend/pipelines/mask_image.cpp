#include "backend/pipelines/mask_image.h"

#include <spng.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "backend/imaging/image_inspect.h"
#include "backend/errors.h"
#include "backend/imaging/png_chunks.h"
#include "backend/pipelines/edit_fields.h"

namespace quorvel::backend::pipelines {
namespace {

constexpr int kPngGrey = 0;
constexpr int kPngRgb = 2;
constexpr int kPngGreyAlpha = 4;
constexpr int kPngRgba = 6;

using edit_fields::refuse;

// A libspng failure: the mask cannot be read (or, never in practice, written).
struct SpngFailure : std::runtime_error {
  SpngFailure() : std::runtime_error("png") {}
};

using SpngCtx = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// round(colour × alpha ÷ 255), exactly (no value falls on a half).
inline unsigned char times_alpha(unsigned c, unsigned a) { return static_cast<unsigned char>((2 * c * a + 255) / 510); }

std::uint32_t be32(std::string_view s, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(s[at])} << 24 | std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8 | static_cast<unsigned char>(s[at + 3]);
}

// RGB rows written as a PNG while they are made: no filter, fast run-length compression (a mask
// is long runs of equal bytes), no metadata; the file only travels to the local engine.
class RgbPngWriter {
 public:
  RgbPngWriter(std::uint32_t width, std::uint32_t height) : ctx_(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free) {
    if (!ctx_) throw SpngFailure();
    spng_set_option(ctx_.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_STRATEGY, 3);  // Z_RLE
    spng_set_option(ctx_.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    if (spng_set_ihdr(ctx_.get(), &ihdr) != 0 ||
        spng_encode_image(ctx_.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
      throw SpngFailure();
    }
  }
  void row(const unsigned char* rgb, std::size_t size) {
    const int error = spng_encode_row(ctx_.get(), rgb, size);
    if (error != 0 && error != SPNG_EOI) throw SpngFailure();
  }
  std::string finish() {
    std::size_t size = 0;
    int error = 0;
    std::unique_ptr<char, decltype(&std::free)> out(static_cast<char*>(spng_get_png_buffer(ctx_.get(), &size, &error)),
                                                    &std::free);
    if (!out || error != 0) throw SpngFailure();
    return std::string(out.get(), size);
  }

 private:
  SpngCtx ctx_;
};

// What the PNG's header and chunks say about the mask.
struct MaskFacts {
  std::uint32_t width = 0, height = 0;
  int colour_type = 0;
  int bit_depth = 0;
  bool interlaced = false;
  bool transparency_data = false;  // tRNS
  bool exif = false;               // eXIf: an orientation the engine's loader would apply
};

// How each decoded row is laid out.
enum class Layout { Grey, GreyAlpha, Rgb, Rgba, RgbaOpaque };

// Decodes the mask once, row by row (an interlaced one whole first), and checks, composites and
// writes it in the same pass. 8-bit grey, grey-with-alpha, RGB and RGBA without transparency
// data are read as stored; every other kind as 8-bit RGBA with its transparency applied
// (16-bit keeps the high byte, low bit depths are scaled to 0-255, palettes are looked up).
CheckedMask decode_mask(std::string_view bytes, const MaskFacts& m) {
  SpngCtx ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) throw SpngFailure();
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  const bool transparency = m.colour_type == kPngGreyAlpha || m.colour_type == kPngRgba || m.transparency_data;
  const bool as_stored = m.bit_depth == 8 && !m.transparency_data &&
                         (m.colour_type == kPngGrey || m.colour_type == kPngGreyAlpha || m.colour_type == kPngRgb ||
                          m.colour_type == kPngRgba);
  Layout layout = transparency ? Layout::Rgba : Layout::RgbaOpaque;
  if (as_stored) {
    layout = m.colour_type == kPngGrey        ? Layout::Grey
             : m.colour_type == kPngGreyAlpha ? Layout::GreyAlpha
             : m.colour_type == kPngRgb       ? Layout::Rgb
                                              : Layout::Rgba;
  }
  const int format = as_stored ? SPNG_FMT_PNG : SPNG_FMT_RGBA8;
  const int flags = as_stored ? 0 : SPNG_DECODE_TRNS;
  std::size_t image_size = 0;
  if (spng_decoded_image_size(ctx.get(), format, &image_size) != 0) throw SpngFailure();
  const std::size_t row_size = image_size / m.height;
  const std::size_t width = m.width;

  // Opaque 8-bit RGB(A) without an EXIF block goes up as sent. For RGBA that is known only at
  // the end, so its rows are held (each equals its composite while opaque) until a pixel is not.
  const bool may_pass = m.bit_depth == 8 && !m.transparency_data && !m.exif &&
                        (m.colour_type == kPngRgb || m.colour_type == kPngRgba);
  const bool rgba_may_pass = may_pass && m.colour_type == kPngRgba;
  const bool rgb_pass = may_pass && m.colour_type == kPngRgb;
  std::optional<RgbPngWriter> writer;
  if (!may_pass) writer.emplace(m.width, m.height);
  std::vector<unsigned char> held;
  bool opaque = true;
  unsigned marked = 0;      // a composited value above 0; without transparency a grey value of at least 0.5
  unsigned colour_max = 0;  // opaque RGBA: the largest colour value

  std::vector<unsigned char> whole;  // an interlaced mask, decoded first
  std::vector<unsigned char> in;
  if (m.interlaced) {
    whole.resize(image_size);
    if (spng_decode_image(ctx.get(), whole.data(), whole.size(), format, flags) != 0) throw SpngFailure();
  } else {
    in.resize(row_size);
    if (spng_decode_image(ctx.get(), nullptr, 0, format, flags | SPNG_DECODE_PROGRESSIVE) != 0) throw SpngFailure();
  }
  std::vector<unsigned char> rgb(width * 3);
  for (std::uint32_t y = 0; y < m.height; ++y) {
    const unsigned char* p;
    if (m.interlaced) {
      p = whole.data() + y * row_size;
    } else {
      const int error = spng_decode_row(ctx.get(), in.data(), in.size());
      if (error != 0 && !(error == SPNG_EOI && y + 1 == m.height)) throw SpngFailure();
      p = in.data();
    }
    unsigned char* o = rgb.data();
    switch (layout) {
      case Layout::Grey:
        for (std::size_t x = 0; x < width; ++x, o += 3) {
          marked |= p[x];
          o[0] = o[1] = o[2] = p[x];
        }
        break;
      case Layout::GreyAlpha:
        for (std::size_t x = 0; x < width; ++x, o += 3) {
          const unsigned char c = times_alpha(p[2 * x], p[2 * x + 1]);
          marked |= c;
          o[0] = o[1] = o[2] = c;
        }
        break;
      case Layout::Rgb:
      case Layout::RgbaOpaque: {
        // The engine's grey value (0.299 R + 0.587 G + 0.114 B) rounds above 0.
        const std::size_t step = layout == Layout::Rgb ? 3 : 4;
        for (std::size_t x = 0; x < width; ++x, o += 3, p += step) {
          marked |= 299u * p[0] + 587u * p[1] + 114u * p[2] >= 500 ? 1u : 0u;
          o[0] = p[0];
          o[1] = p[1];
          o[2] = p[2];
        }
        break;
      }
      case Layout::Rgba: {
        unsigned alpha_min = 255;
        for (std::size_t x = 0; x < width; ++x, o += 3, p += 4) {
          const unsigned a = p[3];
          alpha_min = std::min(alpha_min, a);
          colour_max = std::max({colour_max, unsigned{p[0]}, unsigned{p[1]}, unsigned{p[2]}});
          o[0] = times_alpha(p[0], a);
          o[1] = times_alpha(p[1], a);
          o[2] = times_alpha(p[2], a);
          marked |= o[0] | o[1] | o[2];
        }
        if (rgba_may_pass && opaque) {
          if (alpha_min == 255) {
            held.insert(held.end(), rgb.begin(), rgb.end());
            continue;
          }
          opaque = false;
          writer.emplace(m.width, m.height);
          for (std::size_t at = 0; at < held.size(); at += rgb.size()) writer->row(held.data() + at, rgb.size());
          std::vector<unsigned char>().swap(held);
        }
        break;
      }
    }
    if (writer) writer->row(rgb.data(), rgb.size());
  }
  // The rest of the file to its end, so a damaged checksum after the last row is found too.
  if (spng_decode_chunks(ctx.get()) != 0) throw SpngFailure();
  if (rgba_may_pass && opaque) {
    if (colour_max == 0) refuse(kMaskEmpty);
    return {std::string(bytes), false};
  }
  if (marked == 0) refuse(kMaskEmpty);
  if (rgb_pass) return {std::string(bytes), false};
  return {writer->finish(), true};
}

// The mask's header facts, checked against the image's size.
MaskFacts mask_facts(std::string_view bytes, int width, int height) {
  ensure_image_library();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    refuse(kMaskBroken);
  }
  if (std::string_view(loader).find("Png") == std::string_view::npos) refuse(kMaskSizeMismatch);
  const auto chunks = jobs::png_chunks(bytes);
  if (!chunks || chunks->empty() || chunks->front().type != "IHDR" || chunks->front().data.size() < 13) {
    refuse(kMaskBroken);
  }
  const std::string_view ihdr = chunks->front().data;
  auto has_chunk = [&](std::string_view type) {
    return std::any_of(chunks->begin(), chunks->end(), [&](const jobs::PngChunk& c) { return c.type == type; });
  };
  MaskFacts facts;
  facts.width = be32(ihdr, 0);
  facts.height = be32(ihdr, 4);
  facts.bit_depth = static_cast<unsigned char>(ihdr[8]);
  facts.colour_type = static_cast<unsigned char>(ihdr[9]);
  facts.interlaced = ihdr[12] != 0;
  facts.transparency_data = has_chunk("tRNS");
  facts.exif = has_chunk("eXIf");
  if (facts.width == 0 || facts.height == 0) refuse(kMaskBroken);
  // The stored size, whatever orientation tag the mask carries: the page paints it upright.
  if (facts.width != static_cast<std::uint32_t>(width) || facts.height != static_cast<std::uint32_t>(height)) {
    refuse(kMaskSizeMismatch);
  }
  return facts;
}

}  // namespace

void check_mask_header(std::string_view bytes, int width, int height) { mask_facts(bytes, width, height); }

CheckedMask check_mask(std::string_view bytes, int width, int height) {
  const MaskFacts facts = mask_facts(bytes, width, height);
  try {
    return decode_mask(bytes, facts);
  } catch (const SpngFailure&) {
    refuse(kMaskBroken);
  } catch (const std::bad_alloc&) {
    refuse(kMaskBroken);
  }
}

}  // namespace quorvel::backend::pipelines
