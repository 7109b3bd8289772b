// The engine version switch on a real repository: update, the same tag again, rollback,
// refused targets, dependencies, a failing stash, a hanging origin, busy refusals and the
// snapshots offered afterwards.
#include "backend/maintenance/comfy_updater.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "backend/errors.h"
#include "common/file_text.h"
#include "backend/engine/runtime.h"
#include "backend/maintenance/busy_guard.h"
#include "backend/maintenance/comfy_repo.h"
#include "backend/maintenance/git_remote.h"
#include "backend/maintenance/runtime_components.h"
#include "backend/backend_harness.h"
#include "comfy_git_fixture.h"
#include "maintenance_fixture.h"
#include "nearly_full_disk.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A scripted engine: running or not, every control recorded.
struct SwitchEngine {
  std::mutex lock;
  bool running = true;
  std::vector<std::string> controls;
};

class ComfySwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    set_git_remote_program(QUORVEL_EXE);
    set_remote_deadlines({});
    updater = std::make_shared<ComfyUpdater>(hooks());
  }
  void TearDown() override { set_remote_deadlines({}); }

  ComfyUpdaterHooks hooks() {
    ComfyUpdaterHooks h;
    h.sources = [this] { return sources; };
    h.engine_folder = [this] { return folder; };
    h.config_dir = fixture.root / "config";
    h.site = fixture.root / "site";
    h.engine_status = [this] {
      std::lock_guard guard(engine->lock);
      engine::ComfyStatus s;
      s.state = engine->running ? "running" : "stopped";
      s.online = engine->running;
      s.controllable = true;
      return s;
    };
    h.engine_control = [this](const std::string& action) {
      std::lock_guard guard(engine->lock);
      engine->controls.push_back(action);
      engine->running = action == "start";
    };
    h.busy_problem = [this]() -> std::optional<std::string> { return busy; };
    return h;
  }

  // Starts a switch and waits for its end; the task.
  ComfyUpdateTask run(const std::string& mode, const std::string& target) {
    updater->start_operation({{"mode", mode}, {"target", target}});
    EXPECT_TRUE(wait_until([&] {
      const std::string state = updater->task().state;
      return state == "done" || state == "error";
    }));
    return updater->task();
  }

  // An update to `target` with the engine folder on a disk of its own (`size` bytes) that has
  // `left` bytes free; nothing when such a disk cannot be mounted here (`disk->why_not` says why).
  std::optional<ComfyUpdateTask> run_on_nearly_full_disk(const std::string& target, std::uintmax_t left = 1 << 20,
                                                         std::uintmax_t size = 16 << 20) {
    disk = std::make_unique<test::NearlyFullDisk>(fixture.engine, size);
    if (!disk->mounted()) return std::nullopt;
    disk->fill_leaving(left);
    return run("update", target);
  }

  // A switch that ended in "error" left everything as it was: HEAD at `head`, the edits in their
  // files (`edits`: git's short status of tracked files), no stash, no backup reference, no
  // record, and the engine running.
  void expect_nothing_switched(const std::string& head, const std::string& edits) {
    EXPECT_EQ(updater->task().state, "error");
    EXPECT_EQ(updater->task().warning, "");
    EXPECT_EQ(fixture.head(), head);
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
    EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), edits);
    EXPECT_EQ(fixture.stashes(), "");
    EXPECT_EQ(fixture.backups(), "");
    EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile));
    EXPECT_TRUE(engine->running);
  }

  // The message of the newest stash, without the "On <branch>: " git puts before it.
  std::string newest_stash_name() {
    const std::string listed = testing::git_in(fixture.engine, {"stash", "list", "-1", "--format=%gs"});
    const auto at = listed.find("quorvel-before-");
    return at == std::string::npos ? listed : listed.substr(at);
  }

  nlohmann::json history() {
    return nlohmann::json::parse(test::read_file(fixture.root / "config" / kComfyHistoryFile))["snapshots"];
  }

  testing::ComfyGitFixture fixture;
  std::string folder = fixture.engine.string();
  std::shared_ptr<SwitchEngine> engine = std::make_shared<SwitchEngine>();
  std::optional<std::string> busy;
  RemoteSources sources = built_in_sources();
  std::shared_ptr<ComfyUpdater> updater;
  std::unique_ptr<test::NearlyFullDisk> disk;  // unmounted before the fixture's folders go
};

TEST_F(ComfySwitch, UpdateKeepsEverythingOfTheUser) {
  const std::string before = fixture.head();
  const ComfyUpdateTask task = run("update", "v0.46.3");
  ASSERT_EQ(task.state, "done") << task.error;
  // The edit was set aside: the message says what, where, and when it comes back.
  const std::string stash_name = newest_stash_name();
  EXPECT_EQ(task.message, "已更新至 v0.46.3（已同步依赖）。本地修改（nodes.py）已存入 ComfyUI 目录的 Git 储藏「" + stash_name +
                              "」，切换回 v0.45.0 时会自动放回。");
  EXPECT_TRUE(task.deps_synced);
  EXPECT_TRUE(task.restarted);
  EXPECT_EQ(task.warning, "");
  EXPECT_EQ(engine->controls, (std::vector<std::string>{"stop", "start"}));
  // HEAD detached at the tag's commit; the backup reference at the old commit.
  EXPECT_EQ(fixture.head(), fixture.commit_0463);
  EXPECT_EQ(testing::git_in(fixture.engine, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
  const std::string backups = testing::git_in(fixture.engine, {"for-each-ref", "--format=%(objectname)", "refs/quorvel-backup/"});
  EXPECT_EQ(backups, before);
  // The edit is in the stash under its message; the tracked file now holds the release.
  const std::string stash = testing::git_in(fixture.engine, {"stash", "list", "--format=%gs %an"});
  EXPECT_NE(stash.find("quorvel-before-update-"), std::string::npos) << stash;
  EXPECT_NE(stash.find("Quorvel"), std::string::npos) << stash;
  EXPECT_EQ(testing::git_in(fixture.engine, {"stash", "show", "-p", "stash@{0}"}).find("my edit") != std::string::npos, true);
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 2\n");
  // Untracked content untouched.
  EXPECT_EQ(test::read_file(fixture.engine / "models/checkpoints/model.safetensors"), "weights");
  EXPECT_EQ(test::read_file(fixture.engine / "custom_nodes/plugin/__init__.py"), "PLUGIN = 1\n");
  EXPECT_EQ(test::read_file(fixture.engine / "output/picture.png"), "png");
  // The snapshot of the state before.
  const auto snapshots = history();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["tag"], "v0.45.0");
  EXPECT_EQ(snapshots[0]["commit"], before);
  EXPECT_EQ(snapshots[0]["short_commit"], before.substr(0, 8));
  EXPECT_EQ(snapshots[0]["requirements_hash"], sha256_hex(std::string_view("aiohttp\n")));
  EXPECT_EQ(snapshots[0]["backup_ref"].get<std::string>().rfind("refs/quorvel-backup/", 0), 0u);
  // The installer ran by argv with the requirements of the new version.
  const std::string argv = test::read_file(fixture.installer_log);
  EXPECT_EQ(argv.rfind("-s\n-m\npip\ninstall\n-r\n" + (fixture.engine / "requirements.txt").string() +
                           "\n--disable-pip-version-check\n", 0), 0u) << argv;

  // The same tag again: nothing checked out, no snapshot.
  const ComfyUpdateTask again = run("update", "v0.46.3");
  ASSERT_EQ(again.state, "done") << again.error;
  EXPECT_EQ(again.message, "当前已是 v0.46.3");
  EXPECT_FALSE(again.restarted);
  EXPECT_EQ(history().size(), 1u);
  EXPECT_TRUE(engine->running);
}

TEST_F(ComfySwitch, RollbackByPrefixAndRefusedTargets) {
  ASSERT_EQ(run("update", "v0.46.3").state, "done");
  const ComfyUpdateTask back = run("rollback", fixture.commit_045.substr(0, 7));
  ASSERT_EQ(back.state, "done") << back.error;
  EXPECT_EQ(back.message.rfind("已回撤至 v0.45.0", 0), 0u) << back.message;
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  // The snapshot from before the last switch comes first, never one for HEAD.
  const auto status = updater->status();
  ASSERT_TRUE(status["can_rollback"].get<bool>());
  EXPECT_EQ(status["previous_snapshot"]["commit"], fixture.commit_0463);
  EXPECT_EQ(status["previous_snapshot"]["tag"], "v0.46.3");
  for (const auto& snapshot : status["snapshots"]) EXPECT_NE(snapshot["commit"], fixture.commit_045);
  EXPECT_EQ(status["current_version"], "v0.45.0");

  struct Refusal {
    const char* mode;
    const char* target;
    const char* message;
  };
  const Refusal refusals[] = {
      {"update", "V0.46.3", "仅支持更新到正式版（例如 v0.45.0），不支持测试版"},
      {"update", "v0.46.3-rc1", "仅支持更新到正式版（例如 v0.45.0），不支持测试版"},
      {"update", "abcdef0", "仅支持更新到正式版（例如 v0.45.0），不支持测试版"},
      {"update", "abc", "仅支持更新到正式版（例如 v0.45.0），不支持测试版"},
      {"rollback", "abc", "请选择有效的回撤版本"},
      {"rollback", "V0.45.0", "请选择有效的回撤版本"},
      {"upgrade", "v0.46.3", "操作类型无效"},
  };
  for (const Refusal& r : refusals) {
    try {
      updater->start_operation({{"mode", r.mode}, {"target", r.target}});
      ADD_FAILURE() << r.target << " was accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), r.message) << r.target;
    }
  }
  // A prefix that names no commit.
  const ComfyUpdateTask missing = run("rollback", "0000000");
  EXPECT_EQ(missing.state, "error");
  EXPECT_EQ(missing.error, "找不到可回撤的历史版本记录");
  EXPECT_EQ(fixture.head(), fixture.commit_045);
}

// The edits a switch set aside come back into their files when a later switch returns to the
// version they were made on; edits made meanwhile are set aside in their turn, and a stash the
// user dropped is named as gone.
TEST_F(ComfySwitch, ReturningToAVersionPutsItsEditsBack) {
  test::write_file(fixture.engine / "comfy" / "sd.py", "SD = 1  # my second edit\n");
  ASSERT_EQ(run("update", "v0.46.3").state, "done");
  const std::string on_045 = newest_stash_name();
  const auto snapshot = history()[0];
  EXPECT_EQ(snapshot["stash"], on_045);
  EXPECT_EQ(snapshot["stash_files"], nlohmann::json::array({"comfy/sd.py", "nodes.py"}));

  test::write_file(fixture.engine / "nodes.py", "NODES = 2  # edited on 0.46.3\n");
  const ComfyUpdateTask back = run("rollback", fixture.commit_045);
  ASSERT_EQ(back.state, "done") << back.error;
  const std::string on_0463 = newest_stash_name();
  EXPECT_EQ(back.message, "已回撤至 v0.45.0（已同步依赖）。本地修改（nodes.py）已存入 ComfyUI 目录的 Git 储藏「" + on_0463 +
                              "」，切换回 v0.46.3 时会自动放回。之前在 v0.45.0 上的本地修改（comfy/sd.py、nodes.py）已放回。");
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  EXPECT_EQ(test::read_file(fixture.engine / "comfy" / "sd.py"), "SD = 1  # my second edit\n");
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), " M comfy/sd.py\n M nodes.py");
  EXPECT_EQ(fixture.stashes().find('\n'), std::string::npos) << "the put back stash is dropped: " << fixture.stashes();

  // Forward again: the edit made on v0.46.3 comes back.
  const ComfyUpdateTask forward = run("update", "v0.46.3");
  ASSERT_EQ(forward.state, "done") << forward.error;
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 2  # edited on 0.46.3\n");
  EXPECT_EQ(test::read_file(fixture.engine / "comfy" / "sd.py"), "SD = 2\n");
  EXPECT_NE(forward.message.find("之前在 v0.46.3 上的本地修改（nodes.py）已放回。"), std::string::npos) << forward.message;

  // The stash of the edits on v0.45.0 dropped by hand: the rollback says it cannot bring them.
  const std::string dropped = newest_stash_name();
  testing::git_in(fixture.engine, {"stash", "clear"});
  const ComfyUpdateTask without = run("rollback", fixture.commit_045);
  ASSERT_EQ(without.state, "done") << without.error;
  EXPECT_NE(without.message.find("之前在 v0.45.0 上的本地修改所在的 Git 储藏「" + dropped + "」已不存在，未能放回。"),
            std::string::npos)
      << without.message;
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1\n");
}

