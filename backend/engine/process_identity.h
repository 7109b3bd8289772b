// Recognising the engine's process: a process is the engine of a folder only when
// its script, port and folders match, so nothing is ever controlled just because
// it holds the port or was recorded earlier.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace quorvel::backend::engine {

// A verified engine process.
struct EngineProcess {
  platform::ProcessId pid = 0;
  double created = 0;        // creation time, seconds since the epoch
  std::string comfy_dir;     // engine folder, resolved
  std::string output_dir;    // its --output-directory, resolved
  bool owned = false;        // started by this backend (from the record)
  bool ready = false;        // the record was marked ready
  std::optional<double> started_at;
  std::optional<std::string> models_dir;  // known only from the record
  nlohmann::ordered_json record;          // the record merged with the identity (owned processes)
};

// The identity of `pid` as the engine of `engine_folder` on `port`, or nothing.
std::optional<EngineProcess> describe(platform::ProcessId pid, const std::string& engine_folder, int port);

// The engine process: the recorded one when it still matches, else the single
// unrecorded python process running the saved folder's engine.
std::optional<EngineProcess> find_process(const std::string& saved_comfy_dir, const nlohmann::ordered_json& record,
                                          int port);

// Value of a command-line option given as "--name value" or "--name=value" (first occurrence).
std::optional<std::string> option_value(const std::vector<std::string>& args, const std::string& name);

}  // namespace quorvel::backend::engine
