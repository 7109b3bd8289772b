// Load client of the backend benchmark: starts a server command, times its start line, then
// drives GET /api/desktop-info from keep-alive clients and reports latency, rate and memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/http_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
using Clock = std::chrono::steady_clock;
using bench::connect_to;
using bench::exchange;
using bench::rss_kb;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: load CLIENTS REQUESTS_PER_CLIENT COMMAND...\n");
    return 2;
  }
  const int clients = std::atoi(argv[1]);
  const int per_client = std::atoi(argv[2]);
  // LOAD_INTERVAL_MS > 0: each client sends on its own schedule, latency counted from the
  // scheduled send (a page polling at that interval); else back to back (saturation).
  const char* interval_text = std::getenv("LOAD_INTERVAL_MS");
  const int interval_ms = interval_text ? std::atoi(interval_text) : 0;

  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0x1 /* O_WRONLY */, 0);
  pid_t pid = 0;
  const auto started = Clock::now();
  if (posix_spawnp(&pid, argv[3], &actions, nullptr, argv + 3, environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "no start line\n");
    return 1;
  }
  const int port = std::atoi(line.c_str() + colon + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle_kb = rss_kb(pid);

  const std::string request = "GET /api/desktop-info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<int> failures(static_cast<size_t>(clients));
  auto run = [&](int warm) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        const int fd = connect_to(port);
        if (fd < 0) {
          std::perror("connect");
          std::exit(1);
        }
        std::string buf;
        auto& mine = latencies[static_cast<size_t>(i)];
        const bool paced = !warm && interval_ms > 0;
        auto next = Clock::now() + std::chrono::milliseconds(interval_ms * i / std::max(clients, 1));
        for (int r = 0; r < (warm ? warm : per_client); ++r) {
          if (paced) {
            std::this_thread::sleep_until(next);
          } else {
            next = Clock::now();
          }
          const auto t0 = next;
          next += std::chrono::milliseconds(interval_ms);
          if (!exchange(fd, request, buf)) ++failures[static_cast<size_t>(i)];
          if (!warm) mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
  };
  run(50);
  const auto t0 = Clock::now();
  run(0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after_kb = rss_kb(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  std::vector<double> all;
  int failed = 0;
  for (size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    failed += failures[i];
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))]; };
  std::printf("{\"start_ms\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"rps\":%.0f,\"idle_rss_kb\":%ld,"
              "\"rss_after_load_kb\":%ld,\"requests\":%zu,\"failed\":%d}\n",
              start_ms, pct(0.50), pct(0.99), static_cast<double>(all.size()) / seconds, idle_kb, after_kb, all.size(),
              failed);
  return failed ? 1 : 0;
}
