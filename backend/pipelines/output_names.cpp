/*
 * Builds and recognises the file names of saved library images. Every library name starts with
 * Quorvel_ and ends with .png. Saved kinds put a fixed-length lowercase hex digest between a kind
 * word and the extension. A separate prefix list marks names to hide, and that list is checked
 * apart from the name format.
 */
#include "backend/pipelines/output_names.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel::backend::pipelines {

namespace {

constexpr std::string_view kLibraryStart = "Quorvel_";
constexpr std::string_view kPng = ".png";

constexpr std::array<std::string_view, 5> kHiddenPrefixes{
    "Quorvel_restore_test_", "Quorvel_restore_qwen_", "Quorvel_restore_detailer_", "Quorvel_restore_z_",
    "Quorvel_z_benchmark_"};

bool is_lower_hex(std::string_view text, size_t length) {
  // The length must match exactly, and uppercase hex is rejected: 32 lowercase hex digits pass
  // with length 32, while the same digits in uppercase do not.
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string saved_name(std::string_view kind, std::string_view hex, size_t length) {
  // Throws instead of building a malformed name. For example, kind color with 32 hex digits d
  // gives Quorvel_color_d.png.
  if (!is_lower_hex(hex, length)) throw std::invalid_argument("image name needs lower-case hex digits");
  return "Quorvel_" + std::string(kind) + "_" + std::string(hex) + ".png";
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_library_name(std::string_view name) {
  // At least one character must sit between the prefix and .png, so Quorvel_.png is rejected.
  if (name.size() <= kLibraryStart.size() + kPng.size() || !name.starts_with(kLibraryStart) ||
      !name.ends_with(kPng)) {
    return false;
  }
  const auto middle = name.substr(kLibraryStart.size(), name.size() - kLibraryStart.size() - kPng.size());
  // Only letters, digits, underscore and hyphen are allowed in the middle, so a dot, a slash or a
  // space there fails.
  return std::all_of(middle.begin(), middle.end(), is_name_char);
}

bool is_hidden_library_name(std::string_view name) {
  // This checks the prefix only and does not require the name to pass is_library_name.
  return std::any_of(kHiddenPrefixes.begin(), kHiddenPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string colour_image_name(std::string_view hex32) { return saved_name("color", hex32, 32); }

std::string background_removal_image_name(std::string_view hex32) {
  return saved_name("background_removal", hex32, 32);
}

std::string character_board_image_name(std::string_view sha256_hex) {
  // A SHA-256 hex digest is 64 characters, against the 32 used by the other kinds.
  return saved_name("character_board", sha256_hex, 64);
}

}  // namespace quorvel::backend::pipelines
