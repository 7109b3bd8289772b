#include "platform/opener.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/launch_contract.h"
#include "platform/process.h"

namespace quorvel::platform {

std::error_code open_with_default_handler(const std::filesystem::path& path) {
  if (const char* log = std::getenv(kEnvScriptedOpener); log && *log) {
    std::ofstream out(log, std::ios::app);
    out << path.string() << '\n';
    return out ? std::error_code{} : std::make_error_code(std::errc::io_error);
  }
  SpawnOptions options;
  options.argv = {"xdg-open", path.string()};
  options.out = Output::Null;
  options.err = Output::Null;
  Child child;
  if (const auto error = spawn(options, child)) return error;
  // xdg-open usually hands the path to the file manager and ends, but without a desktop session it
  // may live as long as the window it opened; reap it off the caller's thread whenever it ends.
  std::thread([c = std::move(child)]() mutable {
    while (!c.wait_for(std::chrono::minutes(10))) {
    }
  }).detach();
  return {};
}

}  // namespace quorvel::platform
