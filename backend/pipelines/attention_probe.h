// Whether the engine's interpreter can import the sageattention kernels, which SeedVR2 then
// uses instead of PyTorch's own attention. The interpreter runs as the engine is started
// (`-s`, the engine folder, the engine's environment) with a time limit; each interpreter is
// probed once per process, one run at a time, and any failure means "sdpa".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvel::backend::pipelines {

inline constexpr std::chrono::milliseconds kAttentionProbeLimit{30'000};
inline constexpr std::string_view kSageAttention = "sageattn_2";
inline constexpr std::string_view kSdpaAttention = "sdpa";

// Starts the probe of `python` in the background unless it ran or runs already.
void start_attention_probe(const std::string& python, const std::string& comfy_dir,
                           std::chrono::milliseconds limit = kAttentionProbeLimit);
// The attention mode for `python`: waits for its probe (starting it when needed).
std::string attention_mode(const std::string& python, const std::string& comfy_dir,
                           std::chrono::milliseconds limit = kAttentionProbeLimit);

// The same for the interpreter of an engine folder; a folder without one gives "sdpa".
void start_engine_attention_probe(const std::string& comfy_dir);
std::string engine_attention_mode(const std::string& comfy_dir);

// How many probe processes were started (tests).
std::size_t attention_probe_runs();
void reset_attention_probes_for_tests();

}  // namespace quorvel::backend::pipelines
