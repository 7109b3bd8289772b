/*
 * Keeps the library's sidecar state: an annotations file that ties each favourite to a file
 * identity, and a trash folder where a deleted image sits as <id>.png beside its <id>.json
 * metadata. Every public change takes the recursive sidecar lock, resolves the output folder to
 * its canonical root and rejects symbolic links or wrong file types before touching anything.
 * Deletion writes the metadata before moving the image; restore links or copies the image back
 * without replacing anything, re-applies the favourite, drops the trashed image and removes the
 * metadata last. A cleaning trash listing finishes restores that were cut short and purges expired
 * entries. Test hooks supply a clock and inject faults at named steps, and a prune hook runs after
 * deletions.
 */
#include "backend/library/history_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "backend/library/owned_fd.h"
#include "backend/atomic_file.h"
#include "backend/errors.h"
#include "common/file_text.h"
#include "common/random.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "common/text.h"
#include "common/json_read.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One MiB block, used both for hashing and for copying.
constexpr std::size_t kBlock = 1 << 20;
// Leftover restore copies and image replacements older than this are removed by the trash listing.
constexpr double kStaleRestoreSeconds = 60.0;

// Guards the clock, fault and prune hooks, which tests may swap while requests run.
std::mutex g_hooks_mutex;
std::function<void()> g_prune_hook;
std::function<double()> g_clock;
// Returns an error for a named step ("copy", "move", "link", "annotate", "remove_trashed",
// "remove_metadata" or "write") to make that step fail, or an empty code to let it proceed.
std::function<std::error_code(std::string_view)> g_restore_fault;

