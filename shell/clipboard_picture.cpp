#include "shell/clipboard_picture.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::shell {
namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool png_whole(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t pos = kPngSignature.size();
  while (bytes.size() - pos >= 12) {
    const std::size_t length = big_endian(data + pos);
    if (length > bytes.size() - pos - 12) return false;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), data + pos + 4, static_cast<uInt>(length + 4));
    if (crc != big_endian(data + pos + 8 + length)) return false;
    if (bytes.substr(pos + 4, 4) == "IEND") return true;
    pos += 12 + length;
  }
  return false;
}

// Entropy-coded data never holds FF DA (start of scan) or FF D9 (end of image): an FF there is
// followed by 00 or a restart marker. So the last FF DA is the last scan's start (an embedded
// thumbnail comes before the image's own scans), and a whole file has FF D9 after it.
bool jpeg_whole(std::string_view bytes) {
  const std::size_t last_scan = bytes.rfind("\xff\xda");
  return last_scan != std::string_view::npos && bytes.find("\xff\xd9", last_scan + 2) != std::string_view::npos;
}

}  // namespace

bool picture_bytes_whole(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return png_whole(bytes);
  if (bytes.starts_with("\xff\xd8\xff")) return jpeg_whole(bytes);
  return true;
}

}  // namespace quorvel::shell
