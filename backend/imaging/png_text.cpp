#include "backend/imaging/png_text.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace quorvel::backend::assets {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// The longest keyword (79 bytes) and its terminator.
constexpr std::size_t kKeywordField = 80;

std::atomic<std::uint64_t> g_inflated{0};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Byte source over a file descriptor or a memory block.
class Source {
 public:
  explicit Source(int fd) : fd_(fd) {}
  explicit Source(std::string_view bytes) : memory_(bytes), in_memory_(true) {}

  // Reads exactly n bytes at the current offset.
  bool read(void* out, std::size_t n) {
    if (in_memory_) {
      if (offset_ + n > memory_.size()) return false;
      std::memcpy(out, memory_.data() + offset_, n);
      offset_ += n;
      return true;
    }
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (buffer_pos_ >= buffer_.size() && n >= kBlock) return read_direct(dst, n);
      if (buffer_pos_ >= buffer_.size()) {
        if (!fill()) return false;
      }
      const std::size_t take = std::min(n, buffer_.size() - buffer_pos_);
      std::memcpy(dst, buffer_.data() + buffer_pos_, take);
      buffer_pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    if (in_memory_) {
      if (offset_ + n > memory_.size()) return false;
      offset_ += n;
      return true;
    }
    const std::size_t buffered = buffer_.size() - buffer_pos_;
    if (n <= buffered) {
      buffer_pos_ += n;
      return true;
    }
    file_offset_ += n - buffered;
    buffer_ = {};
    buffer_pos_ = 0;
    return true;  // a skip past the end shows at the next read
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t got = ::pread(fd_, block_, kBlock, static_cast<off_t>(file_offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        buffer_ = {};
        return false;
      }
      buffer_ = std::string_view(block_, static_cast<std::size_t>(got));
      buffer_pos_ = 0;
      file_offset_ += static_cast<std::uint64_t>(got);
      return true;
    }
  }

