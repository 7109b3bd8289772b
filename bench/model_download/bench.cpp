// 1 GiB from the online stand-in (HTTPS on loopback) through the model download path: the
// transfer with its size and SHA-256 check and the rename, as one stream and as four ranges,
// against Debian's `curl -o` followed by `sha256sum` in the same run (best of three each).
// Then a ranged download in a child process is killed with SIGKILL halfway and started again:
// the bytes fetched again are what the child had written beyond its saved meta file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/models/download_transfer.h"
#include "backend/models/model_downloads.h"
#include "common/file_text.h"
#include "platform/process.h"
#include "tests/standins/online/online_standin.h"
#include "bench/common/process_figures.h"

namespace fs = std::filesystem;
namespace models = quorvel::backend::models;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms_since;
using bench::reset_peak;
using bench::seconds_since;
using bench::status_kib;

constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRounds = 3;
constexpr const char* kKillPace = "?drip=33554432";  // 32 MiB a second per request


std::string run_text(const std::vector<std::string>& argv) {
  quorvel::platform::SpawnOptions options;
  options.argv = argv;
  const auto result = quorvel::platform::run(options, std::chrono::minutes(10));
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
    std::exit(1);
  }
  return result.out;
}

models::SourceFacts facts_for(const std::string& origin, const std::string& digest, const std::string& query = "") {
  models::SourceFacts f;
  f.size = kSize;
  f.sha256 = digest;
  f.sources = {{"stand-in", origin + "/big.bin" + query}};
  f.downloadable = true;
  return f;
}

models::TransferSettings settings_for(const std::string& ca, bool ranges) {
  models::TransferSettings s;
  s.name = "big.bin";
  s.hosts.allowed = s.hosts.domestic = {"127.0.0.1"};
  if (ranges) s.hosts.multi_range = {"127.0.0.1"};
  s.retry_delays = {std::chrono::seconds(2), std::chrono::seconds(5)};
  s.extra_ca_file = ca;
  return s;
}

double run_transfer(const std::string& origin, const std::string& ca, const std::string& digest, const fs::path& out,
                    bool ranges) {
  fs::remove(out);
  const auto start = Clock::now();
  try {
    models::transfer_model(out, facts_for(origin, digest), settings_for(ca, ranges), {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", ranges ? "ranges" : "one stream", e.what());
    std::exit(1);
  }
  return seconds_since(start);
}

// The child of the kill measurement: a ranged transfer that prints its progress.
int child_main(const std::string& origin, const std::string& ca, const std::string& digest, const fs::path& out) {
  models::TransferHooks hooks;
  hooks.on_progress = [](std::uint64_t done, std::optional<std::uint64_t>) {
    std::printf("%llu\n", static_cast<unsigned long long>(done));
    std::fflush(stdout);
  };
  // Sent at a fixed pace, so the kill falls well after the first saves of the meta file.
  models::transfer_model(out, facts_for(origin, digest, kKillPace), settings_for(ca, true), hooks);
  return 0;
}

std::uint64_t last_number(const fs::path& file) {
  std::ifstream in(file);
  std::uint64_t n = 0, last = 0;
  while (in >> n) last = n;
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return child_main(argv[2], argv[3], argv[4], argv[5]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench SOURCE_ROOT WORK\n");
    return 2;
  }
  const fs::path work = argv[2];
  fs::create_directories(work);
  quorvel::standins::OnlineStandin server(argv[1], work / "standin", {"big.bin=" + std::to_string(kSize)});
  const std::string origin = server.origin();
  const std::string ca = server.ca_file().string();
  const fs::path out = work / "out.bin";

  // The reference: Debian's curl writes the file, then sha256sum reads it.
  double reference = 1e9;
  std::string digest;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(out);
    const auto start = Clock::now();
    run_text({"/usr/bin/curl", "-sS", "--fail", "--cacert", ca, "-o", out.string(), origin + "/big.bin"});
    digest = run_text({"/usr/bin/sha256sum", out.string()}).substr(0, 64);
    reference = std::min(reference, seconds_since(start));
  }

  double single = 1e9, ranges = 1e9;
  long single_growth = 0, ranges_growth = 0;
  for (int round = 0; round < kRounds; ++round) {
    long before = status_kib("VmRSS:");
    reset_peak();
    single = std::min(single, run_transfer(origin, ca, digest, out, false));
    single_growth = std::max(single_growth, status_kib("VmHWM:") - before);
    before = status_kib("VmRSS:");
    reset_peak();
    ranges = std::min(ranges, run_transfer(origin, ca, digest, out, true));
    ranges_growth = std::max(ranges_growth, status_kib("VmHWM:") - before);
  }

  // Kill -9 halfway through a ranged download, then continue it in this process.
  fs::remove(out);
  const fs::path progress = work / "child-progress.txt";
  quorvel::platform::SpawnOptions child;
  child.argv = {fs::read_symlink("/proc/self/exe").string(), "--child", origin, ca, digest, out.string()};
  child.out = quorvel::platform::Output::File;
  child.output_file = progress;
  quorvel::platform::Child process;
  const auto child_start = Clock::now();
  if (quorvel::platform::spawn(child, process)) return std::fprintf(stderr, "the child did not start\n"), 1;
  while (last_number(progress) < kSize / 2) usleep(2000);
  ::kill(process.pid(), SIGKILL);
  process.wait_for(std::chrono::seconds(30));
  const double child_seconds = seconds_since(child_start);
  const std::uint64_t written = last_number(progress);
  const auto meta = quorvel::read_file_bytes(out.string() + ".quorvel-part.meta.json");
  const auto segments = meta ? models::parse_meta(*meta, kSize) : std::nullopt;
  if (!segments) return std::fprintf(stderr, "no usable meta file after the kill\n"), 1;
  std::uint64_t saved = 0;
  for (const auto& s : *segments) saved += s.current - s.start;
  const std::uint64_t again = written > saved ? written - saved : 0;
  run_transfer(origin, ca, digest, out, true);

  const double mib = static_cast<double>(kSize) / (1 << 20);
  const double throughput = written / 1048576.0 / child_seconds;  // MiB/s of the killed download
  const double allowed = 1.5 * throughput + 4;
  std::printf("curl -o + sha256sum:      %7.1f MiB/s (best of %d, %.2f s)\n", mib / reference, kRounds, reference);
  std::printf("download, one stream:     %7.1f MiB/s (%.2f s), ratio %.2f (target >= 0.90); RSS growth %.1f MiB (target <= 64)\n",
              mib / single, single, reference / single, single_growth / 1024.0);
  std::printf("download, four ranges:    %7.1f MiB/s (%.2f s), ratio %.2f (target >= 0.90); RSS growth %.1f MiB (target <= 64)\n",
              mib / ranges, ranges, reference / ranges, ranges_growth / 1024.0);
  std::printf("kill -9 at %.0f MiB after %.1f s (%.1f MiB/s): %.1f MiB saved, %.1f MiB fetched again (target <= %.1f MiB)\n",
              written / 1048576.0, child_seconds, throughput, saved / 1048576.0, again / 1048576.0, allowed);
  const bool met = reference / single >= 0.9 && reference / ranges >= 0.9 && single_growth <= 64 * 1024 &&
                   ranges_growth <= 64 * 1024 && again / 1048576.0 <= allowed;
  std::printf("targets %s\n", met ? "met" : "missed");
  fs::remove(out);
  return 0;
}