TEST_F(ComfySwitch, DependenciesOnlyWhenRequirementsChanged) {
  // Unchanged requirements: no installer run.
  ASSERT_EQ(run("update", "v0.46.3").state, "done");
  fs::remove(fixture.installer_log);
  testing::git_in(fixture.source, {"commit", "-q", "--allow-empty", "-m", "v0.46.4"});
  testing::git_in(fixture.source, {"tag", "v0.46.4"});
  testing::git_in(fixture.source, {"push", "-q", fixture.origin.string(), "v0.46.4"});
  const ComfyUpdateTask same = run("update", "v0.46.4");
  ASSERT_EQ(same.state, "done") << same.error;
  EXPECT_FALSE(same.deps_synced);
  EXPECT_EQ(same.message, "已更新至 v0.46.4");
  EXPECT_FALSE(fs::exists(fixture.installer_log));
  // A failing installer: done, with the warning.
  test::write_file(fixture.installer_code, "1");
  const ComfyUpdateTask failed = run("rollback", "v0.45.0");
  ASSERT_EQ(failed.state, "done") << failed.error;
  EXPECT_FALSE(failed.deps_synced);
  EXPECT_EQ(failed.warning, "主程序版本已切换，但部分 Python 依赖同步未完成；若启动异常可稍后重试或一键回撤。");
  EXPECT_TRUE(fs::exists(fixture.installer_log));
}

TEST_F(ComfySwitch, NoInterpreterWarns) {
  fs::remove_all(fixture.engine / "venv");
  const ComfyUpdateTask task = run("update", "v0.46.3");
  ASSERT_EQ(task.state, "done") << task.error;
  EXPECT_EQ(task.warning, "主程序版本已切换，未找到便携 Python，请手动检查依赖。");
}

TEST_F(ComfySwitch, FailingStashCancelsBeforeTheCheckout) {
  test::write_file(fixture.engine / ".git" / "index.lock", "");
  const ComfyUpdateTask task = run("update", "v0.46.3");
  EXPECT_EQ(task.state, "error");
  EXPECT_EQ(task.error, "无法保存 ComfyUI 目录中的本地修改，已取消切换");
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  fs::remove(fixture.engine / ".git" / "index.lock");
  EXPECT_EQ(testing::git_in(fixture.engine, {"stash", "list"}), "");
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}),  " M nodes.py");
  EXPECT_EQ(engine->controls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyHistoryFile));
  EXPECT_EQ(fixture.backups(), "");  // HEAD did not move
}

TEST_F(ComfySwitch, UntrackedFileInTheWayCancelsAndKeepsTheOldFiles) {
  test::write_file(fixture.engine / "extras" / "new_node.py", "MINE = 1\n");
  const ComfyUpdateTask task = run("update", "v0.46.3");
  EXPECT_EQ(task.state, "error");
  EXPECT_EQ(task.error, "目标版本的文件与 ComfyUI 目录中未纳入版本管理的文件「extras/new_node.py」同名，已取消切换");
  EXPECT_EQ(test::read_file(fixture.engine / "extras" / "new_node.py"), "MINE = 1\n");
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  // The edit stays in its file; nothing was stashed, no backup made.
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), " M nodes.py");
  EXPECT_EQ(fixture.stashes(), "");
  EXPECT_EQ(fixture.backups(), "");
  EXPECT_EQ(test::read_file(fixture.engine / "requirements.txt"), "aiohttp\n");
  EXPECT_TRUE(engine->running);
}

// A new file the user staged where the target brings one is an edit the stash keeps, not a file
// in the way.
TEST_F(ComfySwitch, StagedNewFileAtATargetPathGoesIntoTheStash) {
  test::write_file(fixture.engine / "extras" / "new_node.py", "MINE = 1\n");
  testing::git_in(fixture.engine, {"add", "extras/new_node.py"});
  const ComfyUpdateTask task = run("update", "v0.46.3");
  ASSERT_EQ(task.state, "done") << task.error;
  EXPECT_EQ(test::read_file(fixture.engine / "extras" / "new_node.py"), "NEW = 1\n");
  EXPECT_EQ(testing::git_in(fixture.engine, {"show", "stash@{0}:extras/new_node.py"}), "MINE = 1");
}

// A switch that checks nothing out leaves the edits in their files, stashes nothing and makes
// no backup reference.
TEST_F(ComfySwitch, NoCheckoutLeavesTheEditsInTheirFiles) {
  struct Case {
    const char* name;
    const char* mode;
    const char* target;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"the fetch fails", "update", "v0.46.3", "error", "检查或拉取 ComfyUI 更新失败，请稍后重试"},
      {"already there", "update", "v0.45.0", "done", "当前已是 v0.45.0"},
      {"no such commit", "rollback", "0000000", "error", "找不到可回撤的历史版本记录"},
      {"no such tag", "rollback", "v0.9.9", "error", "检查或拉取 ComfyUI 更新失败，请稍后重试"},
  };
  for (const Case& c : cases) {
    const bool unreachable = std::string(c.name) == "the fetch fails";
    testing::git_in(fixture.engine, {"remote", "set-url", "origin",
                                     unreachable ? (fixture.root / "gone.git").string() : fixture.origin.string()});
    const ComfyUpdateTask task = run(c.mode, c.target);
    EXPECT_EQ(task.state, c.state) << c.name;
    EXPECT_EQ(task.message, c.message) << c.name;
    EXPECT_EQ(fixture.head(), fixture.commit_045) << c.name;
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n") << c.name;
    EXPECT_EQ(fixture.stashes(), "") << c.name;
    EXPECT_EQ(fixture.backups(), "") << c.name;
    EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile)) << c.name;
    EXPECT_TRUE(engine->running) << c.name;
  }
}

