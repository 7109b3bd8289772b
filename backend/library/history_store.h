// The library's own state beside the images: favourites keyed by file name and checked by a
// content identity, and the recoverable trash. Owns the one lock over every sidecar of the
// output folder and the file rules (no links, atomic replaces, quarantine of damaged files)
// that projects and character boards use too.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "backend/library/file_status.h"

namespace quorvel::backend::assets {

inline constexpr std::string_view kAnnotationsFile = ".quorvel-history.json";
inline constexpr std::string_view kTrashFolder = ".quorvel-trash";
inline constexpr double kTrashRetentionSeconds = 2'592'000.0;  // 30 days

// A named thing that does not exist (an unknown trash id): the routes answer 404.
struct NotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The restore target's name is taken by another file: the route answers 409.
struct ConflictError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The one re-entrant lock over the annotations, the trash, the projects and the boards.
std::recursive_mutex& sidecar_lock();

// "Quorvel_[A-Za-z0-9_-]+.png" (the whole name).
bool is_library_name(std::string_view name);
// 32 lower-case hex digits.
bool is_trash_id(std::string_view id);

// The output folder resolved strictly; not a folder → ValidationError "输出目录无效".
std::filesystem::path root_dir(const std::filesystem::path& output);

// The status of `path` without following links: a link → ValidationError "不允许符号链接或重解析点";
// not a regular file (or folder with `directory`) → "文件类型无效"; a missing path or another
// error throws std::filesystem::filesystem_error.
FileStatus checked(const std::filesystem::path& path, bool directory = false);

// root/name after the name pattern ("图片名称无效") and `checked`.
std::filesystem::path image_path(const std::filesystem::path& root, std::string_view name);

// Writes JSON (non-ASCII kept) through the atomic writer (15 retried replaces); an existing
// link at `path` is refused.
void atomic_json(const std::filesystem::path& path, const nlohmann::json& data);

// Writes `data` to a new file "<temp_prefix><random>.tmp" beside `target` (flushed and, with
// `sync`, synced), then replaces `target` with it, retrying while another program holds the
// target; the temporary file is removed on failure (filesystem_error).
void replace_through_temp(const std::filesystem::path& target, std::string_view temp_prefix, std::string_view data,
                          bool sync = true);

// A sidecar's JSON: a missing file gives `fallback`. A file that was read but is not valid
// UTF-8 JSON or fails `valid` is renamed "<name>.corrupt-<YYYYmmdd-HHMMSS>-<6 hex>" and a fresh
// `fallback` is written and returned. A file that cannot be read fails (filesystem_error).
nlohmann::json load_sidecar(const std::filesystem::path& path, const nlohmann::json& fallback,
                            const std::function<bool(const nlohmann::json&)>& valid);

// [st_dev, st_ino, st_size, st_mtime_ns, sha256] of the file; the SHA-256 is streamed from the
// opened file, which must be the one `status` describes, else ValidationError "图片已改变".
nlohmann::json file_identity(const std::filesystem::path& path, const FileStatus& status);
nlohmann::json file_identity(const std::filesystem::path& path);

// The annotations {images: {...}} of the output folder (quarantined and reset when damaged).
nlohmann::json annotations_state(const std::filesystem::path& root);

// Whether the file is a favourite. `images` is the annotations' "images" object; an identity
// confirmed under a new device or file index is replaced in it and reported in `refreshed`.
bool file_annotation(const std::filesystem::path& path, nlohmann::json& images, const FileStatus& status,
                     std::map<std::string, nlohmann::json>& refreshed);

// Stores refreshed identities in one write (only where the saved digest still matches);
// failures are ignored.
void refresh_identities(const std::filesystem::path& output, const std::map<std::string, nlohmann::json>& refreshed);

// Sets the favourite flag of an image ("收藏状态无效" when not a bool).
void update_image(const std::filesystem::path& output, std::string_view name, const nlohmann::json& favorite);

// Replaces (or creates) a library image with `bytes`; a favourite keeps its flag.
void replace_image(const std::filesystem::path& output, std::string_view name, std::string_view bytes);

// Moves an image into the trash; answers the trash id.
std::string delete_image(const std::filesystem::path& output, std::string_view name);

// The trash entries (TrashEntry + id), newest deletion first; with `clean`, expired ones are purged.
nlohmann::json trash_entries(const std::filesystem::path& root, bool clean = true);
nlohmann::json list_trash(const std::filesystem::path& output);

// Puts a trashed image back; answers its file name.
std::string restore_image(const std::filesystem::path& output, std::string_view id);

// Deletes every trashed image; answers how many.
int empty_trash(const std::filesystem::path& output);

// The trashed image's path when the id names a current entry (listing without cleaning):
// a bad id → ValidationError "回收站编号无效"; unknown → NotFoundError.
std::filesystem::path trash_image_path(const std::filesystem::path& output, std::string_view id);

// Removes the temporary files that sidecar writers killed mid-write left in the output folder
// and its trash (our own names only, older than a minute); failures are ignored.
void remove_stale_sidecar_temps(const std::filesystem::path& output);

// Called after a deletion and after an emptying that removed something (the cache prune).
void set_library_prune_hook(std::function<void()> hook);
void run_library_prune_hook();

// --- Test seams.
// The clock of trash ages, in epoch seconds.
void set_trash_clock_for_tests(std::function<double()> clock);
// Called before each restore step ("link", "copy", "move", "annotate", "remove_trashed",
// "remove_metadata") and before every sidecar write ("write"); a non-zero error fails that
// step as if the system had answered it.
void set_restore_fault_for_tests(std::function<std::error_code(std::string_view step)> fault);

}  // namespace quorvel::backend::assets
