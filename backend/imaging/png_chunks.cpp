#include "backend/imaging/png_chunks.h"

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "backend/imaging/png_srgb.h"

namespace quorvel::backend::jobs {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

struct SpngCtx {
  explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngCtx() {
    if (ctx) spng_ctx_free(ctx);
  }
  spng_ctx* ctx;
};

bool is_text_type(std::string_view type) { return type == "tEXt" || type == "zTXt" || type == "iTXt"; }
bool is_colour_type(std::string_view type) {
  return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM";
}

}  // namespace

std::optional<std::vector<PngChunk>> png_chunks(std::string_view bytes) {
  if (bytes.substr(0, 8) != kSignature) return std::nullopt;
  std::vector<PngChunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = be32(bytes, at);
    if (length > bytes.size() - at - 12) return std::nullopt;
    PngChunk chunk;
    chunk.type = std::string(bytes.substr(at + 4, 4));
    chunk.data = bytes.substr(at + 8, length);
    chunk.raw = bytes.substr(at, length + 12);
    chunks.push_back(chunk);
    at += length + 12;
    if (chunks.back().type == "IEND") return chunks;
  }
  return std::nullopt;
}

std::optional<PngPixels> inspect_png(std::string_view bytes) {
  SpngCtx dec(0);
  if (!dec.ctx) return std::nullopt;
  spng_set_crc_action(dec.ctx, SPNG_CRC_USE, SPNG_CRC_USE);
  if (spng_set_png_buffer(dec.ctx, bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(dec.ctx, &ihdr) != 0) return std::nullopt;
  PngPixels info;
  info.color_type = ihdr.color_type;
  info.bit_depth = ihdr.bit_depth;
  if (ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) return info;
  std::size_t size = 0;
  if (spng_decoded_image_size(dec.ctx, SPNG_FMT_PNG, &size) != 0) return std::nullopt;
  std::string pixels(size, '\0');
  if (spng_decode_image(dec.ctx, pixels.data(), size, SPNG_FMT_PNG, 0) != 0) return std::nullopt;
  const std::size_t sample = ihdr.bit_depth == 16 ? 2 : 1;
  int smallest = 255;
  for (std::size_t at = 3 * sample; at < pixels.size(); at += 4 * sample) {
    smallest = std::min(smallest, static_cast<int>(static_cast<unsigned char>(pixels[at])));
    if (smallest == 0) break;
  }
  info.min_alpha = smallest;
  return info;
}

std::optional<std::string> opaque_rgba_to_rgb(std::string_view bytes) {
  const auto chunks = png_chunks(bytes);
  if (!chunks) return std::nullopt;
  SpngCtx dec(0);
  if (!dec.ctx) return std::nullopt;
  if (spng_set_png_buffer(dec.ctx, bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(dec.ctx, &ihdr) != 0 || ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) return std::nullopt;
  std::size_t size = 0;
  if (spng_decoded_image_size(dec.ctx, SPNG_FMT_PNG, &size) != 0) return std::nullopt;
  std::string rgba(size, '\0');
  if (spng_decode_image(dec.ctx, rgba.data(), size, SPNG_FMT_PNG, 0) != 0) return std::nullopt;

  const std::size_t sample = ihdr.bit_depth == 16 ? 2 : 1;
  std::string rgb;
  rgb.reserve(size / 4 * 3);
  for (std::size_t at = 0; at + 4 * sample <= rgba.size(); at += 4 * sample) {
    if (static_cast<unsigned char>(rgba[at + 3 * sample]) < kOpaqueAlpha) return std::nullopt;
    rgb.append(rgba, at, 3 * sample);
  }

  SpngCtx enc(SPNG_CTX_ENCODER);
  if (!enc.ctx) return std::nullopt;
  spng_set_option(enc.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr out_ihdr = ihdr;
  out_ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  out_ihdr.interlace_method = SPNG_INTERLACE_NONE;
  if (spng_set_ihdr(enc.ctx, &out_ihdr) != 0) return std::nullopt;
  if (spng_encode_image(enc.ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return std::nullopt;
  std::size_t encoded_size = 0;
  int error = 0;
  std::unique_ptr<char, decltype(&std::free)> encoded(
      static_cast<char*>(spng_get_png_buffer(enc.ctx, &encoded_size, &error)), &std::free);
  if (!encoded || error != 0) return std::nullopt;
  const std::string_view fresh(encoded.get(), encoded_size);
  const auto fresh_chunks = png_chunks(fresh);
  if (!fresh_chunks || fresh_chunks->empty() || fresh_chunks->front().type != "IHDR") return std::nullopt;

  // Signature and new IHDR, then the kept chunks, then the new image data.
  std::string out(kSignature);
  out += fresh_chunks->front().raw;
  for (const PngChunk& c : *chunks) {
    if (is_colour_type(c.type) || c.type == "pHYs") out += c.raw;
  }
  for (const PngChunk& c : *chunks) {
    if (is_text_type(c.type)) out += c.raw;
  }
  for (const PngChunk& c : *fresh_chunks) {
    if (c.type == "IDAT" || c.type == "IEND") out += c.raw;
  }
  return ensure_png_srgb(std::move(out));
}

}  // namespace quorvel::backend::jobs
