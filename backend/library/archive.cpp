#include "backend/library/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <ctime>
#include <set>
#include <system_error>

#include "backend/library/downloads.h"
#include "backend/library/history_store.h"
#include "backend/library/image_server.h"
#include "backend/imaging/png_srgb.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/http/reply.h"
#include "backend/safe_message.h"
#include "common/file_text.h"
#include "common/random.h"
#include "common/text.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kArchiveBlock = 1 << 20;
std::atomic<int> builds{0};
std::function<void()> build_hook;

// Holds one of the two build places for its lifetime.
class BuildSlot {
 public:
  BuildSlot() : taken_(builds.fetch_add(1) < kMaxArchiveBuilds) {}
  ~BuildSlot() { builds.fetch_sub(1); }
  BuildSlot(const BuildSlot&) = delete;
  BuildSlot& operator=(const BuildSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

// An entry's bytes for libzip: the file through positioned reads, the sRGB chunk inserted.
struct EntrySource {
  OpenedImage image;
  std::time_t mtime = 0;
  std::uint64_t position = 0;
  zip_error_t error{};
};

zip_int64_t entry_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* source = static_cast<EntrySource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t total = source->image.served_size();
      std::uint64_t done = 0;
      auto* out = static_cast<char*>(data);
      const std::string& chunk = srgb_iccp_chunk();
      const std::uint64_t inserted = source->image.add_srgb ? chunk.size() : 0;
      while (done < length && source->position < total) {
        const std::uint64_t at = source->position;
        std::uint64_t n = 0;
        if (inserted && at >= kPngHeaderSize && at < kPngHeaderSize + inserted) {
          n = std::min<std::uint64_t>(length - done, kPngHeaderSize + inserted - at);
          std::memcpy(out + done, chunk.data() + (at - kPngHeaderSize), n);
        } else {
          const std::uint64_t file_at = inserted && at >= kPngHeaderSize ? at - inserted : at;
          std::uint64_t want = length - done;
          if (inserted && at < kPngHeaderSize) want = std::min<std::uint64_t>(want, kPngHeaderSize - at);
          std::error_code ec;
          n = source->image.file->read_at(out + done, static_cast<std::size_t>(want), file_at, ec);
          if (n == 0) {
            zip_error_set(&source->error, ZIP_ER_READ, ec ? ec.value() : EIO);
            return -1;
          }
        }
        done += n;
        source->position += n;
      }
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = source->image.served_size();
      st->mtime = source->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string local_stamp() { return format_local_time("%Y-%m-%d-%H%M%S"); }

// YYYY-MM-DD-HHMMSS: four, two, two and six ASCII digits joined by hyphens.
bool is_download_stamp(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-dd-dddddd";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] == '-' ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

[[noreturn]] void zip_failure(zip_t* archive, const char* what) {
  const std::string detail = archive ? zip_strerror(archive) : "zip";
  throw std::runtime_error(std::string(what) + ": " + detail);
}

}  // namespace

std::string archive_entry_name(const std::string& stamp, std::size_t n, std::size_t count, const std::string& name) {
  const std::size_t width = std::max<std::size_t>(2, std::to_string(count).size());
  std::string number = std::to_string(n);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lower_ascii(std::string_view(name).substr(dot + 1));
  return "quorvel-" + stamp + "-" + number + "." + ext;
}

BuiltArchive build_archive(const fs::path& output, const fs::path& cache_dir, const std::vector<std::string>& names,
                           const std::string& stamp) {
  if (names.empty() || names.size() > kMaxArchiveFiles) throw ValidationError("请选择 1 至 1000 张图片");
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!is_library_name(name)) throw ValidationError("图片名称无效");
    if (!seen.insert(name).second) throw ValidationError("图片列表存在重复项");
  }
  const fs::path root = root_dir(output);
  std::vector<std::pair<OpenedImage, FileStatus>> images;
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    OpenedImage image;
    try {
      image = open_image(root, name);
    } catch (const ImageOpenError&) {
      throw ValidationError("部分图片不存在或无法读取，请刷新后重试");
    }
    total += image.size;
    if (total > kMaxArchiveBytes) throw ValidationError("所选图片超过 2 GB，请分批下载");
    const auto facts = image.file->facts();
    FileStatus status;
    status.mtime_ns = facts ? facts->mtime_ns : 0;
    images.emplace_back(std::move(image), status);
  }

  fs::create_directories(cache_dir);
  const auto token = random_hex(8);
  if (!token) throw std::runtime_error("no random source");
  const fs::path path = cache_dir / (".archive-" + *token + ".tmp");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) throw std::runtime_error("zip_open failed: " + std::to_string(error));
  try {
    for (std::size_t i = 0; i < images.size(); ++i) {
      auto* state = new EntrySource{images[i].first, static_cast<std::time_t>(images[i].second.mtime_ns / 1'000'000'000)};
      zip_error_init(&state->error);
      zip_source_t* source = zip_source_function(archive, entry_callback, state);
      if (!source) {
        delete state;
        zip_failure(archive, "zip_source_function");
      }
      const std::string entry = archive_entry_name(stamp, i + 1, images.size(), names[i]);
      const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        zip_failure(archive, "zip_file_add");
      }
      if (zip_set_file_compression(archive, index, ZIP_CM_STORE, 0) != 0) zip_failure(archive, "compression");
      zip_file_set_mtime(archive, index, state->mtime, 0);
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
    }
    if (zip_close(archive) != 0) zip_failure(archive, "zip_close");
  } catch (...) {
    zip_discard(archive);
    ::unlink(path.c_str());
    throw;
  }
  std::error_code ec;
  BuiltArchive built;
  built.file = platform::File::open(path, platform::File::Access::Read, ec);
  ::unlink(path.c_str());  // the open file lives on; a crash leaves nothing named
  if (!built.file) throw fs::filesystem_error("open", path, ec);
  const auto facts = built.file.facts();
  built.size = facts ? facts->size : 0;
  return built;
}

