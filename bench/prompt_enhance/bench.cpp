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
#include <poll.h>
#include <lcms2.h>
#include <openssl/evp.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/imaging/image_inspect.h"
#include "backend/net/http_client.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/request_values.h"
#include "backend/prompt/prompt_routes.h"
#include "../common/http_load.h"
#include "platform/process.h"
#include "tests/standins/provider/provider_standin.h"
#include "bench/common/process_figures.h"
#include "bench/common/test_pictures.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using namespace quorvel::backend;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

using bench::base64;
using bench::display_p3_profile;
using bench::picture;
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
  vips::VImage jpeg = picture(w, h, true).copy();
  jpeg.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(p3.data()), p3.size());
  jpeg.set(VIPS_META_ORIENTATION, 6);
  jpeg.jpegsave((dir / "p3.jpg").c_str(), vips::VImage::option()->set("Q", 90));
  vips::VImage xy = vips::VImage::xyz(w, h);
  vips::VImage alpha = ((xy[0] + xy[1]) / 36).cast(VIPS_FORMAT_UCHAR);
  picture(w, h, false).bandjoin(alpha).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .pngsave((dir / "alpha.png").c_str(), vips::VImage::option()->set("compression", 6));
  picture(w, h, true).webpsave((dir / "photo.webp").c_str(), vips::VImage::option()->set("Q", 85));
  return 0;
}

std::string prepare_once(const std::string& url) {
  const std::string_view payload = std::string_view(url).substr(url.find(',') + 1);
  const auto bytes = pipelines::decode_base64_strict(payload);
  if (!bytes) throw std::runtime_error("bad base64");
  pipelines::DecodeSlot slot;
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

struct Backend {
  platform::Child child;
  int port = 0;
  ~Backend() {
    if (!child.poll()) platform::stop_process_tree(child, 1s);
  }
};

void start_backend(Backend& backend, const std::string& exe, const fs::path& site, const fs::path& work) {
  platform::SpawnOptions options;
  options.argv = {exe, "--backend", "0"};
  options.cwd = site;
  options.env_unset = {"QUORVEL_PARENT_PID", "QUORVEL_PORT", "QUORVEL_SITE_DIR"};
  options.env_set = {{"QUORVEL_CONFIG_DIR", (work / "config").string()},
                     {"XDG_DATA_HOME", (work / "data").string()},
                     {"QUORVEL_TEST_ENDPOINTS", (work / "endpoints.json").string()}};
  options.out = platform::Output::Pipe;
  options.err = platform::Output::File;
  options.output_file = work / "backend.log";
  if (platform::spawn(options, backend.child)) throw std::runtime_error("cannot start the backend");
  std::string out;
  const auto deadline = Clock::now() + 20s;
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{backend.child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(backend.child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const std::string line = out.substr(0, out.find('\n'));
  backend.port = std::stoi(line.substr(line.rfind(':') + 1));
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

int enhance(const std::string& exe, const fs::path& site, const fs::path& source, const fs::path& work, int runs) {
  fs::create_directories(work / "config");
  standins::ProviderStandin server(source, work / "provider");
  std::ofstream(work / "endpoints.json")
      << json{{"prompt_presets", {{"deepseek", server.origin() + "/v1"}}}, {"ca_file", server.ca_file().string()}}.dump();
  Backend backend;
  start_backend(backend, exe, site, work);
  const int port = backend.port;
  const int fd = bench::connect_to(port);
  if (!call(fd, port, "POST", "/api/prompt-settings", json{{"provider", "deepseek"}, {"key", "sk-bench"}, {"model", "m"}}.dump())) {
    std::fprintf(stderr, "saving the provider failed\n");
    return 1;
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "make" && argc == 3) return make_inputs(argv[2]);
    if (mode == "prepare" && argc == 4) return prepare(argv[2], std::stoi(argv[3]));
    if (mode == "enhance" && argc == 7) return enhance(argv[2], argv[3], argv[4], argv[5], std::stoi(argv[6]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench make DIR | prepare FILE RUNS | enhance EXE SITE SOURCE WORK N\n");
  return 2;
}
