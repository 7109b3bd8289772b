// The diagnostics bundle the settings page offers for support: a ZIP built in memory with a
// summary, the redacted settings, the model inventory and the ends of the engine and
// desktop logs, all scrubbed of personal and secret text.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/message.h"
#include "backend/maintenance/zip_writer.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::maintenance {

inline constexpr std::size_t kMaxBundleBytes = 4 * 1024 * 1024;

// The card as the bundle reports it from nvidia-smi's "name, used, total, driver" line
// (numbers read as decimals and cut to integers), or null.
nlohmann::ordered_json gpu_summary(const std::optional<std::vector<std::string>>& fields);

// "system-release-machine" of this computer (no host name).
std::string platform_name();

// The version an interpreter reports (run with -s -c, 10 s), cached per interpreter; nothing
// when it cannot be run.
std::optional<std::string> interpreter_version(const std::string& python);

struct Bundle {
  std::string file_name;  // quorvel-diagnostics-<yyyymmdd>-<hhmmss>.zip
  std::string bytes;
};

// The bundle of this service now. One build at a time.
Bundle build_diagnostic_bundle(const ServiceContext& service);

// The reply of a bundle made by `build`: the archive with its download headers, 403 for
// local-network devices (nothing is built), 500 with the safe message on any failure.
Response bundle_reply(const Request& request, const std::function<Bundle()>& build);

// GET /api/diagnostic-bundle.
std::optional<Response> handle_diagnostic_bundle(Request& request, const ServiceContext& service);

}  // namespace quorvel::backend::maintenance
