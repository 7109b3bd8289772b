#include "backend/http/message.h"

#include <strings.h>

#include <algorithm>

#include "backend/safe_message.h"
#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend {

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  const int c = ::strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool Request::names_tag(std::string_view tag) const {
  const auto value = header("If-None-Match");
  if (!value) return false;
  const auto bare = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  std::string_view rest = *value;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim_ascii(rest.substr(0, comma));
    if (item == "*" || (!item.empty() && bare(item) == bare(tag))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const size_t eq = item.find('=');
    if (form_decode(item.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string{} : form_decode(item.substr(eq + 1));
    }
  }
  return std::nullopt;
}

Response Response::json(int status, const nlohmann::json& object) {
  Response r;
  r.status = status;
  r.body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.set_header("Content-Type", "application/json; charset=utf-8");
  r.set_header("Cache-Control", "no-store");
  return r;
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (!HeaderLess{}(k, name) && !HeaderLess{}(name, k)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!HeaderLess{}(k, name) && !HeaderLess{}(name, k)) return v;
  }
  return std::nullopt;
}

}  // namespace quorvel::backend
