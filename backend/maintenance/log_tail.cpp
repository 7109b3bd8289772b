#include "backend/maintenance/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/text.h"

namespace quorvel::backend::maintenance {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string cut_line(std::string_view line) {
  if (line.size() <= kMaxLineChars) return utf8_with_replacement(line);
  return utf8_with_replacement(utf8_prefix(line, kMaxLineChars));
}

std::vector<std::string> last_lines(std::string_view text, std::size_t max_lines) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  if (text.empty() || max_lines == 0) return lines;
  size_t end = text.size();
  while (lines.size() < max_lines) {
    const size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(cut_line(line));
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::optional<std::vector<std::string>> tail_file(const fs::path& file, std::size_t max_lines, std::size_t max_bytes) {
  Fd handle{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (handle.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(handle.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t size = st.st_size;
  // Read blocks from the end until enough lines or bytes are in hand.
  std::string data;
  off_t position = size;
  size_t newlines = 0;
  while (position > 0 && data.size() < max_bytes && newlines <= max_lines) {
    const size_t want = std::min<size_t>({kBlock, static_cast<size_t>(position), max_bytes - data.size()});
    position -= static_cast<off_t>(want);
    std::string block(want, '\0');
    const ssize_t got = ::pread(handle.fd, block.data(), want, position);
    if (got < 0) return std::nullopt;
    block.resize(static_cast<size_t>(got));
    newlines += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
    data.insert(0, block);
    if (static_cast<size_t>(got) < want) break;
  }
  std::string_view text = data;
  // A line cut by the byte limit is dropped unless the read reached the file's start.
  if (position > 0) {
    const size_t first = text.find('\n');
    text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  }
  return last_lines(text, max_lines);
}

std::optional<std::string> desktop_log_tail(const fs::path& update_dir) {
  if (update_dir.empty()) return std::nullopt;
  const fs::path log = update_dir.parent_path() / "desktop.log";
  fs::path older = log;
  older += ".1";
  auto lines = tail_file(log, kDesktopTailLines, kMaxTailBytes);
  size_t used = 0;
  if (lines) {
    for (const auto& line : *lines) used += line.size() + 1;
  }
  if (!lines || lines->size() < kDesktopTailLines) {
    const size_t room = kMaxTailBytes > used ? kMaxTailBytes - used : 0;
    const size_t missing = kDesktopTailLines - (lines ? lines->size() : 0);
    if (auto earlier = room > 0 ? tail_file(older, missing, room) : std::nullopt) {
      if (lines) earlier->insert(earlier->end(), lines->begin(), lines->end());
      lines = std::move(earlier);
    }
  }
  if (!lines) return std::nullopt;
  return join_lines(*lines);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace quorvel::backend::maintenance
