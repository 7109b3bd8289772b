// The image routes' memory under parallel uploads, for bench/upload_memory/run.
//
//   bench EXE SITE SOURCE WORK N [ROUTE...]
//
// The real program with the stand-in engine (and the demo's cut-out model): for each route that
// takes large bodies or decodes pictures, one request of the largest size it takes alone, then N
// of them at once, in the same run; prints the peak resident memory of both, what the N were
// answered, and the resident memory afterwards against idle (after a small request on every
// route). Then two image-to-image bodies trickling at a byte a second beside a normal request:
// how long the normal one took (target: served within 60 s); then two 100 MiB bodies sent at
// 64 KiB/s beside a normal request, against the request alone (target: served within 60 s).
// Routes: img2img retouch outfit expand remove board-save cutout, trickle and slow-senders (all
// when none named).
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/imaging/image_inspect.h"
#include "bench/common/backend_process.h"
#include "bench/common/http_load.h"
#include "bench/common/process_figures.h"
#include "bench/common/standin_engine.h"
#include "bench/common/test_pictures.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using bench::base64;
using bench::encoded;
using bench::status_kib;

constexpr std::size_t kImageCap = 18'874'368 - 4096;       // just under the tool routes' 18 MiB per image
constexpr std::size_t kMaskCap = 12'582'912 - 4096;        // just under the 12 MiB of a mask
constexpr std::size_t kEditedCap = 104'857'600 - 1048576;  // a 99 MiB PNG for the edited saves (cap 100 MiB)
constexpr std::string_view kNoPlace = "当前有其他图片正在处理，请稍后再试。";

std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:image/" + type + ";base64," + base64(bytes);
}

// One route: what it is sent at its largest and a small request of the same kind.
struct Route {
  std::string name, target, type;
  std::string largest, small;
};

// A JPEG of the picture at the highest quality that stays within `cap`.
std::string jpeg_within(const vips::VImage& image, std::size_t cap) {
  for (int q = 90; q >= 50; q -= 5) {
    std::string bytes = encoded(image, (".jpg[Q=" + std::to_string(q) + "]").c_str());
    if (bytes.size() <= cap) return bytes;
  }
  throw std::runtime_error("no JPEG quality fits the cap");
}

// A mask of the picture's size marking a rectangle in its middle.
vips::VImage mask(int width, int height) {
  vips::VImage xy = vips::VImage::xyz(width, height);
  vips::VImage inside = (xy[0] > width / 4) & (xy[0] < width * 3 / 4) & (xy[1] > height / 4) & (xy[1] < height * 3 / 4);
  return (inside.bandjoin(inside).bandjoin(inside)).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::vector<Route> make_routes() {
  quorvel::backend::ensure_image_library();
  const int w = 5472, h = 3648;  // 19.96 MP, the tool routes' pixel cap
  const std::string p3 = bench::display_p3_profile();
  // The largest pictures: photographs in Display P3 (converted to sRGB on the way), one turned
  // by EXIF, a PNG with alpha and a WEBP, each grown to just under the byte cap.
  const std::string turned = bench::padded_jpeg(encoded(bench::turned_p3_photo(w, h, p3), ".jpg[Q=90]"), kImageCap);
  vips::VImage upright_photo = bench::picture(w, h, true).copy();
  upright_photo.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(p3.data()), p3.size());
  const std::string upright = bench::padded_jpeg(encoded(upright_photo, ".jpg[Q=90]"), kImageCap);
  const std::string alpha = bench::padded_png(encoded(bench::picture_with_alpha(w, h), ".png[compression=6]"), kImageCap);
  const std::string webp = bench::padded_webp(encoded(upright_photo, ".webp[Q=85]"), kImageCap);
  // Expand takes 40 MP: the largest picture with room for a 1 % side.
  vips::VImage wide = bench::picture(7680, 5152, true).copy();
  wide.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(p3.data()), p3.size());
  const std::string expand = bench::padded_jpeg(jpeg_within(wide, kImageCap), kImageCap);
  const std::string marks = bench::padded_png(encoded(mask(w, h), ".png"), kMaskCap);
  const std::string edited = bench::padded_png(encoded(bench::picture_with_alpha(w, h), ".png[compression=6]"), kEditedCap);

  const vips::VImage tiny = bench::picture(64, 48, false);
  const std::string tiny_jpeg = encoded(tiny, ".jpg"), tiny_png = encoded(tiny, ".png");
  const std::string tiny_mask = encoded(mask(64, 48), ".png");
  std::vector<Route> routes;
  const auto add = [&](std::string name, std::string target, json largest, json small) {
    routes.push_back({std::move(name), std::move(target), "application/json", largest.dump(), small.dump()});
  };
  add("img2img", "/api/img2img",
      {{"extra_prompt", "换成夜景"}, {"person", data_url("jpeg", turned)}, {"pose", data_url("png", alpha)}, {"hair", data_url("webp", webp)}},
      {{"extra_prompt", "换成夜景"}, {"person", data_url("jpeg", tiny_jpeg)}, {"pose", data_url("png", tiny_png)}});
  add("retouch", "/api/retouch", {{"prompt", "提亮肤色"}, {"image", data_url("jpeg", turned)}},
      {{"prompt", "提亮肤色"}, {"image", data_url("jpeg", tiny_jpeg)}});
  add("outfit", "/api/outfit", {{"person", data_url("jpeg", turned)}, {"clothing", data_url("png", alpha)}},
      {{"person", data_url("jpeg", tiny_jpeg)}, {"clothing", data_url("png", tiny_png)}});
  add("expand", "/api/expand", {{"image", data_url("jpeg", expand)}, {"left", 1}},
      {{"image", data_url("jpeg", tiny_jpeg)}, {"left", 10}});
  add("remove", "/api/remove", {{"image", data_url("jpeg", upright)}, {"mask", data_url("png", marks)}},
      {{"image", data_url("jpeg", tiny_jpeg)}, {"mask", data_url("png", tiny_mask)}});
  // The same bytes make one library file: a board is named by its content.
  routes.push_back({"board-save", "/api/character-board-save", "image/png", edited, tiny_png});
  routes.push_back({"cutout", "/api/background-removal", "image/jpeg", turned, tiny_jpeg});
  return routes;
}