// Seconds since the epoch as a double, taken from the test clock when one is set; trash ages and
// temp ages are both measured with it.
double now_seconds() {
  {
    std::lock_guard guard(g_hooks_mutex);
    if (g_clock) return g_clock();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty code unless a test hook names a failure for this step.
std::error_code fault(std::string_view step) {
  std::lock_guard guard(g_hooks_mutex);
  return g_restore_fault ? g_restore_fault(step) : std::error_code();
}

using platform::last_error;

[[noreturn]] void fail(std::string_view what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(std::string(what), path, ec);
}

// Removes a file, retrying while another program holds it.
std::error_code remove_retried(const fs::path& path) {
  return retry_on_permission_error(
      [&] {
        // ENOENT counts as success, so removing a file that is already gone is not an error.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::error_code();
        return last_error();
      },
      kReplaceAttempts, replace_retry_delay);
}

std::error_code rename_retried(const fs::path& from, const fs::path& to) {
  return retry_on_permission_error(
      [&] { return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error(); }, kReplaceAttempts,
      replace_retry_delay);
}

std::string stamp_now() { return format_local_time("%Y%m%d-%H%M%S"); }

// Hashes from the descriptor's current position to its end, so a caller must pass a freshly opened
// descriptor to cover the whole file; reads interrupted by a signal are retried.
std::string sha256_of_fd(int fd, const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  std::vector<char> block(kBlock);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read", path, last_error());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

// Accepts a non-negative integer whether the parser stored it as signed or unsigned; negatives,
// floats and strings give nothing, and nothing never compares equal to a real status field.
std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
// An unsigned value above INT64_MAX gives nothing instead of wrapping to a negative number.
std::optional<std::int64_t> signed_of(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return std::nullopt;
}

// The annotations file counts as valid only as an object whose "images" member is also an object.
bool valid_annotations(const json& value) {
  return value.is_object() && value.contains("images") && value["images"].is_object();
}

fs::path trash_dir(const fs::path& root) { return root / std::string(kTrashFolder); }

// The trash folder, created when missing; it must be a real folder.
fs::path ensure_trash(const fs::path& root) {
  const fs::path dir = trash_dir(root);
  // An existing name is tolerated by mkdir, so the following check is what rejects a symbolic link
  // or a plain file sitting at the trash name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir", dir, last_error());
  checked(dir, true);
  return dir;
}

// The name must pass is_library_name, which allows no slash or dot in its middle part, so a name
// read back from metadata always stays one file directly under the root.
bool valid_trash_metadata(const json& meta) {
  if (!meta.is_object()) return false;
  const auto deleted = meta.find("deleted_at");
  if (deleted == meta.end() || !deleted->is_number()) return false;  // bools are not numbers here
  const auto name = meta.find("filename");
  return name != meta.end() && name->is_string() && is_library_name(name->get<std::string>());
}

// True only for a boolean true; a missing annotation or a non-boolean value counts as not a
// favourite.
bool favorite_of_entry(const json& entry) {
  if (!entry.is_object()) return false;
  const auto annotation = entry.find("annotation");
  if (annotation == entry.end() || !annotation->is_object()) return false;
  const auto favorite = annotation->find("favorite");
  return favorite != annotation->end() && favorite->is_boolean() && favorite->get<bool>();
}

// True when `target` already is the trashed image: the same file, or the same bytes.
bool same_content(const fs::path& target, const fs::path& trashed, const FileStatus& trashed_status) {
  // Cheap checks come first: the same device and inode means the same file, and different sizes
  // mean different bytes; only then are both files hashed and element 4 of their identities, the
  // SHA-256 digest, compared.
  const auto status = status_nofollow(target);
  if (!status || !status->regular) return false;
  if (status->dev == trashed_status.dev && status->ino == trashed_status.ino) return true;
  if (status->size != trashed_status.size) return false;
  try {
    // file_identity throws when a file changed between its stat and its open; that case counts as
    // not the same content.
    return file_identity(target, *status)[4] == file_identity(trashed, trashed_status)[4];
  } catch (const std::exception&) {
    return false;
  }
}

// Copies the trashed image into a new file beside the target and moves it in without
// replacing anything. EEXIST when the target's name is taken.
std::error_code copy_into_place(const fs::path& trashed, const FileStatus& trashed_status, const fs::path& target) {
  // The temp file sits beside the target so the final rename stays within one folder.
  const auto token = random_hex(8);
  if (!token) return std::make_error_code(std::errc::resource_unavailable_try_again);
  const fs::path temp = target.parent_path() / (".restore-" + *token + ".tmp");
  std::error_code ec = fault("copy");
  if (!ec) {
    OwnedFd in(::open(trashed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // O_EXCL means the temp never overwrites anything, and the output is not opened when the input
    // failed, so last_error still reports the input's failure.
    OwnedFd out(in.get() < 0 ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (in.get() < 0 || out.get() < 0) {
      ec = last_error();
    } else {
      std::vector<char> block(kBlock);
      for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ec = last_error();
          break;
        }
        if (n == 0) break;
        // Loops until every byte is written, since write may write less than asked; a write of
        // zero bytes counts as an I/O error so the loop cannot spin forever.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out.get(), block.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            ec = w < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            break;
          }
          done += w;
        }
        if (ec) break;
      }
      // The data is flushed before the move, so after a crash the target cannot appear under its
      // name with missing bytes.
      if (!ec && ::fsync(out.get()) != 0) ec = last_error();
      if (!ec) {
        // Gives the copy the trashed file's access and modification times, splitting nanoseconds
        // into seconds and a remainder: 1'500'000'000 ns becomes {1, 500'000'000}.
        const struct timespec times[2] = {
            {static_cast<time_t>(trashed_status.atime_ns / 1'000'000'000), static_cast<long>(trashed_status.atime_ns % 1'000'000'000)},
            {static_cast<time_t>(trashed_status.mtime_ns / 1'000'000'000), static_cast<long>(trashed_status.mtime_ns % 1'000'000'000)}};
        if (::futimens(out.get(), times) != 0) ec = last_error();
      }
      // A close error is reported only when no earlier step failed, so the first error wins.
      if (::close(out.release()) != 0 && !ec) ec = last_error();
    }
  }
  // The temp is unlinked afterwards in every case; after a successful rename or link it is either
  // already gone or a second name for the target.
  if (!ec) ec = fault("move");
  if (!ec) {
    // RENAME_NOREPLACE fails with EEXIST when the target exists, so a file that appeared in the
    // meantime is never overwritten.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      ec = last_error();
      if (ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
          ec == std::errc::operation_not_supported) {
        // No exclusive rename here: a link fails on an existing name just the same.
        ec = ::link(temp.c_str(), target.c_str()) == 0 ? std::error_code() : last_error();
      }
    }
  }
  ::unlink(temp.c_str());
  return ec;
}

// Errors meaning a hard link cannot be made here (another device, no permission, no support, link
// limit); restore then falls back to copying.
bool link_unsupported(const std::error_code& ec) {
  return ec == std::errc::cross_device_link || ec == std::errc::operation_not_permitted ||
         ec == std::errc::operation_not_supported || ec == std::errc::function_not_supported ||
         ec == std::errc::permission_denied || ec == std::errc::too_many_links;
}

// Removes leftovers of restores and image replacements that were cut short.
void remove_stale_restores(const fs::path& root) {
  // Best effort: an unreadable root is skipped, and unlink failures below are ignored.
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  const double now = now_seconds();
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    // Only temps of restores (".restore-") and image replacements (".image-") ending in ".tmp" are
    // touched.
    if (!(name.starts_with(".restore-") || name.starts_with(".image-")) || !name.ends_with(".tmp")) continue;
    const auto status = status_at(::dirfd(dir), item->d_name);
    if (!status || !status->regular) continue;
    // The age limit spares temps that may belong to an operation still in progress: with the 60 s
    // limit, a temp changed 30 s ago stays and one changed 61 s ago is removed.
    if (now - static_cast<double>(status->mtime_ns) / 1e9 < kStaleRestoreSeconds) continue;
    ::unlinkat(::dirfd(dir), item->d_name, 0);
  }
  ::closedir(dir);
}

