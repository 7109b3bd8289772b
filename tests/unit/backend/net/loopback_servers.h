// Small loopback servers for the web image tests: an HTTP(S) server whose replies a test
// writes by hand, and an HTTP CONNECT proxy that records what it was asked to tunnel to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::backend::testing {

inline int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  bool send(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  long receive(char* buffer, std::size_t size) {
    return ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(size)) : ::recv(fd_, buffer, size, 0);
  }
  // Reads up to the blank line that ends a request head.
  std::string read_head() {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && receive(&c, 1) == 1) head += c;
    return head;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

// Answers each connection with `handler(request head, connection)`, then closes it. With a
// certificate and key it speaks TLS.
class TestServer {
 public:
  using Handler = std::function<void(const std::string& head, Connection& connection)>;

  explicit TestServer(Handler handler, const std::string& cert = "", const std::string& key = "")
      : handler_(std::move(handler)) {
    // A TLS write to a client that has gone would otherwise end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    if (!cert.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      workers_.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(client);
        return;
      }
    }
    Connection connection(client, ssl);
    const std::string head = connection.read_head();
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    if (!head.empty()) handler_(head, connection);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// An HTTP proxy that takes CONNECT only, records the request line and tunnels to the port
// `route(target)` names on loopback.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::function<int(const std::string& target)> route)
      : route_(std::move(route)), server_([this](const std::string& head, Connection& c) { tunnel(head, c); }) {}
  int port() const { return server_.port(); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const std::string& head : server_.heads()) out.push_back(head.substr(0, head.find("\r\n")));
    return out;
  }

 private:
  void tunnel(const std::string& head, Connection& c) {
    if (!head.starts_with("CONNECT ")) return;
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const int upstream = connect_loopback(route_(target));
    if (upstream < 0 || !c.send("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    pollfd fds[2] = {{c.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (::poll(fds, 2, 5000) > 0) {
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const long n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(upstream);
  }

  std::function<int(const std::string&)> route_;
  TestServer server_;
};

}  // namespace quorvel::backend::testing
