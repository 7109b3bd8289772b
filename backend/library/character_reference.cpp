/*
 * Turns the image that a character-studio request names into that image's bytes. It tries
 * `output_reference` and then `fallback_reference`, both in the output folder's root. Each name is
 * mapped with image_path and has its size checked by a no-follow status. It is then read by
 * read_limited, which opens the file without following symlinks and stops one block past the
 * limit, so a large file is detected without being read in full. Requests from other pages, and
 * requests without an output reference, get no bytes.
 */
#include "backend/library/character_reference.h"

#include <fcntl.h>
#include <unistd.h>

#include "backend/library/history_store.h"
#include "backend/errors.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;

namespace {

// At most limit + 1 bytes of the file; nothing when it cannot be opened.
std::optional<std::string> read_limited(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char block[65536];
  // Reads 64 KiB blocks while at most `limit` bytes are held. For an 18 MiB limit and a 20 MiB
  // file, reading stops at 18 MiB plus one block, and the caller's length check rejects that
  // result.
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // An interrupted read is retried. Any other error, or end of file, ends the loop and keeps
    // what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<std::string> character_reference(const nlohmann::json& request, const fs::path& output) {
  if (!request.is_object()) return std::nullopt;
  const auto page = request.find("source_page");
  if (page == request.end() || !page->is_string() || page->get<std::string>() != "character") return std::nullopt;
  const auto reference = request.find("output_reference");
  if (reference == request.end() || reference->is_null()) return std::nullopt;
  const fs::path root = root_dir(output);
  for (const char* key : {"output_reference", "fallback_reference"}) {
    const auto it = request.find(key);
    if (it == request.end() || it->is_null()) continue;
    if (!it->is_string()) throw ValidationError("图片名称无效");
    fs::path path;
    try {
      path = image_path(root, it->get<std::string>());
    } catch (const fs::filesystem_error& e) {
      // A name that maps to no file moves on to the next key. Any other filesystem error
      // propagates.
      if (e.code() == std::errc::no_such_file_or_directory) continue;
      throw;
    }
    const auto status = status_nofollow(path);
    // The status check rejects a large file before it is read. The length check after reading
    // catches a file that grew in between.
    if (!status || status->size > kMaxReferenceBytes) continue;
    auto bytes = read_limited(path, kMaxReferenceBytes);
    if (bytes && bytes->size() <= kMaxReferenceBytes) return bytes;
  }
  throw ValidationError("无法读取参考图或图片超过 18 MB，请重新选择图片");
}

}  // namespace quorvel::backend::assets
