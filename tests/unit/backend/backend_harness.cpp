#include "backend/backend_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "test_support.h"

namespace quorvel::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string HttpReply::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpClient::HttpClient(int port) : HttpClient("127.0.0.1", port) {}

HttpClient::HttpClient(const std::string& address, int port, const std::string& source) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind the source address " + source);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
  }
  // A hang guard, not a speed check: a first call that loads a model may take long on a loaded
  // machine.
  timeval tv{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HttpClient::~HttpClient() { ::close(fd_); }

void HttpClient::send_raw(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (refused body); the reply is still readable
    sent += static_cast<size_t>(n);
  }
}

HttpReply HttpClient::read_reply(bool head) {
  HttpReply reply;
  auto fill = [&]() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      ADD_FAILURE() << "no complete reply header";
      return reply;
    }
  }
  const std::string head_text = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  reply.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace(line.substr(0, colon), value);
  }
  const bool no_body = head || reply.status == 304 || reply.status == 204;
  const std::string length = reply.header("Content-Length");
  if (!no_body) {
    if (!length.empty()) {
      const size_t want = std::stoul(length);
      while (pending_.size() < want && fill()) {
      }
      reply.body = pending_.substr(0, want);
      pending_.erase(0, std::min(want, pending_.size()));
    } else {
      while (fill()) {
      }
      reply.body = std::move(pending_);
      pending_.clear();
    }
  }
  std::string connection = reply.header("Connection");
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  reply.closed = connection == "close";
  return reply;
}

HttpReply HttpClient::request(const std::string& method, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) has_host = has_host || ::strcasecmp(name.c_str(), "Host") == 0;
  if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) {
    if (::strcasecmp(name.c_str(), "Host") == 0 && value.empty()) continue;  // a request without Host
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n" + body;
  send_raw(text);
  return read_reply(method == "HEAD");
}

HttpReply http(int port, const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  HttpClient client(port);
  return client.request(method, target, std::move(headers), body);
}

SiteFixture::SiteFixture() {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("quorvel-backend-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  site_ = root_ / "site";
  config_ = root_ / "config";
  fs::create_directories(config_);
  fs::copy(QUORVEL_SITE_DIR, site_, fs::copy_options::recursive);
}

SiteFixture::~SiteFixture() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

BackendProcess::BackendProcess(const fs::path& site, std::map<std::string, std::string> env, const std::string& port,
                               int descriptor_limit) {
  platform::SpawnOptions options;
  options.argv = {QUORVEL_EXE, "--backend", port};
  if (descriptor_limit > 0) {
    options.argv.insert(options.argv.begin(),
                        {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\" \"$@\""});
  }
  options.cwd = site;
  // The test's own environment must not steer the service; only `env` does.
  for (const char* name : {"QUORVEL_SITE_DIR", "QUORVEL_PARENT_PID", "QUORVEL_PORT", "QUORVEL_CONFIG_DIR"}) {
    if (!env.count(name)) options.env_unset.emplace_back(name);
  }
  options.env_set = std::move(env);
  options.out = platform::Output::Pipe;
  log_file_ = site.parent_path() / ("backend-" + std::to_string(std::random_device{}()) + ".log");
  options.err = platform::Output::File;
  options.output_file = log_file_;
  if (platform::spawn(options, child_)) throw std::runtime_error("cannot start the backend");
  // The start line names the bound port (slow to come on a loaded machine).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string out;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  start_line_ = out.substr(0, out.find('\n'));
  const size_t colon = start_line_.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no start line; log: " + log());
  port_ = std::stoi(start_line_.substr(colon + 1));
}

BackendProcess::~BackendProcess() {
  if (!child_.poll()) platform::stop_process_tree(child_, 1s);
  std::error_code ec;
  fs::remove(log_file_, ec);
}

std::string BackendProcess::log() const { return read_file(log_file_); }

FakeHttpServer::FakeHttpServer(std::map<std::string, std::pair<int, std::string>> replies) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([fd = fd_, replies = std::move(replies)] {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = request.find(' ');
      const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      const auto it = replies.find(path);
      const int status = it == replies.end() ? 404 : it->second.first;
      const std::string body = it == replies.end() ? "{}" : it->second.second;
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::pair<std::string, int> run_program(std::vector<std::string> args, std::map<std::string, std::string> env) {
  platform::SpawnOptions options;
  options.argv = {QUORVEL_EXE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_set = std::move(env);
  const platform::RunResult r = platform::run(std::move(options), 30s);
  return {r.out, r.exit_code};
}

}  // namespace quorvel::test
