#include "backend/imaging/image_inspect.h"

#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/imaging/jpeg_rows.h"
#include "backend/imaging/jpeg_shrink.h"
#include "backend/errors.h"
#include "common/inflate_rows.h"

namespace quorvel::backend {
namespace {

constexpr std::string_view kBombMessage = "图片尺寸过大，请缩小后重试";

// The file extension for a libvips loader type ("VipsForeignLoadPngBuffer"); other formats
// keep their loader name, which no caller allows.
std::string extension_of(std::string_view loader) {
  if (loader.find("Png") != std::string_view::npos) return "png";
  if (loader.find("Jpeg") != std::string_view::npos) return "jpg";
  if (loader.find("Webp") != std::string_view::npos) return "webp";
  return std::string(loader);
}

// True when the PNG's chunks run intact up to IEND. The decoder's own truncation check
// depends on where the cut falls, so a cut file is caught here first.
bool png_chunks_complete(std::string_view bytes) {
  size_t pos = 8;  // after the signature
  while (pos + 12 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (length > bytes.size() - pos - 12) return false;
    if (bytes.substr(pos + 4, 4) == "IEND") return true;
    pos += 12 + length;
  }
  return false;
}

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// True when the chunk at `pos` (its body `length` bytes, all within the file) has the
// checksum its type and body give.
bool chunk_intact(const unsigned char* data, std::size_t pos, std::size_t length) {
  return crc32(crc32(0L, Z_NULL, 0), data + pos + 4, static_cast<uInt>(length + 4)) == big_endian(data + pos + 8 + length);
}

// Rows of the filtered image data: `count` rows of `bytes` bytes each (after the filter byte).
struct RowRun {
  std::uint64_t count;
  std::uint64_t bytes;
};

// The runs of rows a PNG's image data holds (one, or the seven passes of an interlaced image);
// empty for a header no decoder accepts.
std::vector<RowRun> png_rows(const unsigned char* ihdr) {
  const std::uint64_t width = big_endian(ihdr);
  const std::uint64_t height = big_endian(ihdr + 4);
  const int depth = ihdr[8];
  const int colour = ihdr[9];
  int channels = 0;
  bool depth_ok = false;
  switch (colour) {
    case 0: channels = 1; depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: channels = 1; depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: channels = 3; depth_ok = depth == 8 || depth == 16; break;
    case 4: channels = 2; depth_ok = depth == 8 || depth == 16; break;
    case 6: channels = 4; depth_ok = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!depth_ok || width == 0 || height == 0 || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return {};
  const std::uint64_t bits = std::uint64_t(channels) * depth;
  const auto row_bytes = [&](std::uint64_t w) { return (w * bits + 7) / 8; };
  if (ihdr[12] == 0) return {{height, row_bytes(width)}};
  // Adam7: start and step of each pass, across and down.
  constexpr std::array<std::array<int, 4>, 7> kPasses{{{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                                       {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}}};
  std::vector<RowRun> runs;
  for (const auto& [x0, dx, y0, dy] : kPasses) {
    const std::uint64_t w = width > std::uint64_t(x0) ? (width - x0 + dx - 1) / dx : 0;
    const std::uint64_t h = height > std::uint64_t(y0) ? (height - y0 + dy - 1) / dy : 0;
    if (w > 0 && h > 0) runs.push_back({h, row_bytes(w)});
  }
  return runs;
}

// The checks a full PNG decode makes, without keeping any pixels: every chunk intact (length,
// checksum), the header valid, a palette before the data where one is needed, no unknown
// critical chunk, and the image data, inflated in small pieces and thrown away, a sound zlib
// stream holding every row the header promises, each with a known filter type. Unfiltering
// cannot fail, so nothing more is learnt from decoding the rows themselves.
bool png_data_sound_in_order(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<RowRun> runs;
  bool palette = false;
  bool data_started = false;
  bool data_ended = false;  // a chunk other than IDAT followed the image data
  bool stream_ended = false;

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&z};
  std::array<unsigned char, 1 << 16> out;
  std::size_t run = 0;            // current run of rows
  std::uint64_t row = 0;          // row within the run
  std::uint64_t left_in_row = 0;  // bytes of the current row still to come; 0: a filter byte is next
  bool rows_done = false;

  // Walks the inflated bytes through the rows, checking each row's filter byte.
  const auto take = [&](const unsigned char* p, std::size_t n) {
    while (n > 0 && !rows_done) {
      if (left_in_row == 0) {
        if (*p > 4) return false;
        ++p;
        --n;
        left_in_row = runs[run].bytes;
        continue;
      }
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left_in_row, n));
      p += step;
      n -= step;
      left_in_row -= step;
      if (left_in_row == 0 && ++row == runs[run].count) {
        row = 0;
        if (++run == runs.size()) rows_done = true;
      }
    }
    return true;
  };