// A checkout that fails after the edits were stashed (a file appeared in the way meanwhile)
// puts them back into their files, and leaves no backup reference and no record.
TEST_F(ComfySwitch, CheckoutFailingAfterTheStashPutsTheEditsBack) {
  ComfyUpdaterHooks h = hooks();
  h.at_checkout = [this] {
    test::write_file(fixture.engine / "extras" / "new_node.py", "MINE = 1\n");
    return false;
  };
  updater = std::make_shared<ComfyUpdater>(h);
  const ComfyUpdateTask task = run("update", "v0.46.3");
  EXPECT_EQ(task.state, "error");
  EXPECT_EQ(task.error, "目标版本的文件与 ComfyUI 目录中未纳入版本管理的文件「extras/new_node.py」同名，已取消切换");
  EXPECT_EQ(task.warning, "");
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  EXPECT_EQ(test::read_file(fixture.engine / "extras" / "new_node.py"), "MINE = 1\n");
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), " M nodes.py");
  EXPECT_EQ(fixture.stashes(), "");
  EXPECT_EQ(fixture.backups(), "");
  EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile));
  EXPECT_TRUE(engine->running);
}

// A symbolic link at a tracked path (file or folder, in the current version or the target) is
// never written through: the switch is refused before anything is stashed or written.
TEST_F(ComfySwitch, SymbolicLinksAtTrackedPathsAreRefused) {
  const fs::path outside = fixture.root / "outside";
  struct Case {
    const char* path;      // replaced by a link
    fs::path points_to;    // what it points to, outside the engine folder
    bool folder;
  };
  const Case cases[] = {
      {"comfy/sd.py", outside / "sd.py", false},      // a tracked file the target changes
      {"catalogue.json", outside / "catalogue.json", false},  // a tracked file the target keeps
      {"comfy", outside / "comfy", true},             // a tracked folder
      {"extras", outside / "extras", true},           // a folder the target brings
  };
  for (const Case& c : cases) {
    fs::remove_all(outside);
    fs::create_directories(outside);
    const fs::path link = fixture.engine / c.path;
    if (c.folder) {
      fs::create_directories(c.points_to);
      test::write_file(c.points_to / "sd.py", "OUTSIDE\n");
      fs::create_directory_symlink(c.points_to, fixture.root / "link.tmp");
    } else {
      test::write_file(c.points_to, "OUTSIDE\n");
      fs::create_symlink(c.points_to, fixture.root / "link.tmp");
    }
    const fs::path saved = fixture.root / "saved.tmp";
    if (fs::exists(link)) fs::rename(link, saved);
    fs::rename(fixture.root / "link.tmp", link);

    const ComfyUpdateTask task = run("update", "v0.46.3");
    EXPECT_EQ(task.state, "error") << c.path;
    EXPECT_EQ(task.error, std::string("ComfyUI 目录中的「") + c.path + "」是指向别处的链接，切换会改写目录之外的文件，已取消切换")
        << c.path;
    EXPECT_EQ(fixture.head(), fixture.commit_045) << c.path;
    // Nothing written through the link, nothing stashed, no backup.
    if (c.folder) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(c.points_to)) names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"sd.py"}) << c.path;
      EXPECT_EQ(test::read_file(c.points_to / "sd.py"), "OUTSIDE\n") << c.path;
    } else {
      EXPECT_EQ(test::read_file(c.points_to), "OUTSIDE\n") << c.path;
    }
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n") << c.path;
    EXPECT_EQ(fixture.stashes(), "") << c.path;
    EXPECT_EQ(fixture.backups(), "") << c.path;

    fs::remove(link);
    if (fs::exists(saved)) fs::rename(saved, link);
  }
  // With the links gone the switch goes through.
  EXPECT_EQ(run("update", "v0.46.3").state, "done");
  EXPECT_EQ(test::read_file(fixture.engine / "comfy/sd.py"), "SD = 2\n");
}

// Tags made on top of the fixture's source and pushed to origin: each writes its files and is
// tagged `tag`.
void release_on_origin(testing::ComfyGitFixture& fixture, const std::string& tag,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, content] : files) test::write_file(fixture.source / path, content);
  testing::git_in(fixture.source, {"add", "-A"});
  testing::git_in(fixture.source, {"commit", "-q", "-m", tag});
  testing::git_in(fixture.source, {"tag", tag});
  testing::git_in(fixture.source, {"push", "-q", fixture.origin.string(), tag});
}

// Moves models/, output/ and custom_nodes/ to another disk and links them back; the folder they
// went to.
fs::path link_elsewhere(const testing::ComfyGitFixture& fixture) {
  const fs::path other = fixture.root / "other-disk";
  fs::create_directories(other);
  for (const char* name : {"models", "output", "custom_nodes"}) {
    fs::rename(fixture.engine / name, other / name);
    fs::create_directory_symlink(other / name, fixture.engine / name);
  }
  return other;
}

// models/, output/ and custom_nodes/ moved to another disk and linked back, while the repository
// tracks placeholders in them: a switch that writes nothing there goes through and leaves them
// alone; one whose target changes a file there is refused.
TEST_F(ComfySwitch, LinkedFoldersRefuseOnlyASwitchThatWritesThere) {
  release_on_origin(fixture, "v0.46.4", {{"models/checkpoints/put_checkpoints_here", ""},
                                         {"output/_output_images_will_be_put_here", ""},
                                         {"custom_nodes/example_node.py.example", "EXAMPLE = 1\n"}});
  release_on_origin(fixture, "v0.46.5", {{"nodes.py", "NODES = 5\n"}});
  release_on_origin(fixture, "v0.46.6", {{"models/checkpoints/put_checkpoints_here", "put them here\n"}});
  ASSERT_EQ(run("update", "v0.46.4").state, "done");
  const fs::path other = link_elsewhere(fixture);
  // A placeholder the user removed over there: nothing writes it back through the link.
  fs::remove(other / "output/_output_images_will_be_put_here");

  const ComfyUpdateTask through = run("update", "v0.46.5");
  ASSERT_EQ(through.state, "done") << through.error;
  EXPECT_EQ(fixture.head(), testing::git_in(fixture.origin, {"rev-parse", "v0.46.5^{commit}"}));
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 5\n");
  for (const char* name : {"models", "output", "custom_nodes"}) EXPECT_TRUE(fs::is_symlink(fixture.engine / name)) << name;
  EXPECT_EQ(test::read_file(other / "models/checkpoints/model.safetensors"), "weights");
  EXPECT_EQ(test::read_file(other / "custom_nodes/plugin/__init__.py"), "PLUGIN = 1\n");
  EXPECT_EQ(test::read_file(other / "custom_nodes/example_node.py.example"), "EXAMPLE = 1\n");
  EXPECT_EQ(test::read_file(other / "output/picture.png"), "png");
  EXPECT_FALSE(fs::exists(other / "output/_output_images_will_be_put_here"));

  // Killed in the checkout of a switch back to v0.46.4, and repaired at the next start: the way
  // back writes only what the switch would have, so the links stay links.
  ComfyUpdaterHooks h = hooks();
  h.at_checkout = [] { return true; };
  auto killed = std::make_shared<ComfyUpdater>(h);
  killed->start_operation({{"mode", "rollback"}, {"target", "v0.46.4"}});
  ASSERT_TRUE(wait_until([&] { return killed->task().state == "checking_out" && !engine::folder_rewrite_refusal(); }));
  auto restarted = std::make_shared<ComfyUpdater>(hooks());
  restarted->recover_interrupted();
  ASSERT_TRUE(wait_until([&] { return restarted->task().state == "done"; })) << restarted->task().error;
  for (const char* name : {"models", "output", "custom_nodes"}) EXPECT_TRUE(fs::is_symlink(fixture.engine / name)) << name;
  EXPECT_FALSE(fs::exists(other / "output/_output_images_will_be_put_here"));
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 5\n");

  const ComfyUpdateTask refused = run("update", "v0.46.6");
  EXPECT_EQ(refused.state, "error");
  EXPECT_EQ(refused.error, "ComfyUI 目录中的「models」是指向别处的链接，切换会改写目录之外的文件，已取消切换");
  EXPECT_EQ(test::read_file(other / "models/checkpoints/put_checkpoints_here"), "");
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 5\n");
}

