// The painted-mask check of the editing routes on a 20 MP grey-with-alpha canvas export:
// `make PATH` writes the mask (brush strokes on transparency); `run PATH RUNS` checks and
// converts it RUNS times and prints the median milliseconds, the peak RSS in KiB and the size
// of the PNG it uploads.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "backend/imaging/image_inspect.h"
#include "backend/pipelines/mask_image.h"

namespace {

constexpr int kWidth = 5000;
constexpr int kHeight = 4000;

int make(const char* path) {
  quorvel::backend::ensure_image_library();
  // Grey 255 everywhere, alpha 0 but for round strokes of alpha 255, as the canvas exports them.
  vips::VImage alpha = vips::VImage::black(kWidth, kHeight).cast(VIPS_FORMAT_UCHAR).copy_memory();
  for (int i = 0; i < 60; ++i) {
    const int x = 400 + (i * 977) % (kWidth - 800);
    const int y = 400 + (i * 613) % (kHeight - 800);
    alpha.draw_circle(std::vector<double>{255}, x, y, 60 + (i * 37) % 140, vips::VImage::option()->set("fill", true));
  }
  const vips::VImage mask = (vips::VImage::black(kWidth, kHeight) + 255)
                                .cast(VIPS_FORMAT_UCHAR)
                                .bandjoin(alpha)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  mask.write_to_file(path);
  return 0;
}

int run(const char* path, int runs) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  const std::string bytes = data.str();
  std::vector<double> times;
  size_t out = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    out = quorvel::backend::pipelines::check_mask(bytes, kWidth, kHeight).png.size();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%f %ld %zu\n", times[times.size() / 2], usage.ru_maxrss, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: mask_bench make PATH | run PATH RUNS\n");
  return 2;
}
