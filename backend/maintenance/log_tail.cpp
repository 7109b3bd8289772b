#include "backend/maintenance/log_tail.h"

#include <algorithm>

#include "common/text.h"
#include "platform/file.h"

namespace quorvel::backend::maintenance {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 64 * 1024;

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
  // Regular files only: a link is not followed, and a pipe would block the read.
  const auto itself = platform::link_facts(file);
  if (!itself || !itself->is_regular) return std::nullopt;
  std::error_code ec;
  platform::File handle = platform::File::open(file, platform::File::Access::Read, ec);
  if (!handle) return std::nullopt;
  const auto facts = handle.facts();
  if (!facts || !facts->is_regular) return std::nullopt;
  const std::uint64_t size = facts->size;
  // Read blocks from the end until enough lines or bytes are in hand.
  std::string data;
  std::uint64_t position = size;
  size_t newlines = 0;
  while (position > 0 && data.size() < max_bytes && newlines <= max_lines) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>({kBlock, position, max_bytes - data.size()}));
    position -= want;
    std::string block(want, '\0');
    const size_t got = handle.read_at(block.data(), want, position, ec);
    if (ec) return std::nullopt;
    block.resize(got);
    newlines += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
    data.insert(0, block);
    if (got < want) break;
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
