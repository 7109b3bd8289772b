// Runtime components: extracting and installing a 5,000-file, 200 MB plugin archive against
// Python's zipfile.extractall of the same archive, and the status of an engine folder with 17
// plugins and 400 installed packages against a Python script doing the same scan.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/maintenance/component_swap.h"
#include "backend/maintenance/runtime_components.h"
#include "backend/maintenance/safe_extract.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel::backend::maintenance;

namespace {

constexpr int kFiles = 5000;
constexpr int kMegabytes = 200;
constexpr int kExtractRuns = 5;
constexpr int kStatusRuns = 30;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double python(const std::string& args) {
  FILE* pipe = popen(("/usr/bin/python3 " + args).c_str(), "r");
  double value = -1;
  if (!pipe || std::fscanf(pipe, "%lf", &value) != 1) value = -1;
  if (pipe) pclose(pipe);
  return value;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The install of the sync: extract into a fresh folder, find the root, strip, write the marker,
// swap it into place (journal, old copy aside, record).
double install_once(const fs::path& archive, const fs::path& work, const fs::path& target) {
  const fs::path unpacked = target.parent_path() / ".Plugin.quorvel-new-bench";
  fs::remove_all(unpacked);
  fs::create_directories(unpacked);
  const auto t0 = Clock::now();
  safe_extract_zip(archive, unpacked);
  const fs::path root = extracted_root(unpacked);
  for (const char* strip : {".git", ".github"}) fs::remove_all(root / strip);
  write(root / ".quorvel-component.json", R"({"id":"bench","version":"1.0.0"})");
  swap_in(work / "engine", work / "config",
          {target, root, unpacked, target.parent_path() / ".Plugin.quorvel-bak-1", {{"id", "bench"}}});
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fs::remove_all(target);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string reference = argv[1];
  const fs::path work = fs::temp_directory_path() / ("quorvel-comp-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "engine" / "custom_nodes");
  const fs::path archive = work / "plugin.zip";
  python(reference + " make " + archive.string() + " " + std::to_string(kFiles) + " " + std::to_string(kMegabytes));
  if (!fs::exists(archive)) {
    std::fprintf(stderr, "the archive was not made\n");
    return 1;
  }

  // Extraction and install, alternating with the reference so both see the same cache state.
  std::vector<double> ours, theirs;
  const fs::path target = work / "engine" / "custom_nodes" / "Plugin";
  for (int i = 0; i < kExtractRuns; ++i) {
    ours.push_back(install_once(archive, work, target));
    theirs.push_back(python(reference + " extract " + archive.string() + " 1"));
  }
  const double extract_ours = median(ours), extract_ref = median(theirs);

  // An engine folder: 17 plugins with markers and 400 dist-info folders.
  const fs::path engine = work / "engine";
  write(engine / "main.py", "");
  write(engine / "venv" / "bin" / "python", "");
  nlohmann::json components = nlohmann::json::array();
  for (int i = 0; i < 17; ++i) {
    const std::string name = "Plugin" + std::to_string(i);
    write(engine / "custom_nodes" / name / "__init__.py", "");
    write(engine / "custom_nodes" / name / ".quorvel-component.json",
          nlohmann::json{{"id", "p" + std::to_string(i)}, {"version", "1.0.0"}}.dump());
    components.push_back({{"id", "p" + std::to_string(i)}, {"target", name}, {"verify_paths", {"__init__.py"}}});
  }
  components.push_back({{"id", "torch"}, {"kind", "python_package"}, {"target", "torch"}});
  const fs::path site_packages = engine / "venv" / "lib" / "python3.11" / "site-packages";
  for (int i = 0; i < 400; ++i) {
    const std::string name = "package_" + std::to_string(i);
    write(site_packages / (name + "-1." + std::to_string(i) + ".dist-info") / "METADATA",
          "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1." + std::to_string(i) + "\nSummary: " +
              std::string(600, 'x') + "\n");
  }
  write(site_packages / "torch-2.5.1+cu124.dist-info" / "METADATA", "Name: torch\nVersion: 2.5.1+cu124\n");
  const nlohmann::json manifest{{"schema", 1}, {"components", components}};
  write(work / "site" / "runtime_components.json", manifest.dump());
  write(engine / "manifest.json", manifest.dump());
  std::vector<double> status_ours;
  for (int i = 0; i < kStatusRuns; ++i) {
    const auto t0 = Clock::now();
    const auto reply = status(work / "site", engine, work / "config");
    status_ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply["ready_count"] != 18) {
      std::fprintf(stderr, "unexpected status: %s\n", reply.dump().c_str());
      return 1;
    }
  }
  const double status_ref = python(reference + " status " + engine.string() + " " + std::to_string(kStatusRuns));
  const double status_ours_ms = median(status_ours);
  fs::remove_all(work);

  std::printf("extract and install %d files, %d MB, median of %d: ours %.1f ms, zipfile.extractall %.1f ms "
              "(ratio %.2f, target <= 1.0)\n",
              kFiles, kMegabytes, kExtractRuns, extract_ours, extract_ref, extract_ours / extract_ref);
  std::printf("status of 17 plugins and 400 packages, median of %d: ours %.2f ms, Python scan %.2f ms "
              "(ratio %.2f, target <= 0.5)\n",
              kStatusRuns, status_ours_ms, status_ref, status_ours_ms / status_ref);
  return 0;
}