  // A large read straight into its destination, past the buffer.
  bool read_direct(char* dst, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(file_offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      file_offset_ += static_cast<std::uint64_t>(got);
      dst += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // On the stack: a heap block taken and given back for every picture of a library costs
  // more than reading it.
  static constexpr std::size_t kBlock = 16 * 1024;

  int fd_ = -1;
  std::string_view memory_;
  bool in_memory_ = false;
  std::uint64_t offset_ = 0;       // memory
  std::uint64_t file_offset_ = 0;  // file: offset after the buffer
  char block_[kBlock];
  std::string_view buffer_;  // the filled part of block_
  std::size_t buffer_pos_ = 0;
};

// Inflates `data`; what it produces is taken from `budget`, and passing it fails.
std::optional<std::string> inflate_text(std::string_view data, std::size_t& budget) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char block[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    // Never more than one byte past the budget, however much the data would inflate to.
    const std::size_t room = std::min(sizeof block, budget + 1);
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = static_cast<uInt>(room);
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const std::size_t produced = room - stream.avail_out;
    g_inflated += produced;
    if (produced > budget) {
      budget = 0;
      status = Z_MEM_ERROR;
      break;
    }
    budget -= produced;
    out.append(block, produced);
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// tEXt and zTXt hold Latin-1.
std::string latin1_to_utf8(std::string_view text) {
  // Stored settings are JSON with \u escapes, so most text is plain ASCII: one copy.
  const auto high = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (high == text.end()) return std::string(text);
  std::string out;
  out.reserve(text.size() + (text.end() - high));
  out.append(text.begin(), high);
  for (const unsigned char c : text.substr(static_cast<std::size_t>(high - text.begin()))) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The keyword at the start of a text chunk's data (up to its terminator); nothing when malformed.
std::optional<std::string> keyword_of(std::string_view data) {
  const std::size_t nul = data.find('\0');
  if (nul == std::string_view::npos || nul == 0 || nul > 79) return std::nullopt;
  return latin1_to_utf8(data.substr(0, nul));
}

// Decodes the value of one text chunk (`rest` follows the keyword's terminator), taking what it
// holds from `budget`; false when it is malformed or passes the budget.
bool decode_value(std::string_view type, std::string_view rest, std::string& value, std::size_t& budget) {
  if (type == "tEXt") {
    if (rest.size() > budget) return false;
    value = latin1_to_utf8(rest);
    budget -= rest.size();
    return true;
  }
  if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) return false;
    auto inflated = inflate_text(rest.substr(1), budget);
    if (!inflated) return false;
    value = latin1_to_utf8(*inflated);
    return true;
  }
  // iTXt: compression flag, method, language\0, translated keyword\0, UTF-8 text.
  if (rest.size() < 2) return false;
  const bool compressed = rest[0] != 0;
  rest.remove_prefix(2);
  const std::size_t language_end = rest.find('\0');
  if (language_end == std::string_view::npos) return false;
  rest.remove_prefix(language_end + 1);
  const std::size_t translated_end = rest.find('\0');
  if (translated_end == std::string_view::npos) return false;
  rest.remove_prefix(translated_end + 1);
  if (!compressed) {
    if (rest.size() > budget) return false;
    value.assign(rest);
    budget -= rest.size();
    return true;
  }
  auto inflated = inflate_text(rest, budget);
  if (!inflated) return false;
  value = std::move(*inflated);
  return true;
}

std::optional<PngText> walk(Source& source, std::initializer_list<std::string_view> wanted) {
  unsigned char header[8 + 8 + 13 + 4];
  if (!source.read(header, sizeof header)) return std::nullopt;
  if (std::string_view(reinterpret_cast<char*>(header), 8) != kSignature) return std::nullopt;
  if (std::memcmp(header + 12, "IHDR", 4) != 0 || be32(header + 8) != 13) return std::nullopt;
  PngText result;
  result.width = static_cast<int>(std::min<std::uint32_t>(be32(header + 16), 0x7fffffff));
  result.height = static_cast<int>(std::min<std::uint32_t>(be32(header + 20), 0x7fffffff));
  bool seen_text = false;
  std::size_t budget = kMaxPngTextBytes;
  std::string data;
  for (;;) {
    unsigned char chunk[8];
    if (!source.read(chunk, sizeof chunk)) break;  // cut short: keep what was found
    const std::uint32_t length = be32(chunk);
    const std::string_view type(reinterpret_cast<char*>(chunk + 4), 4);
    if (length > 0x7fffffffu) break;
    if (type == "IEND") break;
    if (type == "IDAT" && seen_text) break;
    const bool is_text = type == "tEXt" || type == "zTXt" || type == "iTXt";
    if (!is_text) {
      if (!source.skip(std::uint64_t(length) + 4)) break;
      continue;
    }
    seen_text = true;
    // The keyword first: a chunk nobody asked for, or one larger than what is left of the
    // budget (deflate data is at most a few bytes per block longer than what it inflates to),
    // is passed over unread.
    const std::size_t head = std::min<std::size_t>(length, kKeywordField);
    data.resize(head);
    if (!source.read(data.data(), head)) break;
    const auto keyword = keyword_of(data);
    const bool take = keyword && (wanted.size() == 0 || std::find(wanted.begin(), wanted.end(), *keyword) != wanted.end()) &&
                      budget > 0 && !result.text.contains(*keyword) && length - (data.find('\0') + 1) <= budget + 1024;
    if (!take) {
      if (!source.skip(std::uint64_t(length - head) + 4)) break;
      continue;
    }
    data.resize(length);
    if (!source.read(data.data() + head, length - head) || !source.skip(4)) break;
    std::string value;
    const std::string_view rest = std::string_view(data).substr(data.find('\0') + 1);
    if (!decode_value(type, rest, value, budget)) continue;
    result.text.emplace(*keyword, std::move(value));
  }
  return result;
}

}  // namespace

std::optional<PngText> read_png_text(const std::filesystem::path& path, std::initializer_list<std::string_view> wanted,
                                     int dir_fd) {
  const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Source source(fd);
  auto result = walk(source, wanted);
  ::close(fd);
  return result;
}

std::optional<PngText> read_png_text_bytes(std::string_view bytes, std::initializer_list<std::string_view> wanted) {
  Source source(bytes);
  return walk(source, wanted);
}

std::uint64_t png_text_inflated_bytes() { return g_inflated.load(); }

}  // namespace quorvel::backend::assets