// Waits until the engine's queue is empty; false at the deadline.
bool engine_idle(int engine_port, std::chrono::seconds limit) {
  return bench::eventually(
      [&] {
        const int fd = bench::connect_to(engine_port);
        std::string reply;
        const bool ok = bench::exchange(fd, "GET /queue HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", reply);
        ::close(fd);
        if (!ok) return false;
        const json queue = json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
        return queue.is_object() && queue.value("queue_running", json::array()).empty() &&
               queue.value("queue_pending", json::array()).empty();
      },
      limit);
}

struct Answers {
  int accepted = 0, refused = 0, other = 0;
  void count(const std::pair<int, std::string>& reply, const std::string& route) {
    if (reply.first == 200) {
      ++accepted;
    } else if (reply.first == 503 && json::parse(reply.second, nullptr, false).value("error", "") == kNoPlace) {
      ++refused;
    } else {
      if (++other <= 3) std::fprintf(stderr, "%s: unexpected reply %d %s\n", route.c_str(), reply.first, reply.second.substr(0, 200).c_str());
    }
  }
};

// One route: a request alone, then `count` at once. False when a target was missed or a reply
// was neither an acceptance nor the refusal of a request that found no place.
bool measure(const Route& route, int port, int pid, int engine_port, long idle_kb, int count) {
  bench::reset_peak(pid);
  Answers alone;
  alone.count(bench::post_once(port, route.target, route.largest, route.type), route.name);
  const long one_peak_kb = status_kib("VmHWM:", pid);
  if (alone.accepted != 1) {
    std::printf("%s: the single request failed\n", route.name.c_str());
    return false;
  }
  engine_idle(engine_port, 120s);

  bench::reset_peak(pid);
  bench::ThreadPeak threads(pid);
  const auto [replies, answered_s] =
      bench::at_once(count, [&] { return bench::post_once(port, route.target, route.largest, route.type); });
  const long most_threads = threads.stop();
  Answers many;
  for (const auto& reply : replies) many.count(reply, route.name);
  engine_idle(engine_port, 300s);
  const long parallel_peak_kb = status_kib("VmHWM:", pid);

  // Afterwards, without another request: the memory goes back (or the deadline passes).
  const long after_kb = bench::settled_rss_kib(pid, idle_kb);
  const double ratio = static_cast<double>(parallel_peak_kb) / static_cast<double>(one_peak_kb);
  const double back_mb = static_cast<double>(after_kb - idle_kb) / 1024.0;
  std::printf("%s: %.1f MB body; one alone: peak %.0f MB; %d at once: peak %.0f MB (%d accepted, %d refused for want of "
              "a place, %d other; answered in %.1f s; at most %ld threads)\n",
              route.name.c_str(), static_cast<double>(route.largest.size()) / 1e6, one_peak_kb / 1024.0, count,
              parallel_peak_kb / 1024.0, many.accepted, many.refused, many.other, answered_s, most_threads);
  std::printf("  peak %.2fx one request's (target <= 2.5x: %s); afterwards %.0f MB, %+.1f MB from idle (target within "
              "10 MB: %s)\n",
              ratio, ratio <= 2.5 ? "met" : "MISSED", after_kb / 1024.0, back_mb, back_mb <= 10.0 ? "met" : "MISSED");
  std::fflush(stdout);
  return ratio <= 2.5 && back_mb <= 10.0 && many.other == 0;
}

