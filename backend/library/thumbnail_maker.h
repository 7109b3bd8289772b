// The one thumbnail maker of the asset library: an image fitted into a square box, encoded as
// WEBP by one of three decoder threads (the shared limit of three decodes at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::backend::assets {

inline constexpr int kThumbnailBox = 320;
inline constexpr int kThumbnailQuality = 80;
inline constexpr int kThumbnailEffort = 3;

// WEBP bytes of the image at `path` fitted into box × box (RGBA when it carries transparency,
// else RGB); nothing when it cannot be decoded.
std::optional<std::string> make_thumbnail(const std::filesystem::path& path, int box = kThumbnailBox);

// How an image is shrunk to WEBP: fitted into box × box, refused above `max_pixels`.
struct WebpFit {
  int box;
  std::int64_t max_pixels;
  int quality;
  int effort;
};

// WEBP bytes of the image at `path` shrunk by `fit` (RGBA when it carries transparency, else
// RGB); nothing when it is too large. Throws vips::VError when it cannot be decoded. Runs in the
// calling thread, outside the three decoders, and does not start the image library: the caller
// does.
std::optional<std::string> fitted_webp(const std::filesystem::path& path, const WebpFit& fit);

// --- Test seam: called where each thumbnail is made, before it is decoded.
void set_thumbnail_hook_for_tests(std::function<void()> hook);

}  // namespace quorvel::backend::assets
