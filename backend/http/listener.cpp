#include "backend/http/listener.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "backend/http/reply.h"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 10ms;  // after an accept that found no descriptor left
constexpr auto kLastBackoff = 1s;
constexpr std::size_t kMaxRefusing = 16;  // refusals lingering on threads of their own
constexpr auto kRefusalWrite = 1s;
constexpr auto kRefusalLinger = 1s;
constexpr std::size_t kRefusalDrainBytes = 1024 * 1024;

// The 503 as bytes: the HTTP layer's session cannot be built for these connections.
std::string busy_reply() {
  const Response r = json_error(503, kBusyMessage);
  std::string out = "HTTP/1.1 503 Service Unavailable\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

// Counts a thread in for as long as it lives.
struct CountedIn {
  explicit CountedIn(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  ~CountedIn() { --*count_; }
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Runs `body` on a detached thread counted in `count`; false (and `count` unchanged) when no
// thread could be started.
template <class Body>
bool start_counted(const std::shared_ptr<std::atomic<std::size_t>>& count, Body body) {
  ++*count;
  try {
    std::thread([count, body = std::move(body)]() mutable {
      CountedIn counted(count);
      try {
        body();
      } catch (...) {
        // The body owns and closes its socket; nothing may leave the thread.
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    --*count;
    std::fprintf(stderr, "cannot start a connection thread: %s\n", e.what());
    return false;
  }
}

}  // namespace

// Connections served at once per peer address; shared with the connection threads.
struct Listener::PeerCounts {
  std::mutex lock;
  std::map<std::string, std::size_t> counts;

  bool enter(const std::string& peer, std::size_t limit) {
    std::lock_guard guard(lock);
    std::size_t& n = counts[peer];
    if (n >= limit) return false;
    ++n;
    return true;
  }
  void leave(const std::string& peer) {
    std::lock_guard guard(lock);
    const auto it = counts.find(peer);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
};

void refuse_connection(platform::Socket socket, bool linger) {
  static const std::string reply = busy_reply();
  if (socket.send_all(reply, linger ? kRefusalWrite : 0ms)) return;
  socket.shutdown_send();
  if (linger) socket.drain(kRefusalLinger, kRefusalDrainBytes);
}

Listener::Listener(const std::string& address, int port, ListenerLimits limits)
    : limits_(limits), peers_(std::make_shared<PeerCounts>()) {
  if (const auto ec = platform::listen_tcp(address, port, kListenBacklog, socket_)) throw std::system_error(ec, "bind");
  port_ = platform::local_port(socket_);
  // The cap must be met before the descriptors run out, or connections would wait unanswered.
  const std::size_t descriptors = platform::raise_descriptor_limit();
  if (descriptors > kReservedDescriptors) {
    max_connections_ = std::clamp<std::size_t>((descriptors - kReservedDescriptors) / kDescriptorsPerConnection, 1,
                                               limits_.max_connections);
  } else {
    max_connections_ = 1;
  }
}

void Listener::run(const std::function<void(platform::Socket socket, const std::string& peer)>& serve) {
  auto backoff = kFirstBackoff;
  while (!stopping_) {
    platform::Accepted accepted = platform::accept_connection(socket_);
    if (accepted.error) {
      if (stopping_) break;
      if (platform::out_of_resources(accepted.error)) {
        // Out of descriptors: wait for some to close, longer each time it repeats.
        std::this_thread::sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLastBackoff);
      }
      continue;
    }
    backoff = kFirstBackoff;
    accepted.socket.set_no_delay();
    if (limits_.close_extra) {
      // Extra connections are closed unanswered: no thread or reply is spent on them.
      if (active_->load() >= max_connections_) continue;
      if (limits_.per_peer > 0 && !peers_->enter(accepted.peer, limits_.per_peer)) continue;
      auto socket = std::make_shared<platform::Socket>(std::move(accepted.socket));
      const bool counted = limits_.per_peer > 0;
      if (!start_counted(active_, [serve, socket, peer = accepted.peer, peers = peers_, counted] {
            struct Leave {
              const std::shared_ptr<PeerCounts>& peers;
              const std::string& peer;
              bool counted;
              ~Leave() {
                if (counted) peers->leave(peer);
              }
            } leave{peers, peer, counted};
            serve(std::move(*socket), peer);
          })) {
        if (counted) peers_->leave(accepted.peer);
      }
      continue;
    }
    if (active_->load() >= max_connections_) {
      // A lingering refusal needs a thread; past a few, the reply is sent without waiting.
      auto socket = std::make_shared<platform::Socket>(std::move(accepted.socket));
      if (refusing_->load() >= kMaxRefusing ||
          !start_counted(refusing_, [socket] { refuse_connection(std::move(*socket), true); })) {
        refuse_connection(std::move(*socket), false);
      }
      continue;
    }
    auto socket = std::make_shared<platform::Socket>(std::move(accepted.socket));
    if (!start_counted(active_, [serve, socket, peer = std::move(accepted.peer)] { serve(std::move(*socket), peer); })) {
      refuse_connection(std::move(*socket), false);
    }
  }
}

void Listener::stop() {
  stopping_ = true;
  // Wakes a blocked accept; the socket itself is closed with the listener.
  platform::stop_accepting(socket_);
}

}  // namespace quorvel::backend
