#include "backend/imaging/jpeg_rows.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace quorvel::backend::assets {

namespace {

constexpr int kApp1 = JPEG_APP0 + 1;

// libjpeg reports errors through this: back to the setjmp of the call that failed.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf back;
};

void fail(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->back, 1); }
// Warnings (a file cut short, a bad marker) are papered over by libjpeg itself.
void quiet(j_common_ptr, int) {}

std::uint32_t read_number(const unsigned char* p, int bytes, bool big_endian) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t(p[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
  return v;
}

}  // namespace

struct JpegRows::State {
  std::FILE* file = nullptr;
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  bool created = false;
};

JpegRows::JpegRows() : state_(std::make_unique<State>()) {}

JpegRows::~JpegRows() {
  if (state_->created) jpeg_destroy_decompress(&state_->info);
  if (state_->file) std::fclose(state_->file);
}

int JpegRows::exif_orientation(const std::string& app1) {
  if (app1.size() < 6 || app1.compare(0, 6, std::string("Exif\0\0", 6)) != 0) return 0;
  return tiff_orientation(std::string_view(app1).substr(6));
}

int JpegRows::tiff_orientation(std::string_view bytes) {
  // A byte order, 42, the offset of the first directory, then its 12-byte entries.
  if (bytes.size() < 8) return 0;
  const auto* tiff = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  bool big_endian;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big_endian = true;
  } else if (tiff[0] == 'I' && tiff[1] == 'I') {
    big_endian = false;
  } else {
    return 0;
  }
  const std::uint32_t directory = read_number(tiff + 4, 4, big_endian);
  if (directory > size || size - directory < 2) return 0;
  const std::uint32_t entries = read_number(tiff + directory, 2, big_endian);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = directory + 2 + std::size_t(i) * 12;
    if (at + 12 > size) return 0;
    if (read_number(tiff + at, 2, big_endian) == 0x0112) return int(read_number(tiff + at + 8, 2, big_endian));
  }
  return 0;
}

std::unique_ptr<JpegRows> JpegRows::open(const std::filesystem::path& path) {
  std::unique_ptr<JpegRows> jpeg(new JpegRows());
  State& s = *jpeg->state_;
  s.file = std::fopen(path.c_str(), "rbe");
  if (!s.file) return nullptr;
  unsigned char magic[3] = {};
  if (std::fread(magic, 1, 3, s.file) != 3 || magic[0] != 0xFF || magic[1] != 0xD8 || magic[2] != 0xFF) return nullptr;
  std::rewind(s.file);
  s.info.err = jpeg_std_error(&s.errors.base);
  s.errors.base.error_exit = fail;
  s.errors.base.emit_message = quiet;
  if (setjmp(s.errors.back)) return nullptr;
  jpeg_create_decompress(&s.info);
  s.created = true;
  jpeg_stdio_src(&s.info, s.file);
  jpeg_save_markers(&s.info, kApp1, 0xFFFF);
  if (jpeg_read_header(&s.info, TRUE) != JPEG_HEADER_OK) return nullptr;
  if (s.info.jpeg_color_space != JCS_YCbCr && s.info.jpeg_color_space != JCS_GRAYSCALE &&
      s.info.jpeg_color_space != JCS_RGB) {
    return nullptr;
  }
  // A colour profile is left as it is, as the image library's thumbnails leave it.
  for (jpeg_saved_marker_ptr m = s.info.marker_list; m; m = m->next) {
    const std::string data(reinterpret_cast<const char*>(m->data), m->data_length);
    if (exif_orientation(data) > 1) return nullptr;
  }
  if (s.info.image_width < 1 || s.info.image_height < 1) return nullptr;
  return jpeg;
}

int JpegRows::width() const { return int(state_->info.image_width); }
int JpegRows::height() const { return int(state_->info.image_height); }
int JpegRows::scaled_width() const { return int(state_->info.output_width); }
int JpegRows::scaled_height() const { return int(state_->info.output_height); }

bool JpegRows::start(int scale) {
  State& s = *state_;
  if (setjmp(s.errors.back)) return false;
  s.info.scale_num = 1;
  s.info.scale_denom = static_cast<unsigned>(scale);
  s.info.out_color_space = JCS_RGB;
  return jpeg_start_decompress(&s.info) && s.info.output_components == 3;
}

bool JpegRows::each_row(const std::function<void(const std::uint8_t*)>& take) {
  State& s = *state_;
  std::vector<unsigned char> row(std::size_t(s.info.output_width) * 3);
  unsigned char* volatile data = row.data();
  if (setjmp(s.errors.back)) return false;
  while (s.info.output_scanline < s.info.output_height) {
    JSAMPROW rows[1] = {data};
    if (jpeg_read_scanlines(&s.info, rows, 1) != 1) return false;
    take(data);
  }
  return true;
}

}  // namespace quorvel::backend::assets
