#include "backend/maintenance/runtime_components.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "backend/backend_harness.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/maintenance/comfy_updater.h"
#include "backend/maintenance/component_swap.h"
#include "backend/maintenance/installer_run.h"
#include "backend/maintenance/maintenance_fixture.h"
#include "backend/private_mounts.h"
#include "backend/service_context.h"
#include "common/file_text.h"
#include "platform/process.h"
#include "test_support.h"
#include "tests/standins/online/online_standin.h"

namespace quorvel::backend::maintenance {
namespace {
namespace fs = std::filesystem;

const std::string kComponentDigest(64, 'a');

// A synchronisation of the plugins in `folder`, its engine's place at `port`.
SyncContext sync_context(const fs::path& site, const fs::path& folder, const fs::path& config, int port) {
  SyncContext context;
  context.site = site;
  context.engine = folder;
  context.config = config;
  context.place = {config, port};
  return context;
}

TEST(RuntimeComponents, ComparesDigitRuns) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0}, {"0.9", "1.0.0", -1},   {"1.0", "1.0.0", 0},      {"1.10", "1.9", 1},
      {"v0.46.3", "0.46.3", 0}, {"abc", "0", 0},     {"abc", "0.0.1", -1},     {"2.5.1+cu124", "2.5.1", 1},
      {"0.45.9", "v0.46.3", -1}, {"1.0.0rc2", "1.0.0rc10", -1}, {"", "0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(RuntimeComponents, TagsTheInterpreterEnvironment) {
  test::TempDir dir;
  // A Linux prefix: bin/python with lib/python3.11/site-packages.
  test::write_file(dir / "env/bin/python", "");
  test::write_file(dir / "env/lib/python3.11/site-packages/torch-2.5.1+cu124.dist-info/METADATA",
                   "Name: torch\nVersion: 2.5.1+cu124\n");
  EXPECT_EQ(py_tag_of(dir / "env/bin/python"), "cp311");
  // A portable interpreter with its DLL beside it.
  test::write_file(dir / "portable/python.exe", "");
  test::write_file(dir / "portable/python312.dll", "");
  test::write_file(dir / "portable/python3.dll", "");
  EXPECT_EQ(py_tag_of(dir / "portable/python.exe"), "cp312");
  EXPECT_EQ(py_tag_of(dir / "nothing/python"), "");

  const std::pair<std::string, std::string> cuda[] = {
      {"2.5.1+cu124", "cu124"}, {"2.4.0+CU121", "cu121"}, {"2.5.1", ""}, {"2.5.1+cpu", ""}, {"2.5.1+cu", ""}};
  for (const auto& [version, want] : cuda) EXPECT_EQ(cuda_tag_of({{"torch", version}}), want) << version;
  EXPECT_EQ(cuda_tag_of({}), "");

  // The engine's interpreter comes from the shared rule: here its virtual environment.
  test::write_file(dir / "engine/main.py", "");
  test::write_file(dir / "engine/venv/bin/python", "");
  test::write_file(dir / "engine/venv/lib/python3.11/site-packages/torch-2.5.1+cu124.dist-info/METADATA",
                   "Name: torch\nVersion: 2.5.1+cu124\n");
  const PythonEnv env = detect_python_env(dir / "engine");
  ASSERT_TRUE(env.interpreter);
  EXPECT_EQ(*env.interpreter, dir / "engine/venv/bin/python");
  EXPECT_EQ(env.py_tag, "cp311");
  EXPECT_EQ(env.cuda_tag, "cu124");
  EXPECT_EQ(env.arch, "linux_x86_64");
  EXPECT_FALSE(detect_python_env(dir / "env").interpreter);
}

TEST(RuntimeComponents, ChoosesTheFirstFittingWheel) {
  const std::string digest(64, 'b');
  auto wheel = [&](const char* arch, const char* py, const char* cuda, const char* file) {
    nlohmann::json w{{"arch", arch}, {"py", py}, {"cuda", cuda}, {"sha256", digest}};
    if (*file) w["sources"] = {std::string("https://wheels.example/") + file};
    return w;
  };
  const ComponentManifest manifest = parse_manifest(nlohmann::json{
      {"components",
       {{{"id", "sage"},
         {"kind", "python_package"},
         {"target", "sageattention"},
         {"wheels",
          {wheel("win_amd64", "cp311", "cu124", "a-1-cp311-cp311-win_amd64.whl"),
           wheel("linux_x86_64", "cp312", "", "b-1-cp312-cp312-linux_x86_64.whl"),
           wheel("linux_x86_64", "cp311", "CU124", ""),
           wheel("linux_x86_64", "cp311", "CU124", "c-1-cp311-cp311-linux_x86_64.whl"),
           wheel("", "", "", "d-1-py3-none-any.whl")}}}}}});
  ASSERT_EQ(manifest.components.size(), 1u);
  const ComponentEntry& e = manifest.components[0];
  struct Case {
    std::string py, cuda, want;
  };
  const Case cases[] = {
      {"cp311", "cu124", "c-1-cp311-cp311-linux_x86_64.whl"},
      {"cp312", "cu124", "b-1-cp312-cp312-linux_x86_64.whl"},
      {"cp311", "cu121", "d-1-py3-none-any.whl"},
      {"cp311", "", "c-1-cp311-cp311-linux_x86_64.whl"},  // an unknown tag does not exclude
      {"cp310", "cu118", "d-1-py3-none-any.whl"},
  };
  for (const Case& c : cases) {
    PythonEnv env;
    env.arch = "linux_x86_64";
    env.py_tag = c.py;
    env.cuda_tag = c.cuda;
    const ComponentWheel* chosen = choose_wheel(e, env);
    ASSERT_NE(chosen, nullptr) << c.py << "/" << c.cuda;
    EXPECT_EQ(chosen->file_name, c.want) << c.py << "/" << c.cuda;
  }
}

TEST(RuntimeComponents, PlansPercents) {
  EXPECT_EQ(percent_plan(0, 1).base, 18);
  EXPECT_EQ(percent_plan(0, 1).span, 56);
  const int bases[] = {18, 36, 55};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(percent_plan(i, 3).base, bases[i]) << i;
    EXPECT_EQ(percent_plan(i, 3).span, 18) << i;
  }
  EXPECT_EQ(percent_plan(5, 17).span, 8);
}

