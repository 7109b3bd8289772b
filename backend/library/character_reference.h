// The output image a character-studio request names instead of sending it again.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::backend::assets {

inline constexpr std::size_t kMaxReferenceBytes = 18 * 1024 * 1024;

// Only for `source_page` "character" with an `output_reference`: the bytes of that image, or
// of `fallback_reference`, in the output folder. A name outside the library pattern fails the
// request ("图片名称无效"); a missing or larger-than-18-MiB file moves on to the next name; when
// none yields bytes → ValidationError "无法读取参考图或图片超过 18 MB，请重新选择图片".
std::optional<std::string> character_reference(const nlohmann::json& request, const std::filesystem::path& output);

}  // namespace quorvel::backend::assets
