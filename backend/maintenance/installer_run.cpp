#include "backend/maintenance/installer_run.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/atomic_file.h"
#include "backend/engine/process_record.h"

namespace quorvel::backend::maintenance {

namespace fs = std::filesystem;

namespace {

// Time between looks at an installer at work.
constexpr std::chrono::milliseconds kLookStep{100};

struct Recorded {
  platform::ProcessId pid = 0;
  double started = 0;
};

std::optional<Recorded> read_recorded(const fs::path& config_dir) {
  const auto doc = read_json_file(config_dir / kInstallerRecordFile);
  if (!doc) return std::nullopt;
  const auto pid = doc->find("pid");
  const auto started = doc->find("started");
  if (pid == doc->end() || !pid->is_number_integer() || started == doc->end() || !started->is_number()) {
    return std::nullopt;
  }
  const auto id = pid->get<std::int64_t>();
  if (id <= 0 || id > INT32_MAX) return std::nullopt;
  return Recorded{static_cast<platform::ProcessId>(id), started->get<double>()};
}

// Whether the recorded installer is still at work: its process has not ended and is still the
// one recorded (not another that got its id since).
bool at_work(const Recorded& recorded) {
  if (!platform::process_alive(recorded.pid)) return false;
  const auto started = platform::process_start_time(recorded.pid);
  return started && std::fabs(*started - recorded.started) < 0.05;
}

void remove_record(const fs::path& config_dir) {
  std::error_code ec;
  fs::remove(config_dir / kInstallerRecordFile, ec);
}

// Held for a whole run: the installers of this process go one after the other as well.
std::mutex& run_lock() {
  static std::mutex lock;
  return lock;
}

// Waits for the recorded installer while it is at work, ending its tree once `limit` from its
// start has passed, and removes the record. False when `stop_requested` ended the wait first.
bool settle_earlier_installer(const fs::path& config_dir, std::chrono::milliseconds limit, const InstallerWaits& waits) {
  if (config_dir.empty()) return true;
  const auto recorded = read_recorded(config_dir);
  bool told = false;
  while (recorded && at_work(*recorded)) {
    if (!told) {
      told = true;
      std::fprintf(stderr, "installer: waiting for the installer %d an earlier run left at work\n", recorded->pid);
      if (waits.earlier_at_work) waits.earlier_at_work();
    }
    if (waits.stop_requested && waits.stop_requested()) return false;
    // Its own limit, which the backend that started it can no longer apply.
    if (engine::epoch_now() >= recorded->started + std::chrono::duration<double>(limit).count()) {
      std::fprintf(stderr, "installer: ending the installer %d at its time limit\n", recorded->pid);
      platform::stop_process_tree(recorded->pid, kInstallerStopGrace);
      break;
    }
    std::this_thread::sleep_for(kLookStep);
  }
  remove_record(config_dir);
  if (told && waits.earlier_gone) waits.earlier_gone();
  return true;
}

}  // namespace

bool record_installer(const fs::path& config_dir, platform::ProcessId pid) {
  const auto started = platform::process_start_time(pid);
  if (config_dir.empty() || !started) return false;
  try {
    write_json_atomic(config_dir / kInstallerRecordFile, nlohmann::json{{"pid", pid}, {"started", *started}}, 2);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "installer: recording the installer failed: %s\n", e.what());
    return false;
  }
}

InstallerRun run_installer_alone(const fs::path& config_dir, platform::SpawnOptions options,
                                 std::chrono::milliseconds limit, const InstallerWaits& waits) {
  std::lock_guard guard(run_lock());
  InstallerRun run;
  if (!settle_earlier_installer(config_dir, limit, waits)) {
    run.stopped = true;
    return run;
  }
  options.new_process_group = true;  // its tree stopped as one, and a kill of ours leaves it alone
  platform::Child child;
  if (const auto error = platform::spawn(options, child)) {
    run.spawn_error = error;
    return run;
  }
  const bool recorded = record_installer(config_dir, child.pid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> code;
  while (!(code = child.wait_for(std::chrono::milliseconds(200)))) {
    if (waits.stop_requested && waits.stop_requested()) {
      run.stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
  }
  if (!code) platform::stop_process_tree(child, kInstallerStopGrace);
  run.exit_code = code;
  if (recorded) remove_record(config_dir);
  return run;
}

}  // namespace quorvel::backend::maintenance
