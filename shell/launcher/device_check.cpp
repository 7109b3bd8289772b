/*
 * Measures the machine and grades it for the launcher page. probe_hardware gathers facts:
 * platform, total memory, processors, host name and cards from the NVIDIA tool.
 * build_hardware_report turns these facts into a verdict, a message and a hashed device key.
 * start_hardware_prefetch probes on its own thread and leaves the report in a process-wide map
 * keyed by the state's address. The first launcher_hardware_task joins that thread and takes the
 * report, later calls probe afresh, and each result is cached in state.hardware_report.
 */
#include "shell/launcher/device_check.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "common/file_text.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/system_load.h"
#include "common/text.h"
#include "shell/launcher/text_lines.h"

namespace quorvel::shell {
namespace {

// "ready" needs all three of memory, top card memory and logical processors to reach these; memory
// is in binary gigabytes, card memory in MB as the tool lists it.
constexpr double kReadyMemoryGB = 31.0;
constexpr double kReadyGpuMB = 11500;
constexpr unsigned kReadyThreads = 8;
constexpr double kSmallGpuMB = 7500;
constexpr double kSmallMemoryGB = 15.0;

nlohmann::ordered_json gpu_json(const GpuInfo& gpu) {
  return {{"name", gpu.name}, {"memoryMB", gpu.memoryMB}, {"driver", gpu.driver}};
}

std::string blocked_message() {
  const std::string platform = platform::build_platform();
  if (platform == "win32") return "当前版本仅支持 Windows 64 位电脑。";
  return "当前版本仅支持 Linux 64 位电脑。";
}

// The prefetch thread's report, waiting for whoever takes the thread's handle.
struct PrefetchSlots {
  std::mutex mutex;
  // Keyed by the state's address, so separate states never pick up each other's report.
  std::map<const SharedState*, HardwareReport> reports;
};
PrefetchSlots& prefetch_slots() {
  // Never destroyed: a prefetch thread nobody joined may still finish while the process exits.
  static auto* slots = new PrefetchSlots;
  return *slots;
}

}  // namespace

nlohmann::ordered_json to_json(const HardwareReport& r) {
  nlohmann::ordered_json gpus = nlohmann::ordered_json::array();
  for (const GpuInfo& g : r.gpus) gpus.push_back(gpu_json(g));
  return {{"platform", r.platform},
          {"arch", r.arch},
          {"memoryGB", r.memoryGB},
          {"threads", r.threads},
          {"cpu", r.cpu},
          {"gpus", gpus},
          {"level", r.level},
          {"canContinue", r.canContinue},
          {"gpu", r.gpu ? gpu_json(*r.gpu) : nlohmann::ordered_json(nullptr)},
          {"headline", r.headline},
          {"message", r.message},
          {"deviceKey", r.deviceKey}};
}

bool platform_supported(std::string_view platform, std::string_view arch) {
  // Only this build's own pair passes, and only on x64 or arm64.
  return platform == platform::build_platform() && arch == platform::build_arch() &&
         (arch == "x64" || arch == "arm64");
}

std::string device_key(const std::string& host, const std::string& cpu, double memoryGB,
                       const std::vector<GpuInfo>& gpus, const std::string& arch) {
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  // Cards go in the tool's listing order with fields as driver, memoryMB, name, so a reordered
  // listing changes the key.
  for (const GpuInfo& g : gpus) cards.push_back({{"driver", g.driver}, {"memoryMB", g.memoryMB}, {"name", g.name}});
  // std::round rounds halves away from zero.
  const auto rounded = static_cast<long long>(std::round(memoryGB));
  const nlohmann::ordered_json key = nlohmann::ordered_json::array({host, cpu, rounded, cards, arch});
  return sha256_hex(key.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

HardwareReport build_hardware_report(const MachineFacts& f) {
  HardwareReport r;
  r.platform = f.platform;
  r.arch = f.arch;
  r.memoryGB = static_cast<double>(f.memory_bytes) / static_cast<double>(1ull << 30);
  // At least 1 for the page; the verdict uses the raw count, so 0 processors grades limited.
  r.threads = std::max(1u, f.logical_processors);
  const std::string cpu = trim_text(f.cpu_brand);
  r.cpu = cpu.empty() ? "暂未识别" : cpu;
  r.gpus = f.gpus;
  if (!r.gpus.empty()) {
    std::vector<GpuInfo> sorted = r.gpus;
    // A stable descending sort of a copy leaves r.gpus in tool order; among cards with equal
    // memory, the first listed is the top one.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const GpuInfo& a, const GpuInfo& b) { return a.memoryMB > b.memoryMB; });
    r.gpu = sorted.front();
  }
  const double top = r.gpu ? r.gpu->memoryMB : 0;
  if (!platform_supported(r.platform, r.arch)) {
    r.level = "blocked";
  } else if (r.memoryGB < kReadyMemoryGB || !r.gpu || top < kReadyGpuMB || f.logical_processors < kReadyThreads) {
    r.level = "limited";
  } else {
    r.level = "ready";
  }
  r.canContinue = r.level != "blocked";
  r.headline = r.level == "ready" ? "设备已识别" : r.level == "limited" ? "可以继续检查" : "暂不支持这台设备";
  // Messages go from most to least serious: no card, a card below 7500 MB, memory below 15 GB,
  // then general limited advice. Example: 16 GB, an 8192 MB card and 8 threads is limited, passes
  // both warnings and gets the general advice.
  if (r.level == "blocked") {
    r.message = blocked_message();
  } else if (!r.gpu) {
    r.message = "暂未确认可用的 NVIDIA 显卡。请检查显卡驱动，再试一次。";
  } else if (top < kSmallGpuMB) {
    r.message = "部分模型可能需要更多显存，建议先尝试较小图片。";
  } else if (r.memoryGB < kSmallMemoryGB) {
    r.message = "内存较小，部分模型可能运行缓慢或无法使用。";
  } else if (r.level == "limited") {
    r.message = "建议从单张小图开始，先关闭细节放大。";
  } else {
    r.message = "可以继续设置，准备开始创作。";
  }
  r.deviceKey = device_key(f.host_name, r.cpu, r.memoryGB, r.gpus, r.arch);
  return r;
}

std::vector<GpuInfo> parse_gpu_query(std::string_view output) {
  std::vector<GpuInfo> cards;
  const std::string text = utf8_with_replacement(output);
  for (const std::string& line : split_lines(text)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      // With no comma left, the length is npos and the field runs to the end. Example: "name,
      // 12288, drv" gives three trimmed fields; fields past the third are ignored.
      fields.push_back(trim_text(std::string_view(line).substr(start, comma == std::string::npos ? comma : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (fields.size() < 3) continue;
    const auto memory = parse_decimal(fields[1]);
    if (!memory || !std::isfinite(*memory)) continue;
    cards.push_back(GpuInfo{fields[0], *memory, fields[2]});
  }
  return cards;
}

std::vector<GpuInfo> query_gpus(const std::vector<std::string>& candidates, const GpuToolRunner& run) {
  for (const std::string& program : candidates) {
    const auto out = run(program);
    if (!out) continue;
    auto cards = parse_gpu_query(*out);
    // A tool that ran but listed no usable card falls through to the next candidate.
    if (!cards.empty()) return cards;
  }
  return {};
}

std::vector<std::string> gpu_tool_candidates() {
  // The search path first, then where driver packages and WSL put the tool when the path lacks it.
  return {"nvidia-smi", "/usr/bin/nvidia-smi", "/usr/lib/wsl/lib/nvidia-smi"};
}

std::optional<std::string> run_gpu_tool(const std::string& program) {
  platform::SpawnOptions options;
  options.argv = {program, "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"};
  const platform::RunResult result = platform::run(std::move(options), kGpuToolLimit);
  // A failed start, a run past kGpuToolLimit or a nonzero exit all give nothing.
  if (result.spawn_error || result.timed_out || result.exit_code != 0) return std::nullopt;
  return result.out;
}

HardwareReport probe_hardware() {
  MachineFacts facts;
  facts.platform = platform::build_platform();
  facts.arch = platform::build_arch();
  // Unread memory stays 0, which grades limited.
  if (const auto memory = platform::memory_status()) facts.memory_bytes = memory->total;
  const platform::ProcessorInfo cpu = platform::processor_info();
  facts.logical_processors = cpu.logical;
  facts.cpu_brand = cpu.brand;
  facts.host_name = platform::host_name();
  facts.gpus = query_gpus(gpu_tool_candidates(), run_gpu_tool);
  return build_hardware_report(facts);
}

ThreadHandle start_hardware_prefetch(SharedState& state, HardwareProbe probe) {
  const SharedState* key = &state;
  // Captures only the address as the key; the report is stored under the lock.
  return ThreadHandle(std::thread([key, probe = std::move(probe)] {
    try {
      HardwareReport report = probe();
      std::lock_guard lock(prefetch_slots().mutex);
      prefetch_slots().reports[key] = std::move(report);
    } catch (...) {
      // The launcher measures again when the prefetch left nothing.
    }
  }));
}

HardwareReport launcher_hardware_task(SharedState& state, const HardwareProbe& probe) {
  std::optional<ThreadHandle> handle = state.hardware_probe.take();
  std::optional<HardwareReport> report;
  if (handle) {
    // Joined before locking, so the thread has stored its report, or thrown, before the map is
    // read; take() leaves no handle, so only the first call waits.
    handle->join();
    std::lock_guard lock(prefetch_slots().mutex);
    if (auto it = prefetch_slots().reports.find(&state); it != prefetch_slots().reports.end()) {
      report = std::move(it->second);
      prefetch_slots().reports.erase(it);
    }
  }
  // No handle, or a prefetch that threw, means a fresh blocking probe.
  if (!report) report = probe();
  state.hardware_report.set(std::make_shared<const HardwareReport>(*report));
  return *report;
}

}  // namespace quorvel::shell
