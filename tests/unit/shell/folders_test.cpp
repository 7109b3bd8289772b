// Where the shell's folders are and how the process entry fills the state: ports,
// the portable runtime, the desktop data and configuration folders.
#include "shell/folders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;
using testing::env_of;
using testing::mode_of;

TEST(Ports, ComeFromTheEnvironment) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::uint16_t> explicit_port;
    std::uint16_t backend;
    std::uint16_t comfy;
  };
  // Defaults are 8795 and 18888. A leading plus sign is accepted and marks the port explicit. A
  // value of 0 or an empty value counts as unset, leaving explicit_port empty and the default in
  // place.
  const std::vector<Case> cases = {
      {{}, std::nullopt, 8795, 18888},
      {{{"QUORVEL_PORT", "+8800"}}, 8800, 8800, 18888},
      {{{"QUORVEL_PORT", "0"}, {"QUORVEL_COMFY_PORT", "0"}}, std::nullopt, 8795, 18888},
      {{{"QUORVEL_PORT", ""}, {"QUORVEL_COMFY_PORT", "19000"}}, std::nullopt, 8795, 19000},
  };
  for (auto c : cases) {
    // HOME points into the temporary folder so every folder the resolver makes stays inside it.
    c.env["HOME"] = dir.path().string();
    const auto state = resolve_shared_state({dir / "bin" / "quorvel", env_of(c.env)});
    EXPECT_EQ(state->explicit_port, c.explicit_port);
    EXPECT_EQ(state->backend_port.load(), c.backend);
    EXPECT_EQ(state->comfy_port, c.comfy);
  }
}

// Makes a portable runtime in `dir`: an engine and an interpreter named `python`.
void make_runtime(const fs::path& dir, const std::string& python, bool engine = true) {
  write_file(dir / python, "#!");
  // With engine false only the interpreter exists, so a search that needs main.py as well must
  // fail.
  if (engine) write_file(dir / "ComfyUI" / "main.py", "");
}

TEST(PortableRuntime, SearchTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> runtimes;  // folder below X, interpreter name
    bool engine;
    std::optional<std::pair<std::string, std::string>> found;   // base, runtime (below X)
  };
  // X is the temporary folder and the program sits at X/bin/quorvel. The program folder's "运行环境"
  // beats an interpreter in the parent, and the parent's "运行环境" and the program folder itself are
  // searched too. Both spellings of the embedded folder, and the bin/python3 layout, are found.
  // base_dir is whichever of the two folders matched.
  const std::vector<Case> cases = {
      {"parent holds 运行环境 with python_embedded", {{"运行环境", "python_embedded/python.exe"}}, true,
       std::make_pair("", "运行环境")},
      {"program folder holds the Linux interpreter", {{"bin", "python_embeded/bin/python3"}}, true,
       std::make_pair("bin", "bin")},
      {"program folder's 运行环境 comes first", {{"bin/运行环境", "python_embeded/python.exe"}, {"", "python_embeded/python.exe"}},
       true, std::make_pair("bin", "bin/运行环境")},
      {"interpreter without ComfyUI/main.py", {{"", "python_embeded/python.exe"}}, false, std::nullopt},
      {"nothing beside the program", {}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir x;
    fs::create_directories(x / "bin");
    for (const auto& [folder, python] : c.runtimes) make_runtime(x.path() / folder, python, c.engine);
    const auto rt = find_portable_runtime(x / "bin" / "quorvel");
    ASSERT_EQ(rt.has_value(), c.found.has_value()) << c.name;
    if (!rt) continue;
    // An empty base in the table means the parent folder X.
    EXPECT_EQ(rt->base_dir, c.found->first.empty() ? x.path() : x.path() / c.found->first) << c.name;
    // A runtime folder of "" makes x / "" end in a separator, so both sides are normalised before
    // comparing.
    EXPECT_EQ(rt->runtime_dir.lexically_normal(), (x.path() / c.found->second).lexically_normal()) << c.name;
    EXPECT_EQ(rt->engine_dir, rt->runtime_dir / "ComfyUI") << c.name;
  }
}

// A loopback listener on a free port, closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0 from the zero initialisation, so bind takes a free port the kernel picks,
    // which getsockname then reads back in network byte order.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PortableRuntime, DataFolderMove) {
  Listener busy;
  // The temporary Listener is destroyed at the end of this statement, closing its socket, so
  // nothing listens on that port afterwards.
  const int free_port = Listener().port();  // closed again at once: nothing answers there
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool new_exists;
    bool moved;
  };
  // The old X/data folder moves to X/quorvel_data only when nothing answers on the backend port,
  // no quorvel_data exists yet and neither folder is overridden.
  const std::vector<Case> cases = {
      {"nothing answers: moved", {{"QUORVEL_PORT", std::to_string(free_port)}}, false, true},
      {"a backend answers: kept", {{"QUORVEL_PORT", std::to_string(busy.port())}}, false, false},
      {"both folders exist: the old one is used", {{"QUORVEL_PORT", std::to_string(free_port)}}, true, false},
      {"configuration folder overridden: kept", {{"QUORVEL_PORT", std::to_string(free_port)}, {"QUORVEL_CONFIG_DIR", "/nonexistent/cfg"}}, false, false},
      {"desktop data folder overridden: kept", {{"QUORVEL_PORT", std::to_string(free_port)}, {"QUORVEL_DESKTOP_DATA_DIR", "$X/elsewhere"}}, false, false},
  };
  for (auto c : cases) {
    TempDir x;
    // The runtime sits in X, the program folder's parent, so portable_root is set in every case.
    make_runtime(x.path(), "python_embeded/python.exe");
    write_file(x / "data" / "desktop" / "desktop.log", "old\n");
    if (c.new_exists) fs::create_directories(x / "quorvel_data");
    c.env["HOME"] = x.path().string();
    // The "$X" value only marks the case; it is replaced by a real folder inside the temporary
    // one.
    if (c.env.count("QUORVEL_DESKTOP_DATA_DIR")) c.env["QUORVEL_DESKTOP_DATA_DIR"] = (x / "elsewhere").string();
    const auto state = resolve_shared_state({x / "bin" / "quorvel", env_of(c.env)});
    ASSERT_TRUE(state->portable_root) << c.name;
    const fs::path used = c.moved ? x / "quorvel_data" : x / "data";
    // The old folder is gone exactly when it was moved, and the log's content survives either way.
    EXPECT_EQ(fs::exists(x / "data"), !c.moved) << c.name;
    EXPECT_EQ(read_file(used / "desktop" / "desktop.log"), "old\n") << c.name;
    // An overridden folder is not expected under the data folder, so that folder's check is
    // skipped.
    if (!c.env.count("QUORVEL_DESKTOP_DATA_DIR")) {
      EXPECT_EQ(state->desktop_data_dir, used / "desktop") << c.name;
    }
    if (!c.env.count("QUORVEL_CONFIG_DIR")) {
      EXPECT_EQ(state->current_config_dir(), used / "settings") << c.name;
    }
  }
}

TEST(Folders, StandardInstallationFollowsXdg) {
  TempDir home;
  const auto state = resolve_shared_state(
      {home / "bin" / "quorvel",
       env_of({{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "xd").string()}, {"XDG_CONFIG_HOME", (home / "xc").string()}})});
  EXPECT_EQ(state->desktop_data_dir, home / "xd" / "quorvel-desktop");
  EXPECT_EQ(state->default_config_dir, home / "xc" / "Quorvel");
  EXPECT_EQ(state->current_config_dir(), state->default_config_dir);
  EXPECT_EQ(state->update_dir, state->desktop_data_dir / "updates");
  // The intermediate xd folder the shell creates gets 0700 as well, not only the final folder.
  EXPECT_EQ(mode_of(home / "xd"), 0700u) << "every folder level the shell makes is private";
  EXPECT_EQ(mode_of(state->desktop_data_dir), 0700u);

  TempDir other;
  // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share, and with no
  // XDG_CONFIG_HOME the configuration folder falls back to HOME/.config.
  const auto defaults = resolve_shared_state({other / "quorvel", env_of({{"HOME", other.path().string()}, {"XDG_DATA_HOME", "relative/ignored"}})});
  EXPECT_EQ(defaults->desktop_data_dir, other / ".local" / "share" / "quorvel-desktop");
  EXPECT_EQ(defaults->default_config_dir, other / ".config" / "Quorvel");

  TempDir explicit_dir;
  // Explicit data and configuration folders win over both the XDG and the home defaults.
  const auto forced = resolve_shared_state(
      {other / "quorvel", env_of({{"HOME", other.path().string()},
                                  {"QUORVEL_DESKTOP_DATA_DIR", (explicit_dir / "d").string()},
                                  {"QUORVEL_CONFIG_DIR", (explicit_dir / "c").string()}})});
  EXPECT_EQ(forced->desktop_data_dir, explicit_dir / "d");
  EXPECT_EQ(forced->current_config_dir(), explicit_dir / "c");
}

TEST(Folders, ConfigurationFolderFromTheDesktopSettings) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> settings;  // desktop-settings.json for root folder r
    std::function<void(const fs::path&)> prepare;
    std::function<fs::path(const fs::path&)> expected;
  };
  const auto standard = [](const fs::path& r) { return r / "xc" / "Quorvel"; };
  // backendConfigDir is used for an absolute folder named Settings that holds prompt-api.json. It
  // is ignored for one named config, even with both files, and for a relative path. With no usable
  // folder, the root's package quorvel_data/settings is used when it holds settings.json, and
  // broken JSON falls back to the standard folder.
  const std::vector<Case> cases = {
      {"backendConfigDir named Settings with prompt-api.json",
       [](const fs::path& r) { return nlohmann::json{{"backendConfigDir", (r / "pack" / "Settings").string()}}.dump(); },
       [](const fs::path& r) { write_file(r / "pack" / "Settings" / "prompt-api.json", "{}"); },
       [](const fs::path& r) { return r / "pack" / "Settings"; }},
      {"backendConfigDir named config: ignored",
       [](const fs::path& r) { return nlohmann::json{{"backendConfigDir", (r / "config").string()}}.dump(); },
       [](const fs::path& r) {
         write_file(r / "config" / "prompt-api.json", "{}");
         write_file(r / "config" / "settings.json", "{}");
       },
       standard},
      {"backendConfigDir relative: ignored",
       [](const fs::path&) { return nlohmann::json{{"backendConfigDir", "quorvel"}}.dump(); },
       [](const fs::path&) {}, standard},
      {"backendConfigDir without settings files: the root's package wins",
       [](const fs::path& r) {
         return nlohmann::json{{"backendConfigDir", (r / "quorvel").string()}, {"root", (r / "pack" / "ComfyUI").string()}}.dump();
       },
       [](const fs::path& r) { write_file(r / "pack" / "quorvel_data" / "settings" / "settings.json", "{}"); },
       [](const fs::path& r) { return r / "pack" / "quorvel_data" / "settings"; }},
      {"invalid JSON: standard folder", [](const fs::path&) { return std::string("{"); }, [](const fs::path&) {}, standard},
  };
  for (const Case& c : cases) {
    TempDir r;
    c.prepare(r.path());
    // The desktop settings file is read from the desktop data folder that XDG_DATA_HOME points at.
    write_file(r / "xd" / "quorvel-desktop" / "desktop-settings.json", c.settings(r.path()));
    const auto state = resolve_shared_state(
        {r / "bin" / "quorvel", env_of({{"HOME", r.path().string()}, {"XDG_DATA_HOME", (r / "xd").string()},
                                        {"XDG_CONFIG_HOME", (r / "xc").string()}})});
    EXPECT_EQ(state->current_config_dir(), c.expected(r.path())) << c.name;
  }
}

TEST(Folders, CarriedOverKeyFileStaysPrivate) {
  TempDir r;
  // Before the run the key file exists only in the standard configuration folder.
  write_file(r / "xc" / "Quorvel" / "prompt-api.json", R"({"key":"secret"})");
  write_file(r / "pack" / "quorvel_data" / "settings" / "settings.json", "{}");
  write_file(r / "xd" / "quorvel-desktop" / "desktop-settings.json",
             nlohmann::json{{"root", (r / "pack" / "ComfyUI").string()}}.dump());
  const auto env = env_of({{"HOME", r.path().string()}, {"XDG_DATA_HOME", (r / "xd").string()},
                           {"XDG_CONFIG_HOME", (r / "xc").string()}});
  const auto state = resolve_shared_state({r / "bin" / "quorvel", env});
  const fs::path copied = r / "pack" / "quorvel_data" / "settings" / "prompt-api.json";
  // The root's package settings folder is chosen because it holds settings.json, and the key file
  // is copied into it.
  ASSERT_EQ(state->current_config_dir(), copied.parent_path());
  EXPECT_EQ(read_file(copied), R"({"key":"secret"})");
  // The copy is readable and writable by its owner only.
  EXPECT_EQ(mode_of(copied), 0600u);

  // An existing key file in the folder in use is never replaced.
  write_file(copied, "mine");
  // The second run finds the key file already present and leaves its content as it is.
  resolve_shared_state({r / "bin" / "quorvel", env});
  EXPECT_EQ(read_file(copied), "mine");
}

TEST(WebViewData, TheFolderIsNamedForTheEngineAndAnEarlierFolderMovesIn) {
  TempDir dir;
  // A first run: the folder is made, privately.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  // The folder is made when absent, with owner-only permissions.
  EXPECT_EQ(prepare_webview_data_dir(fresh), fresh / "webkitgtk");
  EXPECT_TRUE(fs::is_directory(fresh / "webkitgtk"));
  EXPECT_EQ(mode_of(fresh / "webkitgtk"), 0700u);
  // An earlier run's "webview2" keeps the pages' stored data under the new name.
  const fs::path earlier = dir / "earlier";
  write_file(earlier / "webview2" / "localstorage" / "page.db", "kept");
  // The earlier folder is renamed to the current name, so its contents move with it.
  EXPECT_EQ(prepare_webview_data_dir(earlier), earlier / "webkitgtk");
  EXPECT_EQ(read_file(earlier / "webkitgtk" / "localstorage" / "page.db"), "kept");
  EXPECT_FALSE(fs::exists(earlier / "webview2"));
  // Both present: the current folder wins and the old one is left alone.
  const fs::path both = dir / "both";
  write_file(both / "webview2" / "old.txt", "old");
  write_file(both / "webkitgtk" / "new.txt", "new");
  EXPECT_EQ(prepare_webview_data_dir(both), both / "webkitgtk");
  EXPECT_EQ(read_file(both / "webkitgtk" / "new.txt"), "new");
  // The two folders are not merged: nothing from the older one reaches the current one.
  EXPECT_FALSE(fs::exists(both / "webkitgtk" / "old.txt"));
  EXPECT_TRUE(fs::exists(both / "webview2" / "old.txt"));
}

}  // namespace
}  // namespace quorvel::shell
