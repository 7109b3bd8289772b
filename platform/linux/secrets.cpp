/*
 * Encrypts and decrypts short secrets with AES-256-GCM under a key derived on each call: a random
 * 32-byte file key, created once with owner-only permissions and reused afterwards, goes through
 * HKDF-SHA256 together with the machine id and the user id. protect_secret writes a version byte,
 * a random nonce, the ciphertext and the tag, and returns them in Base64; unprotect_secret decodes
 * and checks that layout before decrypting. A blob therefore opens only where the same key file,
 * machine id and uid are found. Unusable inputs throw SecretsUnavailable or SecretsFailed.
 */
#include "platform/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/folders.h"

namespace quorvel::platform {
namespace {

// AES-256 needs exactly 32 key bytes; the key file and the HKDF output both have this size.
constexpr std::size_t kKeyBytes = 32;
// The GCM nonce length, set explicitly on each context before the key and nonce are loaded.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kVersion = 1;
constexpr std::string_view kSalt = "quorvel.secrets.v1";

// Owns one descriptor and closes it when the scope ends, including when a throw leaves the scope;
// not copyable, so it is never closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Only the first line counts, without trailing spaces, tabs or carriage returns; a missing,
// unreadable or blank file throws.
std::string machine_id(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string id;
  if (!in || !std::getline(in, id)) throw SecretsUnavailable("no machine id");
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
  if (id.empty()) throw SecretsUnavailable("no machine id");
  return id;
}

// Reads an existing key file; nothing when there is none. Refuses a file others may read,
// one owned by someone else, a link or one of the wrong size.
std::optional<std::array<unsigned char, kKeyBytes>> read_key_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail with ELOOP when the last path part is a symbolic link, which is
  // reported separately.
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw SecretsFailed("the key file is a link");
    throw SecretsFailed("the key file cannot be opened");
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw SecretsFailed("the key file is not a file");
  if (st.st_uid != ::geteuid()) throw SecretsFailed("the key file belongs to another user");
  // Any group or other permission bit is refused, not only read bits: mode 0640 or 0602 both fail,
  // 0600 passes.
  if ((st.st_mode & 077) != 0) throw SecretsFailed("others may read the key file");
  // Exactly 32 bytes are required, so a truncated or padded file is rejected before reading.
  if (st.st_size != static_cast<off_t>(kKeyBytes)) throw SecretsFailed("the key file has the wrong size");
  std::array<unsigned char, kKeyBytes> key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(file.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SecretsFailed("the key file cannot be read");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Makes the key file whole or not at all: written to a private temporary file, then linked
// to its name, which fails when another process made it first.
void create_key_file(const std::filesystem::path& path) {
  if (create_private_dirs(path.parent_path())) throw SecretsUnavailable("the key folder cannot be made");
  std::array<unsigned char, kKeyBytes> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw SecretsUnavailable("no random source");
  std::array<unsigned char, 8> tag{};
  RAND_bytes(tag.data(), static_cast<int>(tag.size()));
  std::string suffix;
  // Each random byte gives one hex digit from its low four bits, so the temporary name carries an
  // eight-digit suffix.
  for (unsigned char c : tag) suffix += "0123456789abcdef"[c & 15];
  const std::filesystem::path temp = path.string() + "." + suffix + ".tmp";
  {
    // O_EXCL with mode 0600 ensures the temporary file is new and private from the moment it
    // exists.
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) throw SecretsUnavailable("the key file cannot be made");
    // A short write counts as failure, and fsync must succeed so the key is on disk before the
    // name points to it.
    const bool written = ::write(file.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                         ::fsync(file.fd) == 0;
    if (!written) {
      ::unlink(temp.c_str());
      throw SecretsUnavailable("the key file cannot be written");
    }
  }
  // link never replaces an existing name, so of two processes racing, only the first places its
  // key; the loser gets EEXIST and then reads the winner's file.
  const int linked = ::link(temp.c_str(), path.c_str());
  // errno is kept before unlink, which may overwrite it.
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_error != EEXIST) throw SecretsUnavailable("the key file cannot be placed");
}

// The second read takes whichever key file won the link race, so concurrent first uses agree on
// one key.
std::array<unsigned char, kKeyBytes> file_key(const std::filesystem::path& path) {
  if (auto key = read_key_file(path)) return *key;
  create_key_file(path);
  if (auto key = read_key_file(path)) return *key;
  throw SecretsUnavailable("the key file vanished");
}

// Changing the machine id file, the key file or the uid changes the output, so older blobs then
// fail to open.
std::array<unsigned char, kKeyBytes> derived_key(const SecretsSource& source) {
  const std::string id = machine_id(source.machine_id_file);
  const auto secret = file_key(source.key_file);
  // The info string is the machine id, a newline and the decimal uid, e.g. an id followed by
  // "\n1000".
  const std::string info = id + "\n" + std::to_string(source.uid);
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  std::array<unsigned char, kKeyBytes> out{};
  std::size_t length = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(kSalt.data()),
                                              static_cast<int>(kSalt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(ctx.get(), out.data(), &length) > 0 && length == out.size();
  if (!ok) throw SecretsUnavailable("key derivation is not available");
  return out;
}

// Checks the text itself before decoding: length must be a multiple of 4, only Base64 digits are
// allowed, and '=' only in the last two places.
std::optional<std::string> from_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Once a '=' is seen, any later digit is refused, so a '=' in the second last place must be
    // followed by another '='.
    if (c == '=' && i + 2 >= text.size()) {
      ++pad;
      continue;
    }
    if (!digit || pad > 0) return std::nullopt;
  }
  // The decoder writes 3 bytes for every 4 characters, padding included.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder's count includes a zero byte for each '=', so the padding count is subtracted: 4
  // characters ending in two '=' give 3 - 2 = 1 byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// The key file lives in the user's data folder and the uid is the real user id of this process.
SecretsSource user_secrets_source() {
  SecretsSource source;
  source.key_file = user_data_dir(process_env()) / "Quorvel" / "secret.key";
  source.uid = ::getuid();
  return source;
}

std::string protect_secret(const SecretsSource& source, std::string_view plain) {
  const auto key = derived_key(source);
  // Layout: 1 version byte, 12 nonce bytes, ciphertext as long as the plain text, 16 tag bytes; a
  // 5-byte secret gives 34 bytes before Base64.
  std::string blob(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  if (RAND_bytes(out + 1, static_cast<int>(kNonceBytes)) != 1) throw SecretsUnavailable("no random source");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // The version byte is fed as additional authenticated data (update with no output), so changing
  // it makes the tag check fail on decryption.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out + 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, out, 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out + 1 + kNonceBytes, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + 1 + kNonceBytes + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + 1 + kNonceBytes + plain.size()) == 1;
  if (!ok) throw SecretsFailed("encryption failed");
  return to_base64(blob);
}

std::string unprotect_secret(const SecretsSource& source, std::string_view blob_base64) {
  const auto blob = from_base64(blob_base64);
  // A blob shorter than 29 bytes cannot hold version, nonce and tag, and an unknown version byte
  // is rejected before any key work.
  if (!blob || blob->size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>((*blob)[0]) != kVersion) {
    throw SecretsFailed("not a protected secret");
  }
  const auto key = derived_key(source);
  const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
  // Whatever lies between nonce and tag is ciphertext; 29 bytes in total means an empty secret.
  const std::size_t length = blob->size() - 1 - kNonceBytes - kTagBytes;
  std::string plain(length, '\0');
  std::array<unsigned char, kTagBytes> tag{};
  // The tag is the last 16 bytes and must be given to the context before the final step, which
  // checks it.
  std::copy(in + 1 + kNonceBytes + length, in + blob->size(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, in, 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, in + 1 + kNonceBytes,
                        static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  // A wrong key, a changed byte or a wrong tag all end here, so the caller cannot tell them apart.
  if (!ok) throw SecretsFailed("the secret does not open here");
  return plain;
}

}  // namespace quorvel::platform
