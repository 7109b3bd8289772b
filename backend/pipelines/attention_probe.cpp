#include "backend/pipelines/attention_probe.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "backend/engine/installation.h"
#include "platform/process.h"

namespace quorvel::backend::pipelines {
namespace {

struct Probes {
  std::mutex lock;
  std::map<std::string, std::shared_future<bool>> by_interpreter;  // one entry per interpreter, ever
  std::atomic<std::size_t> runs{0};
};

Probes& probes() {
  static Probes p;
  return p;
}

bool run_probe(const std::string& python, const std::string& comfy_dir, std::chrono::milliseconds limit) {
  probes().runs.fetch_add(1);
  platform::SpawnOptions options;
  options.argv = {python, "-s", "-c", "import sageattention"};
  options.env_set = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
  options.cwd = comfy_dir;
  options.new_process_group = true;
  // run() stops the whole process group at the limit.
  const platform::RunResult result = platform::run(options, limit);
  return !result.spawn_error && !result.timed_out && result.exit_code == 0;
}

// The probe's future for `python`, started on first use.
std::shared_future<bool> probe_for(const std::string& python, const std::string& comfy_dir,
                                   std::chrono::milliseconds limit) {
  std::lock_guard guard(probes().lock);
  auto& known = probes().by_interpreter;
  if (const auto it = known.find(python); it != known.end()) return it->second;
  auto promise = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> future = promise->get_future().share();
  known.emplace(python, future);
  std::thread([promise, python, comfy_dir, limit] {
    bool available = false;
    try {
      available = run_probe(python, comfy_dir, limit);
    } catch (...) {
      available = false;
    }
    promise->set_value(available);
  }).detach();
  return future;
}

std::optional<std::string> interpreter_of(const std::string& comfy_dir) {
  try {
    return engine::installation(comfy_dir).python;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void start_attention_probe(const std::string& python, const std::string& comfy_dir, std::chrono::milliseconds limit) {
  probe_for(python, comfy_dir, limit);
}

std::string attention_mode(const std::string& python, const std::string& comfy_dir, std::chrono::milliseconds limit) {
  const std::shared_future<bool> probe = probe_for(python, comfy_dir, limit);
  // The run stops itself at the limit; the extra time only guards against a stuck reaper.
  const bool available =
      probe.wait_for(limit + std::chrono::seconds(5)) == std::future_status::ready && probe.get();
  return std::string(available ? kSageAttention : kSdpaAttention);
}

void start_engine_attention_probe(const std::string& comfy_dir) {
  if (const auto python = interpreter_of(comfy_dir)) start_attention_probe(*python, comfy_dir);
}

std::string engine_attention_mode(const std::string& comfy_dir) {
  const auto python = interpreter_of(comfy_dir);
  return python ? attention_mode(*python, comfy_dir) : std::string(kSdpaAttention);
}

std::size_t attention_probe_runs() { return probes().runs.load(); }

void reset_attention_probes_for_tests() {
  std::lock_guard guard(probes().lock);
  probes().by_interpreter.clear();
  probes().runs = 0;
}

}  // namespace quorvel::backend::pipelines
