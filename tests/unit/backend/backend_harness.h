// Test helpers for the backend: the real program started in backend mode, and a plain
// socket HTTP client that sends exactly the bytes a test writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/http/message.h"
#include "platform/process.h"

namespace quorvel::test {

struct HttpReply {
  int status = 0;
  backend::Headers headers;
  std::string body;
  bool closed = false;  // the server ended the connection after this reply
  std::string header(const std::string& name) const;
  nlohmann::json json() const;
};

// One client connection to 127.0.0.1:port.
class HttpClient {
 public:
  explicit HttpClient(int port);
  // A connection to address:port, from the local address `source` when given.
  HttpClient(const std::string& address, int port, const std::string& source = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void send_raw(const std::string& bytes);
  // Reads one reply (no body for HEAD or 304); fails the test on a broken stream.
  HttpReply read_reply(bool head = false);
  // Sends method, target, headers (Host added unless given; an empty Host sends none) and
  // body; reads the reply.
  HttpReply request(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {});
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_;
  std::string pending_;
};

// One request on a fresh connection.
HttpReply http(int port, const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {});

// A copy of the built site in a temporary folder, with a configuration folder beside it.
class SiteFixture {
 public:
  SiteFixture();
  ~SiteFixture();
  const std::filesystem::path& site() const { return site_; }
  const std::filesystem::path& config() const { return config_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_, site_, config_;
};

// The real program in backend mode on a free port (port argument 0), started in `site`;
// `descriptor_limit` above 0 caps the descriptors it may open (soft and hard).
class BackendProcess {
 public:
  BackendProcess(const std::filesystem::path& site, std::map<std::string, std::string> env = {},
                 const std::string& port = "0", int descriptor_limit = 0);
  ~BackendProcess();  // stops it if still running
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::string& start_line() const { return start_line_; }
  // Waits for the exit; the exit code, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return child_.wait_for(limit); }
  // What it wrote to standard error so far.
  std::string log() const;

 private:
  platform::Child child_;
  std::filesystem::path log_file_;
  int port_ = 0;
  std::string start_line_;
};

// A loopback server answering fixed replies by path (anything else 404), one request per
// connection; for stand-in engines and foreign programs on a port.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::map<std::string, std::pair<int, std::string>> replies);
  ~FakeHttpServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on right now.
int unused_port();

// Runs the program with arguments and environment; its standard output and exit code.
std::pair<std::string, int> run_program(std::vector<std::string> args, std::map<std::string, std::string> env = {});

}  // namespace quorvel::test
