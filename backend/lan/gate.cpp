#include "backend/lan/gate.h"

#include <thread>

#include "backend/http/guards.h"
#include "backend/http/reply.h"
#include "backend/lan/lan_access.h"
#include "backend/lan/rules.h"
#include "backend/safe_message.h"
#include "platform/system_info.h"
#include "common/text.h"

extern "C" {
extern const char quorvel_lan_login_begin[];
extern const char quorvel_lan_login_end[];
}

namespace quorvel::backend::lan {
namespace {

bool is_icon(std::string_view path) {
  return path == "/brand-icon.png" || path == "/favicon.ico" || path == "/apple-touch-icon.png";
}

Response login(Request& request, LanAccess& lan, std::chrono::milliseconds refused_pause) {
  if (!origin_allowed(request)) return json_error(403, kOriginRefused);
  nlohmann::json body;
  try {
    body = read_json_body(request, kLoginBodyLimit);
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e, kBadContent));
  }
  const auto code = body.find("code");
  const LoginResult result = lan.login(request.client, code == body.end() ? nlohmann::json() : *code);
  if (result.token) {
    Response r = Response::json(200, {{"ok", true}});
    r.set_header("Set-Cookie", cookie_header(*result.token));
    return r;
  }
  if (result.status == 403) {
    std::this_thread::sleep_for(refused_pause);
    return json_error(403, safe_chinese_error(result.error, kOriginRefused));
  }
  if (result.status == 400) return json_error(400, safe_chinese_error(result.error, kBadContent));
  return json_error(result.status, result.error);
}

}  // namespace

std::string_view login_page() {
  return std::string_view(quorvel_lan_login_begin, static_cast<std::size_t>(quorvel_lan_login_end - quorvel_lan_login_begin));
}

std::optional<Response> lan_gate(Request& request, LanAccess& lan, std::chrono::milliseconds refused_pause) {
  // Only devices of the local network; the adapters are asked only for an address outside
  // the private ranges.
  const auto peer = parse_ipv4(request.client);
  if (!peer || (!in_private_range(*peer) && !peer_is_local(request.client, lan.adapters()))) {
    Response r = json_error(403, kPeerRefused);
    r.close_connection = true;
    return r;
  }
  // DNS rebinding: a page under another name that resolves to this machine gets nothing.
  if (!lan_host_allowed(request.header("Host").value_or(""), request.local_address, platform::host_name(),
                        request.listen_port)) {
    return json_error(403, kOriginRefused);
  }
  // One canonical path, decoded once exactly as static serving decodes it; a NUL or an
  // encoded slash could make the two disagree.
  const std::string path = percent_decode(request.path);
  if (path.find('\0') != std::string::npos || lower_ascii(request.path).find("%2f") != std::string::npos) {
    return json_error(404, kFileMissing);
  }
  const std::string& method = request.method;
  const bool get = method == "GET";
  const bool read = get || method == "HEAD";
  if (!read && method != "POST" && method != "DELETE") return std::nullopt;  // answered 501

  if (get && path == kLoginPath) return send_html(200, login_page());
  if (read && is_icon(path)) return std::nullopt;
  if (!lan.read_config().enabled) return json_error(403, kNotEnabled);
  if (method == "POST" && path == "/api/lan-login") return login(request, lan, refused_pause);

  const bool api = path.starts_with("/api/");
  if (!lan.session_valid(request.header("Cookie").value_or(""))) {
    if (read && !api) {
      Response r;
      r.status = 302;
      r.set_header("Location", std::string(kLoginPath));
      r.set_header("Content-Length", "0");
      return r;
    }
    return json_error(401, kLoginFirst);
  }
  request.stranger = false;
  if (!get && is_lan_denied(path)) return json_error(403, kHostOnly);
  if (read && !api &&
      (path.find("..") != std::string::npos || path.find('\\') != std::string::npos ||
       path.find("//") != std::string::npos || !is_lan_static(path))) {
    return json_error(404, kFileMissing);
  }
  return std::nullopt;
}

LanGate make_gate(std::shared_ptr<LanAccess> lan) {
  return [lan](Request& request) { return lan_gate(request, *lan); };
}

}  // namespace quorvel::backend::lan
