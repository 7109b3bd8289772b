// The engine version switch failed at each of its file-system writes in turn, by a full disk or
// by the end of the process there (a kill): after the failure, or once a fresh process has run
// the repair, the folder is whole. Every tracked file holds the version before's content, the
// target's or the user's; the user's edits are in their files, or, on a version they were not
// made on, in the one stash the history (and the message) names, and `git stash pop` of it gives
// them back; nothing untracked was touched.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "backend/maintenance/comfy_updater.h"
#include "backend/maintenance/git_remote.h"
#include "comfy_git_fixture.h"
#include "support/write_faults.h"
#include "test_support.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;
namespace wf = test::write_faults;
using namespace std::chrono_literals;
using testing::git_in;

// What is at a path of the working tree: "-" for nothing, else its kind and content.
std::string fact_of(const fs::path& file) {
  struct stat facts {};
  if (::lstat(file.c_str(), &facts) != 0) return "-";
  if (S_ISLNK(facts.st_mode)) return "link:" + fs::read_symlink(file).string();
  if (S_ISDIR(facts.st_mode)) return "folder";
  return std::string((facts.st_mode & S_IXUSR) ? "exec:" : "file:") + test::read_file(file);
}

// The status of the tracked files, an intent-to-add entry and the one `git stash pop --index`
// makes of it (a staged empty file) written alike.
std::string tracked_status(const fs::path& engine, const std::set<std::string>& intent_to_add = {}) {
  std::string status = git_in(engine, {"status", "--porcelain", "--untracked-files=no"});
  for (const std::string& path : intent_to_add) {
    for (const char* form : {" A ", "AM "}) {
      const std::string line = form + path;
      if (const auto at = status.find(line); at != std::string::npos) status.replace(at, 3, "ita ");
    }
  }
  return status;
}

// The untracked files and their content.
std::map<std::string, std::string> untracked(const fs::path& engine) {
  std::map<std::string, std::string> found;
  std::string listed = git_in(engine, {"status", "--porcelain", "--untracked-files=all", "--ignored"});
  std::size_t start = 0;
  while (start < listed.size()) {
    std::size_t end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    const std::string line = listed.substr(start, end - start);
    if (line.starts_with("?? ") || line.starts_with("!! ")) found[line.substr(3)] = fact_of(engine / line.substr(3));
    start = end + 1;
  }
  return found;
}

// Every path and what it holds in a commit.
std::map<std::string, std::string> commit_facts(const fs::path& engine, const std::string& commit) {
  std::map<std::string, std::string> facts;
  const std::string listed = git_in(engine, {"ls-tree", "-r", commit});
  std::size_t start = 0;
  while (start < listed.size()) {
    std::size_t end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    const std::string line = listed.substr(start, end - start);  // "<mode> blob <id>\t<path>"
    const std::string path = line.substr(line.find('\t') + 1);
    const std::string mode = line.substr(0, 6);
    const std::string content = git_in(engine, {"cat-file", "blob", line.substr(12, 40)});
    // (git_in trims the last newline: the checks compare without it too.)
    facts[path] = (mode == "120000" ? "link:" : mode == "100755" ? "exec:" : "file:") + content;
    start = end + 1;
  }
  return facts;
}

struct Scenario {
  const char* name;
  const char* mode;
  const char* target;  // "0463" or "045": the fixture's commits
};

struct SwitchUnderFaults {
  testing::ComfyGitFixture fixture;
  std::string before, target, edited_on;  // commits: HEAD before, the target, the one the edits were made on
  std::set<std::string> intent_to_add{"planned.py"};
  std::vector<std::string> edit_paths{"nodes.py",  "main.py",       "catalogue.py", "catalogue.json",
                                      "comfy/sd.py", "staged_new.py", "planned.py"};
  std::map<std::string, std::string> user_files;  // the edited paths as the user left them
  std::string user_status;
  std::map<std::string, std::string> user_untracked;
  std::map<std::string, std::map<std::string, std::string>> versions;  // commit → path → fact
  const Scenario* scenario = nullptr;

  explicit SwitchUnderFaults(const Scenario& s) : scenario(&s) {
    set_git_remote_program(QUORVEL_EXE);
    set_remote_deadlines({});
    const fs::path engine = fixture.engine;
    // The edits: a small one (the fixture's nodes.py), a file larger than HEAD's, a deletion, a
    // mode change, a staged edit, a staged new file, an intent-to-add file.
    test::write_file(engine / "main.py", test::read_file(engine / "main.py") + std::string(64 << 10, '#') + "\n");
    fs::remove(engine / "catalogue.py");
    fs::permissions(engine / "catalogue.json", fs::perms::owner_exec, fs::perm_options::add);
    test::write_file(engine / "comfy" / "sd.py", "SD = 1  # staged\n");
    test::write_file(engine / "staged_new.py", "NEW = 1\n");
    git_in(engine, {"add", "comfy/sd.py", "staged_new.py"});
    test::write_file(engine / "planned.py", "PLANNED = 1\n");
    git_in(engine, {"add", "-N", "planned.py"});
    // No interpreter: the installer is another program, whose writes are not the switch's.
    fs::remove_all(engine / "venv");
    edited_on = fixture.commit_045;
    user_status = tracked_status(engine, intent_to_add);
    for (const std::string& path : edit_paths) user_files[path] = fact_of(engine / path);
    if (std::string(s.target) == "045") {
      // The rollback: the edits went into a stash with the update before it.
      auto updater = std::make_shared<ComfyUpdater>(hooks(root()));
      EXPECT_EQ(run(*updater, "update", "v0.46.3").state, "done");
      before = fixture.commit_0463;
      target = fixture.commit_045;
    } else {
      before = fixture.commit_045;
      target = fixture.commit_0463;
    }
    user_untracked = untracked(engine);
    for (const std::string& commit : {before, target}) versions[commit] = commit_facts(engine, commit);
  }

