// Writes the entries of a folder (name order) into an in-memory ZIP with the bundle's writer;
// prints the median milliseconds of `runs` writes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "backend/maintenance/zip_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace fs = std::filesystem;
  using quorvel::backend::maintenance::BundleEntry;
  std::vector<BundleEntry> entries;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(argv[1])) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    entries.push_back({f.filename().string().substr(3), data.str()});  // "NN-" keeps the order
  }
  const int runs = std::atoi(argv[2]);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string zip = quorvel::backend::maintenance::zip_entries(entries, std::time(nullptr));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (zip.empty()) return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("%f\n", times[times.size() / 2]);
  return 0;
}
