// ZIP archives written in memory with libzip (the diagnostics bundle).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace quorvel::backend::maintenance {

struct BundleEntry {
  std::string name;
  std::string data;
};

// A ZIP archive in memory: the entries in order, deflated, each dated `when`. Throws
// std::runtime_error when the archive cannot be written.
std::string zip_entries(const std::vector<BundleEntry>& entries, std::time_t when);

}  // namespace quorvel::backend::maintenance
