// Reads the text chunks and stored size of a PNG by walking its chunks, without decoding
// any pixels.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::backend::assets {

// Far above any settings record the library writes (a few KiB), far below what a crafted
// chunk may inflate to.
inline constexpr std::size_t kMaxPngTextBytes = 1u << 20;

struct PngText {
  int width = 0;
  int height = 0;
  std::map<std::string, std::string> text;  // keyword -> value as UTF-8
};

// The text chunks (tEXt, zTXt, iTXt) of the PNG at `path`. The walk stops at the first IDAT
// when a text chunk came before it; otherwise it goes on to IEND, since some writers put their
// text after the pixels. With `wanted` non-empty, only those keywords are read: the others are
// skipped before anything is inflated. The texts of one file are capped at kMaxPngTextBytes
// together (inflated); a chunk that would pass the cap is skipped as unreadable. Nothing when
// the file is not a readable PNG (a link is not followed). A relative `path` is taken from the
// folder open as `dir_fd` (many files of one folder are opened without walking its path again).
std::optional<PngText> read_png_text(const std::filesystem::path& path,
                                     std::initializer_list<std::string_view> wanted = {}, int dir_fd = AT_FDCWD);

// The same for PNG bytes in memory.
std::optional<PngText> read_png_text_bytes(std::string_view bytes,
                                           std::initializer_list<std::string_view> wanted = {});

// How many bytes text chunks inflated to so far, in this process (tests prove the work bounded).
std::uint64_t png_text_inflated_bytes();

}  // namespace quorvel::backend::assets
