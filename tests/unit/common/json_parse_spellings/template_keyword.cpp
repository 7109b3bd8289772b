// A parse named through the `template` keyword, which a reading of the source text can miss.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::json_spellings {

bool parsed_with_template_keyword(const std::string& text) {
  return nlohmann::json::template parse<const std::string&>(text, nullptr, false).is_object();
}

}  // namespace quorvel::json_spellings