// Every access to what some folders hold, as the kernel reports it: a file or folder opened,
// made, written, changed, removed or moved there.
class AccessWatch {
 public:
  explicit AccessWatch(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& folder : folders) {
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS & ~(IN_ACCESS | IN_CLOSE_NOWRITE));
      if (wd >= 0) folders_[wd] = folder;
    }
  }
  ~AccessWatch() { ::close(fd_); }
  AccessWatch(const AccessWatch&) = delete;
  AccessWatch& operator=(const AccessWatch&) = delete;

  // What was touched so far, one "<folder>/<name>" per event ("<folder>/" for the folder itself).
  std::vector<std::string> touched() {
    std::vector<std::string> found;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (!(event->mask & IN_IGNORED)) {
          found.push_back(folders_[event->wd].string() + "/" + (event->len ? event->name : ""));
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return found;
  }

 private:
  int fd_;
  std::map<int, fs::path> folders_;
};

// An engine folder laid out as the engine's own repository is: models/, output/ and
// custom_nodes/ ignored except for the placeholders it tracks in them. The user moved the three
// to another disk and linked them back. A switch that changes nothing behind the links, with
// edits elsewhere or without, never opens, writes or removes anything behind a link; the edits
// are set aside and come back with the switch back.
TEST_F(ComfySwitch, LinkedFoldersStayUntouchedWhileEditsElsewhereAreSetAside) {
  release_on_origin(fixture, "v0.46.4", {{"models/checkpoints/put_checkpoints_here", ""},
                                         {"models/loras/put_loras_here", ""},
                                         {"output/_output_images_will_be_put_here", ""},
                                         {"custom_nodes/example_node.py.example", "EXAMPLE = 1\n"}});
  testing::git_in(fixture.engine, {"checkout", "--", "nodes.py"});
  release_on_origin(fixture, "v0.46.5", {{".gitignore", "venv/\n/models/\n/output/\n/custom_nodes/\n"
                                                        "!custom_nodes/example_node.py.example\n"}});
  release_on_origin(fixture, "v0.46.6", {{"nodes.py", "NODES = 6\n"}});
  ASSERT_EQ(run("update", "v0.46.5").state, "done");
  const fs::path other = link_elsewhere(fixture);
  // A placeholder the user removed over there.
  fs::remove(other / "models/loras/put_loras_here");
  const std::vector<fs::path> behind = {other / "models", other / "models/checkpoints", other / "models/loras",
                                        other / "output", other / "custom_nodes", other / "custom_nodes/plugin"};
  for (const bool edited : {true, false}) {
    const char* name = edited ? "with edits elsewhere" : "without edits";
    if (edited) {
      test::write_file(fixture.engine / "comfy" / "sd.py", "SD = 2  # my edit\n");
      test::write_file(fixture.engine / "nodes.py", "NODES = 2  # my edit\n");
    }
    std::optional<AccessWatch> watch(std::in_place, behind);
    const ComfyUpdateTask forward = run("update", "v0.46.6");
    EXPECT_EQ(watch->touched(), std::vector<std::string>{}) << name;
    watch.reset();
    ASSERT_EQ(forward.state, "done") << name << ": " << forward.error;
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 6\n") << name;
    EXPECT_EQ(test::read_file(fixture.engine / "comfy" / "sd.py"), "SD = 2\n") << name;
    if (edited) {
      EXPECT_EQ(testing::git_in(fixture.engine, {"stash", "show", "--name-only", "stash@{0}"}), "comfy/sd.py\nnodes.py");
    }

    watch.emplace(behind);
    const ComfyUpdateTask back = run("rollback", "v0.46.5");
    EXPECT_EQ(watch->touched(), std::vector<std::string>{}) << name;
    watch.reset();
    ASSERT_EQ(back.state, "done") << name << ": " << back.error;
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), edited ? "NODES = 2  # my edit\n" : "NODES = 2\n") << name;
    EXPECT_EQ(test::read_file(fixture.engine / "comfy" / "sd.py"), edited ? "SD = 2  # my edit\n" : "SD = 2\n") << name;
    EXPECT_EQ(fixture.stashes(), "") << name;
    for (const char* folder : {"models", "output", "custom_nodes"}) {
      EXPECT_TRUE(fs::is_symlink(fixture.engine / folder)) << name << ": " << folder;
    }
    EXPECT_FALSE(fs::exists(other / "models/loras/put_loras_here")) << name;
    EXPECT_EQ(test::read_file(other / "custom_nodes/example_node.py.example"), "EXAMPLE = 1\n") << name;
    EXPECT_EQ(test::read_file(other / "models/checkpoints/model.safetensors"), "weights") << name;
    EXPECT_EQ(test::read_file(other / "custom_nodes/plugin/__init__.py"), "PLUGIN = 1\n") << name;
    testing::git_in(fixture.engine, {"checkout", "--", "comfy/sd.py", "nodes.py"});
  }
}

// About a megabyte free on the engine's disk, and a target that brings a larger file: the
// checkout fails on the full disk. The task names the full disk; the tree is back at the version
// before, nothing of the target is left in it, the edits are in their files and the engine runs.
TEST_F(ComfySwitch, FullDiskInTheCheckoutSaysSoAndKeepsTheVersionBefore) {
  // Zeros: the object is small, so the fetch fits; the file does not.
  release_on_origin(fixture, "v0.46.4", {{"extras/big.bin", std::string(4 << 20, '\0')}});
  const auto task = run_on_nearly_full_disk("v0.46.4");
  if (!task) GTEST_SKIP() << disk->why_not;
  EXPECT_EQ(task->error, "磁盘空间不足，请清理后重试");
  expect_nothing_switched(fixture.commit_045, " M nodes.py");
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain"}),
            " M nodes.py\n?? .filler\n?? custom_nodes/\n?? models/\n?? output/");
}

// The disk fills in the middle of a checkout that writes a few hundred new files, with two
// edits stashed: the task names the full disk, and index and tree are exactly the version before
// again with the edits back in their files, so nothing the checkout wrote is ever taken for the
// user's. With the space freed, the next switch sets aside only those two edits, and the switch
// back puts them back.
TEST_F(ComfySwitch, DiskFillingInTheCheckoutLeavesNothingOfTheTarget) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 400; ++i) {
    // Alike, so the fetched objects stay small; each file still takes 32 KB of the disk.
    files.push_back({"extras/many/node_" + std::to_string(i) + ".py", "NODE = " + std::to_string(i) + "\n" +
                                                                          std::string(32000, '#') + "\n"});
  }
  files.push_back({"nodes.py", "NODES = 4\n"});
  release_on_origin(fixture, "v0.46.4", files);
  test::write_file(fixture.engine / "comfy" / "sd.py", "SD = 1  # my second edit\n");
  // 12.8 MB do not fit in the 6 MB left.
  const auto task = run_on_nearly_full_disk("v0.46.4", 6 << 20, 32 << 20);
  if (!task) GTEST_SKIP() << disk->why_not;
  EXPECT_EQ(task->error, "磁盘空间不足，请清理后重试");
  expect_nothing_switched(fixture.commit_045, " M comfy/sd.py\n M nodes.py");
  EXPECT_EQ(test::read_file(fixture.engine / "comfy" / "sd.py"), "SD = 1  # my second edit\n");
  EXPECT_FALSE(fs::exists(fixture.engine / "extras"));

  fs::remove(fixture.engine / ".filler");
  const ComfyUpdateTask through = run("update", "v0.46.4");
  ASSERT_EQ(through.state, "done") << through.error;
  EXPECT_EQ(testing::git_in(fixture.engine, {"stash", "show", "--name-only", "stash@{0}"}),
            "comfy/sd.py\nnodes.py");
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), "");
  const ComfyUpdateTask back = run("rollback", "v0.45.0");
  ASSERT_EQ(back.state, "done") << back.error;
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), " M comfy/sd.py\n M nodes.py");
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  EXPECT_EQ(fixture.stashes(), "");
  EXPECT_FALSE(fs::exists(fixture.engine / "extras"));
}

// About a megabyte free on the engine's disk while the edits are saved: the stash is written, and
// resetting the files it took runs out of space (the user had cut a large tracked file short, so
// the reset writes more than the edit held). The edits end in their files again, the message
// names the full disk, and nothing is switched.
TEST_F(ComfySwitch, FullDiskWhileSavingTheEditsPutsThemBack) {
  test::write_file(fixture.engine / "big.txt", std::string(4 << 20, 'a'));  // small as an object
  testing::git_in(fixture.engine, {"add", "big.txt"});
  testing::git_in(fixture.engine, {"commit", "-q", "-m", "a large file of the user's"});
  const std::string before = fixture.head();
  test::write_file(fixture.engine / "big.txt", "cut short\n");
  const auto task = run_on_nearly_full_disk("v0.46.3");
  if (!task) GTEST_SKIP() << disk->why_not;
  EXPECT_EQ(task->error, "磁盘空间不足，无法保存 ComfyUI 目录中的本地修改，已取消切换");
  expect_nothing_switched(before, " M big.txt\n M nodes.py");
  EXPECT_EQ(test::read_file(fixture.engine / "big.txt").substr(0, 64), "cut short\n");
}

