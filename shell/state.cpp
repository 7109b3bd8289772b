#include "shell/state.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>

#include "common/file_text.h"
#include "common/paths.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/net.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

std::string SharedState::bundle_version_or_default() const {
  return bundle_version.empty() ? std::string(kDefaultBundleVersion) : bundle_version;
}

std::uint32_t parse_process_id(std::string_view text) {
  const auto value = parse_digits(text);
  return value && *value <= UINT32_MAX ? static_cast<std::uint32_t>(*value) : 0;
}

std::string normalize_path_text(std::string_view text) {
  fs::path p{std::string(text)};
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::current_path(ec) / p;
  }
  // A folder that is not there is compared as written: only what exists can be resolved.
  std::error_code ec;
  std::string out = (fs::exists(p, ec) ? resolve_path(p) : p).string();
  if constexpr (platform::kPathsFoldCase) out = lower_ascii(out);
  return out;
}

}  // namespace quorvel::shell
