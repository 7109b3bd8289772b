// The prompt assistant's speed, for bench/prompt_enhance/run.
//
//   bench make DIR                         writes the inputs: a 20 MP Display-P3 JPEG (EXIF 6),
//                                          a 20 MP PNG with alpha and a 20 MP WEBP
//   bench prepare FILE RUNS                prepares FILE as the optimisation route does (data
//                                          URL, strict base64, inspection, sRGB, orientation,
//                                          RGB, 1024 px fit, JPEG q88); prints
//                                          "<median ms> <peak KB above the start> <output bytes>"
//   bench enhance EXE SITE SOURCE WORK N   the real program with the provider stand-in: a
//                                          text-only optimisation against a direct HTTPS POST,
//                                          and status reads with two running jobs and 20 pollers
//   bench parallel EXE SITE SOURCE WORK N  the program's memory: N parallel optimisations of
//                                          the largest request (three 20 MP images of almost
//                                          18 MiB) against one of them alone in the same run
#include <poll.h>
#include <lcms2.h>
#include <zlib.h>
#include <openssl/evp.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/http_load.h"
#include "bench/common/backend_process.h"
#include "backend/http/request_values.h"
#include "backend/imaging/decode_slot.h"
#include "backend/imaging/image_inspect.h"
#include "backend/imaging/srgb_profile.h"
#include "backend/net/http_client.h"
#include "backend/prompt/prompt_routes.h"
#include "bench/common/process_figures.h"
#include "bench/common/test_pictures.h"
#include "platform/process.h"
#include "tests/standins/provider/provider_standin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using namespace quorvel::backend;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

using bench::Backend;
using bench::base64;
using bench::padded_jpeg;
using bench::padded_png;
using bench::padded_webp;
using bench::post_once;
using bench::display_p3_profile;
using bench::encoded;
using bench::picture;
using bench::picture_with_alpha;
using bench::turned_p3_photo;
using bench::read_bytes;

using bench::ms_since;
using bench::reset_peak;
using bench::seconds_since;
using bench::status_kib;

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

int make_inputs(const fs::path& dir) {
  ensure_image_library();
  fs::create_directories(dir);
  const int w = 5472, h = 3648;  // 19.96 MP
  const std::string p3 = display_p3_profile();
  turned_p3_photo(w, h, p3).jpegsave((dir / "p3.jpg").c_str(), vips::VImage::option()->set("Q", 90));
  picture_with_alpha(w, h).pngsave((dir / "alpha.png").c_str(), vips::VImage::option()->set("compression", 6));
  picture(w, h, true).webpsave((dir / "photo.webp").c_str(), vips::VImage::option()->set("Q", 85));
  return 0;
}

std::string prepare_once(const std::string& url) {
  const std::string_view payload = std::string_view(url).substr(url.find(',') + 1);
  const auto bytes = decode_base64_strict(payload);
  if (!bytes) throw std::runtime_error("bad base64");
  imaging::DecodeSlot slot;
  ImageCheck check;
  check.full_decode = false;
  const ImageInfo info = inspect_and_verify_image(*bytes, check);
  return prompt::provider_jpeg(*bytes, info.extension);
}

int prepare(const fs::path& file, int runs) {
  const std::string extension = file.extension().string().substr(1);
  const std::string url = "data:image/" + extension + ";base64," + base64(read_bytes(file));
  ensure_image_library();
  std::size_t out_bytes = prepare_once(url).size();  // first-use set-up outside the figures
  const long start_kb = status_kib("VmRSS:");
  reset_peak();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    out_bytes = prepare_once(url).size();
    times.push_back(ms_since(start));
  }
  std::printf("%.1f %ld %zu\n", quantile(times, 0.5), status_kib("VmHWM:") - start_kb, out_bytes);
  return 0;
}

void start_backend(Backend& backend, const std::string& exe, const fs::path& site, const fs::path& work) {
  bench::start_backend(backend, exe, site,
                       {{"QUORVEL_CONFIG_DIR", (work / "config").string()},
                        {"XDG_DATA_HOME", (work / "data").string()},
                        {"QUORVEL_TEST_ENDPOINTS", (work / "endpoints.json").string()}},
                       work / "backend.log");
}