TEST(RuntimeComponents, RefusesManifestValuesThatWouldReachPathsOrOptions) {
  struct Case {
    nlohmann::json entry;
    std::string field;
  };
  const nlohmann::json ok_source = nlohmann::json::array({"https://release.example/p.zip"});
  auto plugin = [&](nlohmann::json extra) {
    nlohmann::json e{{"id", "p"}, {"target", "Plugin"}, {"sha256", kComponentDigest}, {"sources", ok_source}};
    if (extra.is_object()) e.update(extra);
    return e;
  };
  const std::string digest = kComponentDigest;
  const Case cases[] = {
      {plugin({}), ""},
      {plugin({{"id", "../p"}}), "id"},
      {plugin({{"id", "p/q"}}), "id"},
      {plugin({{"target", "a/b"}}), "target"},
      {plugin({{"target", ".."}}), "target"},
      {plugin({{"sha256", "abc"}}), "sha256"},
      {plugin({{"sha256", nullptr}}), "sha256"},
      {plugin({{"sources", {"http://release.example/p.zip"}}}), "sources"},
      {plugin({{"sources", {"https://user@release.example/p.zip"}}}), "sources"},
      {plugin({{"strip_paths", {"../up"}}}), "strip_paths"},
      {plugin({{"strip_paths", {"a/./b"}}}), "strip_paths"},
      {plugin({{"verify_paths", {"/etc"}}}), "verify_paths"},
      {plugin({{"verify_paths", {"C:x"}}}), "verify_paths"},
      {plugin({{"pip_packages", {"--index-url=https://evil"}}}), "pip_packages"},
      {{{"id", "k"}, {"kind", "python_package"}, {"target", "x"}, {"pip_spec", "-r /etc/x"}}, "pip_spec"},
      {{{"id", "k"}, {"kind", "python_package"}, {"target", "x"},
        {"wheels", {{{"sha256", digest}, {"sources", {"https://w.example/%2E%2E%2Fevil.whl"}}}}}},
       "wheels"},
      {{{"id", "k"}, {"kind", "python_package"}, {"target", "x"},
        {"wheels", {{{"sha256", digest}, {"sources", {"https://w.example/x-1-py3-none-any.whl"}}}}}},
       ""},
      {{{"id", "k"}, {"kind", "python_package"}, {"target", "x"},
        {"wheels", {{{"sources", {"https://w.example/x-1-py3-none-any.whl"}}}}}},
       "wheels"},
      {{{"id", "f"}, {"kind", "runtime_file"}, {"target", "../outside.yaml"}}, "target"},
  };
  for (const Case& c : cases) {
    const ComponentManifest m = parse_manifest(nlohmann::json{{"components", {c.entry}}});
    ASSERT_EQ(m.components.size(), 1u) << c.entry.dump();
    EXPECT_EQ(m.components[0].bad_field, c.field) << c.entry.dump();
  }
  // Entries without an id are left out; a missing file gives the defaults.
  EXPECT_TRUE(parse_manifest(nlohmann::json{{"components", {{{"target", "x"}}}}}).components.empty());
  test::TempDir dir;
  const ComponentManifest fallback = load_manifest(dir.path());
  EXPECT_EQ(fallback.schema, 1);
  EXPECT_TRUE(fallback.components.empty());
  EXPECT_EQ(fallback.pip_mirrors.size(), 3u);
  for (const std::string& mirror : fallback.pip_mirrors) EXPECT_EQ(mirror.rfind("https://", 0), 0u) << mirror;
}

