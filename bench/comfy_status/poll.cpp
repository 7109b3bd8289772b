// Poll client of the status benchmark: CLIENTS keep-alive connections ask GET PATH of a
// running server for SECONDS, either back to back (INTERVAL_MS 0) or each on its own
// schedule every INTERVAL_MS (latency counted from the scheduled send, so a late reply also
// delays nothing it should not). Reports latency, rate, and the server's processor time
// and memory (PID) as one JSON line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../common/http_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using bench::connect_to;
using bench::exchange;
using bench::cpu_seconds;
using bench::rss_kb;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: poll PORT PATH CLIENTS SECONDS INTERVAL_MS PID\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int clients = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int interval_ms = std::atoi(argv[5]);
  const int pid = std::atoi(argv[6]);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<int> failures(static_cast<size_t>(clients));
  const auto cpu0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      int fd = connect_to(port);
      std::string buf;
      auto& mine = latencies[static_cast<size_t>(i)];
      // Paced clients spread their first sends over one interval, as independent pages do.
      auto next = t0 + std::chrono::milliseconds(interval_ms * i / std::max(clients, 1));
      for (;;) {
        if (interval_ms > 0) {
          std::this_thread::sleep_until(next);
        } else {
          next = Clock::now();
        }
        if (next >= end) break;
        if (fd < 0 || !exchange(fd, request, buf)) {
          ++failures[static_cast<size_t>(i)];
          if (fd >= 0) ::close(fd);
          fd = connect_to(port);
        } else {
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - next).count());
        }
        if (interval_ms > 0) next += std::chrono::milliseconds(interval_ms);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(pid) - cpu0;
  std::vector<double> all;
  int failed = 0;
  for (size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    failed += failures[i];
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"rps\":%.1f,\"cpu_cores\":%.3f,\"rss_kb\":%ld,\"requests\":%zu,"
              "\"failed\":%d}\n",
              pct(0.50), pct(0.99), static_cast<double>(all.size()) / wall, cpu / wall, rss_kb(pid), all.size(), failed);
  return 0;
}
