#include "backend/maintenance/safe_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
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


std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// libzip hands names over as C texts, so a NUL byte inside a stored name never reaches us as
// such; the central directory is read here to find one. The first such name (up to its NUL),
// or nothing; an archive this cannot read is left to libzip.
std::optional<std::string> name_with_nul(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65'535 + 22 + 20);
  std::vector<unsigned char> tail(tail_size);
  in.seekg(static_cast<std::streamoff>(file_size - tail_size));
  if (!in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail_size))) return std::nullopt;
  std::size_t end = tail_size;
  bool found = false;
  while (end >= 22) {
    end -= 1;
    if (end + 22 <= tail_size && little(&tail[end], 4) == 0x06054b50) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  std::uint64_t entries = little(&tail[end + 10], 2);
  std::uint64_t cd_size = little(&tail[end + 12], 4);
  std::uint64_t cd_offset = little(&tail[end + 16], 4);
  if ((entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && end >= 20 &&
      little(&tail[end - 20], 4) == 0x07064b50) {
    unsigned char record[56];
    in.seekg(static_cast<std::streamoff>(little(&tail[end - 12], 8)));
    if (!in.read(reinterpret_cast<char*>(record), sizeof record) || little(record, 4) != 0x06064b50) return std::nullopt;
    entries = little(record + 32, 8);
    cd_size = little(record + 40, 8);
    cd_offset = little(record + 48, 8);
  }
  if (cd_size > (std::uint64_t{256} << 20) || cd_offset + cd_size > file_size) return std::nullopt;
  std::vector<unsigned char> cd(cd_size);
  in.seekg(static_cast<std::streamoff>(cd_offset));
  if (!in.read(reinterpret_cast<char*>(cd.data()), static_cast<std::streamsize>(cd_size))) return std::nullopt;
  for (std::size_t at = 0; entries > 0 && at + 46 <= cd.size(); --entries) {
    if (little(&cd[at], 4) != 0x02014b50) return std::nullopt;
    const std::size_t name_length = little(&cd[at + 28], 2);
    const std::size_t rest = name_length + little(&cd[at + 30], 2) + little(&cd[at + 32], 2);
    if (at + 46 + name_length > cd.size()) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(&cd[at + 46]);
    if (std::memchr(name, 0, name_length)) return std::string(name);
    at += 46 + rest;
  }
  return std::nullopt;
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
  if (const auto nul = name_with_nul(archive_path)) refuse("压缩包包含非法路径：", *nul);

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