// Puts the trash entry's favourite back on the restored file `target`, with its identity.
void reapply_annotation(const fs::path& root, const std::string& filename, const json& entry, const fs::path& target) {
  // Other fields of an existing entry are kept; only identity and favourite are overwritten.
  json state = annotations_state(root);
  json& images = state["images"];
  json annotation = images.contains(filename) && images[filename].is_object() ? images[filename] : json::object();
  // The identity is computed from the restored file, since a copy has a new inode and a new
  // modification time.
  annotation["identity"] = file_identity(target);
  annotation["favorite"] = favorite_of_entry(entry);
  images[filename] = std::move(annotation);
  atomic_json(root / std::string(kAnnotationsFile), state);
}

json list_entries(const fs::path& root, bool clean, std::map<std::string, std::string>* finished);

}  // namespace

// Recursive so that locking public functions can call each other: list_trash locks and then
// list_entries locks again on the same thread.
std::recursive_mutex& sidecar_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Accepts "Quorvel_", then one or more letters, digits, underscores or hyphens, then ".png":
// "Quorvel_00012_.png" passes, while "Quorvel_.png" and any name with a slash or dot in its middle
// fail.
bool is_library_name(std::string_view name) {
  constexpr std::string_view prefix = "Quorvel_", suffix = ".png";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(middle.begin(), middle.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Exactly 32 lowercase hex characters, the only id shape list_entries will list.
bool is_trash_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// canonical resolves symbolic links in the output path, so every later path is built on the real
// folder; any failure or a non-folder throws ValidationError.
fs::path root_dir(const fs::path& output) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(output, ec);
  if (ec || !fs::is_directory(resolved, ec)) throw ValidationError("输出目录无效");
  return resolved;
}

// Uses lstat without following links: a missing path throws filesystem_error (which routes turn
// into 404), while a link or the wrong file type throws ValidationError.
FileStatus checked(const fs::path& path, bool directory) {
  int error = 0;
  const auto status = status_nofollow(path, &error);
  if (!status) fail("lstat", path, std::error_code(error, std::generic_category()));
  if (status->link) throw ValidationError("不允许符号链接或重解析点");
  if (directory ? !status->directory : !status->regular) throw ValidationError("文件类型无效");
  return *status;
}

fs::path image_path(const fs::path& root, std::string_view name) {
  if (!is_library_name(name)) throw ValidationError("图片名称无效");
  fs::path path = root / std::string(name);
  checked(path);
  return path;
}

// Refuses a destination that is a symbolic link; the "write" fault lets tests fail any sidecar
// write.
void atomic_json(const fs::path& path, const json& data) {
  if (const auto status = status_nofollow(path); status && status->link) {
    throw ValidationError("不允许符号链接或重解析点");
  }
  if (const std::error_code ec = fault("write")) fail("write", path, ec);
  write_json_atomic(path, data, -1);
}

// Writes to a new temp file beside the target, optionally flushes it, then renames it over the
// target so readers see only the old or the new bytes; on any failure the temp is removed and
// filesystem_error is thrown.
void replace_through_temp(const fs::path& target, std::string_view temp_prefix, std::string_view data, bool sync) {
  const auto token = random_hex(8);
  if (!token) throw std::runtime_error("no random source");
  const fs::path temp = target.parent_path() / (std::string(temp_prefix) + *token + ".tmp");
  OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) fail("open", temp, last_error());
  std::error_code ec;
  for (std::size_t done = 0; done < data.size() && !ec;) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (!ec && sync && ::fsync(fd.get()) != 0) ec = last_error();
  if (::close(fd.release()) != 0 && !ec) ec = last_error();
  if (!ec) ec = rename_retried(temp, target);
  if (ec) {
    ::unlink(temp.c_str());
    fail("replace", target, ec);
  }
}

