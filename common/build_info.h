// What identifies this program build: its product version and its build id.
#pragma once

#include <string_view>

namespace quorvel {

// The product version, also written to the site's version.json at build time.
inline constexpr std::string_view kVersion = QUORVEL_VERSION;

// Commit and source digest of this build, fixed at compile time.
std::string_view build_id();

}  // namespace quorvel
