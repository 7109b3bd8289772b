// A request body as a route receives it over HTTP: its data URL fields decoded while it was
// read. Checks tables run on both forms, so both answer alike.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/data_url_body.h"

namespace quorvel::backend::pipelines::testing {

inline nlohmann::json as_received(const nlohmann::json& body, std::span<const DataUrlField> fields) {
  const std::string text = body.dump();
  DataUrlBodyParser parser(fields, text.size());
  for (std::size_t at = 0; at < text.size(); at += 65536) parser.feed(std::string_view(text).substr(at, 65536));
  return parser.finish();
}

}  // namespace quorvel::backend::pipelines::testing
