#include "backend/http/reply.h"

namespace quorvel::backend {
namespace {

std::string_view reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Response result(int status, nlohmann::json object) { return Response::json(status, object); }

Response ordered_result(int status, const nlohmann::ordered_json& object) {
  Response r = Response::json(status, nlohmann::json());
  r.body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response json_error(int status, std::string_view message) {
  return result(status, nlohmann::json{{"error", std::string(message)}});
}

Response send_html(int status, std::string_view html) {
  Response r;
  r.status = status;
  r.body = html;
  r.set_header("Content-Type", "text/html; charset=utf-8");
  r.set_header("Cache-Control", "no-store");
  r.set_header("X-Frame-Options", "DENY");
  return r;
}

Response error_page(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n"
           "</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: " +
           std::to_string(status) + "</p>\n<p>Message: " + escape_html(message) + ".</p>\n<p>Error code explanation: " +
           std::to_string(status) + " - " + std::string(reason(status)) + ".</p>\n</body>\n</html>\n";
  r.set_header("Content-Type", "text/html;charset=utf-8");
  return r;
}

}  // namespace quorvel::backend