// One request on a kept-alive connection; the body of a 200, else nothing.
std::optional<std::string> call(int fd, int port, const std::string& method, const std::string& target,
                                const std::string& body = {}) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (method == "POST") {
    request += "Origin: http://127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::string reply;
  if (!bench::exchange(fd, request, reply)) return std::nullopt;
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

net::Request to_standin(const standins::ProviderStandin& server, const std::string& path) {
  net::Request request;
  request.url = server.origin() + path;
  request.rule.addresses = net::AddressRule::any;
  request.extra_ca_file = server.ca_file().string();
  return request;
}

// The backend at `work`, pointed at the provider stand-in `server` and set to use it; false when
// the provider could not be saved.
bool start_with_provider(Backend& backend, const std::string& exe, const fs::path& site, const fs::path& work,
                         const standins::ProviderStandin& server) {
  fs::create_directories(work / "config");
  std::ofstream(work / "endpoints.json")
      << json{{"prompt_presets", {{"deepseek", server.origin() + "/v1"}}}, {"ca_file", server.ca_file().string()}}.dump();
  start_backend(backend, exe, site, work);
  const int fd = bench::connect_to(backend.port);
  const bool saved = call(fd, backend.port, "POST", "/api/prompt-settings",
                          json{{"provider", "deepseek"}, {"key", "sk-bench"}, {"model", "m"}}.dump())
                         .has_value();
  ::close(fd);
  if (!saved) std::fprintf(stderr, "saving the provider failed\n");
  return saved;
}

int enhance(const std::string& exe, const fs::path& site, const fs::path& source, const fs::path& work, int runs) {
  standins::ProviderStandin server(source, work / "provider");
  Backend backend;
  if (!start_with_provider(backend, exe, site, work, server)) return 1;
  const int port = backend.port;
  const int fd = bench::connect_to(port);
  // The direct call: one HTTPS POST on a fresh connection, as the backend makes it.
  const std::string direct_body =
      json{{"model", "m"}, {"messages", {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "一只猫"}}}}}.dump();
  std::vector<double> direct, ours;
  for (int i = 0; i < runs + 1; ++i) {
    net::Request request = to_standin(server, "/v1/chat/completions");
    request.method = "POST";
    request.body = direct_body;
    request.headers = {"Content-Type: application/json", "Authorization: Bearer sk-bench"};
    const auto start = Clock::now();
    if (net::fetch(request).status != 200) return 1;
    if (i > 0) direct.push_back(ms_since(start));
  }
  for (int i = 0; i < runs + 1; ++i) {
    const auto start = Clock::now();
    const auto posted = call(fd, port, "POST", "/api/prompt-enhance", json{{"prompt", "一只猫"}}.dump());
    if (!posted) return 1;
    const std::string id = json::parse(*posted)["prompt_id"];
    for (;;) {
      const auto status = call(fd, port, "GET", "/api/prompt-enhance/" + id);
      if (!status) return 1;
      const std::string state = json::parse(*status)["status"];
      if (state == "success") break;
      if (state != "running") return 1;
      std::this_thread::sleep_for(50ms);
    }
    if (i > 0) ours.push_back(ms_since(start));
  }
  const double ratio = quantile(ours, 0.5) / quantile(direct, 0.5);
  std::printf("text-only optimisation: p50 %.1f ms (POST, then polled every 50 ms) against a direct HTTPS POST %.1f ms\n"
              "  %.2fx (target <= 1.5x: %s)\n",
              quantile(ours, 0.5), quantile(direct, 0.5), ratio, ratio <= 1.5 ? "met" : "MISSED");

  // Status reads while two jobs are held by the provider.
  call(fd, port, "POST", "/api/prompt-settings", json{{"provider", "deepseek"}, {"model", "hold"}}.dump());
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const auto posted = call(fd, port, "POST", "/api/prompt-enhance", json{{"prompt", "x"}}.dump());
    if (!posted) return 1;
    ids.push_back(json::parse(*posted)["prompt_id"]);
  }
  std::vector<std::vector<double>> per(20);
  std::atomic<bool> failed{false};
  std::vector<std::thread> pollers;
  const auto until = Clock::now() + 3s;
  for (int t = 0; t < 20; ++t) {
    pollers.emplace_back([&, t] {
      const int conn = bench::connect_to(port);
      for (int n = 0; Clock::now() < until; ++n) {
        const auto start = Clock::now();
        if (!call(conn, port, "GET", "/api/prompt-enhance/" + ids[(t + n) % 2])) {
          failed = true;
          break;
        }
        per[t].push_back(ms_since(start));
      }
      ::close(conn);
    });
  }
  for (auto& p : pollers) p.join();
  net::fetch(to_standin(server, "/__release"));
  std::vector<double> reads;
  for (const auto& p : per) reads.insert(reads.end(), p.begin(), p.end());
  if (failed || reads.empty()) return 1;
  const double p99 = quantile(reads, 0.99);
  std::printf("status reads with two running jobs and 20 pollers: %zu reads, p50 %.2f ms, p99 %.2f ms (target <= 5 ms: %s)\n",
              reads.size(), quantile(reads, 0.5), p99, p99 <= 5.0 ? "met" : "MISSED");
  ::close(fd);
  return (ratio <= 1.5 && p99 <= 5.0) ? 0 : 1;
}

