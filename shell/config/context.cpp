/*
 * Builds the shell context (product data, icon, packed assets, permissions), either directly or on
 * a separate thread with an 8 MiB stack that is joined before its result is read, with any
 * exception turned into the failure text of a Result.
 */
#include "shell/config/context.h"

#include <pthread.h>

#include "shell/config/packed_assets.h"

namespace quorvel::shell::config {

namespace {

// The error texts below name this size, so they must change with it.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Lives on the caller's stack; the join makes it safe to share.
struct BuildJob {
  std::optional<ShellContext> context;
  std::string error;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  // Catching everything keeps any failure inside the thread as text.
  try {
    job->context = build_shell_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

ShellContext build_shell_context() {
  const auto capabilities = product_capabilities();
  return ShellContext{
      .product = kProduct,
      .package = {kProduct.product_name, kProduct.version, kProduct.description},
      .default_icon = product_icon_png(),
      .assets = std::make_shared<PackagedAssets>(),
      .permissions = std::make_shared<PermissionAuthority>(capabilities),
  };
}

Result<ShellContext> build_shell_context_on_large_stack() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Result<ShellContext>::fail("unable to create thread with 8MiB stack");
  BuildJob job;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                       pthread_create(&thread, &attr, build_on_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  // A failed stack size and a failed create give the same message.
  if (!started) return Result<ShellContext>::fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // For example, a throw without an exception type reads "...: unknown failure".
  if (!job.context) return Result<ShellContext>::fail("unable to build the shell context: " + job.error);
  return Result<ShellContext>::ok(std::move(*job.context));
}

}  // namespace quorvel::shell::config