// An engine folder with a plugin and a runtime file, inspected against one manifest.
TEST(RuntimeComponents, InspectsEachKind) {
  test::TempDir dir;
  const fs::path engine = dir / "engine";
  test::write_file(engine / "main.py", "");
  test::write_file(engine / "custom_nodes/Full/__init__.py", "");
  test::write_file(engine / "custom_nodes/Full/nodes/x.py", "");
  test::write_file(engine / "custom_nodes/Partial/__init__.py", "");
  test::write_file(engine / "custom_nodes/Old/__init__.py", "");
  test::write_file(engine / "custom_nodes/Old/.quorvel-component.json", R"({"id":"old","version":"0.9"})");
  test::write_file(engine / "custom_nodes/Recorded/__init__.py", "");
  test::write_file(engine / "custom_nodes/single.py", "");
  test::write_file(engine / "extra/config.yaml", "old");
  const std::string config_digest = sha256_hex(std::string("new"));
  const nlohmann::json records{{"recorded", {{"version", "0.8"}}}};
  const nlohmann::json src = nlohmann::json::array({"https://release.example/x"});
  auto entry = [&](const char* id, const char* target, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json e{{"id", id}, {"target", target}, {"sha256", kComponentDigest}, {"sources", src},
                     {"verify_paths", {"__init__.py"}}};
    e.update(extra);
    return e;
  };
  const ComponentManifest m = parse_manifest(nlohmann::json{
      {"components",
       {entry("full", "Full", {{"verify_paths", {"__init__.py", "nodes"}}}),
        entry("partial", "Partial", {{"verify_paths", {"__init__.py", "nodes"}}}),
        entry("old", "Old"),
        entry("old-no-source", "Old", {{"sources", nlohmann::json::array()}}),
        entry("recorded", "Recorded"),
        entry("absent", "Absent"),
        entry("nodigest", "Nodigest", {{"sha256", nullptr}}),
        entry("single", "single.py", {{"verify_paths", nlohmann::json::array()}}),
        {{"id", "conf"}, {"kind", "runtime_file"}, {"target", "extra/config.yaml"}, {"sha256", config_digest}, {"sources", src}},
        {{"id", "conf2"}, {"kind", "runtime_file"}, {"target", "extra/missing.yaml"}, {"sha256", config_digest}, {"sources", src}},
        {{"id", "pkg"}, {"kind", "python_package"}, {"target", "Some_Pkg"}, {"version", "2.0"}, {"pip_spec", "some-pkg>=2.0"}},
        {{"id", "pkg2"}, {"kind", "python_package"}, {"target", "other"}, {"version", "1.0"}}}}});
  PythonEnv env;
  env.arch = "linux_x86_64";
  env.packages = {{"some-pkg", "1.5"}, {"other", "1.2"}};
  struct Want {
    std::string status, detail;
    bool syncable;
    std::string installed_version;
  };
  const Want wants[] = {
      {"installed", "已就绪", true, ""},
      {"missing", "插件文件不完整", true, ""},
      {"outdated", "可升级 0.9 → 1.0.0", true, "0.9"},
      {"installed", "已就绪 · v0.9", false, "0.9"},
      {"outdated", "可升级 0.8 → 1.0.0", true, "0.8"},
      {"missing", "未安装", true, ""},
      {"missing", "清单字段无效：sha256", false, ""},
      {"installed", "已就绪", true, ""},
      {"outdated", "配置需更新", true, ""},
      {"missing", "缺失配置文件", true, ""},
      {"outdated", "当前 1.5，需 ≥ 2.0", true, "1.5"},
      {"installed", "已安装 · v1.2", false, "1.2"},
  };
  ASSERT_EQ(m.components.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const ComponentState s = inspect_component(m.components[i], engine, env, records);
    EXPECT_EQ(s.status, wants[i].status) << m.components[i].id;
    EXPECT_EQ(s.detail, wants[i].detail) << m.components[i].id;
    EXPECT_EQ(s.syncable, wants[i].syncable) << m.components[i].id;
    EXPECT_EQ(s.installed_version, wants[i].installed_version) << m.components[i].id;
  }
  EXPECT_EQ(inspect_component(m.components[0], fs::path(), env, records).detail, "未绑定 ComfyUI 目录");
}

TEST(RuntimeComponents, StatusCountsAndTheEngineMinimum) {
  test::TempDir dir;
  const fs::path engine = dir / "engine";
  test::write_file(engine / "main.py", "");
  test::write_file(engine / "comfyui_version.py", "__version__ = \"0.45.0\"\n");
  test::write_file(engine / "custom_nodes/Here/__init__.py", "");
  const fs::path site = dir / "site";
  test::write_file(site / "runtime_components.json", nlohmann::json{
      {"schema", 1}, {"updated", "2026-11-25"}, {"min_comfyui_version", "v0.46.3"},
      {"components",
       {{{"id", "here"}, {"name", "在此"}, {"target", "Here"}, {"verify_paths", {"__init__.py"}}},
        {{"id", "gone"}, {"name", "缺失"}, {"target", "Gone"}, {"sha256", kComponentDigest},
         {"sources", {"https://release.example/gone.zip"}}},
        {{"id", "git-only"}, {"target", "GitOnly"}, {"git", "https://git.example/x.git"}},
        {{"id", "optional"}, {"target", "Opt"}, {"required", false}}}}}.dump());
  const nlohmann::ordered_json reply = status(site, engine, dir / "config");
  EXPECT_FALSE(reply["supported"]);  // no interpreter
  EXPECT_EQ(reply["current_comfyui_version"], "v0.45.0");
  EXPECT_TRUE(reply["comfyui_outdated"]);
  EXPECT_EQ(reply["total_count"], 4);
  EXPECT_EQ(reply["ready_count"], 1);
  EXPECT_EQ(reply["missing_count"], 3);
  EXPECT_EQ(reply["pending_count"], 2);
  EXPECT_EQ(reply["syncable_count"], 1);
  EXPECT_FALSE(reply["all_ready"]);
  EXPECT_TRUE(reply["needs_attention"]);
  EXPECT_EQ(reply["components"][2]["syncable"], false);
  EXPECT_EQ(reply["task"]["state"], "idle");

  const nlohmann::ordered_json summary = preflight_summary(site, engine, dir / "config");
  EXPECT_EQ(summary["pending_names"], nlohmann::json({"缺失", "GitOnly"}));
  EXPECT_EQ(summary["min_comfyui_version"], "v0.46.3");

  test::write_file(engine / "comfyui_version.py", "__version__ = \"0.46.3\"\n");
  EXPECT_FALSE(status(site, engine, dir / "config")["comfyui_outdated"]);
}

