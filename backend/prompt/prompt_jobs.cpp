/*
 * Runs prompt-optimisation jobs in the background and answers their status. A caller may reserve a
 * place with reserve_job_slot and pre-check with check_job_start before calling start_job.
 * start_job writes a running record under config_dir/prompt-jobs, adds the job to the in-memory
 * table and starts a detached thread that calls the provider. The thread's finish writes the
 * result to the file and then to the table, both under the module lock. job_status reads the table
 * first and falls back to the file; the stored pid and start time tell whether a running record's
 * writer still lives.
 */
#include "backend/prompt/prompt_jobs.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "backend/atomic_file.h"
#include "backend/core/names.h"
#include "backend/errors.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace quorvel::backend::prompt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The answer for a running record whose writing process is gone or is no longer the same process.
constexpr std::string_view kRestarted = "工作台后台重启，提示词优化已中断，请重新优化。";
constexpr std::string_view kNoKey = "请先在设置中配置提示词优化 API。";
constexpr std::string_view kBadId = "任务编号无效";
constexpr std::string_view kExists = "提示词优化任务已存在";
// Running jobs plus reserved places must stay below this; reserve_job_slot and start_job both test
// it.
constexpr std::size_t kMaxRunning = 2;
// Once the table holds more than kKeepInMemory jobs, start_job drops finished jobs found among the
// first kForgetBatch ids of job_order.
constexpr std::size_t kKeepInMemory = 100;
constexpr std::size_t kForgetBatch = 50;
// A job's file holds at most one provider reply (its body is capped at 4 MiB), escaped.
constexpr std::uintmax_t kJobFileCap = std::uintmax_t{32} << 20;

// A new state counts as running; prompt is filled only on success, error only on error.
struct JobState {
  std::string status = "running";
  std::string prompt, error;
};

