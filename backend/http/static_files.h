// Static serving from the site folder: the versioned index, weak entity tags for scripts and
// sheets, plain files confined to the folder, real 404s and no folder listings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/http/message.h"

namespace quorvel::backend {

// Answers a GET (or with `head` a HEAD) of request.path from the site folder `root`.
Response serve_static(const Request& request, const std::filesystem::path& root, bool head);

// The index page with every local script, sheet, icon and data reference tagged "?v=<tag>"
// from the referenced file's size and modification time.
std::string render_versioned_index(std::string_view html, const std::filesystem::path& root);

// The content type for a file name, by its extension.
std::string guess_content_type(const std::filesystem::path& name);

}  // namespace quorvel::backend
