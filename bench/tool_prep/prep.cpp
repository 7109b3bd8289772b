// One step of a tool request's image preparation, timed in its own process so the caller can
// read the process's peak memory: `make-jpeg W H OUT [Q]`, `make-png W H OUT` write inputs;
// `shrink IN EDGE` (inspect at 60 MP, shrink, inspect the result's header at 20 MP, as
// /api/upscale with max_source_edge) and `verify IN` (header, pixel cap, full decode) print
// seconds. The image library starts before the clock, as it does once per backend process (and
// as Pillow's import stays outside the reference's clock).
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "backend/imaging/image_inspect.h"
#include "backend/pipelines/source_shrink.h"

using namespace quorvel::backend;

namespace {

// The whole file in one buffer of its size, as the reference reads it.
std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A photo-like picture: gradients with a fine texture, so codecs have work to do.
vips::VImage picture(int width, int height) {
  vips::VImage xyz = vips::VImage::xyz(width, height);
  vips::VImage r = xyz[0] * 255 / width;
  vips::VImage g = xyz[1] * 255 / height;
  vips::VImage b = (xyz[0] * 7 + xyz[1] * 13) % 256;
  return r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Only the steps that use the image library start it, as the backend's code does.
  if ((mode == "make-jpeg" || mode == "make-png") && (argc == 5 || argc == 6)) {
    ensure_image_library();
    const vips::VImage image = picture(std::stoi(argv[2]), std::stoi(argv[3]));
    const std::string quality = argc == 6 ? argv[5] : "92";
    image.write_to_file((std::string(argv[4]) + (mode == "make-jpeg" ? "[Q=" + quality + "]" : "[compression=3]")).c_str());
    return 0;
  }
  if (mode == "shrink" && argc == 4) {
    std::string bytes = read(argv[2]);
    ensure_image_library();
    const auto start = std::chrono::steady_clock::now();
    ImageCheck wide;
    wide.max_pixels = pipelines::kShrinkPixelLimit;
    wide.full_decode = false;
    const ImageInfo before = inspect_and_verify_image(bytes, wide);
    // Handed over, as the route hands over the request's bytes.
    const pipelines::ShrunkSource out = pipelines::shrink_source(std::move(bytes), before, std::stoi(argv[3]));
    ImageCheck plain;
    plain.full_decode = !out.shrunk;  // bytes we encoded ourselves need no second decode
    const ImageInfo after = inspect_and_verify_image(out.bytes, plain);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %dx%d %zu\n", seconds, after.width, after.height, out.bytes.size());
    return 0;
  }
  if (mode == "verify" && argc == 3) {
    const std::string bytes = read(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    ImageCheck check;
    check.max_pixels = 20'000'000;
    const ImageInfo info = inspect_and_verify_image(bytes, check);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %dx%d\n", seconds, info.width, info.height);
    return 0;
  }
  std::fprintf(stderr, "usage: prep make-jpeg|make-png W H OUT | shrink IN EDGE | verify IN\n");
  return 2;
}
