// The shipped agent texts of the prompt assistant, by agent id (`moss_layout` included).
#pragma once

#include <string_view>

namespace quorvel::backend::prompt {

// The shipped text of an agent, or empty for an unknown id.
std::string_view default_agent_description(std::string_view id);

}  // namespace quorvel::backend::prompt