  std::size_t pos = 8;
  bool first = true;
  while (pos + 12 <= bytes.size()) {
    const std::size_t length = big_endian(data + pos);
    if (length > bytes.size() - pos - 12 || length > 0x7fffffffu) return false;
    const std::string_view type = bytes.substr(pos + 4, 4);
    const unsigned char* body = data + pos + 8;
    if (!chunk_intact(data, pos, length)) return false;
    pos += 12 + length;
    if (first) {
      if (type != "IHDR" || length != 13) return false;
      runs = png_rows(body);
      if (runs.empty()) return false;
      first = false;
      continue;
    }
    if (type == "IEND") return rows_done;
    if (type == "IHDR") return false;
    if (type == "PLTE") {
      palette = true;
      continue;
    }
    if (type != "IDAT") {
      if (data_started) data_ended = true;
      // Upper case first letter: a chunk a decoder must understand.
      if (type[0] >= 'A' && type[0] <= 'Z') return false;
      continue;
    }
    if (data_ended) return false;
    if (!data_started && (data[25] == 3) && !palette) return false;
    data_started = true;
    if (stream_ended || rows_done) continue;
    z.next_in = const_cast<unsigned char*>(body);
    z.avail_in = static_cast<uInt>(length);
    while (z.avail_in > 0 && !stream_ended && !rows_done) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
      if (!take(out.data(), out.size() - z.avail_out)) return false;
      if (status == Z_STREAM_END) stream_ended = true;
      if (status == Z_BUF_ERROR && z.avail_out != 0) break;  // needs the next chunk
    }
  }
  return false;  // no IEND
}

// The same checks with the work shared out: the chunks are walked once for their order, their
// checksums are computed on a second thread, and a large image's zlib stream is inflated in
// parts on several threads. Whatever that cannot settle (a small or interlaced image, or data
// that does not come out whole) is decided by the check in order above.
bool png_data_sound(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<RowRun> runs;
  std::vector<ByteSpan> image_data;
  std::uint64_t data_size = 0;
  bool palette = false;
  bool data_started = false;
  bool data_ended = false;
  std::size_t end = 0;  // after IEND
  for (std::size_t pos = 8; pos + 12 <= bytes.size();) {
    const std::size_t length = big_endian(data + pos);
    if (length > bytes.size() - pos - 12 || length > 0x7fffffffu) return false;
    const std::string_view type = bytes.substr(pos + 4, 4);
    const unsigned char* body = data + pos + 8;
    const std::size_t next = pos + 12 + length;
    if (pos == 8) {
      if (type != "IHDR" || length != 13) return false;
      runs = png_rows(body);
      if (runs.empty()) return false;
    } else if (type == "IEND") {
      end = next;
      break;
    } else if (type == "IHDR") {
      return false;
    } else if (type == "PLTE") {
      palette = true;
    } else if (type != "IDAT") {
      if (data_started) data_ended = true;
      if (type[0] >= 'A' && type[0] <= 'Z') return false;
    } else {
      if (data_ended) return false;
      if (!data_started && data[25] == 3 && !palette) return false;
      data_started = true;
      image_data.push_back({body, length});
      data_size += length;
    }
    pos = next;
  }
  if (end == 0) return false;
  constexpr std::uint64_t kSharedFrom = 4 << 20;  // smaller streams inflate quickly in order
  if (runs.size() != 1 || data_size < kSharedFrom) return png_data_sound_in_order(bytes);
  bool checksums = true;
  std::thread checker([&] {
    for (std::size_t pos = 8; pos < end;) {
      const std::size_t length = big_endian(data + pos);
      if (!chunk_intact(data, pos, length)) {
        checksums = false;
        return;
      }
      pos += 12 + length;
    }
  });
  const bool sound = inflate_rows_sound(image_data, runs[0].count, runs[0].bytes);
  checker.join();
  if (!checksums) return false;
  return sound || png_data_sound_in_order(bytes);
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// What the image library learns from a PNG's header: its size and the orientation in an eXIf
// chunk before the image data. Read here so a PNG is inspected without starting the library.
struct PngHeader {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int orientation = 1;
};

// Nothing for a header the library's decoder refuses: a first chunk other than a whole, intact
// IHDR, fields no decoder takes, or a side beyond the decoder's limit of ten million pixels.
std::optional<PngHeader> png_header(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 33 || big_endian(data + 8) != 13 || bytes.substr(12, 4) != "IHDR" || !chunk_intact(data, 8, 13)) {
    return std::nullopt;
  }
  if (png_rows(data + 16).empty()) return std::nullopt;
  constexpr std::uint32_t kSideLimit = 10'000'000;
  PngHeader header;
  header.width = big_endian(data + 16);
  header.height = big_endian(data + 20);
  if (header.width > kSideLimit || header.height > kSideLimit) return std::nullopt;
  // A damaged ancillary chunk is skipped by the decoder, so a damaged eXIf turns nothing.
  for (std::size_t pos = 33; pos + 12 <= bytes.size();) {
    const std::size_t length = big_endian(data + pos);
    if (length > bytes.size() - pos - 12) break;
    const std::string_view type = bytes.substr(pos + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "eXIf" && chunk_intact(data, pos, length)) {
      const int orientation = assets::JpegRows::tiff_orientation(bytes.substr(pos + 8, length));
      if (orientation != 0) header.orientation = orientation;
      break;
    }
    pos += 12 + length;
  }
  return header;
}

