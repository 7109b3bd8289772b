// 1 GiB from the online stand-in (HTTPS on loopback) written to a file: the backend's
// outbound client as one stream and as four ranges on four threads, against Debian's
// `curl -o` of the same file in the same run. Each way runs three times, alternating, and
// its best time counts; resident memory is read around the client's runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/net/http_client.h"
#include "platform/process.h"
#include "tests/standins/online/online_standin.h"
#include "bench/common/process_figures.h"

namespace fs = std::filesystem;
namespace net = quorvel::backend::net;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms_since;
using bench::reset_peak;
using bench::seconds_since;
using bench::status_kib;

constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRounds = 3;



bool same_file(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), p.size());
    y.read(q.data(), q.size());
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), x.gcount()) != 0) return false;
  }
  return true;
}

net::Request base(const quorvel::standins::OnlineStandin& server) {
  net::Request r;
  r.url = server.origin() + "/big.bin";
  r.rule.addresses = net::AddressRule::any;
  r.extra_ca_file = server.ca_file().string();
  r.expect_total = kSize;
  return r;
}


double run_curl(const quorvel::standins::OnlineStandin& server, const fs::path& out) {
  quorvel::platform::SpawnOptions curl;
  curl.argv = {"/usr/bin/curl", "-sS", "--fail", "--cacert", server.ca_file().string(), "-o", out.string(),
               server.origin() + "/big.bin"};
  const auto start = Clock::now();
  const auto result = quorvel::platform::run(curl, std::chrono::minutes(10));
  const double took = seconds_since(start);
  if (result.exit_code != 0) {
    std::fprintf(stderr, "curl failed: %s\n", result.err.c_str());
    std::exit(1);
  }
  return took;
}

double run_single(const quorvel::standins::OnlineStandin& server, const fs::path& out) {
  net::Request r = base(server);
  r.file = net::FileSink{out};
  const auto start = Clock::now();
  const net::Response response = net::fetch(r);
  const double took = seconds_since(start);
  if (response.status != 200 || response.written != kSize) {
    std::fprintf(stderr, "single stream: status %ld, %llu bytes\n", response.status,
                 static_cast<unsigned long long>(response.written));
    std::exit(1);
  }
  return took;
}

double run_ranges(const quorvel::standins::OnlineStandin& server, const fs::path& out) {
  constexpr int kParts = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kParts);
  const std::uint64_t part = kSize / kParts;
  const auto start = Clock::now();
  for (int i = 0; i < kParts; ++i) {
    threads.emplace_back([&, i] {
      net::Request r = base(server);
      r.range_first = i * part;
      r.range_last = i == kParts - 1 ? kSize - 1 : (i + 1) * part - 1;
      r.file = net::FileSink{out, *r.range_first, false, false};
      try {
        const net::Response response = net::fetch(r);
        if (response.status != 206) errors[i] = "status " + std::to_string(response.status);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = seconds_since(start);
  for (int i = 0; i < kParts; ++i) {
    if (!errors[i].empty()) {
      std::fprintf(stderr, "range %d: %s\n", i, errors[i].c_str());
      std::exit(1);
    }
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
  quorvel::standins::OnlineStandin server(argv[1], work / "standin", {"big.bin=" + std::to_string(kSize)});
  const fs::path source = server.root() / "big.bin";

  double curl = 1e9, single = 1e9, ranges = 1e9;
  long single_growth = 0, ranges_growth = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path out = work / "out.bin";
    fs::remove(out);
    curl = std::min(curl, run_curl(server, out));
    if (round == 0 && !same_file(out, source)) return std::fprintf(stderr, "curl's copy differs\n"), 1;

    fs::remove(out);
    long before = status_kib("VmRSS:");
    reset_peak();
    single = std::min(single, run_single(server, out));
    single_growth = std::max(single_growth, status_kib("VmHWM:") - before);
    if (round == 0 && !same_file(out, source)) return std::fprintf(stderr, "the single stream's copy differs\n"), 1;

    fs::remove(out);
    before = status_kib("VmRSS:");
    reset_peak();
    ranges = std::min(ranges, run_ranges(server, out));
    ranges_growth = std::max(ranges_growth, status_kib("VmHWM:") - before);
    if (round == 0 && !same_file(out, source)) return std::fprintf(stderr, "the four ranges' copy differs\n"), 1;
  }
  fs::remove(work / "out.bin");

  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("curl -o, one stream:     %7.1f MiB/s (best of %d, %.2f s)\n", mib / curl, kRounds, curl);
  std::printf("client, one stream:      %7.1f MiB/s (%.2f s), ratio to curl %.2f (target >= 0.90); RSS growth %.1f MiB (target <= 32)\n",
              mib / single, single, curl / single, single_growth / 1024.0);
  std::printf("client, four ranges:     %7.1f MiB/s (%.2f s), ratio to curl %.2f (target >= 0.90); RSS growth %.1f MiB (target <= 32)\n",
              mib / ranges, ranges, curl / ranges, ranges_growth / 1024.0);
  const bool met = curl / single >= 0.9 && curl / ranges >= 0.9 && single_growth <= 32 * 1024 &&
                   ranges_growth <= 32 * 1024;
  std::printf("targets %s\n", met ? "met" : "missed");
  return 0;
}
