#include "backend/service_context.h"

#include <cstdio>

namespace quorvel::backend {

void ServiceContext::run_shutdown_steps() const {
  for (const auto& [name, step] : shutdown_steps) {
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
