#include "backend/maintenance/zip_writer.h"

#include <zip.h>

#include <stdexcept>

namespace quorvel::backend::maintenance {
namespace {

// zlib's own default; libzip's default is its slowest level, which buys little on log text.
constexpr zip_uint32_t kDeflateLevel = 6;

// Frees the buffer source on every path out.
struct ZipSource {
  zip_source_t* source = nullptr;
  ~ZipSource() {
    if (source) zip_source_free(source);
  }
};

}  // namespace

std::string zip_entries(const std::vector<BundleEntry>& entries, std::time_t when) {
  zip_error_t error;
  zip_error_init(&error);
  ZipSource buffer{zip_source_buffer_create(nullptr, 0, 0, &error)};
  if (!buffer.source) throw std::runtime_error("zip: cannot make a buffer");
  zip_t* archive = zip_open_from_source(buffer.source, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_error_fini(&error);
    throw std::runtime_error("zip: cannot open the buffer");
  }
  zip_source_keep(buffer.source);  // the archive releases it on close; we read it afterwards
  for (const BundleEntry& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index =
        data ? zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
      if (data) zip_source_free(data);
      zip_discard(archive);
      throw std::runtime_error("zip: cannot add " + entry.name);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 || zip_file_set_mtime(archive, i, when, 0) != 0) {
      zip_discard(archive);
      throw std::runtime_error("zip: cannot set the entry's method or time");
    }
  }
  if (zip_close(archive) != 0) {
    const std::string reason = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("zip: " + reason);
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.source, &stat) != 0 || zip_source_open(buffer.source) != 0) {
    throw std::runtime_error("zip: cannot read the archive back");
  }
  std::string bytes(static_cast<size_t>(stat.size), '\0');
  const zip_int64_t got = zip_source_read(buffer.source, bytes.data(), bytes.size());
  zip_source_close(buffer.source);
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) throw std::runtime_error("zip: short read");
  return bytes;
}

}  // namespace quorvel::backend::maintenance
