// The reply writers of every route: JSON objects, HTML pages and the plain error pages.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "backend/http/message.h"

namespace quorvel::backend {

// The one message of a failure that shows a refused engine connection (the router's error mapping).
inline constexpr std::string_view kEngineRefusedMessage = "无法连接 ComfyUI，请到设置中启动后重试";

// A JSON reply; the same as Response::json.
Response result(int status, nlohmann::json object);
// The same for a record whose key order is part of its shape.
Response ordered_result(int status, const nlohmann::ordered_json& object);

// {"error": message} with the status.
Response json_error(int status, std::string_view message);

// UTF-8 HTML that may not be framed (the local-network login page).
Response send_html(int status, std::string_view html);

// The plain HTML error page of static serving and unsupported methods ("File not found").
Response error_page(int status, std::string_view message);

}  // namespace quorvel::backend
