// How the shell calls its backend: the request helper with its time limit, the failure
// record the launcher replies with, and the humaniser that turns technical texts into
// the user's words.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/dispatcher.h"

namespace quorvel::shell {

inline ShellError failure(std::string message) { return ShellError{std::move(message), false, false}; }
inline ShellError conflict_error_from_message(std::string message) {
  return ShellError{std::move(message), false, true};
}

// A value or the failure record (jobs_running is set only by the engine shutdown,
// backend_conflict only by the identity check).
template <typename T>
using Outcome = std::variant<T, ShellError>;

// Maps connection, time-out, busy and permission texts to fixed sentences; keeps a text
// holding Chinese; anything else becomes `fallback`.
std::string humanize_error_text(std::string_view text, std::string_view fallback);

// "http://127.0.0.1:<port>".
std::string backend_base_url(std::uint16_t port);

// GET (no body) or POST (JSON body, with Content-Type and Origin) to the backend on `port`;
// the time limit covers the whole request. A 2xx JSON body is the value.
Outcome<nlohmann::json> backend_request(std::uint16_t port, std::string_view path,
                                        const std::optional<nlohmann::json>& body, std::chrono::milliseconds limit);

}  // namespace quorvel::shell
