// The plugin synchronisation failed at each of its file-system writes in turn, by a full disk
// and by the end of its process: every plugin is as it was or wholly the new one, the task says
// which, and the next synchronisation finishes the job. Each synchronisation runs in a fresh
// process of this program (ComponentSyncFaultChild), with the write seam of support/write_faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "backend/engine/engine_fixture.h"
#include "backend/maintenance/component_swap.h"
#include "backend/maintenance/runtime_components.h"
#include "backend/safe_message.h"
#include "common/file_text.h"
#include "platform/process.h"
#include "support/write_faults.h"
#include "test_support.h"
#include "tests/standins/online/online_standin.h"

namespace quorvel::backend::maintenance {
namespace {
namespace fs = std::filesystem;
namespace faults = test::write_faults;

constexpr const char* kChildJob = "QUORVEL_SYNC_FAULT_JOB";
constexpr const char* kRelease = "https://release.quorvel.test/plugins/";

// What one synchronisation in a child process is to do, and where it says how it ended.
struct Job {
  fs::path site, engine, config, out;
  int port = 0;
  std::size_t nth = 0;  // 0: count the writes only
  faults::Fault fault = faults::Fault::no_space;
};

nlohmann::json job_json(const Job& job) {
  return {{"site", job.site.string()},     {"engine", job.engine.string()}, {"config", job.config.string()},
          {"out", job.out.string()},       {"port", job.port},              {"nth", job.nth},
          {"end", job.fault == faults::Fault::end_process}};
}

// The child: the repair a start makes, then one synchronisation of every pending component
// with the nth write failed; the task it ended with and the writes counted go to `out`.
TEST(ComponentSyncFaultChild, RunsOneSynchronisation) {
  const char* file = std::getenv(kChildJob);
  if (!file) GTEST_SKIP() << "run by ComponentSyncFaults in a process of its own";
  const nlohmann::json job = nlohmann::json::parse(test::read_file(file));
  SyncContext context;
  context.site = job["site"].get<std::string>();
  context.engine = job["engine"].get<std::string>();
  context.config = job["config"].get<std::string>();
  context.place = {context.config, job["port"].get<int>()};
  heal_backups(context.engine, context.config, load_manifest(context.site));
  faults::arm(job["nth"].get<std::size_t>(), job["end"].get<bool>() ? faults::Fault::end_process : faults::Fault::no_space);
  nlohmann::ordered_json task;
  try {
    start_sync(std::nullopt, context);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (task = current_task(); task["state"] != "done" && task["state"] != "error"; task = current_task()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the synchronisation did not end: " << task.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (const std::exception& error) {
    task = {{"refused", error.what()}};
  }
  const std::size_t writes = faults::disarm();
  test::write_file(job["out"].get<std::string>(), nlohmann::json{{"task", task}, {"writes", writes}}.dump());
}

// Every file under `folder` by its relative path (folders end in "/"), a plugin's marker without
// its time of day.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (fs::is_regular_file(folder, ec)) return {{"", test::read_file(folder)}};
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else if (it->path().filename() == ".quorvel-component.json") {
      nlohmann::json marker = nlohmann::json::parse(test::read_file(it->path()));
      marker.erase("installed_at");
      out[rel] = marker.dump();
    } else {
      out[rel] = test::read_file(it->path());
    }
  }
  return out;
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  const test::TempDir dir;
  const fs::path path = dir / "a.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : members) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  zip_close(archive);
  return test::read_file(path);
}

struct Plugin {
  const char* id;
  const char* name;
  const char* target;
  std::string download;  // the file the release server holds
  const char* file;      // its name there
};

// One engine folder and configuration of its own for each synchronisation running at once.
struct Slot {
  fs::path engine, config, job, out;
};

class ComponentSyncFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    online_.emplace(QUORVEL_SOURCE_DIR, work_.path() / "online", std::vector<std::string>{});
    nlohmann::json components = nlohmann::json::array();
    for (const Plugin& p : plugins_) {
      test::write_file(online_->root() / "plugins" / p.file, p.download);
      components.push_back({{"id", p.id}, {"name", p.name}, {"target", p.target}, {"version", "2.0.0"},
                            {"verify_paths", std::string(p.target).ends_with(".py") ? nlohmann::json::array()
                                                                                     : nlohmann::json{"__init__.py"}},
                            {"sha256", sha256_hex(p.download)},
                            {"sources", {std::string(kRelease) + p.file}}});
    }
    test::write_file(site_ / "runtime_components.json", nlohmann::json{{"components", components}}.dump());
    test::write_file(work_ / "endpoints.json",
                     nlohmann::json{{"endpoints", {{"https://release.quorvel.test", online_->origin()}}},
                                    {"ca_file", online_->ca_file().string()}}
                         .dump());
    // Before: Alpha 1.0.0 with its marker, no Beta, gamma.py 1.0.0 by its record, and a folder
    // of the user's own.
    const fs::path old = work_ / "old";
    test::write_file(old / "Alpha/__init__.py", "alpha 1\n");
    test::write_file(old / "Alpha/nodes/a.py", "a 1\n");
    test::write_file(old / "Alpha/only_in_1.py", "gone in 2\n");
    test::write_file(old / "Alpha/.quorvel-component.json",
                     R"({"id":"alpha","version":"1.0.0","sha256":"","installed_at":"2026-01-01 00:00"})");
    test::write_file(old / "gamma.py", "gamma 1\n");
    test::write_file(old / "Mine/__init__.py", "the user's own\n");
    for (const Plugin& p : plugins_) old_[p.id] = tree(old / p.target);
    mine_ = tree(old / "Mine");
  }

  Slot make_slot(int index) {
    const fs::path dir = work_ / ("slot-" + std::to_string(index));
    Slot slot{dir / "engine", dir / "config", dir / "job.json", dir / "out.json"};
    engine::testing::make_engine_folder(slot.engine);
    engine::testing::add_interpreter(slot.engine);
    return slot;
  }

  // The engine folder and configuration back to the state before.
  void reset(const Slot& slot) {
    fs::remove_all(slot.engine / "custom_nodes");
    fs::copy(work_ / "old", slot.engine / "custom_nodes", fs::copy_options::recursive);
    fs::remove_all(slot.config);
    write_component_record(slot.config, {{"id", "gamma"}, {"version", "1.0.0"}, {"sha256", ""}, {"installed_at", ""}});
  }

  // One synchronisation in a fresh process of this program; its exit code and what it wrote.
  std::pair<int, nlohmann::json> sync_in_child(const Slot& slot, std::size_t nth, faults::Fault fault) {
    const Job job{site_, slot.engine, slot.config, slot.out, test::unused_port(), nth, fault};
    fs::remove(job.out);
    test::write_file(slot.job, job_json(job).dump());
    platform::SpawnOptions options;
    options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ComponentSyncFaultChild.*"};
    options.env_set = {{kChildJob, slot.job.string()},
                       {"QUORVEL_TEST_ENDPOINTS", (work_ / "endpoints.json").string()}};
    const platform::RunResult run = platform::run(options, std::chrono::seconds(90));
    nlohmann::json out;
    if (fs::exists(job.out)) out = nlohmann::json::parse(test::read_file(job.out));
    if (run.exit_code != 0 && run.exit_code != faults::kEndedStatus) ADD_FAILURE() << run.out << run.err;
    return {run.exit_code, out};
  }

  // Which plugins are wholly new; fails the test for one that is neither old nor new.
  std::set<std::string> new_ones(const Slot& slot, const std::string& when) {
    std::set<std::string> out;
    for (const Plugin& p : plugins_) {
      const auto now = tree(slot.engine / "custom_nodes" / p.target);
      if (now == new_.at(p.id)) {
        out.insert(p.id);
      } else {
        EXPECT_EQ(now, old_.at(p.id)) << p.id << " is neither as it was nor the new one " << when;
      }
    }
    EXPECT_EQ(tree(slot.engine / "custom_nodes" / "Mine"), mine_) << when;
    return out;
  }

  // The status says installed exactly for the new ones.
  void status_agrees(const Slot& slot, const std::set<std::string>& fresh, const std::string& when) {
    const auto reply = status(site_, slot.engine, slot.config);
    for (const auto& item : reply["components"]) {
      EXPECT_EQ(item["status"] == "installed", fresh.contains(item["id"].get<std::string>()))
          << item.dump() << " " << when;
    }
  }

  // The task of a synchronisation whose nth write found the disk full tells the truth: the ids
  // it installed are the new ones, and a failure names the full disk and each plugin, installed
  // or not.
  void task_tells_the_truth(const nlohmann::json& task, const std::set<std::string>& fresh, const std::string& when) {
    std::set<std::string> said;
    for (const auto& id : task.value("installed_ids", nlohmann::json::array())) said.insert(id.get<std::string>());
    EXPECT_EQ(said, fresh) << when << " " << task.dump();
    if (task.value("state", "") != "error") {
      EXPECT_EQ(task.value("state", ""), "done") << when << " " << task.dump();
      return;
    }
    std::string installed, missing;
    for (const Plugin& p : plugins_) {
      std::string& list = fresh.contains(p.id) ? installed : missing;
      list += (list.empty() ? "" : "、") + std::string(p.name);
    }
    std::string note = installed.empty() ? "" : "已同步：" + installed;
    if (!missing.empty()) note += (note.empty() ? "" : "；") + std::string("未同步：") + missing;
    EXPECT_EQ(task["message"], std::string(kDiskFullMessage) + "（" + note + "）") << when;
  }

  // The nth write of a synchronisation failed by `fault`; then the repair a start makes, here,
  // and the next synchronisation.
  void fail_at(const Slot& slot, std::size_t nth, faults::Fault fault, std::size_t writes) {
    const std::string when = std::string(fault == faults::Fault::no_space ? "full disk" : "ended") + " at write " +
                             std::to_string(nth) + " of " + std::to_string(writes);
    reset(slot);
    const auto [code, out] = sync_in_child(slot, nth, fault);
    if (fault == faults::Fault::no_space) {
      task_tells_the_truth(out["task"], new_ones(slot, "after the " + when), when);
    } else if (code != faults::kEndedStatus) {
      EXPECT_EQ(out["task"]["state"], "done") << when << " " << out.dump();
    }
    heal_backups(slot.engine, slot.config, load_manifest(site_));
    status_agrees(slot, new_ones(slot, "after the repair of the " + when), when);

    // The next synchronisation finishes the job and leaves nothing of ours behind.
    const nlohmann::json next = sync_in_child(slot, 0, faults::Fault::no_space).second;
    EXPECT_EQ(new_ones(slot, "after the next sync after the " + when).size(), plugins_.size()) << next.dump();
    EXPECT_TRUE(next["task"].value("state", "") == "done" ||
                next["task"].value("refused", "") == "当前没有可自动下载的待同步插件")
        << when << " " << next.dump();
    EXPECT_EQ(test::file_names(slot.engine / "custom_nodes"),
              (std::vector<std::string>{"Alpha", "Beta", "Mine", "gamma.py"}))
        << when;
    status_agrees(slot, {"alpha", "beta", "gamma"}, when);
  }

  const test::TempDir work_;
  std::optional<standins::OnlineStandin> online_;
  const fs::path site_ = work_ / "site";
  const std::vector<Plugin> plugins_ = {
      {"alpha", "插件甲", "Alpha",
       zip_of({{"Alpha/__init__.py", "alpha 2\n"}, {"Alpha/nodes/a.py", "a 2\n"}, {"Alpha/nodes/b.py", "b 2\n"}}),
       "alpha-v2.0.0.zip"},
      {"beta", "插件乙", "Beta", zip_of({{"__init__.py", "beta 2\n"}, {"lib/util.py", "util 2\n"}}), "beta-v2.0.0.zip"},
      {"gamma", "插件丙", "gamma.py", "gamma 2\n", "gamma-v2.0.0.py"},
  };
  std::map<std::string, std::map<std::string, std::string>> old_, new_;
  std::map<std::string, std::string> mine_;
};

TEST_F(ComponentSyncFaults, AWriteFailedInTurnLeavesEachPluginOldOrNewAndTheNextSyncFinishes) {
  // A clean run: the new trees and the number of writes.
  const Slot first = make_slot(0);
  reset(first);
  const nlohmann::json clean = sync_in_child(first, 0, faults::Fault::no_space).second;
  ASSERT_EQ(clean["task"]["state"], "done") << clean.dump();
  for (const Plugin& p : plugins_) new_[p.id] = tree(first.engine / "custom_nodes" / p.target);
  const std::size_t writes = clean["writes"].get<std::size_t>();
  ASSERT_GT(writes, 10u);

  // Every write, by each fault. A few at once.
  std::vector<std::pair<std::size_t, faults::Fault>> cases;
  for (const faults::Fault fault : {faults::Fault::no_space, faults::Fault::end_process}) {
    for (std::size_t nth = 1; nth <= writes; ++nth) cases.emplace_back(nth, fault);
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, slot = i == 0 ? first : make_slot(i)] {
      for (std::size_t at = next++; at < cases.size() && !::testing::Test::HasFailure(); at = next++) {
        fail_at(slot, cases[at].first, cases[at].second, writes);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace
}  // namespace quorvel::backend::maintenance
