#include "common/paths.h"

namespace quorvel {
namespace fs = std::filesystem;

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  resolved = resolved.lexically_normal();
  // weakly_canonical keeps a trailing separator of "/a/b/"; the resolved form has none.
  if (resolved.has_relative_path() && resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace quorvel