// The disk fills in the middle of a checkout with no edits at all: the index and the tree are the
// version before's again, so the files the checkout added are neither left staged nor in the tree.
TEST_F(ComfySwitch, DiskFillingInACheckoutWithoutEditsLeavesNothingStaged) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 400; ++i) {
    files.push_back({"extras/many/node_" + std::to_string(i) + ".py", "NODE = " + std::to_string(i) + "\n" +
                                                                          std::string(32000, '#') + "\n"});
  }
  release_on_origin(fixture, "v0.46.4", files);
  testing::git_in(fixture.engine, {"checkout", "-q", "--", "nodes.py"});
  const auto task = run_on_nearly_full_disk("v0.46.4", 6 << 20, 32 << 20);
  if (!task) GTEST_SKIP() << disk->why_not;
  EXPECT_EQ(task->error, "磁盘空间不足，请清理后重试");
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), "");
  EXPECT_FALSE(fs::exists(fixture.engine / "extras"));
  EXPECT_EQ(fixture.stashes(), "");
  EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile));
}

// Saving a staged edit is cut short by a full disk (resetting the large file it cut takes more
// than is free): the edit comes back staged, as it was.
TEST_F(ComfySwitch, FullDiskWhileSavingAStagedEditPutsItBackStaged) {
  test::write_file(fixture.engine / "big.txt", std::string(4 << 20, 'a'));
  testing::git_in(fixture.engine, {"add", "big.txt"});
  testing::git_in(fixture.engine, {"commit", "-q", "-m", "a large file of the user's"});
  const std::string before = fixture.head();
  test::write_file(fixture.engine / "big.txt", "cut short\n");
  testing::git_in(fixture.engine, {"add", "big.txt"});
  const auto task = run_on_nearly_full_disk("v0.46.3");
  if (!task) GTEST_SKIP() << disk->why_not;
  EXPECT_EQ(task->error, "磁盘空间不足，无法保存 ComfyUI 目录中的本地修改，已取消切换");
  expect_nothing_switched(before, "M  big.txt\n M nodes.py");
  EXPECT_EQ(test::read_file(fixture.engine / "big.txt"), "cut short\n");
}

// A switch with two edits on a disk that fills while the target is fetched or the edits are saved
// (the amount left free runs through the steps that write): whatever stops it, what the task says
// is true. Refused, it names the full disk, and the edits are in their files with nothing staged
// and no stash of theirs left behind; gone through, the edits are in the stash.
class SwitchOnAFullDisk : public ComfySwitch, public ::testing::WithParamInterface<std::uintmax_t> {};

TEST_P(SwitchOnAFullDisk, SaysWhatIsTrue) {
  test::write_file(fixture.engine / "comfy" / "sd.py", "SD = 1  # my second edit\n");
  const auto task = run_on_nearly_full_disk("v0.46.3", GetParam());
  if (!task) GTEST_SKIP() << disk->why_not;
  fs::remove(fixture.engine / ".filler");  // room for git to look
  const std::string tracked = testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"});
  if (task->state == "done") {
    EXPECT_EQ(fixture.head(), fixture.commit_0463);
    EXPECT_EQ(tracked, "");
    EXPECT_EQ(testing::git_in(fixture.engine, {"stash", "show", "--name-only", "stash@{0}"}), "comfy/sd.py\nnodes.py");
    return;
  }
  EXPECT_EQ(task->error.rfind("磁盘空间不足", 0), 0u) << task->error;
  EXPECT_EQ(task->error.find("储藏"), std::string::npos) << task->error;
  EXPECT_EQ(task->warning, "");
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  EXPECT_EQ(tracked, " M comfy/sd.py\n M nodes.py");
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  EXPECT_EQ(test::read_file(fixture.engine / "comfy" / "sd.py"), "SD = 1  # my second edit\n");
  EXPECT_EQ(fixture.stashes(), "");
  EXPECT_EQ(fixture.backups(), "");
  EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile));
}

// Bytes left free, from nothing to a little more than the switch writes.
INSTANTIATE_TEST_SUITE_P(LeftFree, SwitchOnAFullDisk,
                         ::testing::Values(0, 4 << 10, 8 << 10, 12 << 10, 16 << 10, 20 << 10, 24 << 10, 28 << 10,
                                           32 << 10, 36 << 10, 40 << 10, 48 << 10));

// Untracked content where the switch writes a tracked file, a folder the user made at a tracked
// file's place or a file at a tracked folder's place, cancels it before anything is written, as a
// file in the way does: nothing of it is removed, and no stash or backup is made.
TEST_F(ComfySwitch, UntrackedContentAtATrackedPathCancelsBeforeAnything) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* error;
    const char* status;  // of the tracked files, after
    const char* kept;    // the user's file that must stay
  };
  const Case cases[] = {
      {"a folder where a tracked file was",
       [](const fs::path& engine) {
         fs::remove(engine / "comfy" / "sd.py");
         test::write_file(engine / "comfy" / "sd.py" / "mine.txt", "MINE\n");
       },
       "ComfyUI 目录中「comfy/sd.py」是未纳入版本管理的文件夹，而版本中此处是文件，切换会删除其中的内容，已取消切换",
       " D comfy/sd.py\n M nodes.py", "comfy/sd.py/mine.txt"},
      {"a file where a tracked folder was",
       [](const fs::path& engine) {
         fs::remove_all(engine / "comfy");
         test::write_file(engine / "comfy", "MINE\n");
       },
       "目标版本的文件与 ComfyUI 目录中未纳入版本管理的文件「comfy」同名，已取消切换", " D comfy/sd.py\n M nodes.py",
       "comfy"},
  };
  for (const Case& c : cases) {
    c.arrange(fixture.engine);
    const ComfyUpdateTask task = run("update", "v0.46.3");
    EXPECT_EQ(task.state, "error") << c.name;
    EXPECT_EQ(task.error, c.error) << c.name;
    EXPECT_EQ(test::read_file(fixture.engine / c.kept), "MINE\n") << c.name;
    EXPECT_EQ(fixture.head(), fixture.commit_045) << c.name;
    EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), c.status) << c.name;
    EXPECT_EQ(fixture.stashes(), "") << c.name;
    EXPECT_EQ(fixture.backups(), "") << c.name;
    EXPECT_TRUE(engine->running) << c.name;
    fs::remove_all(fixture.engine / "comfy");
    testing::git_in(fixture.engine, {"checkout", "-q", "--", "comfy"});
  }
}

// Index entries come back as they were: an intent-to-add file (`git add -N`) is intent-to-add
// again after an update and the rollback, beside a staged edit and a staged new file.
TEST_F(ComfySwitch, IndexEntriesComeBackAsTheyWere) {
  test::write_file(fixture.engine / "extras2" / "planned.py", "PLANNED = 1\n");
  testing::git_in(fixture.engine, {"add", "-N", "extras2/planned.py"});
  test::write_file(fixture.engine / "comfy" / "sd.py", "SD = 1  # staged\n");
  test::write_file(fixture.engine / "staged_new.py", "NEW = 1\n");
  testing::git_in(fixture.engine, {"add", "comfy/sd.py", "staged_new.py"});
  const std::string status = testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"});
  ASSERT_EQ(status, "M  comfy/sd.py\n A extras2/planned.py\n M nodes.py\nA  staged_new.py");
  ASSERT_EQ(run("update", "v0.46.3").state, "done");
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), "");
  const ComfyUpdateTask back = run("rollback", "v0.45.0");
  ASSERT_EQ(back.state, "done") << back.error;
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), status);
  EXPECT_EQ(test::read_file(fixture.engine / "extras2" / "planned.py"), "PLANNED = 1\n");
  EXPECT_EQ(test::read_file(fixture.engine / "comfy" / "sd.py"), "SD = 1  # staged\n");
  EXPECT_EQ(fixture.stashes(), "");
}