TEST(RuntimeComponents, DropsOptionLinesOfRequirements) {
  std::vector<std::string> dropped;
  const std::string kept = requirements_without_options(
      "numpy>=1.0\n-e git+https://x\n  --index-url https://evil/simple\r\n# note\n-r other.txt\nopencv-python\n", dropped);
  EXPECT_EQ(kept, "numpy>=1.0\n# note\nopencv-python\n");
  EXPECT_EQ(dropped, (std::vector<std::string>{"-e git+https://x", "  --index-url https://evil/simple", "-r other.txt"}));
}

TEST(RuntimeComponents, BackupsComeBackWhenAnInstallFails) {
  test::TempDir dir;
  const fs::path nodes = dir / "custom_nodes";
  const fs::path config = dir / "config";
  test::write_file(nodes / "Plugin/__init__.py", "old");
  // The new copy cannot be renamed in (here: it is gone): the old one is back, nothing else stays.
  ComponentSwap swap{nodes / "Plugin", nodes / ".Plugin.quorvel-new-1/Plugin", nodes / ".Plugin.quorvel-new-1",
                     nodes / ".Plugin.quorvel-bak-1", {{"id", "p"}, {"version", "1.0.0"}}};
  test::write_file(swap.staging / "half.py", "half");
  EXPECT_THROW(swap_in(dir.path(), config, swap), fs::filesystem_error);
  EXPECT_EQ(test::read_file(nodes / "Plugin/__init__.py"), "old");
  EXPECT_EQ(test::file_names(nodes), std::vector<std::string>{"Plugin"});
  EXPECT_FALSE(fs::exists(config / kComponentStateFile));

  test::write_file(swap.staged / "__init__.py", "new");
  swap_in(dir.path(), config, swap);
  EXPECT_EQ(test::read_file(nodes / "Plugin/__init__.py"), "new");
  EXPECT_EQ(test::file_names(nodes), std::vector<std::string>{"Plugin"});
  EXPECT_EQ(nlohmann::json::parse(test::read_file(config / kComponentStateFile))["p"]["version"], "1.0.0");

  // An install killed between its two moves left only the backup: it is moved back; a
  // backup beside a complete target is one whose deletion was cut short: it goes.
  const fs::path engine = dir.path();
  test::write_file(nodes / ".Gone.quorvel-bak-1700000000/__init__.py", "kept");
  test::write_file(nodes / ".Plugin.quorvel-bak-1700000001/__init__.py", "older");
  test::write_file(dir / "extra/conf.yaml.quorvel-bak", "conf");
  const ComponentManifest m = parse_manifest(
      nlohmann::json{{"components", {{{"id", "c"}, {"kind", "runtime_file"}, {"target", "extra/conf.yaml"}}}}});
  heal_backups(engine, config, m);
  EXPECT_EQ(test::read_file(nodes / "Gone/__init__.py"), "kept");
  EXPECT_EQ(test::read_file(nodes / "Plugin/__init__.py"), "new");
  EXPECT_FALSE(fs::exists(nodes / ".Plugin.quorvel-bak-1700000001"));
  EXPECT_EQ(test::read_file(dir / "extra/conf.yaml"), "conf");
}

