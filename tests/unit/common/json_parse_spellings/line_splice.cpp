// A parse whose name is split by a backslash line break.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::json_spellings {

bool parsed_across_a_line_splice(const std::string& text) {
  return nlohmann::json::par\
se(text, nullptr, false).is_object();
}

}  // namespace quorvel::json_spellings