// A rollback that puts back five edits (four files each 4 MB larger than the version's) on a disk
// with 3 MB free: no file is cut, each holds the version's content whole, the message names the
// full disk and the stash that holds the edits, and once space is freed `git stash pop` of that
// stash gives all five back byte for byte.
TEST_F(ComfySwitch, FullDiskWhileEditsArePutBackCutsNoFile) {
  const std::vector<std::string> big = {"main.py", "catalogue.py", "catalogue.json", "comfy/sd.py"};
  std::map<std::string, std::string> edits{{"nodes.py", test::read_file(fixture.engine / "nodes.py")}};
  std::map<std::string, std::string> originals;
  for (const std::string& path : big) {
    originals[path] = test::read_file(fixture.engine / path);
    edits[path] = originals[path] + std::string(4 << 20, '#') + "\n# " + path + "\n";
    test::write_file(fixture.engine / path, edits[path]);
  }
  disk = std::make_unique<test::NearlyFullDisk>(fixture.engine, 48 << 20);
  if (!disk->mounted()) GTEST_SKIP() << disk->why_not;
  ASSERT_EQ(run("update", "v0.46.3").state, "done");
  const std::string stash = newest_stash_name();
  disk->fill_leaving(3 << 20);
  const ComfyUpdateTask back = run("rollback", "v0.45.0");
  ASSERT_EQ(back.state, "done") << back.error;
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  EXPECT_NE(back.message.find("磁盘空间不足"), std::string::npos) << back.message;
  EXPECT_NE(back.message.find("「" + stash + "」"), std::string::npos) << back.message;
  for (const std::string& path : big) EXPECT_EQ(test::read_file(fixture.engine / path), originals[path]) << path;
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1\n");
  EXPECT_EQ(history()[0]["commit"], fixture.commit_0463);
  EXPECT_EQ(history()[1]["stash"], stash);  // still named where the next switch back looks

  fs::remove(fixture.engine / ".filler");
  testing::git_in(fixture.engine, {"stash", "pop", "-q", "stash@{0}"});
  for (const auto& [path, content] : edits) EXPECT_EQ(test::read_file(fixture.engine / path), content) << path;
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}),
            " M catalogue.json\n M catalogue.py\n M comfy/sd.py\n M main.py\n M nodes.py");
}

TEST_F(ComfySwitch, BusyRefusedBeforeAnything) {
  busy = "正在生成图片或有任务排队，请等待任务完成后再更新";
  EXPECT_THROW(updater->start_operation({{"mode", "update"}, {"target", "v0.46.3"}}), BusyError);
  EXPECT_EQ(updater->task().state, "idle");
  EXPECT_TRUE(engine->controls.empty());
}

TEST_F(ComfySwitch, UnsupportedInstallations) {
  test::TempDir plain;
  const std::pair<std::string, std::string> cases[] = {
      {"", "未配置 ComfyUI 文件夹"},
      {(plain / "missing").string(), "ComfyUI 文件夹不存在"},
      {plain.path().string(), "当前 ComfyUI 目录不是 Git 仓库，暂不支持在线更新"},
  };
  for (const auto& [path, reason] : cases) {
    folder = path;
    const auto status = updater->status();
    EXPECT_FALSE(status["supported"].get<bool>()) << path;
    EXPECT_EQ(status["reason"], reason);
    EXPECT_EQ(status["snapshots"], nlohmann::json::array());
    try {
      updater->start_operation({{"mode", "update"}, {"target", "v0.46.3"}});
      ADD_FAILURE() << path;
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), reason);
    }
  }
}

TEST_F(ComfySwitch, HangingOriginEndsAtTheDeadline) {
  testing::SilentOrigin silent;
  testing::git_in(fixture.engine, {"remote", "set-url", "origin", silent.url()});
  set_remote_deadlines({1500ms, 1500ms, 60s});
  const ComfyUpdateTask task = run("update", "v0.46.3");
  EXPECT_EQ(task.state, "error");
  EXPECT_EQ(task.error, "无法连接 ComfyUI 更新源，请检查网络或代理设置后重试");
  EXPECT_TRUE(engine->running);
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  // The check ends as well, and a later switch starts.
  try {
    updater->check();
    ADD_FAILURE() << "the check answered";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "无法连接 ComfyUI 更新源，请检查网络或代理设置后重试");
  }
  testing::git_in(fixture.engine, {"remote", "set-url", "origin", fixture.origin.string()});
  // With the usual deadlines: the short ones are for the silent origin, not for a loaded machine.
  set_remote_deadlines({});
  EXPECT_EQ(run("update", "v0.46.3").state, "done");
}

TEST_F(ComfySwitch, CheckListsFormalTagsOfOrigin) {
  const auto check = updater->check();
  EXPECT_EQ(check["latest_version"], "v0.46.3");
  EXPECT_EQ(check["current_version"], "v0.45.0");
  EXPECT_TRUE(check["available"].get<bool>());
  testing::git_in(fixture.engine, {"remote", "remove", "origin"});
  try {
    updater->check();
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "未找到 ComfyUI 的远程更新源（origin）");
  }
}

// Starts an update to v0.46.3 whose worker ends right before the checkout, as a kill would, after
// `write` (when given) has put part of the target's tree in place. The updater once its worker
// has ended, or null when it never got there.
std::shared_ptr<ComfyUpdater> killed_in_checkout(ComfyUpdaterHooks h, std::function<void()> write = {}) {
  h.at_checkout = [write = std::move(write)] {
    if (write) write();
    return true;
  };
  auto killed = std::make_shared<ComfyUpdater>(h);
  killed->start_operation({{"mode", "update"}, {"target", "v0.46.3"}});
  if (!wait_until([&] { return killed->task().state == "checking_out" && !engine::folder_rewrite_refusal(); })) return nullptr;
  return killed;
}

// A switch killed during its checkout: HEAD still old, part of the tree new. The next start
// returns to the version before (it never stashes the half-checkout) and puts the edits back.
TEST_F(ComfySwitch, KilledCheckoutReturnsToTheVersionBefore) {
  const auto killed = killed_in_checkout(hooks(), [this] {
    test::write_file(fixture.engine / "nodes.py", "NODES = 2\n");
    test::write_file(fixture.engine / "extras" / "new_node.py", "NEW = 1\n");
    test::write_file(fixture.engine / "requirements.txt", "aiohttp\npillow\n");
  });
  ASSERT_TRUE(killed) << "the switch never reached its checkout";
  const fs::path record = fixture.root / "config" / kComfyPendingFile;
  ASSERT_TRUE(fs::exists(record));
  const auto recorded = nlohmann::json::parse(test::read_file(record));
  EXPECT_EQ(recorded["target_commit"], fixture.commit_0463);
  EXPECT_EQ(recorded["before_commit"], fixture.commit_045);
  EXPECT_EQ(recorded["backup_ref"].get<std::string>().rfind("refs/quorvel-backup/", 0), 0u);
  EXPECT_EQ(fixture.head(), fixture.commit_045);  // the mixed tree that used to report the old version
  EXPECT_NE(fixture.stashes().find("quorvel-before-update-"), std::string::npos);

  // The next start.
  auto restarted = std::make_shared<ComfyUpdater>(hooks());
  restarted->recover_interrupted();
  EXPECT_EQ(engine::folder_rewrite_refusal(), std::optional<std::string>(engine::kSwitchBusyMessage));
  ASSERT_TRUE(wait_until([&] { return restarted->task().state == "done"; })) << restarted->task().error;
  const ComfyUpdateTask task = restarted->task();
  // The engine the switch stopped runs again, and the message says so.
  EXPECT_EQ(task.message, "上次版本切换被中断，已恢复到切换前的版本 v0.45.0，ComfyUI 已重新启动");
  EXPECT_EQ(task.warning, "");
  EXPECT_TRUE(task.restarted);
  EXPECT_EQ(engine->controls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain"}),
            " M nodes.py\n?? custom_nodes/\n?? models/\n?? output/");
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  EXPECT_EQ(test::read_file(fixture.engine / "requirements.txt"), "aiohttp\n");
  EXPECT_FALSE(fs::exists(fixture.engine / "extras"));
  EXPECT_EQ(test::read_file(fixture.engine / "models/checkpoints/model.safetensors"), "weights");
  EXPECT_EQ(fixture.stashes(), "");
  EXPECT_EQ(fixture.backups(), "");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyHistoryFile));
  EXPECT_EQ(restarted->status()["current_version"], "v0.45.0");
  EXPECT_FALSE(engine::folder_rewrite_refusal());
  EXPECT_EQ(restarted->status()["task"]["interrupted"], true);
  // A start without a record does nothing.
  auto again = std::make_shared<ComfyUpdater>(hooks());
  again->recover_interrupted();
  EXPECT_EQ(again->task().state, "idle");
  // A damaged record is reported once and removed.
  test::write_file(record, "{\"comfy_dir\": ");
  auto damaged = std::make_shared<ComfyUpdater>(hooks());
  damaged->recover_interrupted();
  ASSERT_TRUE(wait_until([&] { return damaged->task().state == "error"; }));
  EXPECT_EQ(damaged->task().error, "上次版本切换被中断，未能自动恢复：切换记录已损坏，请检查 ComfyUI 能否正常启动，必要时重新切换版本");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(fixture.head(), fixture.commit_045);
}

