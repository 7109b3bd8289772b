#include "backend/maintenance/zip_writer.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorvel::backend::maintenance {
namespace {

// zlib's own defaults (level 6, memory level 8). libzip compresses at memory level 9, which
// costs a fifth more time on log text for no gain, so entries are deflated here and handed
// to libzip as finished deflate streams, which it copies as they are.
constexpr int kDeflateLevel = 6;
constexpr int kDeflateMemLevel = 8;
// Unix mode of every entry (a regular file, rw-r--r--): libzip's default leaves extracted
// files writable by everyone.
constexpr zip_uint32_t kEntryMode = 0100644;

// One entry's deflate stream with the facts libzip needs to write it unchanged.
struct Deflated {
  std::string bytes;
  zip_uint64_t size = 0;
  zip_uint32_t crc = 0;
  zip_uint64_t read_at = 0;
};

Deflated deflate_entry(const std::string& data) {
  // Entries are capped far below this; zlib counts input in 32 bits.
  if (data.size() > 0xFFFFFFFFu) throw std::runtime_error("zip: entry too large");
  Deflated out;
  out.size = data.size();
  out.crc = static_cast<zip_uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  z_stream stream{};
  // Raw deflate (negative window bits): the ZIP entry carries no zlib header.
  if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kDeflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zip: cannot start deflate");
  }
  out.bytes.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  stream.avail_out = static_cast<uInt>(out.bytes.size());
  const int result = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("zip: deflate failed");
  out.bytes.resize(written);
  return out;
}

// A libzip source serving a finished deflate stream; it owns the Deflated it is given.
zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* entry = static_cast<Deflated*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      entry->read_at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t count = std::min<zip_uint64_t>(length, entry->bytes.size() - entry->read_at);
      std::memcpy(data, entry->bytes.data() + entry->read_at, count);
      entry->read_at += count;
      return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = entry->size;
      stat->comp_size = entry->bytes.size();
      stat->crc = entry->crc;
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
      auto* codes = static_cast<int*>(data);
      codes[0] = ZIP_ER_INTERNAL;
      codes[1] = 0;
      return 2 * sizeof(int);
    }
    case ZIP_SOURCE_FREE:
      delete entry;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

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
    std::unique_ptr<Deflated> deflated;
    try {
      deflated = std::make_unique<Deflated>(deflate_entry(entry.data));
    } catch (...) {
      zip_discard(archive);
      throw;
    }
    zip_source_t* data = zip_source_function(archive, deflated_source, deflated.get());
    if (data) deflated.release();  // the source frees it now
    const zip_int64_t index =
        data ? zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
      if (data) zip_source_free(data);
      zip_discard(archive);
      throw std::runtime_error("zip: cannot add " + entry.name);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The stream is deflate already: asking for deflate makes libzip copy it as it is.
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_mtime(archive, i, when, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0) {
      zip_discard(archive);
      throw std::runtime_error("zip: cannot set the entry's method, time or mode");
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
