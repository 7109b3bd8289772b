#include "shell/self_update.h"

#include <gtest/gtest.h>

#include "shell/digest.h"
#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::read_file;
using test::write_file;

const std::string kProgram = std::string("\x7f" "ELF", 4) + std::string(300, 'p');

std::string digest_of(const std::string& s) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(SelfUpdate, VersionComparison) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool newer;
  };
  for (const Case c : {Case{"1.2.0", "1.1.0", true}, Case{"1.1.0", "1.1.0", false}, Case{"1.0.9", "1.1.0", false},
                       Case{"v1.10.0", "1.9.9", true}, Case{" V2.0.0 ", "1.1.0", true}, Case{"1.1", "1.1.0", true},
                       Case{"beta", "beta", false}, Case{"1.1.0.1", "1.1.0", true}, Case{"1.-1.0", "1.1.0", true}}) {
    EXPECT_EQ(is_newer_version(c.candidate, c.installed), c.newer) << c.candidate << " vs " << c.installed;
  }
}

struct StageCase {
  const char* name;
  // Changes the record; null: no record file, a text: the file's raw content.
  std::function<void(const fs::path& updates, json& record)> prepare;
  std::string error;  // empty: staged
};

TEST(SelfUpdate, StagingChecksTheRecordAndTheFile) {
  const std::vector<StageCase> cases = {
      {"staged", [](const fs::path&, json&) {}, ""},
      {"no record", [](const fs::path&, json& r) { r = nullptr; }, "未找到待安装的新版本，请重新检查并下载更新。"},
      {"not JSON", [](const fs::path&, json& r) { r = "{"; }, "更新信息损坏，请重新下载更新。"},
      {"no size", [](const fs::path&, json& r) { r.erase("size"); }, "更新记录不完整，请重新下载更新。"},
      {"short digest", [](const fs::path&, json& r) { r["sha256"] = "abc"; }, "更新记录不完整，请重新下载更新。"},
      {"outside the update folder",
       [](const fs::path& u, json& r) {
         write_file(u.parent_path() / "beside.bin", kProgram);
         r["exe_path"] = (u.parent_path() / "beside.bin").string();
       },
       "待安装程序路径无效或已被移除，请重新下载更新。"},
      {"climbing out with ..",
       [](const fs::path& u, json& r) {
         write_file(u.parent_path() / "beside.bin", kProgram);
         r["exe_path"] = (u / ".." / "beside.bin").string();
       },
       "待安装程序路径无效或已被移除，请重新下载更新。"},
      {"a link leading out",
       [](const fs::path& u, json& r) {
         write_file(u.parent_path() / "beside.bin", kProgram);
         fs::create_symlink(u.parent_path() / "beside.bin", u / "link.bin");
         r["exe_path"] = (u / "link.bin").string();
       },
       "待安装程序路径无效或已被移除，请重新下载更新。"},
      {"not a program",
       [](const fs::path& u, json& r) {
         const std::string other = "MZ" + kProgram.substr(2);
         write_file(u / "quorvel-update-1.2.0.exe", other);
         r["sha256"] = digest_of(other);
       },
       "待安装文件不是有效的 Linux 程序。"},
      {"digest differs", [](const fs::path&, json& r) { r["sha256"] = std::string(64, '0'); }, "新版本校验值不匹配，已中止更新，请重新下载。"},
      {"size differs", [](const fs::path&, json& r) { r["size"] = kProgram.size() + 1; }, "新版本校验值不匹配，已中止更新，请重新下载。"},
  };
  for (const StageCase& c : cases) {
    TempDir dir;
    auto state = testing::state_in(dir.path());
    const fs::path staged = state->update_dir / "quorvel-update-1.2.0.exe";
    write_file(staged, kProgram);
    json record = {{"format", 1}, {"version", "1.2.0"}, {"exe_path", staged.string()},
                   {"sha256", digest_of(kProgram)}, {"size", kProgram.size()}};
    c.prepare(state->update_dir, record);
    if (record.is_string()) write_file(state->update_dir / "pending-update.json", record.get<std::string>());
    if (record.is_object()) write_file(state->update_dir / "pending-update.json", record.dump());
    fs::create_directories(state->exe_path.parent_path());

    const auto result = stage_self_update(*state);
    const fs::path helper = state->exe_path.string() + ".update.exe";
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error;
      EXPECT_EQ(result->helper, helper);
      EXPECT_EQ(result->version, "1.2.0");
      EXPECT_EQ(read_file(helper), kProgram);
      EXPECT_EQ(testing::mode_of(helper) & 0111, 0111u) << "the helper keeps its run bit";
    } else {
      EXPECT_EQ(result.error, c.error) << c.name;
      EXPECT_FALSE(fs::exists(helper)) << c.name << ": nothing copied";
    }
  }
}

