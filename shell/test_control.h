// A control socket for the window tests only (QUORVEL_TEST_CONTROL names its path):
// it stands in for the window manager's close requests and for the user's pointer and
// keys, and lets a test read window states and take pictures of the windows. One line in,
// one line out per connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace quorvel::shell {

class ShellApp;

// The running control socket; stops and removes the socket when destroyed.
class TestControl {
 public:
  TestControl(ShellApp& app, std::string path, platform::Socket listener);
  ~TestControl();

 private:
  void serve();
  std::string answer(const std::string& line);

  ShellApp& app_;
  std::string path_;
  platform::Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Listens on `path` (a Unix socket); nothing when it cannot.
std::unique_ptr<TestControl> start_test_control(ShellApp& app, const std::string& path);

}  // namespace quorvel::shell
