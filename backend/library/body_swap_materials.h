// The local material library of the outfit and head-swap tools: person, clothing, pose and
// hair pictures under <models>/DVIL, listed from each kind's index plus the user's own
// pictures in the custom folders, read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::assets {

// The library or a file of it is missing (answered 503 when listing, 404 for a picture).
struct MaterialMissingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// <models folder>/DVIL of the current settings.
std::filesystem::path material_library_dir();

struct MaterialQuery {
  std::string type;
  std::string category;  // exact; empty: all
  std::string q;         // as sent; trimmed and case-folded here
  long long offset = 0;
  long long limit = 60;
};

// The page {type, categories, items, total, offset, limit, has_more}. Throws ValidationError
// (bad kind, paging, a folder outside the library, a broken index), MaterialMissingError.
nlohmann::ordered_json list_materials(const std::filesystem::path& library, const MaterialQuery& query);

// A picture ready to send.
struct MaterialPicture {
  std::string bytes;
  std::string content_type;
};

// The picture of one item (its thumbnail when asked): PNG, JPEG and WEBP as stored after
// verification, anything else converted to PNG. Throws ValidationError, MaterialMissingError.
MaterialPicture read_material(const std::filesystem::path& library, std::string_view type, std::string_view id,
                              std::string_view thumbnail);

// Forgets the cached indexes (tests).
void clear_material_index_cache();

}  // namespace quorvel::backend::assets
