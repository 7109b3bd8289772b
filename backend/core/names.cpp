#include "backend/core/names.h"

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <stdexcept>

#include "common/file_text.h"

namespace quorvel::backend::core {

std::string upload_name(std::string_view bytes, std::string_view extension) {
  std::string ext = lower_ascii(extension);
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext == "jpeg") ext = "jpg";
  if (ext != "png" && ext != "jpg" && ext != "webp") ext = "png";
  return "quorvel_" + sha256_hex(bytes).substr(0, 32) + "." + ext;
}

bool is_content_upload_name(std::string_view name) {
  // quorvel_<32 hex>.<png|jpg|webp> in any letter case, nothing before or after: the graph's
  // loaders get this name, so a folder or another file must never come back through it.
  constexpr std::string_view kPrefix = "quorvel_";
  constexpr std::size_t kHex = 32;
  if (name.size() < kPrefix.size() + kHex + 1) return false;
  const std::string lower = lower_ascii(name);
  if (!lower.starts_with(kPrefix)) return false;
  const std::string_view hex = std::string_view(lower).substr(kPrefix.size(), kHex);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  const std::string_view ext = std::string_view(lower).substr(kPrefix.size() + kHex);
  return ext == ".png" || ext == ".jpg" || ext == ".webp";
}

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random bytes unavailable");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

}  // namespace quorvel::backend::core
