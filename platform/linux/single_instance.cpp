/*
 * Lets one process per user and key hold an abstract Unix socket name while later starts connect
 * to it and hand their arguments over. acquire either binds the name, becoming First, or forwards
 * the arguments to the holder, becoming Forwarded; only a holder can call listen, which starts a
 * thread that accepts same-user connections, splits each message into arguments, passes them to
 * the callback and answers with one byte. Every send and receive on either side gives up after two
 * seconds. The listener thread is stopped through an eventfd before the listening descriptor is
 * closed.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quorvel::platform {

namespace {

// A message above this size is dropped by the listener without calling the callback.
constexpr std::size_t kMaxMessage = 64 * 1024;         // a later start's arguments, NUL-separated
constexpr int kIoLimitMs = 2000;                       // neither side waits longer for the other

// An abstract socket address (Linux): no file, gone as soon as the holder closes it.
socklen_t make_address(std::string_view key, sockaddr_un& addr) {
  // Zeroing leaves sun_path[0] at 0, which makes the name abstract.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The uid is part of the name, so each user has a separate name for the same key, e.g. key "app"
  // and uid 1000 give "app.1000".
  std::string name = std::string(key) + "." + std::to_string(::getuid());
  // Room is kept for the leading zero byte; longer names are cut to fit.
  if (name.size() > sizeof(addr.sun_path) - 2) name.resize(sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length covers only the bytes used, because an abstract name is as long as the length says
  // and trailing zeros would change it.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

void set_io_limit(int fd) {
  // Two seconds and no microseconds; a blocked send or recv then fails, which write_all and
  // read_all treat as failure.
  timeval tv{kIoLimitMs / 1000, (kIoLimitMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer shuts its side down; false on error, time-out or oversize.
bool read_all(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // The size is checked after each append, so up to one buffer beyond the limit is held before
    // giving up.
    if (out.size() > kMaxMessage) return false;
  }
}

enum class Handed { Yes, NotOurs, NoHolder };

// NoHolder means the name could not be reached, so acquire may try binding again; Yes is returned
// once a same-user holder has accepted the connection.
Handed hand_over(const sockaddr_un& addr, socklen_t len, const std::vector<std::string>& args) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handed::NoHolder;
  set_io_limit(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return Handed::NoHolder;
  }
  // A name squatted by another user is not our instance: do not hand it anything.
  if (!peer_is_us(fd)) {
    ::close(fd);
    return Handed::NotOurs;
  }
  // Each argument is followed by a NUL: {"a", "bc"} becomes five bytes.
  std::string message;
  for (const auto& a : args) {
    message += a;
    message.push_back('\0');
  }
  if (write_all(fd, message.data(), message.size())) {
    ::shutdown(fd, SHUT_WR);
    char ack;
    while (::recv(fd, &ack, 1, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return Handed::Yes;
}

}  // namespace

// The eventfd wakes the thread from poll; the destructor writes to it and joins before closing it.
struct SingleInstance::Listener {
  int wake = -1;
  std::thread thread;
  ~Listener() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) ::close(wake);
  }
};

SingleInstance SingleInstance::acquire(std::string_view key, const std::vector<std::string>& args) {
  SingleInstance self;
  sockaddr_un addr{};
  const socklen_t len = make_address(key, addr);
  // A holder that ends between our bind and connect frees the name: try again a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return self;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
      self.fd_ = fd;
      self.outcome_ = Outcome::First;
      return self;
    }
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return self;
    switch (hand_over(addr, len, args)) {
      case Handed::Yes:
        self.outcome_ = Outcome::Forwarded;
        return self;
      case Handed::NotOurs:
        // A holder of another user gets nothing and no further attempt is made.
        return self;
      case Handed::NoHolder:
        // Connection refused suggests the holder just ended; the pause gives the name time to
        // become free before the next bind.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    }
  }
  return self;
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : outcome_(o.outcome_), fd_(o.fd_), listener_(std::move(o.listener_)) {
  // The moved-from object no longer owns the descriptor, so its destructor leaves it open.
  o.fd_ = -1;
}

SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
  if (this != &o) {
    // The old thread is stopped before its descriptor is closed, so it never polls a closed or
    // reused descriptor.
    listener_.reset();
    if (fd_ >= 0) ::close(fd_);
    outcome_ = o.outcome_;
    fd_ = o.fd_;
    listener_ = std::move(o.listener_);
    o.fd_ = -1;
  }
  return *this;
}

SingleInstance::~SingleInstance() {
  listener_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::listen(Callback callback) {
  // Only a holder that is not already listening starts a thread; a failed eventfd leaves it
  // without one.
  if (fd_ < 0 || listener_) return;
  auto listener = std::make_unique<Listener>();
  listener->wake = ::eventfd(0, EFD_CLOEXEC);
  if (listener->wake < 0) return;
  const int fd = fd_;
  const int wake = listener->wake;
  listener->thread = std::thread([fd, wake, callback = std::move(callback)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the eventfd ends the thread, even with a connection waiting.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      set_io_limit(conn);
      std::string message;
      // Only the same user's starts are listened to.
      if (peer_is_us(conn) && read_all(conn, message)) {
        std::vector<std::string> args;
        std::size_t start = 0;
        // Only NUL-terminated pieces become arguments: "a\0bc" yields just "a".
        for (std::size_t i = 0; i < message.size(); ++i) {
          if (message[i] == '\0') {
            args.emplace_back(message, start, i - start);
            start = i + 1;
          }
        }
        // Exceptions from the callback are swallowed so one message cannot stop the listener.
        try {
          callback(std::move(args));
        } catch (...) {
        }
        // The answer is sent only after the callback returns, so the sender waits until its
        // arguments were handled.
        write_all(conn, "1", 1);
      }
      ::close(conn);
    }
  });
  listener_ = std::move(listener);
}

}  // namespace quorvel::platform