// An absent file, at lstat or at open, yields the fallback, and read errors throw without touching
// the file. Content that fails to parse or validate is renamed aside with a
// ".corrupt-<stamp>-<token>" suffix and the fallback is written in its place, best effort, so a
// corrupt sidecar is reset but its old text is kept.
json load_sidecar(const fs::path& path, const json& fallback, const std::function<bool(const json&)>& valid) {
  int error = 0;
  const auto status = status_nofollow(path, &error);
  if (!status) {
    if (error == ENOENT) return fallback;
    fail("lstat", path, std::error_code(error, std::generic_category()));
  }
  if (status->link) throw ValidationError("不允许符号链接或重解析点");
  if (!status->regular) throw ValidationError("文件类型无效");
  std::string text;
  {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
      if (errno == ENOENT) return fallback;
      fail("open", path, last_error());
    }
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read", path, last_error());  // a failed read leaves the file alone
      if (n == 0) break;
      text.append(block, static_cast<std::size_t>(n));
    }
  }
  const json value = read_json(text);
  if (!value.is_discarded() && valid(value)) return value;
  const fs::path quarantine =
      path.parent_path() / (path.filename().string() + ".corrupt-" + stamp_now() + "-" + random_hex(3).value_or("000000"));
  rename_retried(path, quarantine);
  try {
    atomic_json(path, fallback);
  } catch (const std::exception&) {
  }
  return fallback;
}

// Opens without following links and checks that the opened file has the stat'ed device and inode,
// so the hash belongs to that very file. The result is [dev, ino, size, mtime_ns, sha256 hex]; the
// index-4 and size-5 checks elsewhere rely on this order.
json file_identity(const fs::path& path, const FileStatus& status) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) fail("open", path, last_error());
  const auto opened = status_of(fd.get());
  if (!opened || opened->dev != status.dev || opened->ino != status.ino) throw ValidationError("图片已改变");
  const std::string digest = sha256_of_fd(fd.get(), path);
  return json::array({opened->dev, opened->ino, opened->size, opened->mtime_ns, digest});
}

