// Secrets kept for the current user on this machine (API keys): a protected blob that only the
// same user on the same machine can open again. On Linux the blob is AES-256-GCM under a key
// derived (HKDF-SHA256) from a private 32-byte file in the user's data folder, the machine id
// and the user id; a copied configuration folder alone does not open it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::platform {

// No protector can be set up here (no machine id, no private key file can be made).
struct SecretsUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The protector exists but refused: a damaged or foreign blob, an unsafe key file.
struct SecretsFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the protector's inputs come from; tests give their own.
struct SecretsSource {
  std::filesystem::path key_file;        // made 0600 on first use; refused when others may read it
  std::filesystem::path machine_id_file = "/etc/machine-id";
  unsigned uid = 0;
};

// The current user's source: `<user data>/Quorvel/secret.key`, /etc/machine-id, getuid().
SecretsSource user_secrets_source();

// The blob for `plain` as standard base64 text (fresh nonce each time).
std::string protect_secret(const SecretsSource& source, std::string_view plain);
// The plain text of a blob made by protect_secret with the same source.
std::string unprotect_secret(const SecretsSource& source, std::string_view blob_base64);

}  // namespace quorvel::platform
