/*
 * Keeps the download-folder settings as JSON in the config folder and saves files into that
 * folder. Reads and writes of the settings hold the engine's settings lock. from_json turns the
 * file into DownloadSettings, falling back to ~/Downloads. Every save goes through
 * save_into_folder, which streams bytes from a caller's fill callback into a hidden part file,
 * syncs and closes it, then hands it to place_download. The JSON save route copies a library
 * image, the raw route streams the request body, and registration also gives the engine a provider
 * of the current folder.
 */
#include "backend/library/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "backend/library/archive.h"
#include "backend/library/download_names.h"
#include "backend/library/image_server.h"
#include "backend/library/owned_fd.h"
#include "backend/atomic_file.h"
#include "backend/engine/routes.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"
#include "common/file_text.h"
#include "common/random.h"
#include "common/text.h"
#include "common/json_read.h"
#include "platform/errors.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxFolderChars = 1024;
constexpr std::size_t kJsonSaveBody = 4096;
constexpr std::size_t kSettingsBody = 16'384;

// Returns the canonical path of $HOME/Downloads. It is empty when HOME is unset or empty, when the
// folder is not a directory, or when canonical fails.
std::string default_download_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  std::error_code ec;
  const fs::path downloads = fs::path(home) / "Downloads";
  if (!fs::is_directory(downloads, ec)) return {};
  const fs::path resolved = fs::canonical(downloads, ec);
  return ec ? std::string() : resolved.string();
}

DownloadSettings from_json(const std::optional<json>& file) {
  DownloadSettings settings;
  // A missing or non-object file gives the default folder with enabled false.
  if (!file || !file->is_object()) {
    settings.download_dir = default_download_dir();
    return settings;
  }
  const auto dir = file->find("download_dir");
  // The stored folder is trimmed. A blank or non-string value falls back to the default folder.
  std::string text = dir != file->end() && dir->is_string() ? std::string(trim_ascii(dir->get<std::string>())) : "";
  settings.download_dir = text.empty() ? default_download_dir() : text;
  const auto enabled = file->find("enabled");
  std::error_code ec;
  // Enabled only when the file says true, a folder is known, and that folder is a directory now.
  // Example: {"enabled":true,"download_dir":"/gone"} gives enabled false and folder_missing true.
  const bool chosen = enabled != file->end() && enabled->is_boolean() && enabled->get<bool>() && !settings.download_dir.empty();
  const bool present = chosen && fs::is_directory(settings.download_dir, ec);
  settings.enabled = present;
  settings.folder_missing = chosen && !present;
  return settings;
}

// The file's record, and the core of the replies.
json to_json(const DownloadSettings& s) { return {{"download_dir", s.download_dir}, {"enabled", s.enabled}}; }

}  // namespace

DownloadSettings read_download_settings(const fs::path& config_dir) {
  // Takes the same lock that save_download_settings holds across its read, check and write.
  std::lock_guard lock(engine::settings_lock());
  return from_json(read_json_file(config_dir / std::string(kDownloadSettingsFile)));
}

DownloadSettings save_download_settings(const fs::path& config_dir, const json& body) {
  if (!body.is_object()) throw ValidationError("下载目录设置无效");
  std::lock_guard lock(engine::settings_lock());
  const fs::path file = config_dir / std::string(kDownloadSettingsFile);
  // Fields the body leaves out keep the values currently stored, as from_json reads them.
  const DownloadSettings current = from_json(read_json_file(file, true));
  json dir_value = body.contains("download_dir") ? body["download_dir"] : json(current.download_dir);
  if (!dir_value.is_string()) throw ValidationError("下载目录路径无效");
  const std::string raw = dir_value.get<std::string>();
  // The raw text must be valid UTF-8, at most 1,024 characters, and free of NUL bytes. These
  // checks run before trimming.
  if (!is_valid_utf8(raw) || utf8_length(raw) > kMaxFolderChars || raw.find('\0') != std::string::npos) {
    throw ValidationError("下载目录路径无效");
  }
  const std::string folder_text(trim_ascii(raw));
  // A missing or non-boolean "enabled" keeps the current value.
  bool enabled = body.contains("enabled") && body["enabled"].is_boolean() ? body["enabled"].get<bool>() : current.enabled;
  DownloadSettings saved;
  if (!folder_text.empty()) {
    const fs::path folder(folder_text);
    if (!folder.is_absolute()) throw ValidationError("请选择完整的绝对路径");
    std::error_code ec;
    // Creates a missing folder one level deep only, when its parent is a directory. Errors are
    // ignored here and caught by the directory check that follows. For example, /home/u/New is
    // created when /home/u exists, but /home/u/a/b is not created when a is missing.
    if (!fs::exists(folder, ec) && fs::is_directory(folder.parent_path(), ec)) fs::create_directory(folder, ec);
    if (!fs::is_directory(folder, ec)) throw ValidationError("所选下载文件夹不存在或无法访问");
    // The canonical path is stored, so symlinks and ".." are resolved before saving.
    saved.download_dir = fs::canonical(folder, ec).string();
    if (ec) throw ValidationError("所选下载文件夹不存在或无法访问");
  } else if (enabled) {
    throw ValidationError("请先选择默认下载文件夹");
  }
  saved.enabled = enabled && !saved.download_dir.empty();
  // Only download_dir and enabled are written. folder_missing is derived again on every read.
  write_json_atomic(file, to_json(saved), 2);
  return saved;
}