// The job table, guarded by the module lock.
std::map<std::string, JobState>& jobs() {
  static std::map<std::string, JobState> table;
  return table;
}
// Ids in start order; used only to choose which finished jobs to forget.
std::deque<std::string>& job_order() {
  static std::deque<std::string> order;
  return order;
}
// Places held by requests not yet running as jobs, guarded by the module lock.
std::size_t& reserved_slots() {
  static std::size_t count = 0;
  return count;
}
std::size_t running_jobs() {
  return static_cast<std::size_t>(
      std::count_if(jobs().begin(), jobs().end(), [](const auto& entry) { return entry.second.status == "running"; }));
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

fs::path jobs_dir(const PromptEnv& env) { return env.config_dir / "prompt-jobs"; }
fs::path job_file(const PromptEnv& env, const std::string& id) { return jobs_dir(env) / (id + ".json"); }

// updated_at is seconds since the epoch; read_record compares it with kJobTtl to judge the
// record's age.
void write_record(const PromptEnv& env, const std::string& id, json record) {
  record["updated_at"] = now_seconds();
  write_json_atomic(job_file(env, id), record, -1);
}

// Runs without the module lock. A listing error ends the sweep, and a per-file error skips only
// that file.
void remove_stale_files(const PromptEnv& env) {
  std::error_code ec;
  const auto limit = fs::file_time_type::clock::now() - kJobTtl;
  for (fs::directory_iterator it(jobs_dir(env), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code stat_error;
    if (it->path().extension() != ".json") continue;
    const auto written = fs::last_write_time(it->path(), stat_error);
    if (!stat_error && written < limit) fs::remove(it->path(), stat_error);
  }
}

// A record counts only if it is an object with a numeric updated_at within kJobTtl and a known
// status. Any read or parse failure counts as absent, so a damaged file behaves like a missing
// one.
std::optional<json> read_record(const PromptEnv& env, const std::string& id) {
  try {
    auto doc = read_json_file(job_file(env, id), false, {}, kJobFileCap);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto updated = doc->find("updated_at");
    if (updated == doc->end() || !updated->is_number()) return std::nullopt;
    const double age = now_seconds() - updated->get<double>();
    if (age > static_cast<double>(kJobTtl.count())) return std::nullopt;
    const std::string status = doc->value("status", "");
    if (status != "running" && status != "success" && status != "error") return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ordered_json reply_of(const JobState& state) {
  ordered_json reply{{"status", state.status}};
  if (state.status == "success") reply["prompt"] = state.prompt;
  if (state.status == "error") reply["error"] = state.error;
  return reply;
}

// The file is written before the table entry changes, and both happen under the lock. A failed
// write is logged and the table is still updated, so this process keeps answering.
void finish(const PromptEnv& env, const std::string& id, JobState state) {
  json record{{"status", state.status}};
  if (state.status == "success") record["prompt"] = state.prompt;
  if (state.status == "error") record["error"] = state.error;
  std::lock_guard lock(module_lock());
  try {
    write_record(env, id, record);
  } catch (const std::exception& e) {
    std::cerr << "prompt job " << id << ": the result file was not written: " << e.what() << "\n";
  }
  jobs()[id] = std::move(state);
}

// Every argument is taken by value, so the detached thread owns its copies after start_job
// returns.
void run_job(PromptEnv env, std::string id, ProviderSettings settings, std::string instruction,
             std::vector<std::string> images, std::string agent_system) {
  JobState state;
  try {
    state.prompt = call(env, settings, instruction, images, kJobCallTimeout, agent_system);
    state.status = "success";
  } catch (const ValidationError& e) {
    state.status = "error";
    state.error = e.what();
  } catch (const std::exception& e) {
    std::cerr << "prompt job " << id << " failed: " << e.what() << "\n";
    state.status = "error";
    state.error = "提示词优化失败，请稍后重试。";
  } catch (...) {
    state.status = "error";
    state.error = "提示词优化失败，请稍后重试。";
  }
  // An exception leaving a thread's function calls std::terminate, so finish's failures are
  // swallowed here.
  try {
    finish(env, id, std::move(state));
  } catch (...) {
    // The thread ends quietly; the in-memory state could not be updated.
  }
  // The images, the request and the reply are free now; the request's connection handed its
  // memory back long before.
  images = {};
  platform::release_free_memory();
}

}  // namespace

// Only lowercase hex with hyphens at 8, 13, 18 and 23 passes: "0123abcd-…" can, "0123ABCD-…"
// cannot. Ids that pass cannot hold path separators when used as file names.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The pid must fit a 32-bit signed value. A stored start time must match within one second, e.g.
// 5000.25 against 5001.10 differs by 0.85 and passes, so a reused pid is not taken for the writer.
bool record_process_alive(long long pid, std::optional<double> created) {
  if (pid <= 0 || pid > 0x7fffffff) return false;
  const auto id = static_cast<platform::ProcessId>(pid);
  if (!platform::process_alive(id)) return false;
  if (!created) return true;
  const auto started = platform::process_start_time(id);
  return started && std::fabs(*started - *created) <= 1.0;
}

// The place is given back only while held_ is set; start_job clears held_ when the place passes to
// the running job, so it is never counted twice.
JobSlot::~JobSlot() {
  if (!held_) return;
  std::lock_guard lock(module_lock());
  --reserved_slots();
}

// The place is counted under the lock before the slot is returned. With one running job and one
// reservation, a third caller gets nothing.
std::optional<JobSlot> reserve_job_slot() {
  std::lock_guard lock(module_lock());
  if (running_jobs() + reserved_slots() >= kMaxRunning) return std::nullopt;
  ++reserved_slots();
  return JobSlot();
}

// Needs a stored key. A given id must be canonical and unused in the table and in any unexpired
// file.
void check_job_start(const PromptEnv& env, const std::optional<std::string>& job_id) {
  const auto settings = stored_settings(env);
  if (!settings || settings->key.empty()) throw ValidationError(std::string(kNoKey));
  if (!job_id) return;
  if (!is_canonical_uuid(*job_id)) throw ValidationError(std::string(kBadId));
  std::lock_guard lock(module_lock());
  if (jobs().contains(*job_id) || read_record(env, *job_id)) throw ValidationError(std::string(kExists));
}

// Repeats check_job_start's tests under its own lock, since the settings, table and files can
// change after the check.
std::string start_job(const PromptEnv& env, const std::string& instruction, std::vector<std::string> images,
                      const std::string& agent_system, const std::optional<std::string>& job_id, JobSlot slot) {
  const auto settings = stored_settings(env);
  if (!settings || settings->key.empty()) throw ValidationError(std::string(kNoKey));
  const std::string id = job_id ? *job_id : core::new_uuid();
  if (!is_canonical_uuid(id)) throw ValidationError(std::string(kBadId));
  remove_stale_files(env);

  std::lock_guard lock(module_lock());
  if (jobs().contains(id) || read_record(env, id)) throw ValidationError(std::string(kExists));
  // The slot's own place is among the reserved ones.
  if (running_jobs() + reserved_slots() - (slot.held_ ? 1 : 0) >= kMaxRunning) throw ValidationError(std::string(kTwoRunning));
  // Example: with 101 jobs, finished ones among the first 50 ids are erased. Running ones and the
  // rest stay, and ids no longer in the table leave job_order.
  if (jobs().size() > kKeepInMemory) {
    std::deque<std::string> kept;
    for (std::size_t i = 0; i < job_order().size(); ++i) {
      const std::string& old = job_order()[i];
      const auto it = jobs().find(old);
      if (i < kForgetBatch && it != jobs().end() && it->second.status != "running") {
        jobs().erase(it);
      } else if (jobs().contains(old)) {
        kept.push_back(old);
      }
    }
    job_order() = std::move(kept);
  }

  // The pid and start time let job_status in a later process tell whether this writer still runs.
  json record{{"status", "running"}, {"pid", static_cast<long long>(platform::current_process_id())}};
  if (const auto created = platform::process_start_time(platform::current_process_id())) {
    // Rounded to milliseconds, e.g. 12.34567 becomes 12.346.
    record["created"] = std::round(*created * 1000.0) / 1000.0;
  }
  // The running record exists before the thread starts, so a status read never falls into a gap.
  write_record(env, id, record);
  jobs()[id] = JobState{};
  job_order().push_back(id);
  try {
    std::thread(run_job, env, id, *settings, instruction, std::move(images), agent_system).detach();
  } catch (const std::exception& e) {
    jobs().erase(id);
    std::erase(job_order(), id);
    std::error_code ec;
    fs::remove(job_file(env, id), ec);
    throw std::runtime_error(std::string("the job thread could not start: ") + e.what());
  }
  // The place passes to the running job.
  if (slot.held_) {
    slot.held_ = false;
    --reserved_slots();
  }
  return id;
}

// Any id text may be looked up in the table, but only canonical ids reach the file, since the id
// becomes part of a path.
std::optional<ordered_json> job_status(const PromptEnv& env, std::string_view id_text) {
  const std::string id(id_text);
  {
    std::lock_guard lock(module_lock());
    if (const auto it = jobs().find(id); it != jobs().end()) return reply_of(it->second);
  }
  if (!is_canonical_uuid(id)) return std::nullopt;
  const auto record = read_record(env, id);
  if (!record) return std::nullopt;
  const std::string status = record->value("status", "");
  // A running record missing from this table was written by another process; it stays running only
  // while that process is alive.
  if (status == "running") {
    const auto pid = record->find("pid");
    const auto created = record->find("created");
    const bool alive = pid != record->end() && pid->is_number_integer() &&
                       record_process_alive(pid->get<long long>(), created != record->end() && created->is_number()
                                                                        ? std::optional<double>(created->get<double>())
                                                                        : std::nullopt);
    if (alive) return ordered_json{{"status", "running"}};
    return ordered_json{{"status", "error"}, {"error", std::string(kRestarted)}};
  }
  // Fields from the file are copied only when they are strings.
  ordered_json reply{{"status", status}};
  if (record->contains("prompt") && (*record)["prompt"].is_string()) reply["prompt"] = (*record)["prompt"];
  if (record->contains("error") && (*record)["error"].is_string()) reply["error"] = (*record)["error"];
  return reply;
}

}  // namespace quorvel::backend::prompt
