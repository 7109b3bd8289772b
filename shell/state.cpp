#include "shell/state.h"

#include <algorithm>
#include <charconv>

#include "common/file_text.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

std::string SharedState::bundle_version_or_default() const {
  return bundle_version.empty() ? std::string(kDefaultBundleVersion) : bundle_version;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint32_t parse_process_id(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

std::string normalize_path_text(std::string_view text) {
  const fs::path p{std::string(text)};
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  if (ec) {
    if (p.is_absolute()) {
      resolved = p;
    } else {
      std::error_code cec;
      resolved = fs::current_path(cec) / p;
    }
  }
  std::string out = resolved.string();
  if constexpr (platform::kPathsFoldCase) out = lower_ascii(out);
  return out;
}

}  // namespace quorvel::shell
