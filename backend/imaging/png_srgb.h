// The sRGB colour-profile chunk and its insertion into PNG files that carry no colour space.
#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace quorvel::backend {

// A PNG chunk of the four-letter `type`: length, type, payload and CRC.
std::string make_png_chunk(std::string_view type, std::string_view payload);

// The PNG "iCCP" chunk (length, type, payload, CRC) holding the standard sRGB profile,
// built once; empty when it could not be built (then insertion does nothing).
const std::string& srgb_iccp_chunk();

// True when the stream holds a PNG whose chunks reach IDAT without an iCCP or sRGB chunk.
// The stream position is restored.
bool png_needs_srgb_stream(std::istream& in);
bool png_needs_srgb(std::string_view bytes);

// Offset after the signature and IHDR, where the chunk goes.
inline constexpr std::size_t kPngHeaderSize = 33;

// The bytes with the sRGB chunk inserted after IHDR when they need it; otherwise unchanged.
std::string ensure_png_srgb(std::string bytes);

}  // namespace quorvel::backend
