// Shared pieces of the launcher tests: a state wired to the real program and site, our
// backend started as the shell starts it, and a host that records what the launcher did.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "backend/backend_harness.h"
#include "common/site_fingerprint.h"
#include "platform/net.h"
#include <set>
#include "common/file_text.h"
#include "shell/desktop_settings.h"
#include "shell/folders.h"
#include "shell/launcher/backend_spawn.h"
#include "shell/launcher/engine_shutdown.h"
#include "shell/launcher/identity.h"
#include "shell/launcher/launcher_host.h"
#include "shell/shell_fixtures.h"
#include "shell/site_install.h"
#include "shell/windows.h"

namespace quorvel::shell::testing {

// A state in `root` whose program is the built executable and whose site is the built site.
inline std::shared_ptr<SharedState> launcher_state(const std::filesystem::path& root) {
  auto state = state_in(root);
  state->exe_path = QUORVEL_EXE;
  state->website_dir = QUORVEL_SITE_DIR;
  state->site_build = site_fingerprint(state->website_dir, false).value_or("");
  state->backend_port = static_cast<std::uint16_t>(test::unused_port());
  state->comfy_port = static_cast<std::uint16_t>(test::unused_port());
  return state;
}

// An engine folder the locator accepts (main.py and an interpreter).
inline std::filesystem::path fake_engine(const std::filesystem::path& parent) {
  const auto root = parent / "ComfyUI";
  test::write_file(root / "main.py", "");
  test::write_file(root / "venv" / "bin" / "python", "#!/bin/sh\necho 'QUORVEL_CHECK={\"missing\": []}'\n");
  std::filesystem::permissions(root / "venv" / "bin" / "python", std::filesystem::perms::owner_all);
  return root;
}

// Our backend started as the shell starts it, with `token` as its secret.
inline platform::Child start_backend(SharedState& state, const std::filesystem::path& engine_root,
                                     const std::string& token) {
  BackendLaunch l;
  l.program = state.exe_path;
  l.site_dir = state.website_dir;
  l.port = state.backend_port.load();
  l.comfy_port = state.comfy_port;
  l.engine_root = engine_root;
  l.config_dir = state.current_config_dir();
  l.cache_dir = state.desktop_data_dir / "thumbnails";
  l.update_dir = state.update_dir;
  l.desktop_token = token;
  auto child = spawn_backend(l);
  if (!child) throw std::runtime_error(child.error);
  return std::move(*child.value);
}

// Waits until the backend port accepts connections.
inline bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    if (platform::tcp_probe("127.0.0.1", port, std::chrono::milliseconds(50))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Stops a child at the end of a test.
struct ChildGuard {
  platform::Child& child;
  ~ChildGuard() {
    if (child.pid() > 0) platform::stop_process_tree(child, std::chrono::milliseconds(2000));
  }
};

// A host that records events and navigations; windows exist as listed.
class RecordingHost : public LauncherHost {
 public:
  std::mutex mutex;
  std::vector<std::string> journal;
  std::set<std::string> windows{"main", "splash"};
  PickedFolder next_pick;
  std::optional<std::string> navigate_error;

  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex);
    return windows.count(label) > 0;
  }
  void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    if (windows.count(label)) journal.push_back("emit " + label + " " + event + " " + payload.dump());
  }
  std::optional<std::string> navigate(const std::string& label, const std::string& url) override {
    std::lock_guard lock(mutex);
    journal.push_back("navigate " + label + " " + url);
    return navigate_error;
  }
  PickedFolder pick_folder(const std::string& title) override {
    std::lock_guard lock(mutex);
    journal.push_back("pick " + title);
    return next_pick;
  }
  void error_box(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex);
    journal.push_back("error " + title + " " + text);
  }
  void open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    journal.push_back("open " + url);
  }
  void reveal_file(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex);
    journal.push_back("reveal " + file.string());
  }
  void close_windows_and_exit(int code) override {
    std::lock_guard lock(mutex);
    journal.push_back("exit " + std::to_string(code));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return journal;
  }
  bool has(const std::string& prefix) {
    for (const auto& e : entries()) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// The engine close with `text` as the engine process record of the folder `dir`/config, no
// backend or engine answering: "reset" when the record was read as a gone engine's (and
// emptied), "kept" when it was left alone as damaged.
inline std::string close_with_engine_record(const std::filesystem::path& dir, const std::string& text) {
  test::write_file(dir / "config" / "comfy-process.json", text);
  ComfyCloseContext c;
  c.backend_port = static_cast<std::uint16_t>(test::unused_port());
  c.comfy_port = static_cast<std::uint16_t>(test::unused_port());
  c.config_dir = dir / "config";
  close_comfyui(c);
  return read_file_bytes(dir / "config" / "comfy-process.json").value_or("") == "{}" ? "reset" : "kept";
}

// The readers below take `text` as one file of the folder `dir` (<dir> in it stands for `dir`)
// and tell what they made of it, for the tables of damaged files.
inline std::string with_dir(std::string text, const std::filesystem::path& dir) {
  for (auto at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>")) text.replace(at, 5, dir.string());
  return text;
}

// The launcher view of `text` as the desktop settings: the engine folder and whether it asks for onboarding.
inline std::string launcher_view_with_desktop_settings(const std::filesystem::path& dir, const std::string& text) {
  auto state = state_in(dir);
  test::write_file(desktop_settings_path(*state), text);
  const auto view = load_launcher_config(*state);
  return view["root"].get<std::string>() + " onboarding=" + view["needsOnboarding"].dump();
}

// The settings folder a start picks with `text` as the desktop settings, relative to `dir`.
inline std::string config_dir_at_start_with(const std::filesystem::path& dir, const std::string& text) {
  test::write_file(dir / "Settings" / "settings.json", "{}");
  test::write_file(dir / "xd" / "quorvel-desktop" / "desktop-settings.json", with_dir(text, dir));
  const auto state = resolve_shared_state(
      {dir / "bin" / "quorvel", env_of({{"HOME", dir.string()}, {"XDG_DATA_HOME", (dir / "xd").string()},
                                        {"XDG_CONFIG_HOME", (dir / "xc").string()}})});
  return std::filesystem::relative(state->current_config_dir(), dir).string();
}

// Where a download goes with `text` as the download settings: a path relative to `dir`, or the save dialog.
inline std::string download_destination_with(const std::filesystem::path& dir, const std::string& text) {
  test::write_file(dir / "download-settings.json", with_dir(text, dir));
  const auto destination = download_destination(dir, "a.png");
  return destination ? std::filesystem::relative(*destination, dir).string() : std::string("the save dialog");
}

// The site version read from `text` as the site's version.json.
inline std::string site_version_with(const std::filesystem::path& dir, const std::string& text) {
  test::write_file(dir / "version.json", text);
  return read_site_version(dir);
}

}  // namespace quorvel::shell::testing
