// Small PNG files for the post-processing tests.
#pragma once

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/imaging/png_srgb.h"
#include "backend/imaging/png_text.h"
#include "backend/imaging/png_chunks.h"

namespace quorvel::backend::jobs::testing {

// A tEXt chunk of the keyword and Latin-1 text.
inline std::string make_text_chunk(std::string_view keyword, std::string_view text) {
  std::string payload(keyword);
  payload += '\0';
  payload += text;
  return make_png_chunk("tEXt", payload);
}

// The text chunks by keyword, as the asset library reads them.
inline std::map<std::string, std::string> png_texts(std::string_view png) {
  auto read = assets::read_png_text_bytes(png);
  return read ? read->text : std::map<std::string, std::string>{};
}

// A 4x3 PNG of the colour type (6 RGBA, 2 RGB) with every alpha = `alpha`, and the given text
// chunks (tEXt) after IHDR.
inline std::string make_png(int color_type, int alpha, const std::vector<std::pair<std::string, std::string>>& texts) {
  const int channels = color_type == 6 ? 4 : 3;
  std::string pixels;
  for (int i = 0; i < 12; ++i) {
    pixels += static_cast<char>(10 * i);
    pixels += static_cast<char>(200);
    pixels += static_cast<char>(30);
    if (channels == 4) pixels += static_cast<char>(i == 5 ? alpha : std::max(alpha, 250));
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = 4;
  ihdr.height = 3;
  ihdr.bit_depth = 8;
  ihdr.color_type = static_cast<uint8_t>(color_type);
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  int error = 0;
  char* data = static_cast<char*>(spng_get_png_buffer(ctx, &size, &error));
  std::string png(data, size);
  std::free(data);
  spng_ctx_free(ctx);
  std::string extra;
  for (const auto& [key, value] : texts) extra += make_text_chunk(key, value);
  png.insert(kPngHeaderSize, extra);
  return png;
}

// Types of the chunks in order.
inline std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> types;
  const auto chunks = png_chunks(png);
  for (const auto& c : *chunks) types.push_back(c.type);
  return types;
}

}  // namespace quorvel::backend::jobs::testing
