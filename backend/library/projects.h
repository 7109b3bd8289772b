// Projects: named groups of library images kept beside them in ".quorvel-projects.json".
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::backend::assets {

inline constexpr std::string_view kProjectsFile = ".quorvel-projects.json";
inline constexpr std::size_t kMaxProjects = 200;
inline constexpr std::size_t kMaxProjectName = 48;
inline constexpr std::size_t kMaxProjectFiles = 1000;

// The project list (a damaged file is quarantined and the list starts empty).
nlohmann::json list_projects(const std::filesystem::path& output);

// Applies one change {action: create|rename|delete|add|remove, id?, name?, files?} and answers
// the new list. Any refusal (ValidationError, or a file error for an image that is gone) leaves
// the file unchanged.
nlohmann::json change_projects(const std::filesystem::path& output, const nlohmann::json& request);

// The name with Unicode white space trimmed and fully case-folded, for duplicate checks.
std::string project_name_key(std::string_view name);

// The name with Unicode white space trimmed.
std::string trim_project_name(std::string_view name);

}  // namespace quorvel::backend::assets
