// JSON values and pointers in failure messages and printed test values, as their text. The library's own
// stream operators are built out of every target (JSON_NO_IO: JSON is read only through
// common/json_read.h), so the tests bring this printer; every test file sees it through the
// precompiled header.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

namespace nlohmann {

inline std::ostream& operator<<(std::ostream& out, const json& value) {
  return out << value.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline std::ostream& operator<<(std::ostream& out, const ordered_json& value) {
  return out << value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

template <class Text>
std::ostream& operator<<(std::ostream& out, const json_pointer<Text>& pointer) {
  return out << pointer.to_string();
}

}  // namespace nlohmann
