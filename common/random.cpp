#include "common/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <span>

#include "common/file_text.h"

namespace quorvel {

std::optional<std::string> random_bytes(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return std::nullopt;
  }
  return raw;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  const auto raw = random_bytes(bytes);
  if (!raw) return std::nullopt;
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
}

}  // namespace quorvel
