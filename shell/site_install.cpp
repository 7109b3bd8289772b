#include "shell/site_install.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/file_text.h"
#include "common/json_read.h"
#include "common/retry.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/desktop_log.h"
#include "shell/digest.h"

namespace quorvel::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Which central-directory names hold a NUL byte, in directory order. libzip shows such
// names with the NUL replaced, so the raw directory is read here. Empty when the
// directory cannot be walked (ZIP64, damage): libzip then reports its own errors.
std::vector<bool> names_with_nul(std::span<const std::uint8_t> zip) {
  constexpr std::size_t kEocd = 22;
  if (zip.size() < kEocd) return {};
  const std::size_t lowest = zip.size() > kEocd + 65535 ? zip.size() - kEocd - 65535 : 0;
  for (std::size_t pos = zip.size() - kEocd + 1; pos-- > lowest;) {
    const std::uint8_t* e = zip.data() + pos;
    if (le32(e) != 0x06054b50) continue;
    const std::uint32_t count = le16(e + 10);
    std::size_t at = le32(e + 16);
    std::vector<bool> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (at + 46 > zip.size() || le32(zip.data() + at) != 0x02014b50) return {};
      const std::uint8_t* h = zip.data() + at;
      const std::size_t name_len = le16(h + 28), extra = le16(h + 30), comment = le16(h + 32);
      if (at + 46 + name_len > zip.size()) return {};
      const std::uint8_t* name = h + 46;
      out.push_back(std::find(name, name + name_len, 0) != name + name_len);
      at += 46 + name_len + extra + comment;
    }
    return out;
  }
  return {};
}

std::string zip_reason(zip_error_t* err) { return zip_error_strerror(err); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unpacks every acceptable member of `archive` into `dest`; an error text on failure.
std::optional<std::string> extract_archive(std::span<const std::uint8_t> archive, const fs::path& dest) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) {
    std::string reason = zip_reason(&err);
    zip_error_fini(&err);
    return "内置资源包损坏：" + reason;
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    zip_source_free(src);
    std::string reason = zip_reason(&err);
    zip_error_fini(&err);
    return "内置资源包损坏：" + reason;
  }
  zip_error_fini(&err);

  const std::vector<bool> nul = names_with_nul(archive);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, 0);
    if (!raw) return std::string("读取内置资源失败：") + zip_strerror(za.get());
    if (index < nul.size() && nul[index]) continue;
    const std::string name = raw;
    const auto rel = safe_member_path(name);
    if (!rel) continue;
    const fs::path target = dest / *rel;
    std::error_code ec;
    if (name.back() == '/' || name.back() == '\\') {
      ec = platform::create_private_dirs(target);
      if (ec) return platform::os_error_text(ec, target);
      continue;
    }
    if (rel->empty()) continue;
    ec = platform::create_private_dirs(target.parent_path());
    if (ec) return platform::os_error_text(ec, target.parent_path());

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0) return std::string("读取内置资源失败：") + zip_strerror(za.get());
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za.get(), index, 0));
    if (!file) return std::string("读取内置资源失败：") + zip_strerror(za.get());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return platform::os_error_text(std::error_code(errno, std::generic_category()), target);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
      if (n < 0) return std::string("读取内置资源失败：") + zip_file_strerror(file.get());
      if (n == 0) break;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
      out.write(buf.data(), n);
      if (!out) return platform::os_error_text(std::error_code(errno, std::generic_category()), target);
    }
    out.close();
    if (!out) return platform::os_error_text(std::error_code(errno, std::generic_category()), target);
    if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) return "读取内置资源失败：CRC 校验失败：" + name;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The folders directly in `dir` whose name starts with `prefix`, listed before any is removed.
std::vector<fs::path> folders_starting_with(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->path().filename().string().starts_with(prefix) && it->is_directory(dec)) found.push_back(it->path());
  }
  return found;
}

// Windows refuses to remove a folder whose files a running process holds; Linux removes it
// from under that process. So a folder counts as held while a process works inside it (an
// earlier backend runs with the site folder as its working folder).
bool folder_in_use(const fs::path& dir) {
  std::error_code ec;
  const fs::path canon = fs::canonical(dir, ec);
  if (ec) return false;
  const std::string inside = canon.string() + "/";
  for (const platform::ProcessId pid : platform::all_processes()) {
    const auto cwd = platform::process_working_dir(pid);
    if (cwd && (*cwd == canon || cwd->string().starts_with(inside))) return true;
  }
  return false;
}

