// The default download folder (`download-settings.json`) and saving into it: a library image,
// or bytes the page sends, under a cleaned name that never replaces another file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/http/message.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::assets {

inline constexpr std::string_view kDownloadSettingsFile = "download-settings.json";
inline constexpr std::uint64_t kMaxRawDownload = 314'572'800;  // 300 MiB
// What every save into the download folder answers when the folder took no file (no
// permission, no space).
inline constexpr std::string_view kDownloadSaveFailed = "保存失败，请检查默认下载目录权限或磁盘空间";
// What a save answers when the download folder is not there, also when it went during the save.
inline constexpr std::string_view kDownloadFolderGone = "默认下载目录不存在，请在「设置 → 文件位置」中重新选择";

struct DownloadSettings {
  std::string download_dir;
  bool enabled = false;
  // Switched on in the file, but the folder is gone: the page still sends its saves, so the
  // user hears that the folder is gone instead of being asked where to save.
  bool folder_missing = false;
};

// The settings of `config_dir` (tolerant: a missing or unusable file gives the defaults).
DownloadSettings read_download_settings(const std::filesystem::path& config_dir);
// Checks and saves the page's change; answers what was saved. Throws ValidationError.
DownloadSettings save_download_settings(const std::filesystem::path& config_dir, const nlohmann::json& body);

// The enabled download folder, else ValidationError ("尚未启用默认下载目录", or the folder is gone).
std::filesystem::path download_folder(const std::filesystem::path& config_dir);

// Writes what `fill` produces into a ".quorvel-dl-<random>.part" file in `folder`, then moves it
// onto a free name for `requested`. `fill` gets a writer and answers false when its source failed
// (the part file is removed). Answers the saved path. A file error with the folder gone since
// (deleted while the save ran) is ValidationError(kDownloadFolderGone).
std::filesystem::path save_into_folder(const std::filesystem::path& folder, std::string_view requested,
                                       const std::function<bool(const std::function<bool(std::string_view)>&)>& fill);

// A library image copied into the download folder (the sRGB chunk added to untagged PNGs).
std::filesystem::path copy_output_to_download_dir(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& output, std::string_view name,
                                                  std::string_view subfolder, std::string_view download_name);

Response handle_get_download_settings(Request& request, const std::filesystem::path& config_dir);
Response handle_post_download_settings(Request& request, const std::filesystem::path& config_dir);
Response handle_save_download(Request& request, const std::filesystem::path& config_dir);

// The routes of this file and the download-folder provider of the settings reply.
void register_download_routes(ServiceContext& service);

}  // namespace quorvel::backend::assets