TEST(RuntimeComponents, LeftoversOfKilledInstallsAreHealedOrRemoved) {
  test::TempDir dir;
  const fs::path engine = dir.path();
  const fs::path nodes = engine / "custom_nodes";
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string self = std::to_string(platform::current_process_id());
  // Killed while its backup was being deleted: the target is complete.
  test::write_file(nodes / "Done/__init__.py", "new");
  test::write_file(nodes / "Done/nodes/a.py", "new");
  test::write_file(nodes / ".Done.quorvel-bak-1700000005/__init__.py", "half deleted");
  // Killed while a failed install was being undone: the half-removed target gives way to the backup.
  test::write_file(nodes / "Half/__init__.py", "new, its nodes already removed");
  test::write_file(nodes / ".Half.quorvel-bak-1700000006/__init__.py", "old");
  test::write_file(nodes / ".Half.quorvel-bak-1700000006/nodes/a.py", "old");
  // Two backups of a missing target: the newest comes back, the older goes.
  test::write_file(nodes / ".Gone.quorvel-bak-1700000001/__init__.py", "older");
  test::write_file(nodes / ".Gone.quorvel-bak-1700000002/__init__.py", "newer");
  test::write_file(nodes / "Gone.py", "a single-file plugin");
  test::write_file(nodes / ".Gone.py.quorvel-bak-1700000003", "its backup");
  // Partial copies across file systems, of an older build and of a process that ended; this
  // process's own is still being written.
  test::write_file(nodes / ".Done.quorvel-new/__init__.py", "part");
  fs::last_write_time(nodes / ".Done.quorvel-new", fs::file_time_type::clock::now() - std::chrono::hours(2));
  test::write_file(nodes / (".Half.quorvel-new-" + ended + "/__init__.py"), "part");
  test::write_file(nodes / (".Other.quorvel-new-" + self + "/__init__.py"), "in progress");
  // A runtime file whose backup copy or new copy was cut short.
  test::write_file(engine / "extra/conf.yaml", "new");
  test::write_file(engine / "extra/conf.yaml.quorvel-bak", "old");
  test::write_file(engine / ("extra/conf.yaml.quorvel-new-" + ended), "part");
  test::write_file(engine / "extra/conf.yaml.quorvel-new", "part");
  fs::last_write_time(engine / "extra/conf.yaml.quorvel-new", fs::file_time_type::clock::now() - std::chrono::hours(2));
  test::write_file(nodes / "User/.User.quorvel-bak-1", "not ours to judge: inside a plugin");
  const ComponentManifest m = parse_manifest(nlohmann::json{
      {"components",
       {{{"id", "done"}, {"target", "Done"}, {"verify_paths", {"__init__.py", "nodes"}}},
        {{"id", "half"}, {"target", "Half"}, {"verify_paths", {"__init__.py", "nodes"}}},
        {{"id", "gone"}, {"target", "Gone"}},
        {{"id", "file"}, {"target", "Gone.py"}},
        {{"id", "conf"}, {"kind", "runtime_file"}, {"target", "extra/conf.yaml"}}}}});
  heal_backups(engine, dir / "config", m);
  EXPECT_EQ(test::file_names(nodes),
            (std::vector<std::string>{".Other.quorvel-new-" + self, "Done", "Gone", "Gone.py", "Half", "User"}));
  EXPECT_EQ(test::read_file(nodes / "Done/__init__.py"), "new");
  EXPECT_EQ(test::read_file(nodes / "Half/__init__.py"), "old");
  EXPECT_EQ(test::read_file(nodes / "Gone/__init__.py"), "newer");
  EXPECT_EQ(test::read_file(nodes / "Gone.py"), "a single-file plugin");
  EXPECT_TRUE(fs::exists(nodes / "User/.User.quorvel-bak-1"));
  EXPECT_EQ(test::file_names(engine / "extra"), std::vector<std::string>{"conf.yaml"});
  EXPECT_EQ(test::read_file(engine / "extra/conf.yaml"), "new");
}

// A kill at each step of a swap: the repair finishes it once the new copy has reached its place,
// and undoes it before that; either way the plugin is whole and its record says which.
TEST(RuntimeComponents, TheJournalFinishesOrUndoesASwapCutShort) {
  struct Case {
    const char* step;
    bool old_aside, new_in, record_written;
    const char* want;
  };
  const Case cases[] = {
      {"journal written", false, false, false, "old"},
      {"old copy aside", true, false, false, "old"},
      {"new copy in", true, true, false, "new"},
      {"recorded", true, true, true, "new"},
  };
  const std::string ended = std::to_string(test::ended_process_id());
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path nodes = dir / "custom_nodes";
    const std::string staging = ".Plugin.quorvel-new-" + ended;
    test::write_file(nodes / "Plugin/__init__.py", "old");
    test::write_file(nodes / staging / "Plugin/__init__.py", "new");
    test::write_file(nodes / staging / "__MACOSX/x", "");
    const nlohmann::json record = {{"id", "p"}, {"version", "2.0.0"}};
    test::write_file(nodes / kSwapJournal,
                     nlohmann::json{{"target", "custom_nodes/Plugin"},
                                    {"staged", "custom_nodes/" + staging + "/Plugin"},
                                    {"staging", "custom_nodes/" + staging},
                                    {"backup", "custom_nodes/.Plugin.quorvel-bak-1"},
                                    {"record", record}}
                         .dump());
    if (c.old_aside) fs::rename(nodes / "Plugin", nodes / ".Plugin.quorvel-bak-1");
    if (c.new_in) fs::rename(nodes / staging / "Plugin", nodes / "Plugin");
    if (c.record_written) write_component_record(dir / "config", record);
    heal_backups(dir.path(), dir / "config",
                 parse_manifest(nlohmann::json{{"components", {{{"id", "p"}, {"target", "Plugin"}}}}}));
    EXPECT_EQ(test::file_names(nodes), std::vector<std::string>{"Plugin"}) << c.step;
    EXPECT_EQ(test::read_file(nodes / "Plugin/__init__.py"), c.want) << c.step;
    EXPECT_EQ(fs::exists(dir / "config" / kComponentStateFile), std::string(c.want) == "new") << c.step;
  }
}

