// The engine-down path of a status read: with no engine recorded or running, the backend
// scans every process for an unrecorded engine of the saved folder. Measured with the
// machine's own processes and again with 2,000 more, against a Python scan doing the same
// reads (reference.py), run in the same process set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/engine/process_identity.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kExtra = 2000;
constexpr int kScans = 40;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ours_ms(const std::string& folder) {
  std::vector<double> times;
  for (int i = 0; i < kScans; ++i) {
    const auto t0 = Clock::now();
    const auto found = quorvel::backend::engine::find_process(folder, nlohmann::ordered_json::object(), 18188);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (found) {
      std::fprintf(stderr, "unexpected engine found\n");
      std::exit(1);
    }
  }
  return median(times);
}

double reference_ms(const std::string& script, const std::string& folder) {
  const std::string command = "python3 " + script + " " + folder + " " + std::to_string(kScans);
  FILE* pipe = popen(command.c_str(), "r");
  double value = -1;
  if (!pipe || std::fscanf(pipe, "%lf", &value) != 1) value = -1;
  if (pipe) pclose(pipe);
  return value;
}

int process_count() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    n += !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string reference = argv[1];
  const fs::path folder = fs::temp_directory_path() / ("quorvel-scan-" + std::to_string(getpid())) / "ComfyUI";
  fs::create_directories(folder);

  const double base_ours = ours_ms(folder.string());
  const double base_ref = reference_ms(reference, folder.string());
  const int base_count = process_count();

  std::vector<pid_t> children;
  for (int i = 0; i < kExtra; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  const int many_count = process_count();
  const double many_ours = ours_ms(folder.string());
  const double many_ref = reference_ms(reference, folder.string());
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  fs::remove_all(folder.parent_path());

  std::printf("engine-down scan, median of %d: %d processes: ours %.2f ms, reference %.2f ms (ratio %.2f)\n",
              kScans, base_count, base_ours, base_ref, base_ours / base_ref);
  std::printf("engine-down scan, median of %d: %d processes: ours %.2f ms, reference %.2f ms (ratio %.2f)\n",
              kScans, many_count, many_ours, many_ref, many_ours / many_ref);
  std::printf("per 1,000 processes added: ours +%.2f ms, reference +%.2f ms\n",
              (many_ours - base_ours) * 1000.0 / std::max(1, many_count - base_count),
              (many_ref - base_ref) * 1000.0 / std::max(1, many_count - base_count));
  return 0;
}
