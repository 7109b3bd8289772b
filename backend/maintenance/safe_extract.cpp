#include "backend/maintenance/safe_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "backend/errors.h"

namespace quorvel::backend::maintenance {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::uint8_t kOsUnix = 3;  // ZIP_OPSYS_UNIX

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Member {
  zip_uint64_t index = 0;
  std::string relative;  // checked, with "." segments dropped; empty for the folder itself
  bool folder = false;
};

[[noreturn]] void refuse(const char* what, const std::string& name) { throw ValidationError(what + name); }

// The checked relative path of a member, or a refusal.
std::string checked_member_path(const std::string& raw) {
  const std::string& shown = raw;
  if (raw.empty()) refuse("压缩包包含非法路径：", shown);
  std::string name = raw;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.front() == '/') refuse("压缩包包含非法路径：", shown);
  std::vector<std::string> segments;
  bool dotdot = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string segment = name.substr(start, end - start);
    if (segment.find(':') != std::string::npos) refuse("压缩包包含非法路径：", shown);
    if (segment == "..") dotdot = true;
    if (!segment.empty() && segment != "." && segment != "..") segments.push_back(segment);
    start = end + 1;
  }
  if (dotdot) refuse("压缩包路径越界：", shown);
  std::string out;
  for (const std::string& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

void write_member(zip_t* archive, const Member& member, const fs::path& target, std::uint64_t& written,
                  const ExtractLimits& limits, const std::string& shown) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, member.index, 0));
  if (!in) throw ValidationError("插件压缩包无法读取");
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST || errno == ELOOP) refuse("压缩包包含非法路径：", shown);
    throw std::system_error(errno, std::generic_category(), "cannot create " + target.string());
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  static thread_local std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    const zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
    if (got < 0) throw ValidationError("插件压缩包无法读取");
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    if (written > limits.max_bytes) refuse("压缩包内容超出限制：", shown);
    for (zip_int64_t done = 0; done < got;) {
      const ssize_t n = ::write(fd, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
      }
      done += n;
    }
  }
}

}  // namespace

void safe_extract_zip(const fs::path& archive_path, const fs::path& folder, const ExtractLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &error));
  if (!archive) throw ValidationError("插件压缩包无法读取");
  const std::string archive_name = archive_path.filename().string();
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw ValidationError("插件压缩包无法读取");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) refuse("压缩包内容超出限制：", archive_name);

  // Every member is checked before the first byte is written.
  std::vector<Member> members;
  members.reserve(static_cast<std::size_t>(count));
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
      throw ValidationError("插件压缩包无法读取");
    }
    const std::string raw = stat.name;
    Member member{index, checked_member_path(raw), false};
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) == 0 && opsys == kOsUnix) {
      const auto mode = static_cast<mode_t>(attributes >> 16);
      if (S_ISLNK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        refuse("压缩包包含非法路径：", raw);
      }
    }
    std::string normalised = raw;
    for (char& c : normalised) {
      if (c == '\\') c = '/';
    }
    member.folder = normalised.back() == '/';
    if (!member.folder && member.relative.empty()) refuse("压缩包包含非法路径：", raw);
    if (stat.valid & ZIP_STAT_SIZE) {
      declared += stat.size;
      if (declared > limits.max_bytes) refuse("压缩包内容超出限制：", raw);
    }
    members.push_back(std::move(member));
  }

  const fs::path root = fs::canonical(folder);
  std::uint64_t written = 0;
  for (const Member& member : members) {
    if (member.relative.empty()) continue;
    const fs::path target = root / fs::path(member.relative);
    const fs::path parent = member.folder ? target : target.parent_path();
    fs::create_directories(parent);
    // The last gate: what the path resolves to now must still be inside the folder.
    const fs::path resolved = fs::weakly_canonical(parent);
    const auto [root_end, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end()) refuse("压缩包路径越界：", std::string(zip_get_name(archive.get(), member.index, ZIP_FL_ENC_RAW)));
    if (member.folder) continue;
    write_member(archive.get(), member, target, written, limits,
                 std::string(zip_get_name(archive.get(), member.index, ZIP_FL_ENC_RAW)));
  }
}

fs::path extracted_root(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "__MACOSX" || name == ".DS_Store") continue;
    entries.push_back(it->path());
  }
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries.front(), ec))) return entries.front();
  return folder;
}

}  // namespace quorvel::backend::maintenance