// Killed while the checkout wrote a file the target adds: whatever it had written of it (nothing
// yet, a part, the whole) goes with the repair, so the next switch is not refused over a file of
// ours; a file the user put there after the kill stays, and the next switch names it.
TEST_F(ComfySwitch, KilledWhileWritingANewFileLeavesNothingInTheWay) {
  engine->running = false;
  struct Case {
    const char* name;
    const char* content;  // of extras/new_node.py at the next start
    bool users;
  };
  const Case cases[] = {
      {"created, nothing written yet", "", false},
      {"cut short", "NE", false},
      {"written whole", "NEW = 1\n", false},
      {"the user's, made after the kill", "MINE = 1\n", true},
  };
  for (const Case& c : cases) {
    const auto killed = killed_in_checkout(hooks(), [&] {
      test::write_file(fixture.engine / "nodes.py", "NODES = 2\n");
      test::write_file(fixture.engine / "extras" / "new_node.py", c.content);
    });
    ASSERT_TRUE(killed) << c.name << ": the switch never reached its checkout";
    auto restarted = std::make_shared<ComfyUpdater>(hooks());
    restarted->recover_interrupted();
    ASSERT_TRUE(wait_until([&] { return restarted->task().state == "done"; })) << c.name << restarted->task().error;
    EXPECT_EQ(restarted->task().message, "上次版本切换被中断，已恢复到切换前的版本 v0.45.0") << c.name;
    EXPECT_EQ(fixture.head(), fixture.commit_045) << c.name;
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n") << c.name;
    EXPECT_EQ(fs::exists(fixture.engine / "extras"), c.users) << c.name;
    if (c.users) {
      EXPECT_EQ(test::read_file(fixture.engine / "extras" / "new_node.py"), c.content) << c.name;
      const ComfyUpdateTask refused = run("update", "v0.46.3");
      EXPECT_EQ(refused.error, "目标版本的文件与 ComfyUI 目录中未纳入版本管理的文件「extras/new_node.py」同名，已取消切换") << c.name;
      fs::remove_all(fixture.engine / "extras");
    }
  }
  // Nothing of ours in the way: the next switch goes through.
  const ComfyUpdateTask task = run("update", "v0.46.3");
  ASSERT_EQ(task.state, "done") << task.error;
  EXPECT_EQ(test::read_file(fixture.engine / "extras" / "new_node.py"), "NEW = 1\n");
}

// Killed around the stash (the switch is recorded first): before the stash was made, nothing was
// written and nothing is reset; after the stash was made but before it had reset the files, the
// files go back to the version before and the stash is put back. Either way the edit is in its
// file and the backup reference is gone.
TEST_F(ComfySwitch, KilledAroundTheStashKeepsTheEdits) {
  struct Case {
    const char* name;
    bool stash_made;
  };
  for (const Case c : {Case{"before the stash", false}, Case{"in the stash's reset", true}}) {
    const auto killed = killed_in_checkout(hooks());
    ASSERT_TRUE(killed) << c.name << ": the switch never reached its checkout";
    // Back to the moment of the kill: the tree as HEAD has it with the edit still in its file
    // (not yet reset), and the stash made or not.
    testing::git_in(fixture.engine, {"checkout", "-q", "-f", "HEAD"});
    if (c.stash_made) {
      test::write_file(fixture.engine / "nodes.py", "NODES = 1  # my edit\n");
    } else {
      testing::git_in(fixture.engine, {"stash", "pop", "-q"});
    }

    auto restarted = std::make_shared<ComfyUpdater>(hooks());
    restarted->recover_interrupted();
    ASSERT_TRUE(wait_until([&] { return restarted->task().state == "done"; })) << c.name << restarted->task().error;
    EXPECT_EQ(restarted->task().message, "上次版本切换被中断，已恢复到切换前的版本 v0.45.0，ComfyUI 已重新启动") << c.name;
    EXPECT_TRUE(engine->running) << c.name;
    EXPECT_EQ(fixture.head(), fixture.commit_045) << c.name;
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n") << c.name;
    EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), " M nodes.py") << c.name;
    EXPECT_EQ(fixture.stashes(), "") << c.name;
    EXPECT_EQ(fixture.backups(), "") << c.name;
    EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile)) << c.name;
  }
}

// Killed after HEAD moved (the checkout was complete): the next start finishes the switch.
TEST_F(ComfySwitch, KilledAfterTheCheckoutFinishesTheSwitch) {
  const auto killed =
      killed_in_checkout(hooks(), [this] { testing::git_in(fixture.engine, {"checkout", "-q", "-f", fixture.commit_0463}); });
  ASSERT_TRUE(killed) << "the switch never reached its checkout";
  auto restarted = std::make_shared<ComfyUpdater>(hooks());
  restarted->recover_interrupted();
  ASSERT_TRUE(wait_until([&] { return restarted->task().state == "done"; })) << restarted->task().error;
  const ComfyUpdateTask task = restarted->task();
  EXPECT_EQ(task.message, "上次版本切换被中断，已完成切换：已更新至 v0.46.3（已同步依赖），ComfyUI 已重新启动。本地修改（nodes.py）已存入 "
                          "ComfyUI 目录的 Git 储藏「" + newest_stash_name() + "」，切换回 v0.45.0 时会自动放回。");
  EXPECT_TRUE(task.deps_synced);
  EXPECT_TRUE(task.restarted);
  EXPECT_TRUE(engine->running);
  EXPECT_EQ(fixture.head(), fixture.commit_0463);
  EXPECT_EQ(testing::git_in(fixture.engine, {"status", "--porcelain", "--untracked-files=no"}), "");
  // The edit stays in the stash as after any switch; the snapshot allows the rollback.
  EXPECT_NE(fixture.stashes().find("quorvel-before-update-"), std::string::npos);
  EXPECT_EQ(fixture.backups(), fixture.commit_045);
  const auto snapshots = history();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["commit"], fixture.commit_045);
  EXPECT_EQ(snapshots[0]["tag"], "v0.45.0");
  EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile));
  EXPECT_EQ(restarted->status()["current_version"], "v0.46.3");
}

// A record whose backup reference names anything but a backup of ours (the user's branch, a path
// out of the repository): the repair deletes neither the reference nor a file by that name.
TEST_F(ComfySwitch, ARecordNamingAnotherReferenceDeletesNoneOfTheUsers) {
  ASSERT_TRUE(killed_in_checkout(hooks())) << "the switch never reached its checkout";
  testing::git_in(fixture.engine, {"branch", "mine", fixture.commit_045});
  const fs::path record = fixture.root / "config" / kComfyPendingFile;
  const auto recorded = nlohmann::json::parse(test::read_file(record));
  for (const std::string name : {"refs/heads/mine", "../../outside"}) {
    auto hostile = recorded;
    hostile["backup_ref"] = name;
    test::write_file(fixture.root / "outside.lock", "not the repository's");
    test::write_file(record, hostile.dump());
    auto restarted = std::make_shared<ComfyUpdater>(hooks());
    restarted->recover_interrupted();
    ASSERT_TRUE(wait_until([&] { return restarted->task().state == "done"; })) << restarted->task().error;
    EXPECT_EQ(testing::git_in(fixture.engine, {"rev-parse", "refs/heads/mine"}), fixture.commit_045) << name;
    EXPECT_TRUE(fs::exists(fixture.root / "outside.lock")) << name;
    EXPECT_EQ(fixture.head(), fixture.commit_045) << name;
  }
}

// A new switch before anything repaired the killed one repairs it first: the half-checkout is
// never stashed as local modifications.
TEST_F(ComfySwitch, RetryAfterAKillNeverStashesTheHalfCheckout) {
  const auto killed = killed_in_checkout(hooks(), [this] {
    test::write_file(fixture.engine / "comfy" / "sd.py", "SD = 2\n");
    test::write_file(fixture.engine / "requirements.txt", "aiohttp\npillow\n");
  });
  ASSERT_TRUE(killed) << "the switch never reached its checkout";
  auto retry = std::make_shared<ComfyUpdater>(hooks());
  const ComfyUpdateTask task = [&] {
    retry->start_operation({{"mode", "update"}, {"target", "v0.46.3"}});
    EXPECT_TRUE(wait_until([&] { const auto s = retry->task().state; return s == "done" || s == "error"; }));
    return retry->task();
  }();
  ASSERT_EQ(task.state, "done") << task.error;
  EXPECT_EQ(fixture.head(), fixture.commit_0463);
  // One stash, holding only the user's edit.
  EXPECT_EQ(fixture.stashes().find('\n'), std::string::npos) << fixture.stashes();
  EXPECT_EQ(testing::git_in(fixture.engine, {"stash", "show", "--name-only", "stash@{0}"}), "nodes.py");
  EXPECT_EQ(fixture.backups(), fixture.commit_045);
  EXPECT_FALSE(fs::exists(fixture.root / "config" / kComfyPendingFile));
}

