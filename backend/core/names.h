// Names the backend makes for files and jobs: content-addressed upload names and random
// UUIDs. Jobs, the library and the pipelines all use them, so they sit below all three.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::backend::core {

// The upload name of input bytes: quorvel_<32 hex of SHA-256>.<png|jpg|webp> (any other
// extension gives png).
std::string upload_name(std::string_view bytes, std::string_view extension);
// True for a name of upload_name's shape in any letter case: quorvel_<32 hex>.<png|jpg|webp>, no
// folder, nothing before or after.
bool is_content_upload_name(std::string_view name);

// A random UUID version 4 in its 36-character text form.
std::string new_uuid();

}  // namespace quorvel::backend::core
