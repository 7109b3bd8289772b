#include "shell/page_rules.h"

#include <algorithm>
#include <charconv>

#include "common/file_text.h"
#include "platform/opener.h"
#include "shell/config/product.h"

namespace quorvel::shell {

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), scheme_char)) return std::nullopt;
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  UrlParts parts;
  parts.scheme = lower_ascii(scheme);
  std::string_view rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && tail.front() != ':') return std::nullopt;
    if (!tail.empty()) port = tail.substr(1);
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  parts.host = lower_ascii(host);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || ptr != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(value);
  }
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = rest.empty() ? "/" : std::string(rest);
  return parts;
}

bool is_backend_url(std::uint16_t backend_port, std::string_view url) {
  const auto u = parse_url(url);
  return u && u->scheme == "http" && !u->userinfo && u->host == "127.0.0.1" && u->port == backend_port;
}

bool is_own_page_data(std::uint16_t backend_port, std::string_view url, std::string_view page_url) {
  if (!is_backend_url(backend_port, page_url)) return false;
  // Scheme names are case-insensitive; what follows is kept as it is.
  const std::string scheme = lower_ascii(url.substr(0, 5));
  if (scheme == "data:") return true;
  // A blob address carries the origin of the document that made it.
  return scheme == "blob:" && is_backend_url(backend_port, url.substr(5));
}

bool is_packaged_page(std::string_view url) {
  const auto u = parse_url(url);
  const auto origin = parse_url(config::kPackagedOrigin);
  return u && origin && !u->userinfo && u->scheme == origin->scheme && u->host == origin->host &&
         u->port == origin->port;
}

bool is_launcher_page(std::string_view url) {
  const auto u = parse_url(url);
  return u && is_packaged_page(url) && u->path == "/launcher.html";
}

bool is_external_link(std::string_view url, std::uint16_t engine_port) {
  const std::string text = trim_text(url);
  if (text.empty() || has_control_character(text)) return false;
  const auto u = parse_url(text);
  if (!u) return false;
  if (u->scheme == "https") return !u->host.empty();
  if (u->scheme != "http") return false;
  return !u->userinfo && (u->host == "127.0.0.1" || u->host == "localhost") && u->port == engine_port;
}

std::optional<std::string> open_external(std::string_view url) {
  const std::string text = trim_text(url);
  if (text.empty()) return "无效链接";
  if (const std::error_code ec = platform::open_with_default_handler(text))
    return "无法打开网页：" + ec.message();
  return std::nullopt;
}

}  // namespace quorvel::shell
