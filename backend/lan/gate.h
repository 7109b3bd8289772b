// The gate of the local-network listener: runs before every request's dispatch there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "backend/http/message.h"
#include "backend/http/router.h"

namespace quorvel::backend::lan {

class LanAccess;

inline constexpr std::string_view kLoginPath = "/__lan/login";
inline constexpr std::size_t kLoginBodyLimit = 1024;
// Every refused login is answered after this pause (no lock held), which with the connection
// caps bounds the guesses the listener takes per second.
inline constexpr std::chrono::milliseconds kRefusedLoginPause{1000};

inline constexpr std::string_view kPeerRefused = "仅允许同一局域网内的设备访问";
inline constexpr std::string_view kLoginFirst = "请先输入访问码";
inline constexpr std::string_view kFileMissing = "文件不存在";

// The refusal or own answer for a request of the second listener, or nothing to pass it on.
std::optional<Response> lan_gate(Request& request, LanAccess& lan,
                                 std::chrono::milliseconds refused_pause = kRefusedLoginPause);

// The gate bound to a module, for the router.
LanGate make_gate(std::shared_ptr<LanAccess> lan);

// The login page, embedded in the program at build time.
std::string_view login_page();

}  // namespace quorvel::backend::lan
