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

namespace quorvel::shell {

// A failed command: the user's message and the two flags the launcher and exit pages act on.
struct CommandFailure {
  std::string message;
  bool jobs_running = false;      // only the engine shutdown sets it
  bool backend_conflict = false;  // only the identity check sets it
};

inline CommandFailure failure(std::string message) { return CommandFailure{std::move(message), false, false}; }
inline CommandFailure conflict_error_from_message(std::string message) {
  return CommandFailure{std::move(message), false, true};
}

// A value or the failure record.
template <typename T>
using Outcome = std::variant<T, CommandFailure>;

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
