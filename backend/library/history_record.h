// The record of one library image: its kind by file name and the settings read from its PNG
// text chunks (the stored engine graph and the settings chunks).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/library/file_status.h"
#include "backend/imaging/png_text.h"

namespace quorvel::backend::assets {

// The kinds a listing may ask for by prefix: every kind but "create" and "character_part".
inline constexpr std::array<std::string_view, 14> kNamedKinds = {
    "character_board", "background_removal", "color", "img2img", "restore", "upscale", "retouch",
    "outfit", "head_swap", "body_swap", "expand", "remove", "edit", "repaint"};

// Names the library never lists, counts or cleans (test and benchmark outputs).
bool is_excluded_name(std::string_view filename);

// The kind decided by the file name alone ("create" when no prefix matches).
std::string_view kind_by_name(std::string_view filename);

// The named kind equal to `text`, or nothing (a raw value never becomes a pattern).
std::optional<std::string_view> named_kind(std::string_view text);

// "/api/image?filename=<name>&subfolder=&type=output" with the name URL-encoded.
std::string image_url(std::string_view filename);

// The file's modification time as local time "YYYY-mm-ddTHH:MM:SS".
std::string local_time_text(std::int64_t mtime_ns);

// The record of an image from its chunks and status, as compact JSON text (the text the index
// file stores and a listing serves); `resolved` is its resolved path (for the thumbnail key).
// Pure: reads no file.
std::string build_history_record(std::string_view filename, const std::filesystem::path& resolved,
                                 const FileStatus& status, const PngText& png);

// Reads the image's chunks and builds its record; nothing when it is not a readable PNG. With
// `dir_fd` the folder of `path` open, the file is opened in it by name.
std::optional<std::string> history_record(const std::filesystem::path& path, const FileStatus& status,
                                          int dir_fd = AT_FDCWD);

// The chunk keywords the record is built from.
inline constexpr std::string_view kGraphChunk = "prompt";
inline constexpr std::string_view kCreateSettingsChunk = "quorvel_create_settings";
inline constexpr std::string_view kToolSettingsChunk = "quorvel_tool_settings";

}  // namespace quorvel::backend::assets
