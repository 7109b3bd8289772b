// The failures of backend code as values the HTTP layer turns into replies.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel::backend {

// A refusal with a message for the user: it reaches the user only when it is a safe
// Chinese text (see the safe-message rule), else the route's fallback is shown.
struct ValidationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A refusal because other work runs (a generation, a download): answered with 409 and the
// message when it is a safe Chinese text, else the route's busy fallback.
struct BusyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A plain Chinese reason for an operating-system error that is safe to show ("没有访问权限"),
// or empty when there is none; the error's own text belongs in the log.
std::string plain_os_reason(const std::error_code& ec);

}  // namespace quorvel::backend
