// The stream operator, built back in for this file although the build leaves it out.
#undef JSON_NO_IO
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

namespace quorvel::json_spellings {

bool read_from_a_stream(const std::string& text) {
  std::istringstream in(text);
  nlohmann::json value;
  in >> value;
  return value.is_object();
}

}  // namespace quorvel::json_spellings