// The format check every format shares.
void format_allowed(const std::string& extension, const ImageCheck& check) {
  const auto& allowed = check.allowed_formats;
  if (std::find(allowed.begin(), allowed.end(), extension) == allowed.end()) throw ValidationError(check.format_error);
}

// The size checks every format shares, then the size after orientation.
void size_checked(ImageInfo& info, std::int64_t width, std::int64_t height, int orientation, const ImageCheck& check) {
  if (width * height > kDecoderPixelLimit) throw ValidationError(std::string(kBombMessage));
  if (width <= 0 || height <= 0 || width * height > check.max_pixels) throw ValidationError(check.size_error);
  const bool swapped = orientation >= 5 && orientation <= 8;
  info.width = static_cast<int>(swapped ? height : width);
  info.height = static_cast<int>(swapped ? width : height);
}

// A PNG is inspected and verified without the image library: its header is read here and its
// data checked as a decoder would, so nothing is decoded or set up for it.
ImageInfo inspect_png(std::string_view bytes, const ImageCheck& check) {
  ImageInfo info;
  info.extension = "png";
  format_allowed(info.extension, check);
  if (!png_chunks_complete(bytes)) throw ValidationError(std::string(kBrokenImageMessage));
  const std::optional<PngHeader> header = png_header(bytes);
  if (!header) throw ValidationError(std::string(kBrokenImageMessage));
  size_checked(info, header->width, header->height, header->orientation, check);
  if (check.full_decode && !image_data_whole(bytes)) throw ValidationError(std::string(kBrokenImageMessage));
  return info;
}

// libjpeg's source for bytes in memory that hands out an end-of-image marker where they end, and
// notes that it did, without the warning of jpeg_mem_src: the decoder reads ahead of what it needs,
// so a file that lacks only its end marker has every block, and one that ends early meets this
// marker while blocks are still to come (the trap's cut_short).
struct EndingSource {
  jpeg_source_mgr manager{};
  bool ran_out = false;

  explicit EndingSource(std::string_view bytes) {
    manager.next_input_byte = reinterpret_cast<const JOCTET*>(bytes.data());
    manager.bytes_in_buffer = bytes.size();
    manager.init_source = [](j_decompress_ptr) {};
    manager.fill_input_buffer = [](j_decompress_ptr info) -> boolean {
      static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
      reinterpret_cast<EndingSource*>(info->src)->ran_out = true;
      info->src->next_input_byte = kEnd;
      info->src->bytes_in_buffer = sizeof kEnd;
      return TRUE;
    };
    manager.skip_input_data = [](j_decompress_ptr info, long count) {
      for (; count > static_cast<long>(info->src->bytes_in_buffer); info->src->fill_input_buffer(info)) {
        count -= static_cast<long>(info->src->bytes_in_buffer);
      }
      if (count <= 0) return;
      info->src->next_input_byte += count;
      info->src->bytes_in_buffer -= static_cast<std::size_t>(count);
    };
    manager.resync_to_restart = jpeg_resync_to_restart;
    manager.term_source = [](j_decompress_ptr) {};
  }
};

