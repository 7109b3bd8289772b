// Finds the image engine's folder and its interpreter in a folder the user named.
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/result.h"

namespace quorvel::shell {

// An engine folder (the one holding "main.py") and the interpreter that runs it.
struct RuntimeLocation {
  std::filesystem::path python;
  std::filesystem::path root;
};

// Pure file-system inspection of `folder`; the error is a Chinese message for the launcher.
Result<RuntimeLocation> locate_comfy_runtime(std::string_view folder);

}  // namespace quorvel::shell
