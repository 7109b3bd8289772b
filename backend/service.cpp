#include "backend/service.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/http/listener.h"
#include "backend/http/router.h"
#include "backend/http/session.h"
#include "backend/parent_watchdog.h"
#include "backend/png_srgb.h"
#include "backend/route_groups.h"
#include "backend/safe_message.h"
#include "common/launch_contract.h"
#include "common/paths.h"
#include "common/site_fingerprint.h"
#include "platform/errors.h"

namespace quorvel::backend {
namespace fs = std::filesystem;

namespace {

struct ServiceState {
  fs::path site;
  std::string build;
  int port = 0;
  std::mutex lock;
  std::condition_variable stop_changed;
  bool stopping = false;
  std::atomic<Listener*> listener{nullptr};
};

ServiceState& state() {
  static ServiceState s;
  return s;
}

fs::path choose_site_folder() {
  const char* env = std::getenv(kEnvSiteDir);
  std::error_code ec;
  const fs::path folder = env && *env ? fs::path(env) : fs::current_path(ec);
  return resolve_path(folder);
}

// Detached connection threads may still run; skipping static destructors keeps them from
// touching torn-down state while the process ends.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

const fs::path& site_folder() { return state().site; }
const std::string& desktop_build() { return state().build; }
int service_port() { return state().port; }

bool wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(state().lock);
  return state().stop_changed.wait_for(lock, limit, [] { return state().stopping; });
}

void shut_down_service() {
  {
    std::lock_guard guard(state().lock);
    state().stopping = true;
  }
  state().stop_changed.notify_all();
  if (Listener* listener = state().listener.load()) listener->stop();
}

int run_service(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-reply must not end the process
  std::string port_text = argc > 0 ? argv[0] : "";
  if (port_text.empty()) {
    const char* env = std::getenv(kEnvPort);
    port_text = env && *env ? env : std::to_string(kDefaultBackendPort);
  }
  // 0 asks the system for any free port; the start line names the one bound.
  const auto port = parse_port(port_text, PortZero::Allowed);
  if (!port) {
    std::fprintf(stderr, "端口无效：%s\n", port_text.c_str());
    return 2;
  }

  ServiceState& s = state();
  s.site = choose_site_folder();
  const auto build = site_fingerprint(s.site, /*strict=*/true);
  if (!build) {
    std::fprintf(stderr, "无法读取网站文件，不能计算版本指纹：%s\n", s.site.c_str());
    return 1;
  }
  s.build = *build;
  (void)srgb_iccp_chunk();
  register_route_groups();

  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>("127.0.0.1", *port);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "无法监听 127.0.0.1:%d：%s\n", *port, platform::os_error_text(e.code()).c_str());
    return 1;
  }
  s.port = listener->port();
  s.listener = listener.get();
  std::printf("羽澄 http://127.0.0.1:%d/\n", s.port);
  std::fflush(stdout);

  start_parent_watchdog(shut_down_service);

  const Router router(s.site);
  listener->run([&router, port = s.port](int fd, const std::string& peer) {
    serve_connection(fd, peer, router, port, false);
  });
  shut_down_service();
  end_process(0);
}

}  // namespace quorvel::backend
