// The routes of the image services that need no engine: background removal, pasted web
// images and the local material library.
#pragma once

#include <filesystem>

#include "backend/http/message.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::library {
class WebImageFetcher;
}

namespace quorvel::backend::assets {

// Declares the group's routes; called from register_file_routes.
void register_image_tool_routes(ServiceContext& service);

// POST /api/background-removal with the model at `model`.
Response handle_background_removal(Request& request, const std::filesystem::path& model);

// POST /api/paste-web-image: JSON {url} → the image as PNG.
Response handle_paste_web_image(Request& request, const library::WebImageFetcher& fetcher);

// GET /api/body-swap/materials and GET /api/body-swap/material-image on the library at `library`.
Response handle_materials(Request& request, const std::filesystem::path& library);
Response handle_material_image(Request& request, const std::filesystem::path& library);

}  // namespace quorvel::backend::assets
