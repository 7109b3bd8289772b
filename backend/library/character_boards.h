// Character boards: the metadata of character sheets, keyed by board image name, kept beside
// the images in ".quorvel-character-boards.json".
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace quorvel::backend::assets {

inline constexpr std::string_view kBoardsFile = ".quorvel-character-boards.json";
inline constexpr std::size_t kMaxBoardShots = 120;

// "Quorvel_character_board_[A-Za-z0-9_-]+.png"
bool is_board_name(std::string_view name);

// The boards, after dropping boards and shots whose images are gone from both the folder and
// the trash (the file is rewritten when something was dropped).
nlohmann::json read_boards(const std::filesystem::path& output);

// Stores the normalised snapshot of one board ({filename, snapshot, allow_empty_shots?}) and
// answers all boards.
nlohmann::json save_board(const std::filesystem::path& output, const nlohmann::json& request);

// The board stored for a snapshot (pure): shots cut to 120 and normalised, their images keyed
// by the cut id. `existing` is the board stored so far (or null).
nlohmann::json normalize_board(const nlohmann::json& snapshot, const nlohmann::json& existing, bool allow_empty_shots);

}  // namespace quorvel::backend::assets
