#include "backend/http/route_registry.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvel::backend {
namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, RouteHandler> routes;
  std::vector<std::pair<std::string, std::function<void()>>> shutdown;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_route(std::string key, RouteHandler handler) {
  std::lock_guard guard(registry().lock);
  registry().routes[std::move(key)] = std::move(handler);
}

RouteHandler find_route(std::string_view key) {
  std::lock_guard guard(registry().lock);
  auto it = registry().routes.find(std::string(key));
  return it == registry().routes.end() ? RouteHandler{} : it->second;
}

void register_shutdown_step(std::string name, std::function<void()> step) {
  std::lock_guard guard(registry().lock);
  registry().shutdown.emplace_back(std::move(name), std::move(step));
}

void run_shutdown_steps() {
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  {
    std::lock_guard guard(registry().lock);
    steps = registry().shutdown;
  }
  for (auto& [name, step] : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shutdown step %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "shutdown step %s failed\n", name.c_str());
    }
  }
}

}  // namespace quorvel::backend
