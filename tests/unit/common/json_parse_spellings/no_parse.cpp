// JSON built and written, never read from text: nothing here is a parse.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::json_spellings {

std::string written() {
  nlohmann::json value = {{"a", 1}, {"b", {1, 2, 3}}};
  value["c"] = nlohmann::json::to_cbor(value);
  return value.dump(2);
}

}  // namespace quorvel::json_spellings
