// A standard-library regular expression, whose matcher recurses once per character.
#include <regex>
#include <string>

namespace quorvel::json_spellings {

bool matched_by_a_regex(const std::string& text) {
  static const std::regex kName("[a-z]+\\.html");
  return std::regex_match(text, kName);
}

}  // namespace quorvel::json_spellings
