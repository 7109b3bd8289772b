#include "common/launch_contract.h"

#include <array>

#include "common/file_text.h"
#include "common/text.h"

namespace quorvel {
namespace fs = std::filesystem;

std::optional<std::uint16_t> parse_port(std::string_view text, PortZero zero) {
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto value = parse_digits(text);
  if (!value || *value > 65535 || (*value == 0 && zero == PortZero::Refused)) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<fs::path> engine_folder_in(const fs::path& folder) {
  if (is_file(folder / "main.py")) return folder;
  if (is_file(folder / "ComfyUI" / "main.py")) return folder / "ComfyUI";
  return std::nullopt;
}

std::optional<fs::path> portable_interpreter(const fs::path& runtime_dir) {
  for (const char* folder : {"python_embeded", "python_embedded"}) {
    for (const char* exe : {"python.exe", "bin/python3"}) {
      const fs::path candidate = runtime_dir / folder / exe;
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> engine_interpreter(const fs::path& engine) {
  fs::path parent = engine.parent_path();
  if (parent.empty()) parent = engine;
  if (auto python = portable_interpreter(parent)) return python;
  for (const fs::path& base : {engine, parent}) {
    for (const char* venv : {".venv", "venv"}) {
      for (const char* exe : {"Scripts/python.exe", "bin/python"}) {
        const fs::path candidate = base / venv / exe;
        if (is_file(candidate)) return candidate;
      }
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
