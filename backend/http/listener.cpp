#include "backend/http/listener.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <optional>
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
// An idle connection is closed for a newcomer only once it has waited this long: a younger one
// may be a client about to send its request.
constexpr auto kClosableAfter = 1s;

// The 503 as bytes: the HTTP layer's session cannot be built for these connections.
std::string busy_reply() {
  const Response r = json_error(503, kBusyMessage);
  std::string out = "HTTP/1.1 503 Service Unavailable\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

// Runs `body` on a detached thread; false when no thread could be started.
template <class Body>
bool start_detached(Body body) {
  try {
    std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        // The body owns and closes its socket; nothing may leave the thread.
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start a connection thread: %s\n", e.what());
    return false;
  }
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
  if (start_detached([count, body = std::move(body)]() mutable {
        CountedIn counted(count);
        body();
      })) {
    return true;
  }
  --*count;
  return false;
}

}  // namespace

// What a listener's connection threads do, shared with them (they may outlive the listener):
// how many count against the cap, wait for a place or are on their way out, and which are idle.
struct ListenerState {
  explicit ListenerState(ConnectionBudget budget) : budget(budget) {}

  // One connection's thread, for as long as it lives.
  struct Slot {
    std::shared_ptr<ListenerState> state;
    int fd = -1;                                        // while idle
    std::function<void()> close;                        // while idle: ends its wait
    std::chrono::steady_clock::time_point idle_since;   // while idle
    std::optional<std::list<Slot*>::iterator> idle_at;  // its place among the idle, while idle
    bool waiting = false;                               // waiting for a place, outside the cap
    bool closing = false;                               // told to close, still in its wait
    bool stranger = false;                              // while idle: closed first
  };

  // A new connection may be served: below the cap, or once the longest idle one (which has no
  // request on its way) is told to close. Counts it in.
  bool admit() {
    std::lock_guard guard(lock);
    if (counted >= budget.served && !close_one_idle()) return false;
    ++counted;
    return true;
  }
  // Undoes admit() for a connection whose thread did not start.
  void withdraw() {
    std::lock_guard guard(lock);
    --counted;
  }

  void idle(Slot& slot, int fd, std::function<void()> close, bool stranger) {
    std::lock_guard guard(lock);
    if (slot.idle_at) return;
    slot.fd = fd;
    slot.stranger = stranger;
    slot.close = std::move(close);
    slot.idle_since = std::chrono::steady_clock::now();
    slot.idle_at = idle_slots.insert(idle_slots.end(), &slot);
  }
  // Out of its wait: ended by a close, or serving a request that came first.
  void busy(Slot& slot) {
    std::lock_guard guard(lock);
    unlist(slot);
    end_closing(slot);
  }
  bool wait_outside(Slot& slot) {
    std::lock_guard guard(lock);
    if (slot.waiting || waiting >= budget.waiting) return false;
    slot.waiting = true;
    ++waiting;
    --counted;
    return true;
  }
  void wait_over(Slot& slot) {
    std::lock_guard guard(lock);
    if (!slot.waiting) return;
    slot.waiting = false;
    --waiting;
    ++counted;
  }
  void leave(Slot& slot) {
    std::lock_guard guard(lock);
    unlist(slot);
    if (slot.waiting) {
      --waiting;
    } else {
      --counted;
    }
    end_closing(slot);
  }

 private:
  void unlist(Slot& slot) {
    if (!slot.idle_at) return;
    idle_slots.erase(*slot.idle_at);
    slot.idle_at.reset();
    slot.close = nullptr;
  }
  void end_closing(Slot& slot) {
    if (!slot.closing) return;
    slot.closing = false;
    --closing;
  }
  // Closes the longest idle stranger, else the longest idle connection with nothing to read; false
  // when none is, or too many are still on their way out.
  bool close_one_idle() {
    if (closing >= budget.closing) return false;
    for (Slot* slot : idle_slots) {
      if (slot->stranger) return close(*slot);
    }
    const auto closable = std::chrono::steady_clock::now() - kClosableAfter;
    for (Slot* slot : idle_slots) {
      if (slot->idle_since > closable) break;  // the rest are younger still
      // Input waiting is a request on its way: that connection is about to be busy.
      if (platform::input_waiting(slot->fd)) continue;
      return close(*slot);
    }
    return false;
  }
  bool close(Slot& slot) {
    slot.closing = true;
    ++closing;
    slot.close();
    unlist(slot);
    return true;
  }

