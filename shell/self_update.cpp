#include "shell/self_update.h"

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/file_text.h"
#include "common/retry.h"
#include "common/text.h"
#include "common/update_record.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/process.h"
#include "shell/digest.h"

namespace quorvel::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// True when `inner` lies inside `folder`, component by component, after canonicalising both.
bool inside_folder(const fs::path& inner, const fs::path& folder) {
  const fs::path a{normalize_path_text(inner.string())};
  const fs::path b{normalize_path_text(folder.string())};
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator of the folder
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

fs::path with_suffix(const fs::path& exe, std::string_view suffix) {
  std::string name = exe.filename().string();
  if (name.empty()) name = std::string(kFallbackExeName);
  return exe.parent_path() / (name + std::string(suffix));
}

bool is_newer_version(std::string_view candidate, std::string_view installed) {
  const auto a = read_version_loosely(candidate);
  const auto b = read_version_loosely(installed);
  if (a && b) return *a > *b;
  return trim_text(candidate) != trim_text(installed);
}

bool delete_with_retry(const fs::path& path, int attempts, std::chrono::milliseconds delay) {
  return retry(attempts, constant_delay(delay), [](bool gone) { return !gone; }, [&] {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    fs::remove(path, ec);
    return !fs::exists(fs::symlink_status(path, ec));
  });
}

std::error_code move_with_retry(const fs::path& from, const fs::path& to, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code last;
  for (;;) {
    std::error_code ec;
    fs::remove(to, ec);
    fs::rename(from, to, last);
    if (!last) return {};
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(80ms);
  }
}

Result<PendingRecord> read_pending_record(const fs::path& update_dir) {
  using R = Result<PendingRecord>;
  const PendingRead read = read_pending_update(update_dir);
  if (read.status == PendingRead::Status::missing) return R::fail("未找到待安装的新版本，请重新检查并下载更新。");
  if (read.status == PendingRead::Status::damaged) return R::fail("更新信息损坏，请重新下载更新。");
  PendingRecord out;
  out.version = read.fields.version;
  out.sha256 = read.fields.sha256;
  out.exe_path = read.fields.exe_path;
  out.size = read.fields.size;
  return R::ok(std::move(out));
}

Result<StagedUpdate> stage_self_update(const SharedState& state) {
  using R = Result<StagedUpdate>;
  const auto record = read_pending_record(state.update_dir);
  if (!record) return R::fail(record.error);
  StagedUpdate staged;
  staged.version = record->version;
  staged.sha256 = record->sha256;
  staged.size = record->size;
  const std::string& exe_text = record->exe_path;
  if (staged.version.empty() || staged.size == 0 || staged.sha256.size() != 64 || exe_text.empty())
    return R::fail("更新记录不完整，请重新下载更新。");

  const fs::path exe_path{exe_text};
  if (!inside_folder(exe_path, state.update_dir) || !is_file(exe_path))
    return R::fail("待安装程序路径无效或已被移除，请重新下载更新。");

  const auto check = check_file(exe_path);
  if (!check) return R::fail(check.error);
  if (!is_program_head(check->head)) return R::fail("待安装文件不是有效的 Linux 程序。");
  if (check->size != staged.size || check->sha256 != staged.sha256)
    return R::fail("新版本校验值不匹配，已中止更新，请重新下载。");

  staged.helper = with_suffix(state.exe_path, kHelperSuffix);
  std::error_code ec;
  fs::remove(staged.helper, ec);
  std::uint64_t copied = 0;
  if (const auto copy_error = platform::durable_copy(exe_path, staged.helper, 0755, copied))
    return R::fail("无法写入程序所在目录（可能权限不足或磁盘空间不足）：" + platform::os_error_text(copy_error));
  if (copied != staged.size) {
    fs::remove(staged.helper, ec);
    return R::fail("准备新版本程序时写入不完整，请重试。");
  }
  return R::ok(std::move(staged));
}

std::error_code start_update_helper(const SharedState& state, const StagedUpdate& staged) {
  platform::SpawnOptions options;
  options.argv = {staged.helper.string(), "--apply-self-update", std::to_string(platform::current_process_id()), state.exe_path.string(),
                  state.update_dir.string()};
  options.out = platform::Output::Null;
  options.err = platform::Output::Null;
  platform::Child child;
  return platform::spawn(options, child);
}

void clean_update_leftovers(SharedState& state) {
  const fs::path record_path = state.update_dir / kPendingRecord;
  const bool record = is_file(record_path);
  if (record) {
    bool stale = true;
    const PendingRead read = read_pending_update(state.update_dir);
    if (read.status == PendingRead::Status::ok && read.doc.is_object()) {
      const auto exe = read.doc.find("exe_path");
      const bool exe_ok = exe != read.doc.end() && exe->is_string() && is_file(fs::path(exe->get<std::string>()));
      const bool newer = read.has_version_text &&
                         is_newer_version(read.doc["version"].get<std::string>(), state.bundle_version_or_default());
      stale = !(exe_ok && newer);
    }
    if (!stale) return;
  }
  for (std::string_view suffix : {kHelperSuffix, kOldNewSuffix, kStageSuffix})
    delete_with_retry(with_suffix(state.exe_path, suffix), 4, 60ms);
  std::error_code ec;
  if (is_file(state.exe_path) && fs::file_size(state.exe_path, ec) > 0 && !ec)
    delete_with_retry(with_suffix(state.exe_path, kBackupSuffix), 4, 60ms);
  if (record) {
    delete_with_retry(record_path, 3, 60ms);
    std::vector<fs::path> staged;
    for (fs::directory_iterator it(state.update_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(kStagedPrefix)) staged.push_back(it->path());
    }
    for (const fs::path& p : staged) delete_with_retry(p, 3, 60ms);
  }
}

}  // namespace quorvel::shell
