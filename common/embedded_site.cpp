/*
 * Exposes the site archive as the bytes between two external symbols, begin included and end
 * excluded.
 */
#include "common/embedded_site.h"

extern "C" const std::uint8_t quorvel_site_zip_begin[];
extern "C" const std::uint8_t quorvel_site_zip_end[];

namespace quorvel {

std::span<const std::uint8_t> embedded_site_archive() {
  return {quorvel_site_zip_begin, quorvel_site_zip_end};
}

}  // namespace quorvel