json file_identity(const fs::path& path) { return file_identity(path, checked(path)); }

// A missing file reads as {"images": {}}.
json annotations_state(const fs::path& root) {
  return load_sidecar(root / std::string(kAnnotationsFile), json{{"images", json::object()}}, valid_annotations);
}

// True only when the name has an entry whose favourite is true and whose saved identity still fits
// the file. A match of device, inode, size and mtime is accepted without hashing; failing that, an
// equal size and an equal digest also count as a match, and the fresh identity goes into the entry
// and into `refreshed` for the caller to save. Any error gives false.
bool file_annotation(const fs::path& path, json& images, const FileStatus& status,
                     std::map<std::string, json>& refreshed) {
  const std::string name = path.filename().string();
  if (!images.is_object() || !is_library_name(name)) return false;
  const auto it = images.find(name);
  if (it == images.end() || !it->is_object()) return false;
  json& entry = *it;
  const auto favorite = entry.find("favorite");
  if (favorite == entry.end() || !favorite->is_boolean() || !favorite->get<bool>()) return false;
  const auto saved_it = entry.find("identity");
  if (saved_it == entry.end() || !saved_it->is_array() || saved_it->size() != 5 || !(*saved_it)[4].is_string()) return false;
  const json saved = *saved_it;
  try {
    const FileStatus now = checked(path);
    (void)status;  // the listing's status may be older than this check
    const auto dev = unsigned_of(saved[0]), ino = unsigned_of(saved[1]), size = unsigned_of(saved[2]);
    const auto mtime = signed_of(saved[3]);
    // An empty optional from a malformed saved field never compares equal, so such an identity
    // falls through to the size and hash checks.
    if (dev == now.dev && ino == now.ino && size == now.size && mtime == now.mtime_ns) {
      // A zero device or inode does not identify a file, so in that case only an equal hash
      // confirms the match.
      if (now.dev != 0 && now.ino != 0) return true;
      return file_identity(path, now) == saved;
    }
    // A different size means different bytes, so the costly hash is skipped.
    if (size != now.size) return false;
    json fresh = file_identity(path, now);
    if (fresh[4] != saved[4]) return false;
    entry["identity"] = fresh;
    refreshed[name] = std::move(fresh);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Re-reads the annotations under the lock so that concurrent changes are kept, and updates an
// entry only while its saved digest still equals the refreshed one, so a favourite reset in the
// meantime is left alone. Failures are swallowed.
void refresh_identities(const fs::path& output, const std::map<std::string, json>& refreshed) {
  if (refreshed.empty()) return;
  try {
    std::lock_guard lock(sidecar_lock());
    const fs::path root = root_dir(output);
    json state = annotations_state(root);
    json& images = state["images"];
    bool changed = false;
    for (const auto& [name, identity] : refreshed) {
      const auto it = images.find(name);
      if (it == images.end() || !it->is_object()) continue;
      const auto saved = it->find("identity");
      if (saved == it->end() || !saved->is_array() || saved->size() != 5 || (*saved)[4] != identity[4]) continue;
      if (*saved == identity) continue;
      (*it)["identity"] = identity;
      changed = true;
    }
    if (changed) atomic_json(root / std::string(kAnnotationsFile), state);
  } catch (const std::exception&) {
    // the check repeats at the next listing
  }
}

void update_image(const fs::path& output, std::string_view name, const json& favorite) {
  // A non-boolean value, including the null that the route passes when "favorite" is absent, is
  // rejected before the lock is taken.
  if (!favorite.is_boolean()) throw ValidationError("收藏状态无效");
  std::lock_guard lock(sidecar_lock());
  const fs::path root = root_dir(output);
  const fs::path path = image_path(root, name);
  json state = annotations_state(root);
  json& images = state["images"];
  json entry = images.contains(std::string(name)) && images[std::string(name)].is_object() ? images[std::string(name)]
                                                                                          : json::object();
  // Ties the favourite to this file's identity, so a different file later saved under the same
  // name does not inherit it.
  entry["identity"] = file_identity(path);
  entry["favorite"] = favorite.get<bool>();
  images[std::string(name)] = std::move(entry);
  atomic_json(root / std::string(kAnnotationsFile), state);
}

// Swaps in new image bytes through a ".image-" temp; an existing target must be a regular file and
// not a link. Its identity is recomputed only when the file existed and already had an annotation
// entry, so a favourite survives an edit.
void replace_image(const fs::path& output, std::string_view name, std::string_view bytes) {
  if (!is_library_name(name)) throw ValidationError("图片名称无效");
  std::lock_guard lock(sidecar_lock());
  const fs::path root = root_dir(output);
  const fs::path target = root / std::string(name);
  const bool existed = status_nofollow(target).has_value();
  if (existed) checked(target);
  replace_through_temp(target, ".image-", bytes);
  if (!existed) return;
  json state = annotations_state(root);
  json& images = state["images"];
  const auto it = images.find(std::string(name));
  if (it == images.end() || !it->is_object()) return;
  (*it)["identity"] = file_identity(target);
  atomic_json(root / std::string(kAnnotationsFile), state);
}

std::string delete_image(const fs::path& output, std::string_view name) {
  std::string id;
  {
    std::lock_guard lock(sidecar_lock());
    const fs::path root = root_dir(output);
    // Runs a cleaning listing first, so expired entries are purged and restores cut short are
    // finished before a new entry is added.
    trash_entries(root, true);
    const fs::path path = image_path(root, name);
    const FileStatus status = checked(path);
    const fs::path trash = ensure_trash(root);
    // The token becomes the trash id; list_entries lists only ids that pass is_trash_id.
    const auto token = random_hex(16);
    if (!token) throw std::runtime_error("no random source");
    id = *token;
    json state = annotations_state(root);
    std::map<std::string, json> refreshed;
    // The favourite travels to the trash only while its identity still matches; refreshed
    // identities are dropped here because the file is leaving the library.
    const bool favorite = file_annotation(path, state["images"], status, refreshed);
    json entry = {{"filename", std::string(name)},
                  {"deleted_at", now_seconds()},
                  {"identity", file_identity(path, status)},
                  {"annotation", {{"favorite", favorite}}}};
    const fs::path meta = trash / (id + ".json");
    // The metadata is written before the image moves, so an image in the trash always has
    // metadata; should the move fail, the metadata is removed again and no entry is left behind.
    atomic_json(meta, entry);
    if (const std::error_code ec = rename_retried(path, trash / (id + ".png"))) {
      remove_retried(meta);
      fail("rename", path, ec);
    }
  }
  // Runs after the lock is released, so the hook never holds the sidecar lock.
  run_library_prune_hook();
  return id;
}

namespace {

// The trash listing. With `clean`, expired entries are purged and a restore cut short (the
// image back in the library with the same bytes, still in the trash) is finished; `finished`
// gets the ids and names of those.
json list_entries(const fs::path& root, bool clean, std::map<std::string, std::string>* finished) {
  std::lock_guard lock(sidecar_lock());
  const fs::path trash = ensure_trash(root);
  if (clean) remove_stale_restores(root);
  std::vector<std::string> ids;
  {
    DIR* dir = ::opendir(trash.c_str());
    if (!dir) fail("opendir", trash, last_error());
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name = item->d_name;
      // 37 characters are a 32-character id plus ".json"; only metadata files define entries, and
      // an image without metadata is ignored.
      if (name.size() == 37 && name.ends_with(".json") && is_trash_id(name.substr(0, 32))) {
        ids.emplace_back(name.substr(0, 32));
      }
    }
    ::closedir(dir);
  }
  const double now = now_seconds();
  json items = json::array();
  for (const std::string& id : ids) {
    const fs::path meta_path = trash / (id + ".json");
    const fs::path image = trash / (id + ".png");
    const auto meta_status = status_nofollow(meta_path);
    if (!meta_status || !meta_status->regular) continue;
    const auto text = read_file_bytes(meta_path);
    if (!text) continue;
    json meta = read_json(*text);
    if (meta.is_discarded() || !valid_trash_metadata(meta)) continue;
    int error = 0;
    const auto image_status = status_nofollow(image, &error);
    // Metadata whose image is gone, such as one left by restore's last step, is deleted; any other
    // stat error just skips the entry.
    if (!image_status && error == ENOENT) {
      remove_retried(meta_path);
      continue;
    }
    if (!image_status || image_status->link || !image_status->regular) continue;
    if (clean) {
      const std::string filename = meta["filename"].get<std::string>();
      const fs::path target = root / filename;
      // The image back in the library with the same bytes marks a restore cut short, and it is
      // finished here.
      if (same_content(target, image, *image_status)) {
        try {
          reapply_annotation(root, filename, meta, target);
          // The metadata goes only after the image was removed, so a failed removal leaves a
          // complete entry for the next try.
          if (!remove_retried(image)) remove_retried(meta_path);
          if (finished) (*finished)[id] = filename;
          continue;
        } catch (const std::exception&) {
          // listed as it is; the next listing or a restore tries again
        }
      }
    }
    // Expiry applies only when cleaning; the reading listing used by trash_image_path never
    // deletes anything.
    if (clean && now - meta["deleted_at"].get<double>() >= kTrashRetentionSeconds) {
      if (!remove_retried(image)) remove_retried(meta_path);
      continue;
    }
    meta["id"] = id;
    items.push_back(std::move(meta));
  }
  // Newest first; the stable sort keeps the directory order when two deletion times are equal.
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    return a["deleted_at"].get<double>() > b["deleted_at"].get<double>();
  });
  return items;
}

}  // namespace

