// What the drivers that link the backend share: waiting for a condition, and the stand-in
// engine started on a free port with a work folder of its own, made the service's engine.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backend/engine/engine_client.h"
#include "backend/engine/settings.h"
#include "backend/http/listener.h"
#include "backend/models/model_inventory.h"
#include "backend/models/model_references.h"
#include "platform/net.h"
#include "platform/process.h"

namespace bench {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The stand-in engine (`main_py`) serving `work` (its output in work/output), set as the
// service's engine client and active folders; stopped when this goes.
class StandinEngine {
 public:
  StandinEngine(const std::string& main_py, const std::filesystem::path& work) {
    using namespace std::chrono_literals;
    namespace engine = quorvel::backend::engine;
    std::filesystem::create_directories(work / "output");
    // The engine checks the model files a graph names: one-byte stand-ins for the templates' own.
    const auto workflows = std::filesystem::path(main_py).parent_path() / "../../../backend/workflows";
    for (const auto& reference : quorvel::backend::models::collect_references(quorvel::backend::models::read_templates(workflows))) {
      std::string name = reference.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      const auto target = work / "models" / (reference.folders.empty() ? "checkpoints" : reference.folders.front()) / name;
      std::filesystem::create_directories(target.parent_path());
      std::ofstream(target) << 'x';
    }
    port_ = [] {
      quorvel::backend::Listener probe("127.0.0.1", 0);
      return probe.port();
    }();
    quorvel::platform::SpawnOptions options;
    options.argv = {"/usr/bin/python3", main_py, "--listen", "127.0.0.1", "--port", std::to_string(port_),
                    "--base-directory", work.string()};
    options.out = quorvel::platform::Output::Null;
    options.err = quorvel::platform::Output::Null;
    if (quorvel::platform::spawn(options, process_)) return;
    spawned_ = true;
    if (!eventually([&] { return quorvel::platform::tcp_probe("127.0.0.1", port_, 300ms); })) return;
    client_ = std::make_shared<engine::LoopbackEngineClient>(port_);
    engine::set_engine_client(client_);
    engine::set_active_folders({work.string(), (work / "output").string()});
  }
  ~StandinEngine() { stop(); }
  // Unsets the engine client and stops the engine (again: nothing).
  void stop() {
    quorvel::backend::engine::set_engine_client(nullptr);
    if (spawned_) quorvel::platform::stop_process_tree(process_, std::chrono::seconds(3));
    spawned_ = false;
  }
  StandinEngine(const StandinEngine&) = delete;
  StandinEngine& operator=(const StandinEngine&) = delete;

  int port() const { return port_; }
  // Null when the engine did not start or answer.
  const std::shared_ptr<quorvel::backend::engine::LoopbackEngineClient>& client() const { return client_; }

 private:
  int port_ = 0;
  quorvel::platform::Child process_;
  bool spawned_ = false;
  std::shared_ptr<quorvel::backend::engine::LoopbackEngineClient> client_;
};

}  // namespace bench
