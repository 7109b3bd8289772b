// The site archive (page, workflow templates, version.json) built into the program.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel {

// The ZIP archive bytes assembled by the build from web/ and backend/workflows/.
std::span<const std::uint8_t> embedded_site_archive();

}  // namespace quorvel