// A damaged or hostile swap journal: its places name the user's files, the engine folder itself,
// a folder linked elsewhere, or it is cut short or huge. The repair removes it and touches nothing
// else, inside the engine folder or out.
TEST(RuntimeComponents, AJournalNamingOtherPlacesIsRemovedAndNothingElse) {
  const std::string staging = "custom_nodes/.Plugin.quorvel-new-" + std::to_string(test::ended_process_id());
  const nlohmann::json record = {{"id", "p"}, {"version", "2.0.0"}};
  auto journal = [&](const std::string& staged, const std::string& stage, const std::string& backup) {
    return nlohmann::json{{"target", "custom_nodes/Plugin"}, {"staged", staged}, {"staging", stage},
                          {"backup", backup}, {"record", record}}
        .dump();
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"the engine folder as the staging", journal(staging + "/Plugin", ".", "custom_nodes/.Plugin.quorvel-bak-1")},
      {"the engine folder by a dot at the end", journal(staging + "/Plugin", "custom_nodes/..", "")},
      {"the models as the backup", journal(staging + "/Plugin", staging, "models")},
      {"a user's file as the new copy", journal("models/a.safetensors", "models", "")},
      {"a new copy behind a link out", journal(staging + "/outside.txt", staging, "")},
      {"a new copy beside another folder", journal("models/x/Plugin", "models/x", "")},
      {"cut short", journal(staging + "/Plugin", staging, "").substr(0, 60)},
      {"huge", "{\"target\":\"" + std::string(1 << 20, 'x') + "\"}"},
      {"not an object", "[\"custom_nodes/Plugin\"]"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path engine = dir / "engine";
    const fs::path nodes = engine / "custom_nodes";
    test::write_file(nodes / "Plugin/__init__.py", "old");
    test::write_file(engine / "models/a.safetensors", "weights");
    test::write_file(engine / "models/x/Plugin/keep.txt", "mine");
    test::write_file(dir / "outside/outside.txt", "not the engine's");
    if (std::string(c.what).find("link") != std::string::npos) fs::create_directory_symlink(dir / "outside", engine / staging);
    test::write_file(nodes / kSwapJournal, c.text);
    heal_backups(engine, dir / "config",
                 parse_manifest(nlohmann::json{{"components", {{{"id", "p"}, {"target", "Plugin"}}}}}));
    EXPECT_FALSE(fs::exists(nodes / kSwapJournal)) << c.what;
    EXPECT_EQ(test::read_file(nodes / "Plugin/__init__.py"), "old") << c.what;
    EXPECT_EQ(test::read_file(engine / "models/a.safetensors"), "weights") << c.what;
    EXPECT_EQ(test::read_file(engine / "models/x/Plugin/keep.txt"), "mine") << c.what;
    EXPECT_EQ(test::read_file(dir / "outside/outside.txt"), "not the engine's") << c.what;
    EXPECT_FALSE(fs::exists(dir / "config" / kComponentStateFile)) << c.what;
  }
}

using testing::MaintenanceEnvironment;

// The synchronisation task on its worker.
class ComponentSync : public MaintenanceEnvironment {};

