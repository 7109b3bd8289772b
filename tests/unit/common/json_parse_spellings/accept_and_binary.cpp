// The library's other readers: the validity check and a binary format.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::json_spellings {

bool accepted(const std::string& text) { return nlohmann::ordered_json::accept(text); }

bool read_from_cbor(const std::vector<std::uint8_t>& bytes) {
  return nlohmann::json::from_cbor(bytes, true, false).is_discarded();
}

}  // namespace quorvel::json_spellings
