// A parse whose name a macro pastes together from two tokens.
#include <nlohmann/json.hpp>

#include <string>

#define QUORVEL_JOIN_NAME(a, b) a##b

namespace quorvel::json_spellings {

bool parsed_through_token_pasting(const std::string& text) {
  return nlohmann::json::QUORVEL_JOIN_NAME(par, se)(text, nullptr, false).is_object();
}

}  // namespace quorvel::json_spellings
