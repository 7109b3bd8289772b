// The agents of the prompt assistant: one Chinese instruction text per feature, the user's
// replacements in `prompt-agents.json`, and how one optimisation's system text and
// instruction are built from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::backend::prompt {

// The largest `prompt-agents.json` read: twelve texts of at most 12,000 characters each hold
// well under 1 MiB, however they are written; a larger file is taken for damaged.
inline constexpr std::uintmax_t kRulesFileCap = std::uintmax_t{4} << 20;

// The common preamble put before every agent text.
extern const std::string_view kCommonPreamble;

struct AgentLabel {
  std::string_view id;
  std::string_view name;
};
// The twelve agents in list order.
const std::vector<AgentLabel>& agent_labels();
bool is_agent(std::string_view id);
// The valid optimisation modes: the agent ids without "photography".
bool is_mode(std::string_view mode);
// The shipped text of an agent.
std::string_view default_agent_text(std::string_view id);

// `agents` of both agent routes: id, name, description (replacement or default), default.
nlohmann::ordered_json list_agents(const std::filesystem::path& config_dir);
// Stores a replacement; answers the agent list. Throws ValidationError.
nlohmann::ordered_json save_agent(const std::filesystem::path& config_dir, const nlohmann::json& id,
                                  const nlohmann::json& text);

// The common preamble, a line feed and the agent text of the mode (ValidationError for an
// unknown mode).
std::string system_for(const std::filesystem::path& config_dir, std::string_view mode, bool photography);
// The instruction: the system text, the reference line, the user's wish and the closing rule.
std::string build(const std::filesystem::path& config_dir, std::string_view mode, std::string_view prompt,
                  const std::vector<std::string>& role_lines, bool photography);

}  // namespace quorvel::backend::prompt
