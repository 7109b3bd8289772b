// A returning user's start, headless: from the launcher's start to the main window being
// sent to the backend's page (backend spawned, identity proven, settings checked), against
// the floor measured in the same run: our backend's own start to its first answer, plus the
// routine's one fixed wait (a 60 ms poll round). Page load needs the window layer and is
// measured by the shell-window benchmark.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/site_fingerprint.h"
#include "platform/loopback_port.h"
#include "platform/net.h"
#include "shell/backend_child.h"
#include "shell/desktop_settings.h"
#include "shell/launcher/backend_request.h"
#include "shell/launcher/backend_spawn.h"
#include "shell/launcher/identity.h"
#include "shell/launcher/start_routine.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::shell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTarget = 1.25;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Records when the routine reached each visible step.
class TimingHost : public LauncherHost {
 public:
  Clock::time_point spawn_at, navigate_emit_at, navigated_at;
  bool has_window(const std::string&) override { return true; }
  void emit(const std::string&, const std::string& event, const nlohmann::json& payload) override {
    if (event == "splash:progress" && payload.value("value", 0) == 76) spawn_at = Clock::now();
    if (event == "splash:progress" && payload.value("value", 0) == 88) navigate_emit_at = Clock::now();
  }
  std::optional<std::string> navigate(const std::string&, const std::string&) override {
    navigated_at = Clock::now();
    return std::nullopt;
  }
  PickedFolder pick_folder(const std::string&) override { return {}; }
  void error_box(const std::string&, const std::string&) override {}
  void open_url(const std::string&) override {}
  void reveal_file(const fs::path&) override {}
  void close_windows_and_exit(int) override {}
};

std::uint16_t free_port() { return platform::try_bind_loopback(0).value_or(0); }

}  // namespace

int main() {
  const char* exe = std::getenv("QUORVEL_EXE");
  const char* site = std::getenv("QUORVEL_SITE_DIR");
  const int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 15;
  if (!exe || !site) {
    std::fprintf(stderr, "QUORVEL_EXE and QUORVEL_SITE_DIR must be set\n");
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("quorvel-cold-start-" + std::to_string(::getpid()));
  const fs::path root = work / "engine" / "ComfyUI";
  write(root / "main.py", "");
  write(root / "venv" / "bin" / "python", "#!/bin/sh\n");
  fs::permissions(root / "venv" / "bin" / "python", fs::perms::owner_all);
  fs::create_directories(root / "models");
  fs::create_directories(root / "output");

  std::vector<double> total, to_spawn, spawn_to_identity, navigate, floor, probe, settings;
  for (int i = 0; i < runs; ++i) {
    auto state = std::make_shared<SharedState>();
    state->exe_path = exe;
    state->website_dir = site;
    state->site_build = site_fingerprint(site, false).value_or("");
    state->desktop_data_dir = work / ("data" + std::to_string(i));
    state->update_dir = state->desktop_data_dir / "updates";
    state->default_config_dir = work / ("config" + std::to_string(i));
    state->config_dir.set(state->default_config_dir);
    state->backend_port = free_port();
    state->comfy_port = free_port();
    write_desktop_settings(*state, {{"root", root.string()}, {"verifiedRoot", root.string()}});
    write(state->default_config_dir / "settings.json",
          nlohmann::json{{"comfy_dir", root.string()},
                         {"models_dir", (root / "models").string()},
                         {"output_dir", (root / "output").string()}}
              .dump());
    desktop_token(*state);  // made once per install, not part of a returning start

    TimingHost host;
    StartContext context = default_start_context(state, host);
    context.fallback_ports = {};
    const auto begin = Clock::now();
    const auto reply = prepare_and_start_backend(context, false);
    if (!std::holds_alternative<nlohmann::json>(reply)) {
      std::fprintf(stderr, "start failed: %s\n", std::get<ShellError>(reply).message.c_str());
      stop_backend_child(*state, std::chrono::milliseconds(2000));
      return 1;
    }
    total.push_back(ms(host.navigated_at - begin));
    to_spawn.push_back(ms(host.spawn_at - begin));
    spawn_to_identity.push_back(ms(host.navigate_emit_at - host.spawn_at));
    navigate.push_back(ms(host.navigated_at - host.navigate_emit_at));

    // The parts alone on the running backend: one identity probe, one settings read.
    auto t = Clock::now();
    probe_running_backend(*state, root, true, platform::process_env());
    probe.push_back(ms(Clock::now() - t));
    t = Clock::now();
    backend_request(state->backend_port, "/api/settings?scope=basic", std::nullopt, std::chrono::seconds(15));
    settings.push_back(ms(Clock::now() - t));
    stop_backend_child(*state, std::chrono::milliseconds(2000));

    // The floor: our backend started directly, until it first answers.
    BackendLaunch launch;
    launch.program = exe;
    launch.site_dir = site;
    launch.port = free_port();
    launch.comfy_port = free_port();
    launch.engine_root = root;
    launch.config_dir = state->default_config_dir;
    launch.cache_dir = state->desktop_data_dir / "thumbnails";
    launch.update_dir = state->update_dir;
    t = Clock::now();
    auto child = spawn_backend(launch);
    if (!child) return 1;
    while (!platform::tcp_probe("127.0.0.1", launch.port, std::chrono::milliseconds(5))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    floor.push_back(ms(Clock::now() - t));
    platform::Child c = std::move(*child.value);
    platform::stop_process_tree(c, std::chrono::milliseconds(2000));
  }
  fs::remove_all(work);

  const double reference = median(floor) + ms(kWaitRound);
  const double cold = median(total);
  std::printf("returning start to navigation: %.1f ms (median of %d)\n", cold, runs);
  std::printf("  checks, port, first probe:   %.1f ms\n", median(to_spawn));
  std::printf("  spawn to proven identity:    %.1f ms (settings short cut included)\n", median(spawn_to_identity));
  std::printf("  navigation step:             %.1f ms\n", median(navigate));
  std::printf("  alone: identity probe %.1f ms, settings read %.1f ms\n", median(probe), median(settings));
  std::printf("floor (backend start to first answer) %.1f ms + one 60 ms wait round = %.1f ms\n", median(floor),
              reference);
  std::printf("ratio %.2f (target <= %.2f)\n", cold / reference, kTarget);
  return cold / reference <= kTarget ? 0 : 1;
}