// Removes stage folders whose process has ended (or whose name holds no process id),
// unless another process still works inside one.
void remove_stale_stages(const fs::path& data_dir) {
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  for (const fs::path& dir : folders_starting_with(data_dir, kStagePrefix)) {
    const std::string rest = dir.filename().string().substr(kStagePrefix.size());
    const auto pid = parse_u32(rest.substr(0, rest.find('-')));
    if (pid && (*pid == self || (*pid <= 0x7FFFFFFF && platform::process_alive(static_cast<platform::ProcessId>(*pid)))))
      continue;
    if (!folder_in_use(dir)) remove_dir_all_with_retry(dir, 2, 50ms);
  }
}

std::string unix_millis() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::optional<fs::path> safe_member_path(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  // Backslashes separate folders too, so "..\x" cannot pass as one odd file name.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view part = name.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  }
  fs::path rel;
  for (const auto part : parts) rel /= fs::path(std::string(part));
  return rel;
}

bool remove_dir_all_with_retry(const fs::path& dir, int attempts, std::chrono::milliseconds delay) {
  retry(attempts, constant_delay(delay), [](bool gone) { return !gone; }, [&] {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return true;
    fs::remove_all(dir, ec);
    return !ec && !fs::exists(fs::symlink_status(dir, ec));
  });
  std::error_code ec;
  return !fs::exists(fs::symlink_status(dir, ec));
}

fs::path install_site(SharedState& state, std::span<const std::uint8_t> archive) {
  const fs::path data_dir = state.desktop_data_dir;
  const fs::path site = data_dir / kSiteFolder;
  const std::string hash = sha256_hex(archive);

  remove_stale_stages(data_dir);

  if (const auto marker = read_small_file(site / kHashMarker);
      marker && trim_text(*marker) == hash && is_file(site / "index.html") && is_file(site / "version.json")) {
    return site;
  }

  const fs::path stage =
      data_dir / (std::string(kStagePrefix) + std::to_string(platform::current_process_id()) + "-" + unix_millis());
  std::optional<std::string> error;
  std::error_code ec;
  ec = platform::create_private_dirs(stage);
  if (ec) {
    error = "无法创建内置资源目录：" + platform::os_error_text(ec, stage);
  } else {
    error = extract_archive(archive, stage);
  }
  if (!error) {
    std::ofstream out(stage / kHashMarker, std::ios::binary | std::ios::trunc);
    out << hash;
    out.close();
    if (!out) error = platform::os_error_text(std::error_code(errno, std::generic_category()), stage / kHashMarker);
  }
  if (error) {
    append_desktop_log(state, "Embedded extraction failed: " + *error);
    return site;
  }

  if (!folder_in_use(site) && remove_dir_all_with_retry(site, 8, 100ms)) {
    fs::rename(stage, site, ec);
    if (!ec) {
      append_desktop_log(state, "Extracted embedded website bundle (" + hash.substr(0, 12) + ")");
      return site;
    }
  }
  append_desktop_log(state, "website-embedded busy, running from staged embedded directory");
  return stage;
}

void remove_earlier_site_layouts(SharedState& state) {
  bool existed = false;
  std::error_code ec;
  for (const char* name : {"website-patch", "website-live"}) {
    const fs::path dir = state.desktop_data_dir / name;
    if (fs::is_directory(dir, ec)) {
      existed = true;
      remove_dir_all_with_retry(dir, 3, 60ms);
    }
  }
  for (const fs::path& dir : folders_starting_with(state.desktop_data_dir, "website-live-stage-")) {
    existed = true;
    remove_dir_all_with_retry(dir, 2, 60ms);
  }
  if (existed) append_desktop_log(state, "Cleaned legacy website-patch/website-live directories");
}

std::string read_site_version(const fs::path& website_dir) {
  if (const auto text = read_small_file(website_dir / "version.json")) {
    const auto doc = read_json(*text);
    if (doc.is_object()) {
      if (auto it = doc.find("version"); it != doc.end() && it->is_string()) {
        std::string v = trim_text(it->get<std::string>());
        if (!v.empty()) return v;
      }
    }
  }
  return std::string(kDefaultBundleVersion);
}

}  // namespace quorvel::shell