// Two bodies of the largest image-to-image request trickle in at a byte a second, and a normal
// image-to-image request comes beside them: it must be served within 60 s.
bool trickle(const Route& route, int port) {
  bench::TrickledPost first(port, route.target, route.type, route.largest.size(), 1s);
  bench::TrickledPost second(port, route.target, route.type, route.largest.size(), 1s);
  std::this_thread::sleep_for(1s);  // both are in before the normal one comes
  const auto asked = std::chrono::steady_clock::now();
  const auto reply = bench::post_once(port, route.target, route.small, route.type);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  const bool met = reply.first == 200 && took <= 60.0;
  first.wait_let_go(60s);
  second.wait_let_go(60s);
  std::printf("trickle: two %s bodies at 1 byte/s; a normal request beside them answered %d in %.1f s (target within "
              "60 s: %s); the trickles were let go after %.1f s and %.1f s (-1: still going after a minute)\n",
              route.name.c_str(), reply.first, took, met ? "met" : "MISSED", first.ended_after(), second.ended_after());
  std::fflush(stdout);
  return met;
}

// Two bodies declaring the largest an image route takes (100 MiB) and sent at 64 KiB/s, just inside
// the pace rule for two minutes, and a normal image-to-image request beside them, against the same
// request alone in the same run: it must be served within 60 s.
bool slow_senders(const Route& route, int port) {
  const auto timed = [&] {
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = bench::post_once(port, route.target, route.small, route.type);
    return std::make_pair(reply.first, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  };
  const auto alone = timed();
  bench::TrickledPost first(port, route.target, route.type, 104'857'600, 1s, 64 * 1024);
  bench::TrickledPost second(port, route.target, route.type, 104'857'600, 1s, 64 * 1024);
  std::this_thread::sleep_for(2s);  // both are sending before the normal one comes
  const auto beside = timed();
  const bool met = beside.first == 200 && beside.second <= 60.0;
  std::printf("slow senders: two 100 MiB %s bodies at 64 KiB/s; a normal request beside them answered %d in %.1f s, "
              "alone %d in %.1f s (%.1fx; target within 60 s: %s)\n",
              route.name.c_str(), beside.first, beside.second, alone.first, alone.second,
              alone.second > 0 ? beside.second / alone.second : 0.0, met ? "met" : "MISSED");
  std::fflush(stdout);
  return met;
}

int run(const std::string& exe, const fs::path& site, const fs::path& source, const fs::path& work, int count,
        const std::vector<std::string>& names) {
  std::vector<Route> routes = make_routes();
  const auto named = [&](const std::string& name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  };
  const Route img2img = routes.front();
  std::erase_if(routes, [&](const Route& r) { return !named(r.name); });
  const fs::path engine_dir = work / "engine";
  bench::StandinEngine engine((source / "tests/standins/engine/main.py").string(), engine_dir);
  if (!engine.client()) {
    std::fprintf(stderr, "the stand-in engine did not start\n");
    return 1;
  }
  // The cut-out needs a model in the engine's folder (where the engine left a stand-in byte): the
  // demo's small working one.
  const fs::path model = engine_dir / "models/background_removal/model.onnx";
  const std::string make_model = "/usr/bin/python3 '" + (source / "scripts/make-demo-cutout-model").string() + "' '" + model.string() + "'";
  if (std::system(make_model.c_str()) != 0) {
    std::fprintf(stderr, "the cut-out model could not be made\n");
    return 1;
  }
  // Jobs end at once, so the engine's queue empties between the rounds.
  engine.client()->post_json("/__standin/script", {{"step_delay", 0.0}, {"steps", 1}}, 2s);
  bench::Backend backend;
  bench::start_backend(backend, exe, site,
                       {{"QUORVEL_CONFIG_DIR", (work / "config").string()},
                        {"QUORVEL_CACHE_DIR", (work / "cache").string()},
                        {"XDG_DATA_HOME", (work / "data").string()},
                        {"QUORVEL_COMFY_DIR", engine_dir.string()},
                        {"QUORVEL_OUTPUT_DIR", (engine_dir / "output").string()},
                        {"QUORVEL_COMFY_PORT", std::to_string(engine.port())}},
                       work / "backend.log");
  const int pid = backend.child.pid();
  // Idle: after a small request on every route has paged in the code it runs.
  for (const Route& route : routes) {
    const auto reply = bench::post_once(backend.port, route.target, route.small, route.type);
    if (reply.first != 200) {
      std::fprintf(stderr, "%s: the warm-up failed: %d %s\n", route.name.c_str(), reply.first, reply.second.substr(0, 300).c_str());
      return 1;
    }
  }
  engine_idle(engine.port(), 60s);
  std::this_thread::sleep_for(1s);
  const long idle_kb = status_kib("VmRSS:", pid);
  std::printf("idle %.0f MB (after a small request on each route)\n", idle_kb / 1024.0);
  bool ok = true;
  for (const Route& route : routes) ok = measure(route, backend.port, pid, engine.port(), idle_kb, count) && ok;
  if (named("trickle")) ok = trickle(img2img, backend.port) && ok;
  if (named("slow-senders")) ok = slow_senders(img2img, backend.port) && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench EXE SITE SOURCE WORK N [ROUTE...]\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3], argv[4], std::stoi(argv[5]), std::vector<std::string>(argv + 6, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
