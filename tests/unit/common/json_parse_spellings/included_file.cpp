// A parse that lives in an included file of another extension.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::json_spellings {

#include "parse_helper.inl"

bool parsed_in_an_included_file(const std::string& text) { return parse_from_inl(text).is_array(); }

}  // namespace quorvel::json_spellings
