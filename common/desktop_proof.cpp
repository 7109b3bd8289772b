/*
 * Computes the handshake proof as the lower-case hex HMAC-SHA-256 of a nonce under the secret, and
 * compares proofs with CRYPTO_memcmp, whose running time does not depend on where the bytes
 * differ.
 */
#include "common/desktop_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include "common/file_text.h"

namespace quorvel {

std::string desktop_proof(std::string_view secret, std::string_view nonce) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest, &length)) {
    return {};
  }
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

bool proofs_equal(std::string_view a, std::string_view b) {
  // An empty proof, which desktop_proof returns when HMAC fails, never matches, not even another
  // empty one.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel
