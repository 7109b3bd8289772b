// Random tokens from the system's cryptographic source (OpenSSL).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvel {

// `bytes` random bytes as lower-case hex (twice as many digits); nothing when the system
// cannot supply random bytes.
std::optional<std::string> random_hex(std::size_t bytes);

// `bytes` random bytes as they are; nothing when the system cannot supply them.
std::optional<std::string> random_bytes(std::size_t bytes);

}  // namespace quorvel
