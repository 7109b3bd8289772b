#include "app/roles.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "backend/engine/exit_close.h"
#include "backend/maintenance/git_remote.h"
#include "backend/recovery.h"
#include "backend/service.h"
#include "shell/app.h"
#include "shell/update_modes.h"
#include "shell/web_view_guard.h"

namespace quorvel::app {

using shell::ShellOptions;

namespace {

int backend_role(int argc, char** argv, const ShellOptions&) { return backend::run_service(argc - 2, argv + 2); }

// The engine-close modes answer one JSON line, also when their arguments are wrong.
int close_engine_role(int argc, char** argv, const ShellOptions&) {
  return backend::engine::run_close_on_exit_mode(argc - 1, argv + 1);
}

int backend_recovery_role(int argc, char** argv, const ShellOptions&) {
  return backend::run_recovery(argc - 2, argv + 2);
}

int apply_update_role(int argc, char** argv, const ShellOptions&) {
  return shell::run_apply_mode(std::vector<std::string>(argv + 2, argv + argc));
}

int cleanup_update_role(int argc, char** argv, const ShellOptions& options) {
  std::vector<std::string> cleanup(argv + 2, argv + 6);
  return shell::run_normal_start(std::vector<std::string>(argv, argv + argc), std::move(cleanup), options);
}

// The engine version switch's remote work: one JSON line on stdout.
int git_remote_role(int argc, char** argv, const ShellOptions&) {
  return backend::maintenance::run_git_remote_mode(argc - 1, argv + 1);
}

// The guard over a shell's web view helpers: waits for the shell, then ends what it left.
int web_view_guard_role(int argc, char** argv, const ShellOptions&) {
  return shell::run_web_view_guard(std::vector<std::string>(argv + 2, argv + argc));
}

// A role: its first argument, how many arguments it needs in all (program included), its runner.
struct Role {
  std::string_view flag;
  int min_argc;
  int (*run)(int argc, char** argv, const ShellOptions& options);
};

// Anything not matched here (or with too few arguments) is a normal start.
constexpr Role kRoles[] = {
    {"--backend", 2, backend_role},
    {"--backend-recovery", 2, backend_recovery_role},
    {"--apply-self-update", 5, apply_update_role},
    {"--cleanup-update-temp", 6, cleanup_update_role},
    {"--close-comfy-on-exit", 2, close_engine_role},
    {"--close-owned-on-exit", 2, close_engine_role},
    {"--git-remote", 2, git_remote_role},  // too few arguments: the mode's usage
    {"--end-web-views-after", 4, web_view_guard_role},
};

}  // namespace

int run_program(int argc, char** argv, const ShellOptions& options) {
  try {
    const std::string_view first = argc > 1 ? argv[1] : "";
    for (const Role& role : kRoles) {
      if (first == role.flag && argc >= role.min_argc) return role.run(argc, argv, options);
    }
    return shell::run_normal_start(std::vector<std::string>(argv, argv + argc), std::nullopt, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "羽澄 Quorvel: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "羽澄 Quorvel: unexpected failure\n");
  }
  return 1;
}

}  // namespace quorvel::app