TEST_F(ComponentSync, TheServiceStopKillsARunningInstallerAndEndsTheTask) {
  engine::testing::make_engine_folder(engine);
  const fs::path pid_file = root.path() / "installer.pid";
  // An installer that never finishes on its own.
  test::write_file(engine / "venv/bin/python", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 120\n");
  fs::permissions(engine / "venv/bin/python", fs::perms::owner_all);
  engine::save_settings({{"comfy_dir", engine.string()}});
  test::write_file(site / "runtime_components.json", nlohmann::json{
      {"pip_mirrors", {"https://index.example/simple/"}},
      {"components", {{{"id", "slow"}, {"kind", "python_package"}, {"target", "quorvel-slow"}, {"pip_spec", "quorvel-slow"}}}}}
                                                         .dump());
  std::atomic<bool> stop{false};
  SyncContext context = sync_context(site, engine, config, port);
  context.wait_for_stop = [&stop](std::chrono::milliseconds) { return stop.load(); };
  const auto started = start_sync(std::nullopt, context);
  EXPECT_EQ(started["state"], "preparing");
  EXPECT_EQ(started["total"], 1);

  ASSERT_TRUE(test::eventually("the process record to be written",
                               [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const auto installer = static_cast<platform::ProcessId>(std::stol(test::read_file(pid_file)));
  EXPECT_EQ(current_task()["state"], "downloading");
  // An engine version switch waits for it.
  EXPECT_EQ(live_hooks(context.place, site).busy_problem(), std::optional<std::string>(kSyncBusyMessage));
  stop = true;
  ASSERT_TRUE(test::eventually("the task to fail", [] { return current_task()["state"] == "error"; }));
  EXPECT_EQ(current_task()["message"], "插件同步已中止：服务正在退出");
  EXPECT_NE(live_hooks(context.place, site).busy_problem(), std::optional<std::string>(kSyncBusyMessage));
  EXPECT_FALSE(platform::process_alive(installer));
  EXPECT_EQ(reset_idle()["state"], "idle");
}

// A backend killed while its installer was at work leaves the installer running in a group of
// its own: the synchronisation started after it waits for that installer to end before its own
// begins, so two never install into the same environment at once.
TEST_F(ComponentSync, AnInstallerLeftAtWorkEndsBeforeTheNextBegins) {
  engine::testing::make_engine_folder(engine);
  testing::GatedInstaller installer(root.path());
  test::write_file(engine / "venv/bin/python", "#!/bin/sh\n" + installer.run_lines());
  fs::permissions(engine / "venv/bin/python", fs::perms::owner_all);
  // What the killed backend left: its installer at work, and its record.
  platform::SpawnOptions left;
  left.argv = {(engine / "venv/bin/python").string(), "-s", "-m", "pip", "install", "quorvel-earlier"};
  platform::Child earlier;
  ASSERT_FALSE(platform::spawn(left, earlier));
  ASSERT_TRUE(record_installer(config, earlier.pid()));
  ASSERT_TRUE(test::eventually("the installer to begin", [&] { return installer.begun() == 1; }));

  engine::save_settings({{"comfy_dir", engine.string()}});
  test::write_file(site / "runtime_components.json", nlohmann::json{
      {"pip_mirrors", {"https://index.example/simple/"}},
      {"components", {{{"id", "pkg"}, {"kind", "python_package"}, {"target", "quorvel-pkg"}, {"pip_spec", "quorvel-pkg"}}}}}
                                                         .dump());
  SyncContext context = sync_context(site, engine, config, port);
  start_sync(std::nullopt, context);
  ASSERT_TRUE(test::eventually("the earlier installer's message or a second installer run", [&] {
    return installer.begun() > 1 || current_task()["message"] == kEarlierInstallerMessage;
  }))
      << current_task().dump();
  EXPECT_EQ(installer.begun(), 1) << test::read_file(installer.runs);
  installer.release();
  ASSERT_TRUE(test::eventually("the task to be done", [] { return current_task()["state"] == "done"; }))
      << current_task().dump();
  EXPECT_EQ(installer.steps(), (std::vector<std::string>{"begin", "end", "begin", "end"}))
      << test::read_file(installer.runs);
  EXPECT_TRUE(earlier.wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(config / kInstallerRecordFile));
  EXPECT_EQ(reset_idle()["state"], "idle");
}

TEST_F(ComponentSync, AFailureOfTheFileSystemEndsInChineseWithTheDetailsInTheLog) {
  engine::testing::make_engine_folder(engine);
  engine::testing::add_interpreter(engine);
  engine::save_settings({{"comfy_dir", engine.string()}});
  test::write_file(engine / "custom_nodes", "a file where the plugin folder belongs");
  test::write_file(site / "runtime_components.json", nlohmann::json{
      {"components", {{{"id", "p"}, {"name", "测试插件"}, {"target", "Plugin"}, {"sha256", std::string(64, 'a')},
                       {"sources", {"https://release.example/p.zip"}}}}}}.dump());
  SyncContext context = sync_context(site, engine, config, port);
  ::testing::internal::CaptureStderr();
  start_sync(std::nullopt, context);
  const auto ended = test::eventually("the task to fail", [] { return current_task()["state"] == "error"; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << current_task().dump();
  EXPECT_EQ(current_task()["message"], "插件同步失败，请稍后重试");
  EXPECT_NE(log.find((engine / "custom_nodes").string()), std::string::npos) << log;
  EXPECT_EQ(reset_idle()["state"], "idle");
}

TEST_F(ComponentSync, AtStartTheTemporaryFoldersOfEndedInstallersGo) {
  const fs::path temp = root.path() / "tmp";
  fs::create_directories(temp);
  const test::ScopedEnv temp_folder("TMPDIR", temp.string());
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string self = std::to_string(platform::current_process_id());
  for (const std::string& name : std::vector<std::string>{"quorvel-comp-" + ended + "-aaaaaa", "quorvel-comp-bbbbbb",
                                  "quorvel-pip-lock-" + ended + "-cccccc", "quorvel-pip-lock-dddddd",
                                  "quorvel-comp-" + self + "-eeeeee", "quorvel-other-" + ended + "-ffffff"}) {
    test::write_file(temp / name / "quorvel-constraints.txt", "torch==2.5.1\n");
    fs::last_write_time(temp / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  test::write_file(temp / "quorvel-comp-gggggg/x.whl", "an older build's, changed a moment ago");
  ServiceContext service;
  service.site = site;
  service.folders = engine::folders();
  register_component_routes(service);
  EXPECT_EQ(test::file_names(temp), (std::vector<std::string>{"quorvel-comp-" + self + "-eeeeee", "quorvel-comp-gggggg",
                                                              "quorvel-other-" + ended + "-ffffff"}));
}

// A swap a kill cut short after the new copy was in place: the status counts it installed, so a
// synchronisation has nothing to do, and still the start of one finishes the swap (its record
// written, the old copy and the journal gone) before it looks.
TEST_F(ComponentSync, StartingFinishesASwapCutShortEvenWithNothingToSync) {
  engine::testing::make_engine_folder(engine);
  engine::testing::add_interpreter(engine);
  test::write_file(site / "runtime_components.json", nlohmann::json{
      {"components", {{{"id", "p"}, {"target", "Plugin"}, {"version", "2.0.0"}, {"verify_paths", {"__init__.py"}},
                       {"sha256", std::string(64, 'a')}, {"sources", {"https://release.example/p.zip"}}}}}}.dump());
  const fs::path nodes = engine / "custom_nodes";
  const std::string staging = ".Plugin.quorvel-new-" + std::to_string(test::ended_process_id());
  const nlohmann::json record = {{"id", "p"}, {"version", "2.0.0"}, {"sha256", std::string(64, 'a')}};
  test::write_file(nodes / ".Plugin.quorvel-bak-1/__init__.py", "old");
  test::write_file(nodes / "Plugin/__init__.py", "new");
  test::write_file(nodes / "Plugin/.quorvel-component.json", record.dump());
  test::write_file(nodes / kSwapJournal, nlohmann::json{{"target", "custom_nodes/Plugin"},
                                                        {"staged", "custom_nodes/" + staging + "/Plugin"},
                                                        {"staging", "custom_nodes/" + staging},
                                                        {"backup", "custom_nodes/.Plugin.quorvel-bak-1"},
                                                        {"record", record}}
                                             .dump());
  SyncContext context = sync_context(site, engine, config, port);
  try {
    start_sync(std::nullopt, context);
    ADD_FAILURE() << "a synchronisation started with nothing to do";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "当前没有可自动下载的待同步插件");
  }
  EXPECT_EQ(test::file_names(nodes), std::vector<std::string>{"Plugin"});
  EXPECT_EQ(test::read_file(nodes / "Plugin/__init__.py"), "new");
  EXPECT_TRUE(fs::exists(config / kComponentStateFile));
}

TEST_F(ComponentSync, RefusesWithoutAnEngineFolderOrItsInterpreter) {
  test::write_file(site / "runtime_components.json", nlohmann::json{
      {"components", {{{"id", "p"}, {"target", "P"}, {"sha256", std::string(64, 'a')},
                       {"sources", {"https://release.example/p.zip"}}}}}}.dump());
  SyncContext context;
  context.site = site;
  context.config = config;
  context.place = {config, port};
  auto refusal = [&] {
    try {
      start_sync(std::nullopt, context);
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
    return std::string("started");
  };
  context.engine = engine;
  EXPECT_EQ(refusal(), "未找到有效的 ComfyUI 目录");
  engine::testing::make_engine_folder(engine);
  EXPECT_EQ(refusal(), "当前运行环境缺少便携 Python，无法自动同步插件");
  EXPECT_FALSE(status(site, engine, config)["supported"]);
  EXPECT_EQ(current_task()["state"], "idle");
}

// A plugin copied into custom_nodes from the temporary folder on another file system fills the
// disk in the middle of a file; the standard library says EIO, the task says the disk is full
// and nothing of the copy stays. The real service against the online stand-in, its custom_nodes
// a 1 MiB file system of its own.
TEST(ComponentSyncDisk, ACopyThatFillsTheEngineDiskSaysTheDiskIsFull) {
  if (!test::can_mount_privately()) GTEST_SKIP() << "a small file system to fill needs root";
  const test::TempDir work;
  const standins::OnlineStandin online(QUORVEL_SOURCE_DIR, work.path() / "online", {});
  const std::string body = "# " + std::string(3 << 20, '#') + "\n";
  test::write_file(online.root() / "plugins" / "big-node.py", body);
  {
    int error = 0;
    zip_t* archive = zip_open((online.root() / "plugins" / "big-pack.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
    ASSERT_GE(zip_file_add(archive, "BigPack/__init__.py", source, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  const std::string release = "https://release.quorvel.test/plugins/";
  const test::SiteFixture site;
  test::write_file(site.site() / "runtime_components.json",
                   nlohmann::json{{"components",
                                   {{{"id", "single"}, {"name", "大插件"}, {"target", "big_node.py"},
                                     {"sha256", sha256_hex(body)}, {"sources", {release + "big-node.py"}}},
                                    {{"id", "pack"}, {"name", "大插件包"}, {"target", "BigPack"},
                                     {"verify_paths", {"__init__.py"}},
                                     {"sha256", sha256_hex(test::read_file(online.root() / "plugins" / "big-pack.zip"))},
                                     {"sources", {release + "big-pack.zip"}}}}}}
                       .dump());
  const fs::path engine = work.path() / "engine";
  engine::testing::make_engine_folder(engine);
  engine::testing::add_interpreter(engine);
  fs::create_directories(work.path() / "tmp");
  test::write_file(work.path() / "endpoints.json",
                   nlohmann::json{{"endpoints", {{"https://release.quorvel.test", online.origin()}}},
                                  {"ca_file", online.ca_file().string()}}
                       .dump());

  const std::string answer = test::run_with_private_mounts(
      [&] {
        test::mount_small_disk(engine / "custom_nodes", 1 << 20);
        test::BackendProcess backend(site.site(), {{"QUORVEL_CONFIG_DIR", site.config().string()},
                                                   {"QUORVEL_TEST_ENDPOINTS", (work.path() / "endpoints.json").string()},
                                                   {"QUORVEL_COMFY_PORT", std::to_string(test::unused_port())},
                                                   {"QUORVEL_PARENT_PID", std::to_string(::getpid())},
                                                   {"TMPDIR", (work.path() / "tmp").string()}});
        const auto post = [&](const std::string& path, const nlohmann::json& json) {
          const std::string text = json.dump();
          return test::http(backend.port(), "POST", path,
                            {{"Origin", "http://127.0.0.1:" + std::to_string(backend.port())},
                             {"Content-Type", "application/json"},
                             {"Content-Length", std::to_string(text.size())}},
                            text);
        };
        if (post("/api/settings", {{"comfy_dir", engine.string()}}).status != 200) return std::string("settings refused");
        std::string out;
        for (const char* id : {"single", "pack"}) {
          post("/api/runtime-components/sync", {{"ids", {id}}});
          nlohmann::json task;
          const auto settled = test::eventually(std::string("the sync of ") + id + " to settle", [&] {
            task = test::http(backend.port(), "GET", "/api/runtime-components/status").json()["task"];
            return task["state"] == "done" || task["state"] == "error";
          });
          if (!settled) out += std::string(settled.message()) + "\n";
          out += std::string(id) + ": " + task.value("state", "") + " " + task.value("message", "") + " " +
                 nlohmann::json(test::file_names(engine / "custom_nodes")).dump() + "\n";
          post("/api/runtime-components/reset", nlohmann::json::object());
        }
        return out;
      },
      std::chrono::seconds(240));
  EXPECT_EQ(answer, "single: error 磁盘空间不足，请清理后重试 []\npack: error 磁盘空间不足，请清理后重试 []\n");
}

}  // namespace
}  // namespace quorvel::backend::maintenance