fs::path download_folder(const fs::path& config_dir) {
  const DownloadSettings settings = read_download_settings(config_dir);
  std::error_code ec;
  if (settings.download_dir.empty()) throw ValidationError("尚未启用默认下载目录");
  // This check must come before the enabled check. read_download_settings turns enabled off when
  // the folder is gone, so otherwise a vanished folder would be reported as not enabled.
  if (!fs::is_directory(settings.download_dir, ec)) {
    throw ValidationError(std::string(kDownloadFolderGone));
  }
  if (!settings.enabled) throw ValidationError("尚未启用默认下载目录");
  return settings.download_dir;
}

namespace {

// A save that failed on a file error because the folder went away meanwhile says so.
void throw_if_folder_gone(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw ValidationError(std::string(kDownloadFolderGone));
}

}  // namespace

fs::path save_into_folder(const fs::path& folder, std::string_view requested,
                          const std::function<bool(const std::function<bool(std::string_view)>&)>& fill) {
  // The part name is random, and it is opened with O_EXCL and O_NOFOLLOW, so an existing file or
  // symlink of that name is never written through.
  const auto token = random_hex(8);
  if (!token) throw std::runtime_error("no random source");
  const fs::path part = folder / (".quorvel-dl-" + *token + ".part");
  OwnedFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) {
    // The error is captured first, because throw_if_folder_gone makes filesystem calls of its own.
    const std::error_code error = platform::last_error();
    throw_if_folder_gone(folder);
    throw fs::filesystem_error("open", part, error);
  }
  try {
    std::error_code write_error;
    // The writer loops over partial writes and retries EINTR. On failure it records the error and
    // returns false so that fill can stop. A write of zero bytes counts as an I/O error.
    const bool filled = fill([&](std::string_view piece) {
      while (!piece.empty()) {
        const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error = n < 0 ? platform::last_error() : std::make_error_code(std::errc::io_error);
          return false;
        }
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    });
    // The write error is checked before `filled`, so a disk failure is reported as a file error
    // and not as incomplete download data.
    if (write_error) throw fs::filesystem_error("write", part, write_error);
    if (!filled) throw ValidationError("下载数据读取不完整，请重试");
    // The data is synced and closed before the rename, so the final name only ever holds a
    // complete, flushed file. release() hands the descriptor over so that OwnedFd does not close
    // it a second time.
    if (::fsync(fd.get()) != 0) throw fs::filesystem_error("fsync", part, platform::last_error());
    if (::close(fd.release()) != 0) throw fs::filesystem_error("close", part, platform::last_error());
    return place_download(part, folder, requested);
  } catch (const std::system_error&) {
    ::unlink(part.c_str());
    throw_if_folder_gone(folder);
    throw;
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
}

