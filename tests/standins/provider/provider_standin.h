// The provider stand-in (main.py beside this file) started for a C++ test or benchmark: test
// certificates made by tests/standins/tls/make-certs, a free loopback port; stopped when this
// goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace quorvel::standins {

class ProviderStandin {
 public:
  // `source` is the repository root; `work` an empty folder of the caller's; the certificate
  // also names "provider.test" and `other_host` (where the redirect to another host goes).
  ProviderStandin(const std::filesystem::path& source, const std::filesystem::path& work,
                  const std::string& other_host = "mirror.test")
      : tls_(work / "tls") {
    using namespace std::chrono_literals;
    platform::SpawnOptions certs;
    certs.argv = {(source / "tests/standins/tls/make-certs").string(), tls_.string(), "provider.test", other_host};
    if (platform::run(certs, 60s).exit_code != 0) throw std::runtime_error("make-certs failed");
    platform::SpawnOptions server;
    server.argv = {"/usr/bin/python3", (source / "tests/standins/provider/main.py").string(), "--port", "0",
                   "--cert", (tls_ / "server.pem").string(), "--key", (tls_ / "server.key").string(),
                   "--other-host", other_host};
    server.out = platform::Output::File;
    server.err = platform::Output::File;
    server.output_file = work / "provider.out";
    if (platform::spawn(server, process_)) throw std::runtime_error("the provider stand-in did not start");
    spawned_ = true;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(work / "provider.out");
      std::string word;
      if (in >> word && word == "listening" && in >> word && word == "on" && in >> port_) break;
      port_ = 0;
      std::this_thread::sleep_for(20ms);
    }
    if (port_ == 0) throw std::runtime_error("the provider stand-in did not say its port");
  }
  ~ProviderStandin() {
    if (spawned_) platform::stop_process_tree(process_, std::chrono::seconds(3));
  }
  ProviderStandin(const ProviderStandin&) = delete;
  ProviderStandin& operator=(const ProviderStandin&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path ca_file() const { return tls_ / "ca.pem"; }

 private:
  std::filesystem::path tls_;
  platform::Child process_;
  bool spawned_ = false;
  int port_ = 0;
};

}  // namespace quorvel::standins
