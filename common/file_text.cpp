/*
 * Reads files with their failures reported, and offers ASCII text, hex and SHA-256 helpers.
 * read_small_file checks the path's status and size before opening, then reads in 64 KiB pieces so
 * that a file still growing stays bounded by the cap. Its optional overload turns every error into
 * nothing. read_file_head, is_file and is_dir turn errors into an empty result or false.
 * sha256_hex hashes the bytes and formats the digest through to_hex.
 */
#include "common/file_text.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace quorvel {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
  } catch (const std::exception&) {
    return std::nullopt;  // e.g. a folder where a file was expected
  }
}

std::optional<SmallFileError> read_small_file(const std::filesystem::path& path, std::uintmax_t cap, std::string& out) {
  namespace fs = std::filesystem;
  out.clear();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    // Missing also covers a status call that succeeded but found no file.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return SmallFileError::Missing;
    }
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ? SmallFileError::Denied
                                                                                         : SmallFileError::Unreadable;
  }
  if (!fs::is_regular_file(status)) return SmallFileError::Unreadable;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return SmallFileError::Unreadable;
  if (size > cap) return SmallFileError::TooLarge;
  // errno is cleared so that a value seen after a failed open comes from this attempt, not from an
  // earlier call.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return SmallFileError::Missing;  // gone since the look above
    return err == EACCES || err == EPERM ? SmallFileError::Denied : SmallFileError::Unreadable;
  }
  // Read in pieces up to one byte past the cap: the file may have grown since its size was taken.
  char piece[64 * 1024];
  for (;;) {
    in.read(piece, sizeof piece);
    const std::streamsize got = in.gcount();
    if (got > 0) {
      // With a cap of 100 and a file that grew from 90 to 150 bytes after its size was taken, the
      // first piece returns 150 bytes, 150 > 100, so the result is TooLarge and the partial text
      // is dropped.
      if (out.size() + static_cast<std::uintmax_t>(got) > cap) {
        out.clear();
        return SmallFileError::TooLarge;
      }
      out.append(piece, static_cast<std::size_t>(got));
    }
    if (in.bad()) {
      out.clear();
      return SmallFileError::Unreadable;
    }
    // A short last read sets failbit together with eof; without badbit this means the file ended
    // normally, and out holds every byte.
    if (!in) return std::nullopt;  // the end
  }
}

std::string read_file_head(const std::filesystem::path& path, std::size_t limit) {
  if (!is_file(path)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  // The string shrinks to the bytes actually read: a 10-byte file with a limit of 64 gives 10
  // bytes. A failed open reads nothing, so the result is empty.
  text.resize(in.bad() ? 0 : static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t cap) {
  std::string bytes;
  if (read_small_file(path, cap, bytes)) return std::nullopt;
  return bytes;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For "  ab \n" the first non-space is at 2 and the last at 3, so substr(2, 2) gives "ab". Text
  // made only of spaces has already returned empty.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string trim_text(std::string_view text) { return std::string(trim_ascii(text)); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Adding 32 moves 'A'..'Z' onto 'a'..'z'; bytes outside that range, including UTF-8 bytes, pass
  // through unchanged.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so the byte 0x3f becomes "3f".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // Fetched once: looking the algorithm up again costs more than hashing a short text.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // If the fetch failed, the built-in SHA-256 descriptor is used instead.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, fetched ? fetched : EVP_sha256(), nullptr);
  return to_hex(std::span(digest.data(), len));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorvel
