// Runs the built program in a temporary world: its own copy, data and home folders.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_support.h"

namespace quorvel::shell::testing {

// Variables of the developer's environment that would leak into the program's folders.
inline const std::vector<std::string> kIsolatedVars = {
    "QUORVEL_PORT",      "QUORVEL_COMFY_PORT", "QUORVEL_CONFIG_DIR", "QUORVEL_DESKTOP_DATA_DIR",
    "QUORVEL_EXIT_AFTER_SETUP", "XDG_DATA_HOME", "XDG_CONFIG_HOME",   "HOME",
};

// A temporary folder with a copy of the program at app/quorvel and data at data/.
class ProgramWorld {
 public:
  ProgramWorld() {
    std::filesystem::create_directories(root() / "app");
    std::filesystem::copy_file(QUORVEL_EXE, program());
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path program() const { return root() / "app" / "quorvel"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path updates() const { return data() / "updates"; }

  platform::SpawnOptions options(const std::filesystem::path& exe, std::vector<std::string> args,
                                 bool exit_after_setup = true) const {
    platform::SpawnOptions o;
    o.argv = {exe.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"HOME", (root() / "home").string()},
                 {"XDG_DATA_HOME", (root() / "xdg-data").string()},
                 {"XDG_CONFIG_HOME", (root() / "xdg-config").string()},
                 {"QUORVEL_DESKTOP_DATA_DIR", data().string()}};
    if (exit_after_setup) o.env_set["QUORVEL_EXIT_AFTER_SETUP"] = "1";
    // An unset name wins over a set one, so only the names not set here are unset.
    for (const std::string& name : kIsolatedVars) {
      if (!o.env_set.count(name)) o.env_unset.push_back(name);
    }
    return o;
  }

  platform::RunResult run(const std::filesystem::path& exe, std::vector<std::string> args) const {
    return platform::run(options(exe, std::move(args)), std::chrono::seconds(60));
  }

  std::string log() const {
    std::error_code ec;
    return std::filesystem::exists(data() / "desktop.log", ec) ? test::read_file(data() / "desktop.log") : "";
  }

 private:
  test::TempDir dir_;
};

// Polls `done` every 50 ms for up to `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace quorvel::shell::testing
