// The identity handshake between the shell and the backend it started: the shell passes a
// per-install secret in QUORVEL_DESKTOP_TOKEN and later sends a fresh nonce to
// /api/desktop-info; only a backend holding the secret can answer its HMAC.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kDesktopTokenVariable = "QUORVEL_DESKTOP_TOKEN";
inline constexpr std::string_view kProofNonceParam = "nonce";  // query parameter of /api/desktop-info
inline constexpr std::string_view kProofField = "proof";       // field of its reply
inline constexpr std::size_t kMaxNonceLength = 128;

// HMAC-SHA-256 of `nonce` under `secret`, as 64 lower-case hex digits.
std::string desktop_proof(std::string_view secret, std::string_view nonce);

// Compares two proofs in constant time.
bool proofs_equal(std::string_view a, std::string_view b);

}  // namespace quorvel
