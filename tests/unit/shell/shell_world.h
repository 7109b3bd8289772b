// A whole shell on the headless window layer, its event loop on a thread of its own
// as the program runs it, for the window, dispatcher and exit tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "program_runner.h"
#include "shell/app.h"
#include "shell/headless_window.h"
#include "shell_fixtures.h"

namespace quorvel::shell::testing {

class ShellWorld {
 public:
  explicit ShellWorld(EngineShutdown shutdown = [](ShellApp&, bool) { return std::nullopt; })
      : state_(state_in(dir_.path())), ended_(std::make_shared<std::atomic<int>>(0)) {
    // A port nobody serves, so the quit's look for an old backend finds nothing of another run.
    state_->backend_port = free_port();
    state_->exe_path = QUORVEL_EXE;
    app_ = std::make_unique<ShellApp>(state_, windows_, config::build_shell_context(), nullptr);
    app_->set_end_process([ended = ended_] { ++*ended; });
    app_->set_engine_shutdown(std::move(shutdown));
    windows_.bind(config::build_shell_context().permissions,
                  [this](const PageCall& call, PageReply reply) { return app_->dispatcher().dispatch(call, reply); });
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_ = std::thread([this, &ready] {
      code_ = windows_.run(
          [this, &ready] {
            const bool ok = app_->setup();
            ready.set_value();
            return ok;
          },
          [this] { app_->on_exit(); });
    });
    started.wait();
  }
  ~ShellWorld() {
    windows_.exit(0);
    loop_.join();
    app_.reset();
  }

  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  std::string backend_url() const { return "http://127.0.0.1:" + std::to_string(state_->backend_port.load()) + "/"; }
  SharedState& state() { return *state_; }
  HeadlessWindowLayer& windows() { return windows_; }
  ShellApp& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  int watchdog_ends() const { return ended_->load(); }
  std::string log() const {
    std::error_code ec;
    const auto p = state_->desktop_data_dir / "desktop.log";
    return std::filesystem::exists(p, ec) ? test::read_file(p) : "";
  }
  bool journal_has(const std::string& entry) const {
    const auto j = windows_.journal();
    return std::find(j.begin(), j.end(), entry) != j.end();
  }
  // A page call from the main window at `url`, waiting for its reply.
  std::pair<bool, nlohmann::json> call(const std::string& window, const std::string& url, const std::string& command,
                                       nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<std::pair<bool, nlohmann::json>>>();
    auto future = promise->get_future();
    windows_.page_call({window, {url.starts_with("quorvel:"), url}, command, std::move(args)},
                       [promise](bool ok, nlohmann::json v) { promise->set_value({ok, std::move(v)}); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no reply"};
    return future.get();
  }

 private:
  test::TempDir dir_;
  std::shared_ptr<SharedState> state_;
  HeadlessWindowLayer windows_;
  std::unique_ptr<ShellApp> app_;
  std::shared_ptr<std::atomic<int>> ended_;
  std::thread loop_;
  int code_ = -1;
};

inline const std::string kLauncherUrl = "quorvel://localhost/launcher.html";

}  // namespace quorvel::shell::testing