// While a switch runs, engine starts by anyone else, plugin synchronisation and program update
// installation answer the switch's busy message; the switch's own start goes through.
TEST_F(ComfySwitch, WhileASwitchRunsOtherWorkIsRefused) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding = false;
  ComfyUpdaterHooks h = hooks();
  h.at_checkout = [&, released] {
    holding = true;
    released.wait();
    return false;
  };
  updater = std::make_shared<ComfyUpdater>(h);
  updater->start_operation({{"mode", "update"}, {"target", "v0.46.3"}});
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));
  const engine::EnginePlace place{fixture.root / "config", test::unused_port()};
  EXPECT_EQ(update_queue_problem(place), std::optional<std::string>(engine::kSwitchBusyMessage));
  for (const char* action : {"start", "restart"}) {
    try {
      engine::control(action, engine::BackendSettings{}, place, false, nlohmann::json());
      ADD_FAILURE() << action << " was accepted";
    } catch (const BusyError& e) {
      EXPECT_EQ(std::string(e.what()), engine::kSwitchBusyMessage) << action;
    }
  }
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return updater->task().state == "done"; })) << updater->task().error;
  EXPECT_EQ(engine->controls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_FALSE(engine::folder_rewrite_refusal());
}

// A switch and a plugin synchronisation started at the same moment, each with the live busy
// check: one runs and the other is refused with the first one's busy message, every time.
class SwitchAndSync : public testing::MaintenanceEnvironment {};

TEST_F(SwitchAndSync, StartedAtTheSameMomentOnlyOneRuns) {
  testing::ComfyGitFixture fixture;
  // The synchronisation's installer holds until the round ends.
  const fs::path release = fixture.root / "release";
  test::write_file(fixture.engine / "venv" / "bin" / "python",
                   "#!/bin/sh\n"
                   "case \" $* \" in *\" -m pip \"*)\n"
                   "  while [ ! -f '" + release.string() + "' ]; do sleep 0.02; done\n"
                   "  exit 0;;\n"
                   "esac\n"
                   "exec /usr/bin/python3 \"$@\"\n");
  engine::save_settings({{"comfy_dir", fixture.engine.string()}});
  test::write_file(site / "runtime_components.json",
                   nlohmann::json{{"pip_mirrors", {"https://index.example/simple/"}},
                                  {"components", {{{"id", "pkg"}, {"kind", "python_package"}, {"target", "quorvel-pkg"},
                                                   {"pip_spec", "quorvel-pkg"}}}}}
                       .dump());
  const engine::EnginePlace place{config, port};
  SyncContext context;
  context.site = site;
  context.engine = fixture.engine;
  context.config = config;
  context.place = place;
  context.busy_problem = [place] { return update_queue_problem(place); };
  // The switch holds in its first step until the round ends.
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  ComfyUpdaterHooks h = live_hooks(place, site);
  h.engine_folder = [&] { return fixture.engine.string(); };
  h.engine_status = [&] {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return released; });
    return engine::ComfyStatus{};
  };
  h.engine_control = [](const std::string&) {};
  auto updater = std::make_shared<ComfyUpdater>(h);

  int both = 0;
  for (int round = 0; round < 20; ++round) {
    std::latch go(2);
    std::string switch_refusal, sync_refusal;
    bool switch_started = false, sync_started = false;
    std::thread posting_switch([&] {
      go.arrive_and_wait();
      try {
        updater->start_operation({{"mode", "rollback"}, {"target", fixture.commit_045}});
        switch_started = true;
      } catch (const BusyError& e) {
        switch_refusal = e.what();
      }
    });
    std::thread posting_sync([&] {
      go.arrive_and_wait();
      try {
        sync_started = start_sync(std::nullopt, context)["state"] == "preparing";
      } catch (const BusyError& e) {
        sync_refusal = e.what();
      }
    });
    posting_switch.join();
    posting_sync.join();
    both += switch_started && sync_started;
    EXPECT_TRUE(switch_started || sync_started) << "round " << round << ": " << switch_refusal << " / " << sync_refusal;
    if (!switch_started) {
      EXPECT_EQ(switch_refusal, kSyncBusyMessage) << "round " << round;
    }
    if (!sync_started) {
      EXPECT_EQ(sync_refusal, engine::kSwitchBusyMessage) << "round " << round;
    }
    // Both end; the next round starts from idle.
    {
      std::lock_guard guard(lock);
      released = true;
    }
    changed.notify_all();
    test::write_file(release, "");
    ASSERT_TRUE(wait_until([&] {
      const std::string switching = updater->task().state, syncing = current_task()["state"];
      return (switching == "idle" || switching == "done" || switching == "error") &&
             (syncing == "idle" || syncing == "done" || syncing == "error") && !engine::folder_rewrite_refusal();
    })) << updater->task().state << " " << current_task().dump();
    updater->reset_idle();
    reset_idle();
    fs::remove(release);
    std::lock_guard guard(lock);
    released = false;
  }
  EXPECT_EQ(both, 0) << "rounds in which both ran";
}

// The upstream stands at a local path; its mirrors are the path behind each prefix.
class ComfyMirrors : public ComfySwitch {
 protected:
  void SetUp() override {
    ComfySwitch::SetUp();
    upstream = fixture.root / "up" / "ComfyUI";
    sources.upstreams = {upstream.string()};
    sources.mirror_prefixes.clear();
    for (const char* name : {"m1", "m2", "m3"}) sources.mirror_prefixes.push_back((fixture.root / name).string());
    testing::git_in(fixture.engine, {"remote", "set-url", "origin", upstream.string()});
  }
  // The bare copy behind mirror prefix `index`.
  fs::path mirror(int index) {
    return fs::path(sources.mirror_prefixes[static_cast<size_t>(index)] + upstream.string() + ".git");
  }
  void copy_origin_to(const fs::path& place) {
    fs::create_directories(place.parent_path());
    testing::git_in(fixture.root.path(), {"clone", "-q", "--bare", fixture.origin.string(), place.string()});
  }
  fs::path upstream;
};

TEST_F(ComfyMirrors, FallbackAndPreReleaseCheck) {
  copy_origin_to(mirror(1));  // origin and the first mirror fail, the second answers
  test::FakeHttpServer releases({
      {"/releases/tags/v0.46.3", {200, R"({"prerelease": true, "draft": false})"}},
      {"/releases/tags/v0.45.0",
       {200, R"({"prerelease": false, "draft": false, "published_at": "2026-01-02T03:04:05Z", "body": "修复"})"}},
  });
  sources.release_api = "http://127.0.0.1:" + std::to_string(releases.port()) + "/releases/tags";
  const auto check = updater->check();
  EXPECT_EQ(check["latest_version"], "v0.45.0");  // the newest is a pre-release
  EXPECT_EQ(check["published_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(check["notes"], "修复");
  EXPECT_EQ(check["available"], false);
  const ComfyUpdateTask task = run("update", "v0.46.3");
  ASSERT_EQ(task.state, "done") << task.error;
  EXPECT_EQ(fixture.head(), fixture.commit_0463);
}

TEST_F(ComfyMirrors, ReleaseFlagsOfAnotherTypeCountAsMetadataNotAvailable) {
  copy_origin_to(upstream);
  test::FakeHttpServer releases({
      {"/releases/tags/v0.46.3", {200, R"({"prerelease": "yes", "draft": false, "body": "不可信"})"}},
      {"/releases/tags/v0.45.0", {200, R"({"prerelease": false, "draft": false})"}},
  });
  sources.release_api = "http://127.0.0.1:" + std::to_string(releases.port()) + "/releases/tags";
  const auto check = updater->check();
  EXPECT_EQ(check["latest_version"], "v0.46.3");
  EXPECT_EQ(check["published_at"], "");
  EXPECT_EQ(check["notes"], "");
  EXPECT_EQ(check["available"], true);
}

TEST_F(ComfyMirrors, MirrorTagMustMatchOrigin) {
  copy_origin_to(upstream);
  copy_origin_to(mirror(0));
  testing::git_in(mirror(0), {"tag", "-f", "v0.46.3", fixture.commit_rc});
  EXPECT_EQ(updater->check()["latest_version"], "v0.46.3");  // origin answered the listing
  fs::rename(upstream, fixture.root / "up" / "away");       // then goes silent
  const ComfyUpdateTask task = run("update", "v0.46.3");
  EXPECT_EQ(task.state, "error");
  EXPECT_EQ(task.error, "检查或拉取 ComfyUI 更新失败，请稍后重试");
  EXPECT_EQ(fixture.head(), fixture.commit_045);
  EXPECT_EQ(testing::git_in(fixture.engine, {"tag", "--list", "v0.46.3"}), "");
  // A mirror that holds origin's commit is used.
  copy_origin_to(mirror(1));
  EXPECT_EQ(run("update", "v0.46.3").state, "done");
  EXPECT_EQ(fixture.head(), fixture.commit_0463);
}

}  // namespace
}  // namespace quorvel::backend::maintenance
