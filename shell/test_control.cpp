#include "shell/test_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "shell/app.h"

namespace quorvel::shell {

TestControl::TestControl(ShellApp& app, std::string path, int fd)
    : app_(app), path_(std::move(path)), fd_(fd), thread_([this] { serve(); }) {}

TestControl::~TestControl() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string TestControl::answer(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  const auto space2 = rest.find(' ');
  const std::string label = rest.substr(0, space2);
  const std::string arg = space2 == std::string::npos ? "" : rest.substr(space2 + 1);
  WindowLayer& windows = app_.windows();
  if (verb == "close") {
    windows.close(label);
    return "ok";
  }
  if (verb == "state") {
    const auto s = windows.window_state(label);
    if (!s) return "null";
    return nlohmann::json{{"visible", s->visible}, {"minimized", s->minimized}, {"title", s->title}, {"url", s->url}}
        .dump();
  }
  if (verb == "flags") {
    const SharedState& st = app_.state();
    return nlohmann::json{{"quitting", st.quitting.load()}, {"main_window_shown", st.main_window_shown.load()},
                          {"exit_dialog_ack", st.exit_dialog_ack.load()}}
        .dump();
  }
  if (verb == "eval") return windows.eval(label, arg) ? "ok" : "fail";
  if (verb == "snapshot") {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    windows.snapshot(label, arg, [done](bool saved) { done->set_value(saved); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "fail";
    return result.get() ? "ok" : "fail";
  }
  return "unknown";
}

void TestControl::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string line;
    char c;
    while (::read(client, &c, 1) == 1 && c != '\n') line += c;
    std::string reply;
    try {
      reply = answer(line) + "\n";
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what() + "\n";
    }
    (void)!::write(client, reply.data(), reply.size());
    ::close(client);
  }
}

std::unique_ptr<TestControl> start_test_control(ShellApp& app, const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TestControl>(app, path, fd);
}

}  // namespace quorvel::shell
