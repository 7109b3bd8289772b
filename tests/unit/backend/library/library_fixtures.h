// Library images made by the tests: small PNG files with the text chunks the engine writes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backend/imaging/image_fixtures.h"
#include "test_support.h"

namespace quorvel::backend::testing {

using TextChunks = std::vector<std::pair<std::string, std::string>>;

// A decodable RGB PNG of width × height with tEXt chunks before its pixels (or after them
// with `text_after_pixels`).
inline std::string library_png(const TextChunks& text = {}, int width = 4, int height = 3,
                               bool text_after_pixels = false) {
  std::string ihdr = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height));
  ihdr += std::string{8, 2, 0, 0, 0};
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width; ++x) raw += std::string{static_cast<char>(x * 40), static_cast<char>(y * 60), 90};
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(size);
  std::string chunks;
  for (const auto& [key, value] : text) chunks += chunk("tEXt", key + '\0' + value);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += chunk("IHDR", ihdr);
  if (!text_after_pixels) png += chunks;
  png += chunk("IDAT", packed);
  if (text_after_pixels) png += chunks;
  png += chunk("IEND", "");
  return png;
}

// Writes a library image and sets its modification time (seconds since the epoch).
inline void put_image(const std::filesystem::path& path, const std::string& bytes, long long mtime_seconds = 0,
                      long nanoseconds = 0) {
  quorvel::test::write_file(path, bytes);
  if (mtime_seconds > 0) {
    const struct timespec times[2] = {{mtime_seconds, nanoseconds}, {mtime_seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

}  // namespace quorvel::backend::testing
