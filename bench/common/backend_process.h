// The real program in backend mode for the drivers that measure it from outside: started on a
// free port with the environment a driver gives, and plain one-shot POSTs to it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bench/common/http_load.h"
#include "platform/process.h"

namespace bench {

// The backend process; stopped when this goes.
struct Backend {
  quorvel::platform::Child child;
  int port = 0;
  ~Backend() {
    if (!child.poll()) quorvel::platform::stop_process_tree(child, std::chrono::seconds(1));
  }
};

// Starts `exe --backend 0` in `site` with `env` (its standard error in `log`) and reads the port
// from its start line.
inline void start_backend(Backend& backend, const std::string& exe, const std::filesystem::path& site,
                          std::map<std::string, std::string> env, const std::filesystem::path& log) {
  quorvel::platform::SpawnOptions options;
  options.argv = {exe, "--backend", "0"};
  options.cwd = site;
  options.env_unset = {"QUORVEL_PARENT_PID", "QUORVEL_PORT", "QUORVEL_SITE_DIR"};
  options.env_set = std::move(env);
  options.out = quorvel::platform::Output::Pipe;
  options.err = quorvel::platform::Output::File;
  options.output_file = log;
  if (quorvel::platform::spawn(options, backend.child)) throw std::runtime_error("cannot start the backend");
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{backend.child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(backend.child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const std::string line = out.substr(0, out.find('\n'));
  if (line.rfind(':') == std::string::npos) throw std::runtime_error("the backend did not start");
  backend.port = std::stoi(line.substr(line.rfind(':') + 1));
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The head of a POST of `length` bytes as `type`, with the page's Origin.
inline std::string post_head(int port, const std::string& target, const std::string& type, std::size_t length,
                             bool close) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: http://127.0.0.1:" +
         std::to_string(port) + "\r\nContent-Type: " + type + (close ? "\r\nConnection: close" : "") +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// POSTs `body` as `type` with the page's Origin on a fresh connection; the status and reply body
// (status 0 when it failed).
inline std::pair<int, std::string> post_once(int port, const std::string& target, const std::string& body,
                                             const std::string& type = "application/json") {
  const int fd = connect_to(port);
  if (fd < 0) return {0, ""};
  std::string reply;
  if (send_all(fd, post_head(port, target, type, body.size(), true)) && send_all(fd, body)) {
    char chunk[16384];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.size() < 12) return {0, ""};
  return {std::atoi(reply.c_str() + 9), reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4))};
}

// A POST whose body is sent `piece` bytes every `every` after its head, on a thread of its own,
// until the backend ends the connection or this goes; `ended_after()` then tells how long the body
// went on.
class TrickledPost {
 public:
  TrickledPost(int port, const std::string& target, const std::string& type, std::size_t length,
               std::chrono::milliseconds every, std::size_t piece = 1)
      : fd_(connect_to(port)), started_(std::chrono::steady_clock::now()) {
    if (fd_ < 0 || !send_all(fd_, post_head(port, target, type, length, false))) {
      ended_at_ = started_;
      ended_ = true;
      return;
    }
    thread_ = std::thread([this, every, piece] {
      bool let_go = false;
      std::string bytes(piece, ' ');
      while (!stop_ && !let_go) {
        // A JSON body or raw bytes alike: the first byte opens an object, the rest are blanks.
        bytes[0] = sent_ == 0 ? '{' : ' ';
        sent_ += piece;
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) break;
        // Until the next byte is due, look for the backend's answer or the end of the stream.
        const auto next = std::chrono::steady_clock::now() + every;
        while (!stop_ && !let_go && std::chrono::steady_clock::now() < next) {
          pollfd p{fd_, POLLIN, 0};
          let_go = ::poll(&p, 1, 20) > 0;
        }
      }
      ended_at_ = std::chrono::steady_clock::now();
      ended_ = true;
    });
  }
  ~TrickledPost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TrickledPost(const TrickledPost&) = delete;
  TrickledPost& operator=(const TrickledPost&) = delete;

  // Waits up to `limit` for the backend to let it go.
  void wait_let_go(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Seconds from its start until the backend let it go, or a negative number while it goes on.
  double ended_after() const {
    if (!ended_) return -1;
    return std::chrono::duration<double>(ended_at_ - started_).count();
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point started_, ended_at_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::size_t sent_ = 0;
};

}  // namespace bench
