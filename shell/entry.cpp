/*
 * Chooses the process role from the first argument, or prints the version and exits with 0.
 */
#include "shell/entry.h"

#include <cstdio>
#include <string_view>

#include "backend/recovery.h"
#include "backend/service.h"
#include "common/build_info.h"

namespace quorvel::shell {

int run_program(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  // Each helper mode gets only the arguments after its role flag.
  if (first == "--backend") return backend::run_service(argc - 2, argv + 2);
  if (first == "--backend-recovery") return backend::run_recovery(argc - 2, argv + 2);
  std::printf("羽澄 Quorvel %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
  return 0;
}

}  // namespace quorvel::shell
