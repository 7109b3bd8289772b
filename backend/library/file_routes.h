// The routes of library files: images, uploads and thumbnails (and, as they land, storage
// upkeep, downloads and archives).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backend/http/message.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::assets {

// Declares the group's routes; called from register_asset_routes.
void register_file_routes(ServiceContext& service);

// The active engine folder's input folder (uploads).
std::filesystem::path input_dir();

// The thumbnail of `image` from the cache folder, made (under its stripe lock and the decode
// limit) when missing, and served even when the cache cannot keep it; `key` receives the
// image's current key. Nothing when it cannot be decoded.
std::optional<std::string> cached_thumbnail(const std::filesystem::path& image, const std::filesystem::path& cache_dir,
                                            std::string& key);

Response handle_image(Request& request);
Response handle_source(Request& request);
Response handle_thumbnail(Request& request, const std::filesystem::path& cache_dir);

}  // namespace quorvel::backend::assets
