// The one way shell and backend normalise a path before comparing or storing it.
#pragma once

#include <filesystem>

namespace quorvel {

// Absolute, lexically normal, with the links of its existing part resolved and the missing
// rest kept as written, without a trailing separator (like Python's resolve()). Never fails.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace quorvel
