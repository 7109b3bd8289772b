// A git fixture for the engine version switch: a bare origin built with Debian's git (v0.45.0
// lightweight, v0.46.3 annotated with requirements.txt, nodes.py and comfy/sd.py changed and
// extras/new_node.py added, v0.47.0-rc1), cloned as the
// engine folder at v0.45.0 without the local v0.46.3 tag, holding untracked models/,
// custom_nodes/ and output/, a modified tracked file and an interpreter that records the
// installer's argv and exits with a chosen code.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_support.h"

namespace quorvel::backend::maintenance::testing {

namespace fs = std::filesystem;

// Runs git in `dir`; its trimmed output. Fails the test when git fails.
inline std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv = {"git", "-C", dir.string(), "-c", "user.name=Fixture", "-c", "user.email=fixture@example.invalid",
                  "-c", "init.defaultBranch=master", "-c", "advice.detachedHead=false"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_set["GIT_CONFIG_NOSYSTEM"] = "1";
  options.env_set["HOME"] = dir.string();
  const platform::RunResult result = platform::run(options, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An origin that accepts connections and never answers.
class SilentOrigin {
 public:
  SilentOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentOrigin() { ::close(fd_); }
  SilentOrigin(const SilentOrigin&) = delete;
  SilentOrigin& operator=(const SilentOrigin&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ComfyUI.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The engine's interpreter in `engine`: the shell lines `on_install` for an installer run
// ("-s -m pip ..."), Debian's Python for anything else.
inline void write_interpreter(const fs::path& engine, const std::string& on_install) {
  test::write_file(engine / "venv" / "bin" / "python",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = \"-s\" ] && [ \"$2\" = \"-m\" ] && [ \"$3\" = \"pip\" ]; then\n" + on_install +
                   "fi\n"
                   "exec /usr/bin/python3 \"$@\"\n");
  fs::permissions(engine / "venv" / "bin" / "python", fs::perms::owner_all);
}

struct ComfyGitFixture {
  test::TempDir root;
  fs::path source, origin, engine, installer_log, installer_code;
  std::string commit_045, commit_0463, commit_rc;

  ComfyGitFixture() {
    source = root / "source";
    origin = root / "origin.git";
    engine = root / "engine";
    installer_log = root / "installer-argv.txt";
    installer_code = root / "installer-code.txt";
    fs::create_directories(source);
    git_in(source, {"init", "-q"});
    for (const char* name : {"main.py", "catalogue.py", "catalogue.json"}) {
      fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "tests/standins/engine" / name, source / name);
    }
    test::write_file(source / "nodes.py", "NODES = 1\n");
    test::write_file(source / "comfy" / "sd.py", "SD = 1\n");
    test::write_file(source / "requirements.txt", "aiohttp\n");
    test::write_file(source / "comfyui_version.py", "__version__ = \"0.45.0\"\n");
    test::write_file(source / ".gitignore", "venv/\n");
    git_in(source, {"add", "-A"});
    git_in(source, {"commit", "-q", "-m", "v0.45.0"});
    git_in(source, {"tag", "v0.45.0"});
    commit_045 = git_in(source, {"rev-parse", "HEAD"});
    test::write_file(source / "requirements.txt", "aiohttp\npillow\n");
    test::write_file(source / "comfyui_version.py", "__version__ = \"0.46.3\"\n");
    test::write_file(source / "nodes.py", "NODES = 2\n");
    test::write_file(source / "comfy" / "sd.py", "SD = 2\n");
    test::write_file(source / "extras" / "new_node.py", "NEW = 1\n");
    git_in(source, {"add", "-A"});
    git_in(source, {"commit", "-q", "-m", "v0.46.3"});
    git_in(source, {"tag", "-a", "v0.46.3", "-m", "release v0.46.3"});
    commit_0463 = git_in(source, {"rev-parse", "HEAD"});
    test::write_file(source / "comfyui_version.py", "__version__ = \"0.47.0\"\n");
    git_in(source, {"commit", "-q", "-am", "rc"});
    git_in(source, {"tag", "v0.47.0-rc1"});
    commit_rc = git_in(source, {"rev-parse", "HEAD"});
    git_in(root.path(), {"clone", "-q", "--bare", source.string(), origin.string()});
    git_in(root.path(), {"clone", "-q", origin.string(), engine.string()});
    git_in(engine, {"checkout", "-q", "v0.45.0"});
    git_in(engine, {"tag", "-d", "v0.46.3"});
    // What the user keeps in the folder: never tracked, never touched.
    test::write_file(engine / "models" / "checkpoints" / "model.safetensors", "weights");
    test::write_file(engine / "custom_nodes" / "plugin" / "__init__.py", "PLUGIN = 1\n");
    test::write_file(engine / "output" / "picture.png", "png");
    test::write_file(engine / "nodes.py", "NODES = 1  # my edit\n");
    // The interpreter: records an installer run, runs anything else with Debian's Python.
    write_interpreter(engine, "  printf '%s\\n' \"$@\" > '" + installer_log.string() + "'\n"
                              "  exit $(cat '" + installer_code.string() + "' 2>/dev/null || echo 0)\n");
  }

  std::string head() { return git_in(engine, {"rev-parse", "HEAD"}); }
  // The backup references, one "<commit>" per line.
  std::string backups() { return git_in(engine, {"for-each-ref", "--format=%(objectname)", "refs/quorvel-backup/"}); }
  std::string stashes() { return git_in(engine, {"stash", "list", "--format=%gs"}); }
};

}  // namespace quorvel::backend::maintenance::testing