  fs::path root() const { return fixture.root.path(); }

  ComfyUpdaterHooks hooks(const fs::path& place) const {
    ComfyUpdaterHooks h;
    const std::string folder = (place / "engine").string();
    h.engine_folder = [folder] { return folder; };
    h.config_dir = place / "config";
    h.site = place / "site";
    h.engine_status = [] { return engine::ComfyStatus{}; };
    h.engine_control = [](const std::string&) {};
    h.busy_problem = [] { return std::optional<std::string>(); };
    h.sources = [] { return built_in_sources(); };
    return h;
  }

  static ComfyUpdateTask wait_end(ComfyUpdater& updater) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const ComfyUpdateTask task = updater.task();
      if (task.state == "done" || task.state == "error" || task.state == "idle") return task;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the switch did not end within 60 s";
    return updater.task();
  }

  ComfyUpdateTask run(ComfyUpdater& updater, const std::string& mode, const std::string& target_name) const {
    updater.start_operation({{"mode", mode}, {"target", target_name}});
    return wait_end(updater);
  }

  std::string target_name() const { return std::string(scenario->target) == "045" ? "v0.45.0" : "v0.46.3"; }

  // A copy of the engine folder and the configuration folder to fail a switch in.
  fs::path copy_to(const fs::path& place) const {
    fs::create_directories(place);
    fs::copy(fixture.engine, place / "engine", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (fs::exists(fixture.root / "config")) fs::copy(fixture.root / "config", place / "config", fs::copy_options::recursive);
    return place;
  }

  // The writes of the whole switch.
  std::size_t count_writes() const {
    test::TempDir place;
    copy_to(place / "p");
    auto updater = std::make_shared<ComfyUpdater>(hooks(place / "p"));
    wf::arm(0, wf::Fault::no_space);
    const ComfyUpdateTask task = run(*updater, scenario->mode, target_name());
    const std::size_t writes = wf::disarm();
    EXPECT_EQ(task.state, "done") << task.error;
    check(place / "p", task, "no fault");
    return writes;
  }

  // The switch with its `nth` write failed by `fault`, then the repair in this process (for an
  // ended process, a fresh updater as at the next start), then the checks. False once the switch
  // ran to its end without reaching that write.
  bool fail_at(std::size_t nth, wf::Fault fault) const {
    test::TempDir place_dir;
    const fs::path place = copy_to(place_dir / "p");
    const std::string what = std::string(fault == wf::Fault::no_space ? "full disk" : "ended") + " at write " +
                             std::to_string(nth);
    ComfyUpdateTask task;
    bool reached = true;
    if (fault == wf::Fault::no_space) {
      auto updater = std::make_shared<ComfyUpdater>(hooks(place));
      wf::arm(nth, fault);
      task = run(*updater, scenario->mode, target_name());
      reached = wf::disarm() >= nth;
    } else {
      const pid_t child = ::fork();
      if (child == 0) {
        auto updater = std::make_shared<ComfyUpdater>(hooks(place));
        wf::arm(nth, fault);
        updater->start_operation({{"mode", scenario->mode}, {"target", target_name()}});
        const ComfyUpdateTask ended = wait_end(*updater);
        wf::disarm();
        ::_exit(ended.state == "done" ? 0 : 1);
      }
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + 90s;
      while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(child, SIGKILL);
          ::waitpid(child, &status, 0);
          ADD_FAILURE() << what << ": the switch did not end within 90 s";
          return false;
        }
        std::this_thread::sleep_for(5ms);
      }
      reached = WIFEXITED(status) && WEXITSTATUS(status) == wf::kEndedStatus;
    }
    if (!reached) return false;
    // The repair a start runs, when the switch left its record.
    if (fs::exists(place / "config" / kComfyPendingFile)) {
      auto restarted = std::make_shared<ComfyUpdater>(hooks(place));
      restarted->recover_interrupted();
      task = wait_end(*restarted);
      EXPECT_NE(task.state, "error") << what << ": " << task.error;
    }
    check(place, task, what);
    return true;
  }

  // The checks of the folder at `place` once the switch (and any repair) ended with `task`.
  void check(const fs::path& place, const ComfyUpdateTask& task, const std::string& what) const {
    SCOPED_TRACE(std::string(scenario->name) + ", " + what + ": " + task.message + task.error + task.warning);
    const fs::path engine = place / "engine";
    EXPECT_FALSE(fs::exists(place / "config" / kComfyPendingFile));
    const std::string head = git_in(engine, {"rev-parse", "HEAD"});
    ASSERT_TRUE(head == before || head == target) << head;
    // Every tracked file: the version before's, the target's or the user's.
    std::set<std::string> paths(edit_paths.begin(), edit_paths.end());
    for (const auto& [commit, facts] : versions) {
      for (const auto& [path, fact] : facts) paths.insert(path);
    }
    for (const std::string& path : paths) {
      const std::string now = fact_of(engine / path);
      std::set<std::string> allowed;
      for (const auto& [commit, facts] : versions) {
        const auto it = facts.find(path);
        allowed.insert(it == facts.end() ? "-" : it->second);
      }
      if (const auto it = user_files.find(path); it != user_files.end()) allowed.insert(it->second);
      // git_in trims the last newline of the versions' contents.
      std::string trimmed = now;
      while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
      EXPECT_TRUE(allowed.contains(now) || allowed.contains(trimmed)) << path << " holds " << now.substr(0, 80);
    }
    EXPECT_EQ(untracked(engine), user_untracked);
    // The edits: in their files on the version they were made on, else in the stash the history names.
    if (head == edited_on && tracked_status(engine, intent_to_add) == user_status) {
      for (const std::string& path : edit_paths) EXPECT_EQ(fact_of(engine / path), user_files.at(path)) << path;
      return;
    }
    EXPECT_TRUE(head != edited_on || head == target) << "the version before, with the edits not in their files";
    EXPECT_EQ(tracked_status(engine), "");
    std::string stash_name, stash_commit;
    const auto history = nlohmann::json::parse(test::read_file(place / "config" / kComfyHistoryFile))["snapshots"];
    for (const auto& entry : history) {
      if (entry["commit"] == edited_on) {
        stash_name = entry.value("stash", "");
        stash_commit = entry.value("stash_commit", "");
      }
    }
    ASSERT_FALSE(stash_name.empty()) << "no snapshot names the stash of the edits";
    EXPECT_NE(git_in(engine, {"stash", "list", "--format=%H"}).find(stash_commit), std::string::npos);
    if (head == target && !(task.message + task.error + task.warning).empty()) {
      EXPECT_NE((task.message + task.error + task.warning).find("「" + stash_name + "」"), std::string::npos);
    }
    // `git stash pop` of it on the version they were made on gives them back.
    test::TempDir popped;
    fs::copy(engine, popped / "e", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    git_in(popped / "e", {"checkout", "-q", "-f", "--detach", edited_on});
    const std::string list = git_in(popped / "e", {"stash", "list", "--format=%H"});
    const std::size_t index = std::count(list.begin(), list.begin() + list.find(stash_commit), '\n');
    git_in(popped / "e", {"stash", "pop", "-q", "--index", "stash@{" + std::to_string(index) + "}"});
    EXPECT_EQ(tracked_status(popped / "e", intent_to_add), user_status);
    for (const std::string& path : edit_paths) EXPECT_EQ(fact_of(popped / "e" / path), user_files.at(path)) << path;
  }
};