// ---- memory under parallel requests ----

constexpr std::size_t kPaddedSize = 18'874'368 - 4096;  // just under the route's byte cap

// The largest request the route takes: three 20 MP pictures (a Display-P3 JPEG turned by EXIF,
// a PNG with alpha, a WEBP), each grown to just under the byte cap.
std::string largest_request() {
  ensure_image_library();
  const int w = 5472, h = 3648;
  const std::string p3 = display_p3_profile();
  const vips::VImage jpeg = turned_p3_photo(w, h, p3);
  const vips::VImage png = picture_with_alpha(w, h);
  vips::VImage webp = picture(w, h, true).copy();
  webp.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(p3.data()), p3.size());
  const json images = json::array({
      {{"image", "data:image/jpeg;base64," + base64(padded_jpeg(encoded(jpeg, ".jpg[Q=90]"), kPaddedSize))}, {"role", "general"}},
      {{"image", "data:image/png;base64," + base64(padded_png(encoded(png, ".png[compression=6]"), kPaddedSize))}, {"role", "scene"}},
      {{"image", "data:image/webp;base64," + base64(padded_webp(encoded(webp, ".webp[Q=85]"), kPaddedSize))}, {"role", "pose"}},
  });
  return json{{"prompt", ""}, {"mode", "img2img"}, {"images", images}}.dump();
}

