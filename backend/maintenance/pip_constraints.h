// The engine's core packages pinned during a package installation: a constraints file that
// holds each protected package at the version installed beside the interpreter.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::backend::maintenance {

// Writes `folder`/constraints.txt with "name==version" for every protected package installed
// for `interpreter`; the file's path, or an empty path when none is installed or it cannot be written.
std::filesystem::path build_constraints_file(const std::filesystem::path& interpreter,
                                             const std::vector<std::string>& protected_packages,
                                             const std::filesystem::path& folder);

// The protected packages of the site's runtime_components.json, or the default list.
std::vector<std::string> protected_packages(const std::filesystem::path& site);

}  // namespace quorvel::backend::maintenance
