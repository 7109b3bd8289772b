// The device check: graphics cards from the NVIDIA tool, memory, processors, the verdict
// the launcher page shows, and the machine's device key.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "shell/state.h"

namespace quorvel::shell {

inline constexpr std::chrono::milliseconds kGpuToolLimit{5000};  // a hung nvidia-smi is stopped

// One graphics card as the NVIDIA tool lists it.
struct GpuInfo {
  std::string name;
  double memoryMB = 0;
  std::string driver;
};

// What the launcher page is told about this machine.
struct HardwareReport {
  std::string platform;
  std::string arch;
  double memoryGB = 0;
  unsigned threads = 1;
  std::string cpu;
  std::vector<GpuInfo> gpus;
  std::string level;  // "ready", "limited" or "blocked"
  bool canContinue = true;
  std::optional<GpuInfo> gpu;  // the card with the most memory
  std::string headline;
  std::string message;
  std::string deviceKey;
};

// The report as the page receives it (field names and order fixed).
nlohmann::ordered_json to_json(const HardwareReport& report);

// Raw facts the report is built from; tests supply their own.
struct MachineFacts {
  std::string platform;
  std::string arch;
  unsigned long long memory_bytes = 0;
  unsigned logical_processors = 0;  // as listed; 0 when none
  std::string cpu_brand;
  std::string host_name;
  std::vector<GpuInfo> gpus;
};

// Builds the report from facts: verdict, top card and device key. Pure.
HardwareReport build_hardware_report(const MachineFacts& facts);

// Whether this build runs on the platform and architecture (its own pair).
bool platform_supported(std::string_view platform, std::string_view arch);

// SHA-256 of the compact JSON [host, cpu, rounded memory, cards, arch] as 64 hex digits.
std::string device_key(const std::string& host, const std::string& cpu, double memoryGB,
                       const std::vector<GpuInfo>& gpus, const std::string& arch);

// Cards from "name, memory, driver" lines; malformed lines are skipped.
std::vector<GpuInfo> parse_gpu_query(std::string_view output);

// Runs one candidate of the tool; its standard output when it exited with 0, else nothing.
using GpuToolRunner = std::function<std::optional<std::string>(const std::string& program)>;

// Tries each candidate until one yields a card.
std::vector<GpuInfo> query_gpus(const std::vector<std::string>& candidates, const GpuToolRunner& run);

// Where the NVIDIA tool may be on this platform, in the order tried.
std::vector<std::string> gpu_tool_candidates();

// Runs the tool with the card query, stopping it at kGpuToolLimit.
std::optional<std::string> run_gpu_tool(const std::string& program);

// Measures this machine. Blocking; never fails.
HardwareReport probe_hardware();

// The device-check pieces the shell uses; tests replace the probe.
using HardwareProbe = std::function<HardwareReport()>;

// Starts the background probe at setup; its handle belongs in state.hardware_probe.
ThreadHandle start_hardware_prefetch(SharedState& state, HardwareProbe probe = probe_hardware);

// The work behind launcher_hardware: the prefetched report the first time (waiting for
// it), a fresh probe afterwards; the report is cached in state.hardware_report.
HardwareReport launcher_hardware_task(SharedState& state, const HardwareProbe& probe = probe_hardware);

}  // namespace quorvel::shell
