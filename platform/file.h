// Open files as owned handles (read, append, replace, positioned reads, flush to disk),
// facts about a file, and a copy that is on the disk when it returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace quorvel::platform {

// Permission bits of a file or folder (0644, 0600, 0755).
using FileMode = mode_t;

// What the file system says about one file (links followed).
struct FileFacts {
  std::uint64_t inode = 0;  // with `size` and `mtime_ns`, what a weak tag is made from
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  std::int64_t ctime_ns = 0;  // status change time (also moves when times are set back)
  std::uint64_t device = 0;   // with `inode`, the identity of the file
  bool is_dir = false;
  bool is_regular = false;
  bool is_link = false;       // only from link_facts
};

// The facts of the file at `path`; nothing when it cannot be read (`ec` says why).
std::optional<FileFacts> file_facts(const std::filesystem::path& path, std::error_code& ec);
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

// The facts of `path` itself: a symbolic link is reported as one, not followed.
std::optional<FileFacts> link_facts(const std::filesystem::path& path);

// The type of a folder entry as the folder reports it (links are not followed).
enum class EntryType { File, Folder, Link, Other };

// Calls `each` with the name and type of every entry of `folder` ("." and ".." left out) until
// it returns false; the error when the folder cannot be opened or read.
std::error_code list_folder(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view name, EntryType type)>& each);

// True when this process may read the file at `path`.
bool is_readable(const std::filesystem::path& path);

// An open file, closed with the object. Never inherited by child processes.
class File {
 public:
  enum class Access {
    Read,     // an existing file, reading only
    Append,   // writing at the end; created with the given mode when missing
    Replace,  // writing from the start; created with the given mode, emptied when it exists
    CreateNew,  // writing a file made now: fails when anything (a link included) has the name
    Folder,   // an existing folder (links followed), held only to name paths below it
  };

  // Opens `path`; on failure the File is empty and `ec` holds the operating system's error.
  static File open(const std::filesystem::path& path, Access access, std::error_code& ec, FileMode mode = 0644);

  // Takes ownership of an open descriptor (from a platform call of our own).
  static File adopt(int fd) { return File(fd); }

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  explicit operator bool() const { return fd_ >= 0; }

  // Reads up to `size` bytes at the current position; 0 at the end. Interrupted reads are retried.
  std::size_t read(void* buffer, std::size_t size, std::error_code& ec);
  // Reads up to `size` bytes at `offset` without moving the position (safe from several threads).
  std::size_t read_at(void* buffer, std::size_t size, std::uint64_t offset, std::error_code& ec);
  // Writes all of `data`; one system write when it takes it whole (appended lines stay whole).
  std::error_code write_all(std::string_view data);
  // Flushes the content to the disk.
  std::error_code sync();
  // Sets the permission bits (a umask may have narrowed those given at creation).
  std::error_code set_mode(FileMode mode);
  // The facts of the open file itself, so they match what is read.
  std::optional<FileFacts> facts() const;
  // For a folder: the facts of `relative` below it (resolved from this folder, whatever its
  // path is now), a final link reported as one, not followed. Shorter paths than the full
  // ones make many of these cheaper than link_facts.
  std::optional<FileFacts> link_facts_below(const char* relative) const;
  // Closes now; the error of the close (a delayed write error) when there was one.
  std::error_code close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file without a name in `folder`, for reading and writing (positioned reads), only this
// process's and gone when it is closed or the process ends; empty on failure (`ec` says why).
File unnamed_file(const std::filesystem::path& folder, std::error_code& ec);

// Flushes the names in `folder` (files made, renamed or removed) to the disk; a folder that
// cannot be flushed (some file systems) is no failure.
void sync_folder(const std::filesystem::path& folder);

// Copies `from` to `to` (created or emptied, with `mode`), flushes the copy to the disk and
// then its folder, so the copy survives a power loss once this returns without error.
// `copied` is the number of bytes written, also on failure.
std::error_code durable_copy(const std::filesystem::path& from, const std::filesystem::path& to, FileMode mode,
                             std::uint64_t& copied);

}  // namespace quorvel::platform