json trash_entries(const fs::path& root, bool clean) { return list_entries(root, clean, nullptr); }

// Locks before root_dir so that resolving the root and listing happen under one hold of the lock.
json list_trash(const fs::path& output) {
  std::lock_guard lock(sidecar_lock());
  return trash_entries(root_dir(output), true);
}

fs::path trash_image_path(const fs::path& output, std::string_view id) {
  // Validates the id before the lock, and a non-cleaning listing means that serving a trashed
  // image never changes the trash.
  if (!is_trash_id(id)) throw ValidationError("回收站编号无效");
  std::lock_guard lock(sidecar_lock());
  const fs::path root = root_dir(output);
  for (const json& entry : trash_entries(root, false)) {
    if (entry["id"] == id) return trash_dir(root) / (std::string(id) + ".png");
  }
  throw NotFoundError("图片不存在");
}

std::string restore_image(const fs::path& output, std::string_view id) {
  if (!is_trash_id(id)) throw ValidationError("回收站编号无效");
  std::lock_guard lock(sidecar_lock());
  const fs::path root = root_dir(output);
  json entry;
  std::map<std::string, std::string> finished;
  for (json& item : list_entries(root, true, &finished)) {
    if (item["id"] == id) {
      entry = std::move(item);
      break;
    }
  }
  // The listing itself may have finished this very restore, cut short earlier.
  if (const auto done = finished.find(std::string(id)); done != finished.end()) return done->second;
  if (entry.is_null()) throw NotFoundError("回收站记录不存在");
  const fs::path trash = trash_dir(root);
  const fs::path trashed = trash / (std::string(id) + ".png");
  const fs::path meta = trash / (std::string(id) + ".json");
  // The trashed image must still be a regular file and not a link.
  const FileStatus trashed_status = checked(trashed);
  const std::string filename = entry["filename"].get<std::string>();
  const fs::path target = root / filename;

  // 1. Create the target without ever replacing a file: a hard link, else a copy moved in.
  bool created = false;
  std::error_code ec = fault("link");
  // link fails with EEXIST on an existing target, so nothing is ever replaced.
  if (!ec && ::link(trashed.c_str(), target.c_str()) != 0) ec = last_error();
  // A copy is used only when the error says links are impossible here, and it keeps the same
  // no-replace rule.
  if (ec && link_unsupported(ec)) ec = copy_into_place(trashed, trashed_status, target);
  if (!ec) {
    created = true;
  } else if (ec == std::errc::file_exists) {
    // A restore cut short earlier may have put the file back already: then finish it.
    if (!same_content(target, trashed, trashed_status)) throw ConflictError("同名图片已存在，无法恢复");
  } else {
    // Any other error aborts with the target untouched.
    fail("restore", target, ec);
  }

  // 2. Re-apply the annotation, then let go of the trashed copy; undo the target on failure.
  try {
    if (const std::error_code step = fault("annotate")) fail("annotate", root, step);
    // Re-applying the favourite comes before removing the trashed image, so a failure here still
    // leaves the image safe in the trash.
    reapply_annotation(root, filename, entry, target);
    std::error_code removed = fault("remove_trashed");
    if (!removed) removed = remove_retried(trashed);
    if (removed) fail("remove", trashed, removed);
  } catch (...) {
    // The trashed image is still there, so dropping the new target loses nothing.
    if (created && status_nofollow(trashed)) ::unlink(target.c_str());
    // A target that already existed, put back by an earlier restore cut short, is kept, since it
    // is not this call's to remove.
    throw;
  }

  // 3. The metadata goes last; a leftover is dropped by the next listing (its image is gone).
  if (!fault("remove_metadata")) remove_retried(meta);
  // Failing to remove the metadata still counts as success; the next listing finds its image gone
  // and removes it.
  return filename;
}