TEST(SelfUpdate, LeftoversAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> record_version;  // none: no record
    bool staged_exists;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"record of the installed version", "1.1.0", true, false},
      {"record of a newer version", "1.2.0", true, true},
      {"newer record whose program vanished", "1.2.0", false, false},
      {"no record", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto state = testing::state_in(dir.path());
    state->bundle_version = "1.1.0";
    write_file(state->exe_path, kProgram);
    for (const char* suffix : {".update.exe", ".new", ".stage.tmp", ".bak"}) write_file(state->exe_path.string() + suffix, "x");
    const fs::path staged = state->update_dir / "quorvel-update-1.2.0.exe";
    if (c.staged_exists) write_file(staged, kProgram);
    write_file(state->update_dir / "quorvel-update-old.part", "p");
    write_file(state->update_dir / "other.txt", "o");
    if (c.record_version)
      write_file(state->update_dir / "pending-update.json",
                 json{{"version", *c.record_version}, {"exe_path", staged.string()}}.dump());

    clean_update_leftovers(*state);
    for (const char* suffix : {".update.exe", ".new", ".stage.tmp", ".bak"})
      EXPECT_EQ(fs::exists(state->exe_path.string() + suffix), c.kept) << c.name << " " << suffix;
    const bool stale_record = c.record_version && !c.kept;
    EXPECT_EQ(fs::exists(state->update_dir / "pending-update.json"), c.record_version && c.kept) << c.name;
    EXPECT_EQ(fs::exists(state->update_dir / "quorvel-update-old.part"), !stale_record) << c.name;
    EXPECT_TRUE(fs::exists(state->update_dir / "other.txt")) << c.name;
    EXPECT_TRUE(fs::exists(state->exe_path)) << c.name;
  }
}

TEST(SelfUpdate, BackupStaysWhenTheProgramIsEmpty) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  write_file(state->exe_path, "");
  write_file(state->exe_path.string() + ".bak", "the only good copy");
  clean_update_leftovers(*state);
  EXPECT_TRUE(fs::exists(state->exe_path.string() + ".bak"));
}

TEST(SelfUpdate, MoveAndDeleteWithRetry) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  EXPECT_FALSE(move_with_retry(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "A");
  EXPECT_TRUE(move_with_retry(dir / "missing", dir / "c", std::chrono::milliseconds(200)));
  EXPECT_TRUE(delete_with_retry(dir / "b", 2, std::chrono::milliseconds(1)));
  EXPECT_TRUE(delete_with_retry(dir / "b", 2, std::chrono::milliseconds(1))) << "a missing file counts as deleted";
}

TEST(SelfUpdate, SuffixesAddToTheWholeFileName) {
  EXPECT_EQ(with_suffix("/opt/q/quorvel", ".update.exe"), fs::path("/opt/q/quorvel.update.exe"));
  EXPECT_EQ(with_suffix("/opt/q/quorvel.bin", ".bak"), fs::path("/opt/q/quorvel.bin.bak"));
}


}  // namespace
}  // namespace quorvel::shell