fs::path copy_output_to_download_dir(const fs::path& config_dir, const fs::path& output, std::string_view name,
                                     std::string_view subfolder, std::string_view download_name) {
  // Checks each segment of `subfolder` split at "/" or "\". Any segment equal to ".quorvel-trash",
  // ignoring case, is rejected. For example, "a/.Quorvel-Trash/b" fails, while an empty subfolder
  // is a single empty segment and passes.
  std::string_view rest = subfolder;
  while (true) {
    const size_t cut = rest.find_first_of("/\\");
    if (lower_ascii(rest.substr(0, cut)) == ".quorvel-trash") throw ValidationError("图片路径无效");
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  OpenedImage image;
  try {
    image = open_image(output, name, subfolder);
  } catch (const ImageOpenError& e) {
    // The image error's text becomes a ValidationError, so the route answers 400 through
    // safe_chinese_error.
    throw ValidationError(e.what());
  }
  const fs::path folder = download_folder(config_dir);
  // An empty download name falls back to the library name.
  return save_into_folder(folder, download_name.empty() ? name : download_name,
                          [&](const auto& write) { return image.copy_to(write); });
}

namespace {

json saved_reply(const fs::path& path) {
  return {{"ok", true}, {"filename", path.filename().string()}, {"path", path.string()}, {"folder", path.parent_path().string()}};
}

}  // namespace

Response handle_get_download_settings(Request& request, const fs::path& config_dir) {
  // LAN clients see the feature as off, with an empty folder and lan_client true. The host's
  // folder is not included in their reply.
  if (request.is_lan) return Response::json(200, {{"enabled", false}, {"download_dir", ""}, {"lan_client", true}});
  const DownloadSettings settings = read_download_settings(config_dir);
  json reply = to_json(settings);
  reply["folder_missing"] = settings.folder_missing;
  reply["lan_client"] = false;
  return Response::json(200, reply);
}

Response handle_post_download_settings(Request& request, const fs::path& config_dir) {
  return Response::json(200, to_json(save_download_settings(config_dir, request.json)));
}

Response handle_save_download(Request& request, const fs::path& config_dir) {
  // Only non-LAN requests may save. This holds for both the JSON form and the raw-body form.
  if (request.is_lan) return json_error(403, "请求来源无效");
  try {
    const std::string type = lower_ascii(request.header("Content-Type").value_or(""));
    if (type.starts_with("application/json")) {
      // The JSON body is read with a 4,096-byte limit. All three keys must be strings, or the
      // default fallback is answered.
      if (!request.read_body || !request.read_body(kJsonSaveBody)) return json_error(400, kDefaultSafeFallback);
      const json body = read_json(request.body);
      const auto text = [&](const char* key) -> const json* {
        const auto it = body.is_object() ? body.find(key) : body.end();
        return body.is_object() && it != body.end() && it->is_string() ? &*it : nullptr;
      };
      const json* name = text("output_filename");
      const json* sub = text("subfolder");
      const json* download = text("download_name");
      if (!name || !sub || !download) return json_error(400, kDefaultSafeFallback);
      const fs::path saved = copy_output_to_download_dir(config_dir, engine::active_folders().output_dir,
                                                         name->get<std::string>(), sub->get<std::string>(),
                                                         download->get<std::string>());
      return Response::json(200, saved_reply(saved));
    }
    const auto length = request.header("Content-Length");
    const auto size = length ? parse_digits(*length) : std::nullopt;
    // A Content-Length, when present, must be a positive number within 300 MiB. Without one, the
    // size is enforced only while the body streams.
    if (length && (!size || *size == 0 || *size > kMaxRawDownload)) {
      return json_error(400, "下载文件大小无效或超出限制");
    }
    // The name comes percent-decoded from X-Download-Filename. A missing header gives an empty
    // name, which becomes the timestamped default.
    const std::string requested = percent_decode(request.header("X-Download-Filename").value_or(""));
    const fs::path folder = download_folder(config_dir);
    std::uint64_t received = 0;
    bool too_large = false;
    const fs::path saved = save_into_folder(folder, requested, [&](const auto& write) {
      if (!request.read_body_to) return false;
      // Reading allows one byte past the limit, so the counter can see an oversized body. Once
      // more than 300 MiB has arrived, the callback stops the read.
      const bool whole = request.read_body_to(kMaxRawDownload + 1, [&](std::string_view piece) {
        received += piece.size();
        if (received > kMaxRawDownload) {
          too_large = true;
          return false;
        }
        return write(piece);
      });
      // Thrown from inside fill, so save_into_folder removes the part file before this error
      // reaches the route. A complete but empty body is rejected the same way.
      if (too_large || (whole && received == 0)) throw ValidationError("下载文件大小无效或超出限制");
      // The save succeeds only when the body was read whole and, if a Content-Length was given,
      // exactly that many bytes arrived. Otherwise the incomplete-data error follows.
      return whole && (!size || received == *size);
    });
    return Response::json(200, saved_reply(saved));
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e, "无法保存到默认下载目录"));
  } catch (const std::system_error&) {
    // Every remaining file error gets the same fixed message about permissions or disk space.
    return json_error(400, kDownloadSaveFailed);
  }
}

namespace {

std::optional<Response> get_settings(Request& request, const ServiceContext& service) {
  return handle_get_download_settings(request, service.folders.config_dir);
}
std::optional<Response> post_settings(Request& request, const ServiceContext& service) {
  // Changing settings is refused for LAN clients before the handler runs. The GET route instead
  // answers LAN clients with its own reply.
  if (request.is_lan) return json_error(403, kHostOnly);
  return handle_post_download_settings(request, service.folders.config_dir);
}
std::optional<Response> save_download(Request& request, const ServiceContext& service) {
  return handle_save_download(request, service.folders.config_dir);
}

std::optional<Response> archive(Request& request, const ServiceContext& service) {
  return handle_archive(request, service.folders.cache_dir, service.folders.config_dir);
}

constexpr std::size_t kArchiveBody = 262'144;

// The archive and settings routes declare body limits. The raw save route reads its body itself,
// with the limits set in handle_save_download.
const RouteDecl kDownloadRoutes[] = {
    {"POST /api/assets/archive", Guard::Origin, kArchiveBody, Errors::Own, archive},
    {"GET /api/download-settings", Guard::None, 0, Errors::Own, get_settings},
    {"POST /api/download-settings", Guard::LocalOrigin, kSettingsBody, Errors::Shared, post_settings},
    {"POST /api/save-download", Guard::LocalOrigin, 0, Errors::Own, save_download},
};

}  // namespace

void register_download_routes(ServiceContext& service) {
  service.add_routes(kDownloadRoutes);
  const fs::path config = service.folders.config_dir;
  // The provider swallows every exception and answers an empty folder. It captures the config path
  // by value, so it stays usable after registration returns.
  engine::set_download_dir_provider([config] {
    try {
      return read_download_settings(config).download_dir;
    } catch (...) {
      return std::string();
    }
  });
}

}  // namespace quorvel::backend::assets