// Waits until no optimisation of `ids` runs any more; false at the deadline.
bool jobs_finished(int port, const std::vector<std::string>& ids, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  const int fd = bench::connect_to(port);
  for (const std::string& id : ids) {
    for (;;) {
      const auto status = call(fd, port, "GET", "/api/prompt-enhance/" + id);
      if (status && json::parse(*status, nullptr, false).value("status", "") != "running") break;
      if (Clock::now() > deadline) {
        ::close(fd);
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ::close(fd);
  return true;
}

int parallel(const std::string& exe, const fs::path& site, const fs::path& source, const fs::path& work, int count) {
  const std::string body = largest_request();
  standins::ProviderStandin server(source, work / "provider");
  Backend backend;
  if (!start_with_provider(backend, exe, site, work, server)) return 1;
  const int port = backend.port;
  const int pid = backend.child.pid();
  // Idle: after one small optimisation of each image format has set up the provider call and
  // paged in the image libraries' code.
  const long start_kb = status_kib("VmRSS:", pid);
  {
    ensure_image_library();
    const vips::VImage small = picture(64, 48, false);
    json images = json::array();
    for (const char* suffix : {".jpg", ".png", ".webp"}) {
      images.push_back({{"image", "data:image/x;base64," + base64(encoded(small, suffix))}});
    }
    const auto warm = post_once(port, "/api/prompt-enhance", json{{"mode", "img2img"}, {"images", images}}.dump());
    if (warm.first != 200 || !jobs_finished(port, {json::parse(warm.second)["prompt_id"]}, 60s)) {
      std::fprintf(stderr, "the warm-up failed: %d %s\n", warm.first, warm.second.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(500ms);
  const long idle_kb = status_kib("VmRSS:", pid);

  // The reference: one request alone.
  reset_peak(pid);
  const auto one = post_once(port, "/api/prompt-enhance", body);
  if (one.first != 200) {
    std::fprintf(stderr, "the single request failed: %d %s\n", one.first, one.second.c_str());
    return 1;
  }
  if (!jobs_finished(port, {json::parse(one.second)["prompt_id"]}, 120s)) return 1;
  const long one_peak_kb = status_kib("VmHWM:", pid);

  // N at once.
  reset_peak(pid);
  bench::ThreadPeak threads(pid);
  const auto [replies, all_answered_s] = bench::at_once(count, [&] { return post_once(port, "/api/prompt-enhance", body); });
  std::vector<std::string> ids;
  int accepted = 0, refused = 0, other = 0;
  for (const auto& [status, text] : replies) {
    const json reply = json::parse(text, nullptr, false);
    if (status == 200) {
      ++accepted;
      ids.push_back(reply["prompt_id"]);
    } else if (status == 400 && reply.value("error", "") == "当前有两项提示词优化正在进行，请稍后再试。") {
      ++refused;
    } else {
      ++other;
      std::fprintf(stderr, "unexpected reply %d %s\n", status, text.substr(0, 200).c_str());
    }
  }
  if (!jobs_finished(port, ids, 120s)) return 1;
  const long most_threads = threads.stop();  // the jobs' threads count too
  const long parallel_peak_kb = status_kib("VmHWM:", pid);

  // Afterwards, without another request: the memory goes back (or the deadline passes).
  const long after_kb = bench::settled_rss_kib(pid, idle_kb);

  const double ratio = static_cast<double>(parallel_peak_kb) / static_cast<double>(one_peak_kb);
  const double above = static_cast<double>(parallel_peak_kb - idle_kb) / static_cast<double>(std::max(1L, one_peak_kb - idle_kb));
  const double back_mb = static_cast<double>(after_kb - idle_kb) / 1024.0;
  std::printf("largest request: %.1f MB body; idle %.0f MB (%.0f MB at start, before the image libraries' code was read)\n",
              static_cast<double>(body.size()) / 1e6, idle_kb / 1024.0, start_kb / 1024.0);
  std::printf("one alone: peak %.0f MB; %d at once: peak %.0f MB (%d accepted, %d refused at the cap, %d other; "
              "answered in %.1f s; at most %ld threads)\n",
              one_peak_kb / 1024.0, count, parallel_peak_kb / 1024.0, accepted, refused, other, all_answered_s, most_threads);
  std::printf("  peak %.2fx one request's (target <= 2.5x: %s); above idle %.2fx\n", ratio, ratio <= 2.5 ? "met" : "MISSED",
              above);
  std::printf("  afterwards %.0f MB, %+.1f MB from idle (target within 10 MB: %s)\n", after_kb / 1024.0, back_mb,
              back_mb <= 10.0 ? "met" : "MISSED");
  return (ratio <= 2.5 && back_mb <= 10.0 && other == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "make" && argc == 3) return make_inputs(argv[2]);
    if (mode == "prepare" && argc == 4) return prepare(argv[2], std::stoi(argv[3]));
    if (mode == "enhance" && argc == 7) return enhance(argv[2], argv[3], argv[4], argv[5], std::stoi(argv[6]));
    if (mode == "parallel" && argc == 7) return parallel(argv[2], argv[3], argv[4], argv[5], std::stoi(argv[6]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench make DIR | prepare FILE RUNS | enhance EXE SITE SOURCE WORK N | parallel EXE SITE SOURCE WORK N\n");
  return 2;
}
