#include "backend/service.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::backend {

int run_service(int argc, char** argv) {
  std::string port = argc > 0 ? argv[0] : "";
  if (port.empty()) {
    const char* env = std::getenv("QUORVEL_PORT");
    port = env && *env ? env : "8795";
  }
  std::printf("羽澄 http://127.0.0.1:%s/\n", port.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "the backend service is not built yet\n");
  return 2;
}

}  // namespace quorvel::backend