  std::mutex lock;
  const ConnectionBudget budget;
  std::size_t counted = 0;  // against the cap; those closing still count until they end
  std::size_t waiting = 0;
  std::size_t closing = 0;       // told to close and still in their wait
  std::list<Slot*> idle_slots;  // longest idle first
};

namespace {

// The slot of the connection served on this thread, when a listener started it.
thread_local ListenerState::Slot* current_slot = nullptr;

}  // namespace

void connection_idle(int fd, std::function<void()> close, bool stranger) {
  if (current_slot) current_slot->state->idle(*current_slot, fd, std::move(close), stranger);
}

void connection_busy() {
  if (current_slot) current_slot->state->busy(*current_slot);
}

WaitOutsideCap::WaitOutsideCap() {
  if (!current_slot) return;
  counted_ = current_slot->state->wait_outside(*current_slot);
  admitted_ = counted_;
}

WaitOutsideCap::~WaitOutsideCap() {
  if (counted_ && current_slot) current_slot->state->wait_over(*current_slot);
}

ConnectionBudget connection_budget(std::size_t descriptors, const ListenerLimits& limits) {
  const std::size_t total =
      descriptors > kReservedDescriptors ? (descriptors - kReservedDescriptors) / kDescriptorsPerConnection : 0;
  if (total >= limits.max_connections + limits.place_waiters + limits.closing) {
    return {limits.max_connections, limits.place_waiters, limits.closing};
  }
  // Too few descriptors for every limit: shares of them, most of it for the connections served.
  ConnectionBudget budget;
  budget.waiting = std::min(limits.place_waiters, total / 4);
  budget.closing = std::min(limits.closing, total / 8);
  budget.served = std::clamp<std::size_t>(total - budget.waiting - budget.closing, 1,
                                          std::max<std::size_t>(limits.max_connections, 1));
  return budget;
}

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
  budget_ = connection_budget(platform::raise_descriptor_limit(), limits_);
  state_ = std::make_shared<ListenerState>(budget_);
}

namespace {

// Serves one admitted connection on a detached thread of its own, in its slot; false (and the
// admission withdrawn) when no thread could be started.
bool start_served(const std::shared_ptr<ListenerState>& state, std::function<void()> serve) {
  if (start_detached([state, serve = std::move(serve)] {
        ListenerState::Slot slot;
        slot.state = state;
        current_slot = &slot;
        // Leaves the slot however `serve` ends.
        struct Leave {
          ListenerState::Slot& slot;
          ~Leave() {
            current_slot = nullptr;
            slot.state->leave(slot);
          }
        } leave{slot};
        serve();
      })) {
    return true;
  }
  state->withdraw();
  return false;
}

}  // namespace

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
      // Extra connections are closed unanswered: no thread or reply is spent on them, and no
      // idle connection is closed for one that its peer's own limit refuses.
      if (limits_.per_peer > 0 && !peers_->enter(accepted.peer, limits_.per_peer)) continue;
      if (!state_->admit()) {
        if (limits_.per_peer > 0) peers_->leave(accepted.peer);
        continue;
      }
      auto socket = std::make_shared<platform::Socket>(std::move(accepted.socket));
      const bool counted = limits_.per_peer > 0;
      if (!start_served(state_, [serve, socket, peer = accepted.peer, peers = peers_, counted] {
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
    if (!state_->admit()) {
      // A lingering refusal needs a thread; past a few, the reply is sent without waiting.
      auto socket = std::make_shared<platform::Socket>(std::move(accepted.socket));
      if (refusing_->load() >= kMaxRefusing ||
          !start_counted(refusing_, [socket] { refuse_connection(std::move(*socket), true); })) {
        refuse_connection(std::move(*socket), false);
      }
      continue;
    }
    auto socket = std::make_shared<platform::Socket>(std::move(accepted.socket));
    if (!start_served(state_, [serve, socket, peer = std::move(accepted.peer)] { serve(std::move(*socket), peer); })) {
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
