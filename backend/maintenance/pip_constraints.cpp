#include "backend/maintenance/pip_constraints.h"

#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_text.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kDefaultProtected = {
    "torch",       "torchvision",    "torchaudio", "numpy",          "onnxruntime",     "onnxruntime-gpu",
    "comfy-kitchen", "triton",       "triton-windows", "sageattention", "spark-h3-kitchen"};

// Runs of "-", "_" and "." become one "-", letters lower case.
std::string normalised(std::string_view name) {
  std::string out;
  bool separator = false;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      separator = true;
      continue;
    }
    if (separator && !out.empty()) out += '-';
    separator = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The package folders beside an interpreter: Lib/site-packages (portable Windows layout) and
// lib/python3.N/site-packages (virtual environments, the interpreter in bin/).
std::vector<fs::path> site_folders(const fs::path& interpreter) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const fs::path& base : {interpreter.parent_path(), interpreter.parent_path().parent_path()}) {
    if (is_dir(base / "Lib" / "site-packages")) found.push_back(base / "Lib" / "site-packages");
    for (fs::directory_iterator it(base / "lib", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("python3") && is_dir(it->path() / "site-packages")) {
        found.push_back(it->path() / "site-packages");
      }
    }
    ec.clear();
  }
  return found;
}

// Normalised name → version of every installed package (the first Name and Version lines of
// each METADATA within its first 4096 bytes).
std::map<std::string, std::string> installed_packages(const fs::path& interpreter) {
  std::map<std::string, std::string> packages;
  for (const fs::path& site : site_folders(interpreter)) {
    std::error_code ec;
    for (fs::directory_iterator it(site, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().ends_with(".dist-info")) continue;
      std::ifstream in(it->path() / "METADATA", std::ios::binary);
      std::string head(4096, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>(in.gcount()));
      std::string name, version;
      std::size_t start = 0;
      while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        const std::string_view line = std::string_view(head).substr(start, end - start);
        if (name.empty() && line.starts_with("Name:")) name = trim_text(line.substr(5));
        if (version.empty() && line.starts_with("Version:")) version = trim_text(line.substr(8));
        start = end + 1;
      }
      if (!name.empty() && !version.empty()) packages.emplace(normalised(name), version);
    }
  }
  return packages;
}

}  // namespace

fs::path build_constraints_file(const fs::path& interpreter, const std::vector<std::string>& protected_list,
                                const fs::path& folder) {
  const auto installed = installed_packages(interpreter);
  std::string text;
  std::set<std::string> seen;
  for (const std::string& wanted : protected_list) {
    const std::string name = normalised(wanted);
    if (!seen.insert(name).second) continue;
    if (const auto it = installed.find(name); it != installed.end()) text += name + "==" + it->second + "\n";
  }
  if (text.empty()) return {};
  const fs::path file = folder / "constraints.txt";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? file : fs::path();
}

std::vector<std::string> protected_packages(const fs::path& site) {
  std::ifstream in(site / "runtime_components.json", std::ios::binary);
  if (in) {
    const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_object()) {
      const auto list = manifest.find("protected_packages");
      if (list != manifest.end() && list->is_array()) {
        std::vector<std::string> names;
        for (const auto& item : *list) {
          if (item.is_string() && !item.get<std::string>().empty()) names.push_back(item.get<std::string>());
        }
        return names;
      }
    }
  }
  return kDefaultProtected;
}

}  // namespace quorvel::backend::maintenance