Response handle_archive(Request& request, const fs::path& cache_dir, const fs::path& config_dir) {
  try {
    const json& body = request.json;
    std::string stamp = local_stamp();
    if (body.contains("download_stamp") && !body["download_stamp"].is_null()) {
      const json& value = body["download_stamp"];
      if (!value.is_string() || !is_download_stamp(value.get_ref<const std::string&>())) {
        throw ValidationError("下载时间戳无效");
      }
      stamp = value.get<std::string>();
    }
    const auto list = body.find("filenames");
    if (list == body.end() || !list->is_array() || list->empty() || list->size() > kMaxArchiveFiles) {
      throw ValidationError("请选择 1 至 1000 张图片");
    }
    std::vector<std::string> names;
    for (const json& item : *list) {
      if (!item.is_string()) throw ValidationError("图片名称无效");
      names.push_back(item.get<std::string>());
    }
    const bool save = body.value("save_to_default", false) == true && !request.is_lan;
    BuildSlot slot;
    if (!slot.taken()) return json_error(409, "正在打包其他图片，请稍后重试");
    if (build_hook) build_hook();
    auto built = std::make_shared<BuiltArchive>(build_archive(engine::active_folders().output_dir, cache_dir, names, stamp));
    const std::string filename = "quorvel-" + stamp + ".zip";
    const auto copy = [built](const std::function<bool(std::string_view)>& write) {
      std::string block(kArchiveBlock, '\0');
      std::error_code ec;
      for (std::uint64_t offset = 0; offset < built->size;) {
        const std::size_t got = built->file.read_at(block.data(), block.size(), offset, ec);
        if (got == 0 || !write(std::string_view(block.data(), got))) return false;
        offset += got;
      }
      return true;
    };
    if (save) {
      fs::path saved;
      try {
        saved = save_into_folder(download_folder(config_dir), filename, copy);
      } catch (const std::system_error&) {
        // The archive was made; the folder took no file, as any save into it may find.
        return json_error(400, kDownloadSaveFailed);
      }
      return Response::json(200, {{"ok", true},
                                  {"filename", saved.filename().string()},
                                  {"path", saved.string()},
                                  {"folder", saved.parent_path().string()},
                                  {"saved", true}});
    }
    Response reply;
    reply.set_header("Content-Type", "application/zip");
    reply.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    reply.set_header("Content-Length", std::to_string(built->size));
    reply.set_header("Cache-Control", "no-store");
    reply.stream = [copy](const Response::Sink& write) { (void)copy(write); };
    return reply;
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const json::exception&) {
    return json_error(400, kDefaultSafeFallback);
  } catch (const std::exception& e) {
    return result(500, {{"error", "打包图片失败"}, {"details", e.what()}});
  }
}

void set_archive_build_hook_for_tests(std::function<void()> hook) { build_hook = std::move(hook); }

}  // namespace quorvel::backend::assets