// Counts only entries whose image was removed; metadata removal errors are not checked, and
// expired entries purged by the cleaning listing first are not counted.
int empty_trash(const fs::path& output) {
  int count = 0;
  {
    std::lock_guard lock(sidecar_lock());
    const fs::path root = root_dir(output);
    const fs::path trash = trash_dir(root);
    for (const json& entry : trash_entries(root, true)) {
      const std::string id = entry["id"].get<std::string>();
      // remove_retried returns an empty code on success, or when the file was already gone.
      if (!remove_retried(trash / (id + ".png"))) {
        remove_retried(trash / (id + ".json"));
        ++count;
      }
    }
  }
  if (count > 0) run_library_prune_hook();
  return count;
}

// Clears old temp files from the output folder and from its trash; an empty output path is
// ignored.
void remove_stale_sidecar_temps(const fs::path& output) {
  if (output.empty()) return;
  platform::remove_stale_temp_files(output, kStaleTempAge);
  platform::remove_stale_temp_files(trash_dir(output), kStaleTempAge);
}

void set_library_prune_hook(std::function<void()> hook) {
  std::lock_guard guard(g_hooks_mutex);
  g_prune_hook = std::move(hook);
}

// The hook is copied under the lock and run outside it, so a hook may reset itself without
// deadlock; anything it throws is swallowed.
void run_library_prune_hook() {
  std::function<void()> hook;
  {
    std::lock_guard guard(g_hooks_mutex);
    hook = g_prune_hook;
  }
  if (!hook) return;
  try {
    hook();
  } catch (...) {
  }
}

// Replaces the time source for trash ages and temp ages; an empty function restores the system
// clock.
void set_trash_clock_for_tests(std::function<double()> clock) {
  std::lock_guard guard(g_hooks_mutex);
  g_clock = std::move(clock);
}

// An empty function turns fault injection off.
void set_restore_fault_for_tests(std::function<std::error_code(std::string_view step)> fault) {
  std::lock_guard guard(g_hooks_mutex);
  g_restore_fault = std::move(fault);
}

}  // namespace quorvel::backend::assets
