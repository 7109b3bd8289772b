/*
 * Builds a PNG iCCP chunk holding the LittleCMS sRGB profile and inserts it into PNG bytes whose
 * chunks reach IDAT with neither an iCCP nor an sRGB chunk. One chunk walker, needs_srgb, serves
 * both a stream and an in-memory buffer through read and skip callbacks, so both are judged by the
 * same rules. srgb_iccp_chunk builds the chunk on first use and reuses it; if building fails the
 * chunk stays empty and ensure_png_srgb returns its input unchanged. Insertion goes at
 * kPngHeaderSize, directly after the signature and a 13-byte IHDR, which is the layout needs_srgb
 * requires.
 */
#include "backend/imaging/png_srgb.h"

#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::backend {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void append_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Returns the whole chunk, or an empty string when any LittleCMS or zlib step fails; the first
// save with a null buffer only reports the size.
std::string build_chunk() {
  std::unique_ptr<void, decltype(&cmsCloseProfile)> profile(cmsCreate_sRGBProfile(), cmsCloseProfile);
  if (!profile) return {};
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0) return {};
  std::vector<unsigned char> icc(size);
  if (!cmsSaveProfileToMem(profile.get(), icc.data(), &size)) return {};
  // LittleCMS stamps the profile with the time it was built; a fixed date keeps the chunk the
  // same in every run, byte for byte the copy the page uses for its own PNGs.
  constexpr std::array<unsigned char, 12> kProfileDate{0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2026-01-01 00:00:00
  constexpr std::size_t kDateOffset = 24;
  // A profile too short to hold the stamped field gives no chunk rather than a write past its end.
  if (icc.size() < kDateOffset + kProfileDate.size()) return {};
  std::copy(kProfileDate.begin(), kProfileDate.end(), icc.begin() + kDateOffset);
  uLongf packed_size = compressBound(size);
  std::vector<unsigned char> packed(packed_size);
  // compressBound is the worst-case size; compress2 at level 9 then lowers packed_size to the
  // bytes actually written.
  if (compress2(packed.data(), &packed_size, icc.data(), size, 9) != Z_OK) return {};
  std::string payload = "sRGB";
  payload += '\0';  // name terminator
  payload += '\0';  // compression method 0
  payload.append(reinterpret_cast<const char*>(packed.data()), packed_size);
  return make_png_chunk("iCCP", payload);
}

// Walks the chunks after IHDR; `read(n, buf)` reads exactly n bytes or fails, `skip(n)` skips.
template <class Read, class Skip>
bool needs_srgb(Read read, Skip skip) {
  std::array<unsigned char, kPngHeaderSize> head{};
  if (!read(head.size(), head.data())) return false;
  if (std::string_view(reinterpret_cast<const char*>(head.data()), 8) != kSignature) return false;
  if (std::string_view(reinterpret_cast<const char*>(head.data()) + 12, 4) != "IHDR") return false;
  // The insertion point assumes the standard 13-byte IHDR; anything else is left alone.
  if (read_be32(head.data() + 8) != 13) return false;
  for (;;) {
    std::array<unsigned char, 8> chunk{};
    if (!read(chunk.size(), chunk.data())) return false;
    const std::string_view type(reinterpret_cast<const char*>(chunk.data()) + 4, 4);
    if (type == "iCCP" || type == "sRGB") return false;
    if (type == "IDAT") return true;
    // Skips the payload and its 4-byte CRC; a chunk of length 25 moves 29 bytes on. The 64-bit
    // widening keeps length + 4 from wrapping.
    if (!skip(std::uint64_t{read_be32(chunk.data())} + 4)) return false;
  }
}

}  // namespace

// The length field counts only the payload; the CRC covers type and payload but not the length.
std::string make_png_chunk(std::string_view type, std::string_view payload) {
  std::string body(type);
  body += payload;
  std::string chunk;
  append_be32(chunk, static_cast<std::uint32_t>(payload.size()));
  chunk += body;
  append_be32(chunk, static_cast<std::uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

const std::string& srgb_iccp_chunk() {
  // A function-local static is built once, on the first call, even with several threads; a failed
  // build stays empty for the life of the process.
  static const std::string chunk = build_chunk();
  return chunk;
}

bool png_needs_srgb_stream(std::istream& in) {
  const std::streampos start = in.tellg();
  // A stream that reports no position could not be restored afterwards, so it counts as not
  // needing the chunk.
  if (start == std::streampos(-1)) return false;
  // Seeking past the end does not fail by itself, so skip also requires a readable byte at the new
  // position.
  const bool result = needs_srgb(
      [&](size_t n, unsigned char* buf) {
        return static_cast<bool>(in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n)));
      },
      [&](std::uint64_t n) { return static_cast<bool>(in.seekg(static_cast<std::streamoff>(n), std::ios::cur)) &&
                                    in.peek() != std::char_traits<char>::eof(); });
  // The walk may leave failbit or eofbit set; they are cleared first so the seek back takes
  // effect.
  in.clear();
  in.seekg(start);
  return result;
}

bool png_needs_srgb(std::string_view bytes) {
  size_t pos = 0;
  return needs_srgb(
      [&](size_t n, unsigned char* buf) {
        if (bytes.size() - pos < n) return false;
        std::copy_n(bytes.data() + pos, n, reinterpret_cast<char*>(buf));
        pos += n;
        return true;
      },
      [&](std::uint64_t n) {
        if (bytes.size() - pos < n) return false;
        pos += static_cast<size_t>(n);
        return true;
      });
}

std::string ensure_png_srgb(std::string bytes) {
  const std::string& chunk = srgb_iccp_chunk();
  // Unchanged also when the bytes already declare a colour space, lack a 13-byte IHDR, or end
  // before IDAT.
  if (chunk.empty() || !png_needs_srgb(bytes)) return bytes;
  bytes.insert(kPngHeaderSize, chunk);
  return bytes;
}

}  // namespace quorvel::backend