// The header, then the decode started at an eighth of the size: every block is still entropy
// decoded, but each is made one pixel. False when libjpeg fails (it jumps back here), when a file
// of several scans (progressive) ends without its end marker (whether its last scan is whole
// cannot be told then), and when its scans leave a component short of what the header promises.
bool start_eighth(jpeg_decompress_struct& info, imaging::JpegTrap& trap, EndingSource& source,
                  imaging::ScanWatch& scans) {
  if (setjmp(trap.jump) != 0) return false;
  info.src = &source.manager;
  scans.attach(info);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  info.do_block_smoothing = FALSE;
  jpeg_start_decompress(&info);  // a progressive or multi-scan file is read whole here
  if (!jpeg_has_multiple_scans(&info)) return true;
  return !source.ran_out && scans.complete(info);
}

// Every row into `rows`, each thrown away for the next.
bool read_every_row(jpeg_decompress_struct& info, imaging::JpegTrap& trap, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(trap.jump) != 0) return false;
  while (info.output_scanline < info.output_height) {
    if (jpeg_read_scanlines(&info, rows, count) == 0) return false;
  }
  return true;
}

}  // namespace

bool jpeg_scans_complete(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  jpeg_decompress_struct info{};
  imaging::JpegTrap trap{};
  trap.attach(info);
  jpeg_create_decompress(&info);
  EndingSource source(bytes);
  imaging::ScanWatch scans;
  bool whole = start_eighth(info, trap, source, scans) && trap.intact();
  if (whole) {
    const std::size_t stride = std::size_t{info.output_width} * static_cast<std::size_t>(info.output_components);
    const int count = std::max(1, info.rec_outbuf_height);
    std::vector<JSAMPLE> buffer(stride * static_cast<std::size_t>(count));
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) rows[static_cast<std::size_t>(i)] = buffer.data() + stride * static_cast<std::size_t>(i);
    whole = read_every_row(info, trap, rows.data(), static_cast<JDIMENSION>(count)) && trap.intact();
  }
  jpeg_destroy_decompress(&info);
  return whole;
}

bool image_data_whole(std::string_view bytes) {
  if (bytes.substr(0, kPngSignature.size()) == kPngSignature) return png_chunks_complete(bytes) && png_data_sound(bytes);
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return jpeg_scans_complete(bytes);
  ensure_image_library();
  try {
    const vips::VImage image = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    (void)image.avg();
    return true;
  } catch (const vips::VError&) {
    vips_error_clear();
    return false;
  }
}

void ensure_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("quorvel") != 0) throw std::runtime_error("libvips could not start");
    // Decoded images are used once; the operation cache would only hold memory.
    vips_cache_set_max(0);
  });
}

ImageInfo inspect_and_verify_image(std::string_view bytes, const ImageCheck& check) {
  if (bytes.substr(0, kPngSignature.size()) == kPngSignature) return inspect_png(bytes, check);
  ensure_image_library();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    throw ValidationError(std::string(kBrokenImageMessage));
  }
  ImageInfo info;
  info.extension = extension_of(loader);
  format_allowed(info.extension, check);
  try {
    const vips::VImage header = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    int orientation = 1;
    if (header.get_typeof(VIPS_META_ORIENTATION) != 0) orientation = header.get_int(VIPS_META_ORIENTATION);
    size_checked(info, header.width(), header.height(), orientation, check);
  } catch (const vips::VError&) {
    vips_error_clear();
    throw ValidationError(std::string(kBrokenImageMessage));
  }
  // Full decode: truncated or corrupt pixel data fails here, not later in a route.
  if (check.full_decode && !image_data_whole(bytes)) throw ValidationError(std::string(kBrokenImageMessage));
  return info;
}

}  // namespace quorvel::backend
