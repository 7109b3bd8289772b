// The one thumbnail maker of the asset library: an image fitted into a square box, encoded as
// WEBP, under the shared limit of three decodes at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::backend::assets {

inline constexpr int kThumbnailBox = 320;
inline constexpr int kThumbnailQuality = 80;
inline constexpr int kThumbnailEffort = 3;

// WEBP bytes of the image at `path` fitted into box × box (RGBA when it carries transparency,
// else RGB); nothing when it cannot be decoded.
std::optional<std::string> make_thumbnail(const std::filesystem::path& path, int box = kThumbnailBox);

}  // namespace quorvel::backend::assets
