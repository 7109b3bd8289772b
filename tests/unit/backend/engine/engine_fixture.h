// A backend environment for engine tests: temporary site, configuration and
// engine folders, a free engine port, and helpers to drive the stand-in engine.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backend/engine/engine_client.h"
#include "backend/engine/folders.h"
#include "backend/engine/routes.h"
#include "backend/engine/settings.h"
#include "backend/http/router.h"
#include "backend/service_context.h"
#include "platform/net.h"
#include "test_support.h"

namespace quorvel::backend::engine::testing {

namespace fs = std::filesystem;

// A route reply's JSON body.
inline nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body); }

// `part` written `times` times (long inputs for length limits).
inline std::string repeat(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// A TCP port that was free a moment ago.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

using test::eventually;
using test::kWaitLimit;

// A queue reply as a misbehaving engine might give it: `job` running, then `pending` jobs queued,
// each item with a graph of about 100 kB (its extra data carrying our settings record).
inline std::string queue_reply(const std::string& job, int pending) {
  const std::string rest = R"({"9": {"class_type": "SaveImage", "inputs": {"text": ")" + std::string(100'000, 'g') +
                           R"("}}}, {"extra_pnginfo": {"quorvel_tool_settings": {"tool": "retouch"}}}, ["9"]])";
  std::string reply = R"({"queue_running": [[0, ")" + job + "\", " + rest + R"(], "queue_pending": [)";
  for (int i = 1; i <= pending; ++i) {
    reply += (i > 1 ? ", [" : "[") + std::to_string(i) + ", \"queued-" + std::to_string(i) + "\", " + rest;
  }
  return reply + "]}";
}

// Waits for the stand-in engine to listen on `port`.
inline ::testing::AssertionResult standin_listening(int port) {
  return eventually("the stand-in engine to listen on port " + std::to_string(port),
                    [&] { return platform::tcp_probe("127.0.0.1", port, std::chrono::milliseconds(300)); });
}

// Writes a folder that is an engine folder: main.py is the stand-in engine (with its node catalogue).
inline void make_engine_folder(const fs::path& engine) {
  fs::create_directories(engine / "models");
  fs::create_directories(engine / "output");
  for (const char* name : {"main.py", "catalogue.py", "catalogue.json"}) {
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "tests/standins/engine" / name, engine / name,
                  fs::copy_options::overwrite_existing);
  }
}

// Gives the engine folder a virtual-environment interpreter link to Debian's Python.
inline void add_interpreter(const fs::path& engine) {
  fs::create_directories(engine / "venv" / "bin");
  fs::create_symlink("/usr/bin/python3", engine / "venv" / "bin" / "python");
}

class EngineEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    site = root.path() / "app" / "site";
    config = root.path() / "config";
    engine = root.path() / "engine";
    fs::create_directories(site);
    ::setenv("QUORVEL_CONFIG_DIR", config.c_str(), 1);
    ::setenv("QUORVEL_COMFY_DIR", engine.c_str(), 1);
    ::setenv("QUORVEL_COMFY_PORT", std::to_string(port).c_str(), 1);
    ::unsetenv("QUORVEL_OUTPUT_DIR");
    ::unsetenv("QUORVEL_SCRIPTED_PICKER");
    ::unsetenv("QUORVEL_SCRIPTED_OPENER");
    reset_folders_for_tests(site);
    reset_settings_state_for_tests();
    set_engine_client(nullptr);
  }

  void TearDown() override { set_engine_client(nullptr); }

  // Saves the engine folder (with its interpreter) as the settings.
  void bind_engine() {
    make_engine_folder(engine);
    add_interpreter(engine);
    save_settings({{"comfy_dir", engine.string()}});
  }

  // The reply of the engine route group to a local JSON request, through the router's guards
  // and error mapping, as a page would get it.
  Response through_routes(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    if (!service) {
      service = std::make_unique<ServiceContext>();
      service->site = site;
      service->folders = folders();
      register_engine_routes(service->routes, service->engine_place(), service->shutdown_step_adder());
    }
    const std::string local = "127.0.0.1:8795";
    Request request;
    request.method = method;
    request.target = request.path = path;
    request.listen_port = 8795;
    request.headers = {{"Host", local}, {"Origin", "http://" + local}};
    if (!body.is_null()) {
      request.body = body.dump();
      request.body_read = true;
      request.headers.emplace("Content-Type", "application/json");
      request.headers.emplace("Content-Length", std::to_string(request.body.size()));
    }
    return Router(site, service->routes).handle(request);
  }

  test::TempDir root;
  fs::path site, config, engine;
  int port = 0;
  std::unique_ptr<ServiceContext> service;
};

}  // namespace quorvel::backend::engine::testing
