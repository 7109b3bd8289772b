// Freeing graphics memory: the engine unloads its models, then the used memory is sampled
// until it settles, and the reply tells how much was freed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "backend/engine/folders.h"
#include "backend/http/message.h"
#include "backend/maintenance/busy_guard.h"

namespace quorvel::backend::maintenance {

inline constexpr std::chrono::milliseconds kFreeRequestLimit{10000};
inline constexpr std::chrono::milliseconds kSampleEvery{500};
inline constexpr int kMaxSamples = 12;        // 6 s
inline constexpr int kMinSamplesToSettle = 3; // 1.5 s
inline constexpr long long kSettledChangeMb = 32;

// What the run reads and does, replaceable in tests.
struct FreeMemorySteps {
  std::function<bool()> engine_online;
  std::function<QueueState()> queue;
  std::function<std::optional<long long>()> used_mb;  // the graphics-memory probe
  std::function<void()> free_engine_memory;           // POST /free; throws EngineError
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The steps of the live engine at `place` with nvidia-smi and real waits.
FreeMemorySteps live_free_memory_steps(const engine::EnginePlace& place);

// One run: 409 when the engine is not running or busy, 502 on engine failures, else
// {ok, before_mb, after_mb, freed_mb}.
Response free_memory(const FreeMemorySteps& steps);

// The route: requests that arrive while a run is under way share its reply.
Response handle_free_memory(const engine::EnginePlace& place);

}  // namespace quorvel::backend::maintenance
