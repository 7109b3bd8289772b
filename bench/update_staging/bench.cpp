// Staging a 100 MiB program from the online stand-in (HTTPS on loopback) with the backend's
// update module: feed check, download in pieces with SHA-256, the head and digest checks, the
// rename and the record. The reference is `curl -o` of the same file followed by
// `sha256sum`, in the same run. Each way runs three times, alternating; the best time counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/maintenance/update_manager.h"
#include "common/file_text.h"
#include "common/launch_contract.h"
#include "platform/process.h"
#include "tests/standins/online/online_standin.h"
#include "bench/common/process_figures.h"

namespace fs = std::filesystem;
namespace maintenance = quorvel::backend::maintenance;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms_since;
using bench::reset_peak;
using bench::seconds_since;
using bench::status_kib;

constexpr std::uint64_t kSize = 100ull << 20;
constexpr int kRounds = 3;




// The program: the ELF head, then a fixed pattern; its digest.
std::string write_program(const fs::path& path) {
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t at = 0; at < kSize; at += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((at + i) * 131 + 7) & 0xff);
    if (at == 0) block.replace(0, 4, std::string("\x7f" "ELF", 4));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  std::string digest;
  quorvel::platform::SpawnOptions sum;
  sum.argv = {"/usr/bin/sha256sum", path.string()};
  const auto result = quorvel::platform::run(sum, std::chrono::minutes(5));
  return result.out.substr(0, 64);
}

double run_reference(const quorvel::standins::OnlineStandin& server, const fs::path& out, const std::string& digest) {
  const auto start = Clock::now();
  quorvel::platform::SpawnOptions curl;
  curl.argv = {"/usr/bin/curl", "-sS", "--fail", "--cacert", server.ca_file().string(), "-o", out.string(),
               server.origin() + "/files/quorvel-9.0.0"};
  if (quorvel::platform::run(curl, std::chrono::minutes(10)).exit_code != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  quorvel::platform::SpawnOptions sum;
  sum.argv = {"/usr/bin/sha256sum", out.string()};
  const auto result = quorvel::platform::run(sum, std::chrono::minutes(5));
  const double took = seconds_since(start);
  if (result.exit_code != 0 || result.out.substr(0, 64) != digest) {
    std::fprintf(stderr, "the reference's digest differs\n");
    std::exit(1);
  }
  return took;
}

double run_staging(const fs::path& site, const fs::path& updates, const std::string& feed) {
  fs::remove_all(updates);
  maintenance::UpdateManager::Options options;
  options.places = {site, updates, true};
  auto manager = std::make_shared<maintenance::UpdateManager>(options);
  const auto start = Clock::now();
  const auto started = manager->install(feed);
  if (started.state.value("state", "") != "downloading") {
    std::fprintf(stderr, "staging did not start: %s\n", started.state.dump().c_str());
    std::exit(1);
  }
  nlohmann::ordered_json state;
  for (;;) {
    state = manager->online_status();
    const std::string s = state.value("state", "");
    if (s == "done" || s == "error" || s == "cancelled") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double took = seconds_since(start);
  if (state.value("state", "") != "done" || !quorvel::is_file(updates / "pending-update.json")) {
    std::fprintf(stderr, "staging failed: %s\n", state.dump().c_str());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench SOURCE_ROOT WORK\n");
    return 2;
  }
  const fs::path work = argv[2];
  fs::create_directories(work);
  quorvel::standins::OnlineStandin server(argv[1], work / "standin", {});
  fs::create_directories(server.root() / "files");
  fs::create_directories(server.root() / "quorvel-patches");
  const std::string digest = write_program(server.root() / "files/quorvel-9.0.0");
  const std::string feed = server.origin() + "/quorvel-patches/latest.json";
  std::ofstream(server.root() / "quorvel-patches/latest.json")
      << nlohmann::json{{"version", "9.0.0"}, {"file", "../files/quorvel-9.0.0"}, {"size", kSize}, {"sha256", digest}}.dump();
  // The stand-in's authority is trusted the way tests trust it.
  std::ofstream(work / "endpoints.json")
      << nlohmann::json{{"endpoints", nlohmann::json::object()}, {"ca_file", server.ca_file().string()}}.dump();
  ::setenv(quorvel::kEnvTestEndpoints, (work / "endpoints.json").c_str(), 1);
  const fs::path site = work / "site";
  fs::create_directories(site);
  std::ofstream(site / "version.json") << R"({"version":"1.1.0"})";

  double reference = 1e9, staging = 1e9;
  long growth = 0;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(work / "out.bin");
    reference = std::min(reference, run_reference(server, work / "out.bin", digest));
    fs::remove(work / "out.bin");
    const long before = status_kib("VmRSS:");
    reset_peak();
    staging = std::min(staging, run_staging(site, work / "updates", feed));
    growth = std::max(growth, status_kib("VmHWM:") - before);
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("curl -o + sha256sum:  %6.2f s (%.0f MiB, best of %d)\n", reference, mib, kRounds);
  std::printf("update staging:       %6.2f s, ratio to the reference %.2f (target <= 1.20); RSS growth %.1f MiB (target <= 16)\n",
              staging, staging / reference, growth / 1024.0);
  const bool met = staging / reference <= 1.2 && growth <= 16 * 1024;
  std::printf("targets %s\n", met ? "met" : "missed");
  return 0;
}