const Scenario kScenarios[] = {{"update", "update", "0463"}, {"rollback", "rollback", "045"}};

// One part of the writes, so that the parts run side by side.
constexpr std::size_t kParts = 4;

struct Part {
  std::size_t scenario;
  wf::Fault fault;
  std::size_t part;
};

class SwitchFailedAtEachWrite : public ::testing::TestWithParam<Part> {};

TEST_P(SwitchFailedAtEachWrite, LeavesTheFolderWhole) {
  const Part p = GetParam();
  SwitchUnderFaults faults(kScenarios[p.scenario]);
  const std::size_t total = faults.count_writes();
  ASSERT_GT(total, 10u);
  for (std::size_t nth = p.part + 1; nth <= total; nth += kParts) {
    if (!faults.fail_at(nth, p.fault)) break;
    if (HasFatalFailure()) return;
  }
}

std::vector<Part> all_parts() {
  std::vector<Part> parts;
  for (std::size_t s = 0; s < std::size(kScenarios); ++s) {
    for (const wf::Fault fault : {wf::Fault::no_space, wf::Fault::end_process}) {
      for (std::size_t part = 0; part < kParts; ++part) parts.push_back({s, fault, part});
    }
  }
  return parts;
}

INSTANTIATE_TEST_SUITE_P(Writes, SwitchFailedAtEachWrite, ::testing::ValuesIn(all_parts()),
                         [](const ::testing::TestParamInfo<Part>& info) {
                           return std::string(kScenarios[info.param.scenario].name) +
                                  (info.param.fault == wf::Fault::no_space ? "_FullDisk_" : "_Ended_") +
                                  std::to_string(info.param.part);
                         });

}  // namespace
}  // namespace quorvel::backend::maintenance
