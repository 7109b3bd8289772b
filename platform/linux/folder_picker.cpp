#include "platform/folder_picker.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/launch_contract.h"
#include "platform/process.h"

namespace quorvel::platform {
namespace {

const char* scripted_file(const char* variable = kEnvScriptedPicker) {
  const char* v = std::getenv(variable);
  return v && *v ? v : nullptr;
}

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

std::optional<std::string> find_zenity() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/zenity";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

FolderPick scripted_pick(const char* file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("delay_ms ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 9)));
    } else if (line.rfind("chosen ", 0) == 0) {
      return {FolderPick::Outcome::Chosen, line.substr(7)};
    } else if (line == "cancelled") {
      return {FolderPick::Outcome::Cancelled, {}};
    } else if (line == "timeout") {
      return {FolderPick::Outcome::TimedOut, {}};
    } else if (!line.empty()) {
      break;
    }
  }
  return {FolderPick::Outcome::Failed, {}};
}

// zenity's answer: the chosen path, a cancel, or a failure.
FolderPick run_zenity(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.argv = std::move(argv);
  const RunResult result = run(std::move(options), limit);
  if (result.timed_out) return {FolderPick::Outcome::TimedOut, {}};
  if (result.spawn_error || result.exit_code < 0) return {FolderPick::Outcome::Failed, {}};
  // zenity answers 1 when the dialog was cancelled or closed, and also when GTK could not
  // reach the display: that one is a failure, not a choice of the user.
  if (result.exit_code == 1) {
    if (result.err.find("cannot open display") != std::string::npos) return {FolderPick::Outcome::Failed, {}};
    return {FolderPick::Outcome::Cancelled, {}};
  }
  if (result.exit_code != 0) return {FolderPick::Outcome::Failed, {}};
  std::string path = result.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return {FolderPick::Outcome::Cancelled, {}};
  return {FolderPick::Outcome::Chosen, path};
}

}  // namespace

bool folder_picker_available() { return scripted_file() || (has_display() && find_zenity()); }

FolderPick pick_folder(const std::optional<std::filesystem::path>& start, std::chrono::milliseconds limit) {
  if (const char* file = scripted_file()) return scripted_pick(file);
  const auto zenity = find_zenity();
  if (!has_display() || !zenity) return {FolderPick::Outcome::Unsupported, {}};
  std::vector<std::string> argv = {*zenity, "--file-selection", "--directory", "--title=选择文件夹"};
  // A trailing slash makes zenity open inside the folder rather than select it.
  if (start) argv.push_back("--filename=" + (*start / "").string());
  return run_zenity(std::move(argv), limit);
}

FolderPick pick_save_path(const std::filesystem::path& proposed, std::chrono::milliseconds limit,
                          const std::optional<std::string>& parent) {
  if (const char* file = scripted_file(kEnvScriptedSave)) {
    {
      std::ofstream shown(std::string(file) + ".shown", std::ios::app);
      shown << proposed.string() << '\n';
    }
    FolderPick pick = scripted_pick(file);
    std::error_code ec;
    if (pick.outcome == FolderPick::Outcome::Chosen && std::filesystem::is_directory(pick.path, ec))
      pick.path = (std::filesystem::path(pick.path) / proposed.filename()).string();
    return pick;
  }
  const auto zenity = find_zenity();
  if (!has_display() || !zenity) return {FolderPick::Outcome::Unsupported, {}};
  std::vector<std::string> argv = {*zenity, "--file-selection", "--save", "--confirm-overwrite", "--title=保存文件",
                                   "--filename=" + proposed.string()};
  if (parent) {
    argv.push_back("--modal");
    argv.push_back("--attach=" + *parent);
  }
  return run_zenity(std::move(argv), limit);
}

}  // namespace quorvel::platform
