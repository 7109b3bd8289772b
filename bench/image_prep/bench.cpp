// Image preparation for upload and the road of a text-only generation, for bench/image_prep/run.
//
//   bench make DIR                 writes the inputs: a 24 MP Display-P3 JPEG (EXIF-rotated)
//                                  and a 20 MP Display-P3 PNG with alpha
//   bench prepare FILE RUNS        prepares FILE as the creation routes do (data URL, byte cap,
//                                  inspection, sRGB normalisation, encoding); prints
//                                  "<median ms> <peak KB above the start> <output bytes>"
//   bench generate MAIN_PY SITE N  times the phases of POST /api/generate (parse, template,
//                                  patch, watcher connect, submit) and the whole route against
//                                  the stand-in's own /prompt round trip
#include <arpa/inet.h>
#include <lcms2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/imaging/image_inspect.h"
#include "backend/engine/engine_client.h"
#include "backend/engine/settings.h"
#include "backend/http/listener.h"
#include "backend/http/router.h"
#include "backend/http/session.h"
#include "backend/jobs/job_registry.h"
#include "backend/jobs/job_routes.h"
#include "backend/jobs/job_submission.h"
#include "backend/jobs/progress_watcher.h"
#include "backend/pipelines/generate_graphs.h"
#include "backend/pipelines/generate_route.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/upscale_groups.h"
#include "backend/service_context.h"
#include "../common/standin_engine.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "bench/common/process_figures.h"
#include "bench/common/test_pictures.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvel;
using bench::eventually;
using namespace quorvel::backend;
using Clock = std::chrono::steady_clock;

namespace {

using bench::base64;
using bench::display_p3_profile;
using bench::picture_with_alpha;
using bench::turned_p3_photo;
using bench::read_bytes;

using bench::ms_since;
using bench::reset_peak;
using bench::seconds_since;
using bench::status_kib;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int make_inputs(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string p3 = display_p3_profile();
  turned_p3_photo(6000, 4000, p3).jpegsave((dir / "p3.jpg").c_str(), vips::VImage::option()->set("Q", 90));

  vips::VImage png = picture_with_alpha(5472, 3648);
  png.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(p3.data()), p3.size());
  png.pngsave((dir / "p3-alpha.png").c_str(), vips::VImage::option()->set("compression", 6));
  std::fwrite(p3.data(), 1, p3.size(), std::fopen((dir / "p3.icc").c_str(), "wb"));
  return 0;
}

int prepare(const fs::path& file, int runs) {
  const std::string bytes = read_bytes(file);
  const nlohmann::json url = "data:image/" + file.extension().string().substr(1) + ";base64," + base64(bytes);
  ensure_image_library();
  const DataUrlMessages messages{"missing", "invalid", "too large"};
  ImageCheck check;
  check.max_pixels = 25'000'000;  // the 24 MP photograph
  // One round outside the figures: the sRGB profile and the libraries' first-use set-up.
  std::size_t out_bytes = pipelines::prepare_request_image(url, pipelines::kImageByteLimit, messages, check).image.bytes.size();
  const long start_kb = status_kib("VmRSS:");
  reset_peak();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto prepared = pipelines::prepare_request_image(url, pipelines::kImageByteLimit, messages, check);
    times.push_back(ms_since(start));
    if (!prepared.image.converted) {
      std::fprintf(stderr, "%s was not converted\n", file.c_str());
      return 1;
    }
    out_bytes = prepared.image.bytes.size();
  }
  std::printf("%.1f %ld %zu\n", median(times), status_kib("VmHWM:") - start_kb, out_bytes);
  return 0;
}

// One POST to 127.0.0.1:port on a fresh connection; answers the status code (0: no answer).
int post(int port, const std::string& target, const std::string& body, const std::string& origin) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: " + origin + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Read until the answer is whole (its Content-Length), not until the server closes: how soon
  // either server closes after answering is no part of the figure.
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = reply.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t length_at = head.find("\r\ncontent-length:");
    if (length_at != std::string::npos &&
        reply.size() >= head_end + 4 + std::strtoul(head.c_str() + length_at + 17, nullptr, 10)) {
      break;
    }
  }
  ::close(fd);
  const int status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
  if (status != 200) std::printf("%s answered %d: %.700s\n", target.c_str(), status, reply.substr(reply.find("\r\n\r\n")).c_str());
  return status;
}

int generate(const std::string& main_py, const fs::path& site, int runs) {
  const fs::path work = fs::temp_directory_path() / ("quorvel-bench-generate-" + std::to_string(::getpid()));
  bench::StandinEngine standin(main_py, work);
  const auto& client = standin.client();
  if (!client) return 1;
  const int engine_port = standin.port();
  // Jobs end at once, so the engine's queue stays short between rounds.
  client->post_json("/__standin/script", {{"step_delay", 0.0}, {"steps", 1}}, 2s);

  ServiceContext context;
  context.site = site;
  context.engine_client = client;
  jobs::register_job_routes(context);
  pipelines::register_generate_routes(context);
  Listener listener("127.0.0.1", 0);
  const int port = listener.port();
  const Router router(work, context.routes);
  std::thread accept([&] {
    listener.run([&](platform::Socket socket, const std::string& peer) {
      serve_connection(std::move(socket), peer, router, port, false);
    });
  });

  const std::string body_text = R"({"prompt":"一只在窗台上晒太阳的橘猫","ratio":"1:1","megapixels":1,"batch":1})";
  // Nothing running or pending in the engine and no job watched.
  const auto idle = [&] {
    const bool done = eventually(
        [&] {
          if (context.job_registry->running_watchers() != 0) return false;
          const nlohmann::json queue = client->queue(2s);
          return queue.value("queue_running", nlohmann::json::array()).empty() &&
                 queue.value("queue_pending", nlohmann::json::array()).empty();
        },
        10s);
    if (!done) std::printf("the engine's queue did not empty\n");
    return done;
  };
  std::map<std::string, std::vector<double>> phase;
  std::vector<double> whole, reference;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The accept thread must be joined on every way out, so failures come back as false.
  const auto measure = [&]() -> bool {
    try {
      for (int i = 0; i < runs + 3; ++i) {
        const bool counted = i >= 3;  // three warm-up rounds
        auto start = Clock::now();
        const nlohmann::json body = nlohmann::json::parse(body_text);
        const pipelines::GenerateRequest parsed = pipelines::parse_generate_request(body);
        const double parse_ms = ms_since(start);
        start = Clock::now();
        const std::string stem = pipelines::template_stem_for(parsed);
        nlohmann::json template_graph = stem.empty() ? nlohmann::json() : pipelines::load_workflow(site, stem);
        const double template_ms = ms_since(start);
        start = Clock::now();
        pipelines::BuiltGraph built =
            pipelines::build_generate_graph(parsed, std::move(template_graph), pipelines::random_seed(), pipelines::vram_profile());
        const double patch_ms = ms_since(start);

        jobs::JobRequest job;
        job.graph = built.graph;
        job.settings_key = jobs::kCreateSettingsKey;
        job.settings = built.settings;
        job.previews = true;
        job.sampling_node = built.sampling_node;
        const std::string id = jobs::new_uuid();
        context.job_registry->register_progress(id, jobs::registry_fields_for(job));
        start = Clock::now();
        // As submit_job does: the socket the engine client opened ahead when there is one.
        std::optional<engine::ReadySocket> opened = client->take_ready_socket();
        const std::string client_id = opened ? opened->client_id : jobs::new_uuid();
        const jobs::EventHandle ready = jobs::start_watcher(context.job_registry, context.finished_jobs, id, client_id,
                                                            opened ? std::move(opened->socket) : nullptr);
        ready->wait_for(5000ms);
        const double watcher_ms = ms_since(start);
        nlohmann::ordered_json prompt;
        // As submit_job sends it: model names with the engine's separator.
        prompt["prompt"] = nlohmann::ordered_json::parse(jobs::with_model_separator(job.graph, platform::path_separator()).dump());
        prompt["client_id"] = client_id;
        prompt["prompt_id"] = id;
        prompt["extra_data"] = jobs::extra_data_for(job);
        start = Clock::now();
        client->submit_ordered_prompt(prompt);
        const double submit_ms = ms_since(start);
        client->open_ready_socket();
        if (!idle()) return false;

        // Both timed posts start with the engine's queue empty: a busy engine answers /prompt later,
        // which would hide the route's own cost behind the engine's. They take turns at going
        // first, so that neither always follows the other's job.
        nlohmann::ordered_json direct = prompt;
        direct["prompt_id"] = jobs::new_uuid();
        int answer = 0, reply = 0;
        double reference_ms = 0, whole_ms = 0;
        for (int turn = 0; turn < 2; ++turn) {
          if ((turn == 0) == (i % 2 == 0)) {
            start = Clock::now();
            answer = post(engine_port, "/prompt", direct.dump(), origin);
            reference_ms = ms_since(start);
          } else {
            start = Clock::now();
            reply = post(port, "/api/generate", body_text, origin);
            whole_ms = ms_since(start);
          }
          if (!idle()) return false;
        }
        if (reply != 200 || answer != 200) {
          std::printf("generate answered %d, /prompt %d\n", reply, answer);
          return false;
        }
        if (counted) {
          phase["parse"].push_back(parse_ms);
          phase["template"].push_back(template_ms);
          phase["patch"].push_back(patch_ms);
          phase["watcher connect"].push_back(watcher_ms);
          phase["submit"].push_back(submit_ms);
          whole.push_back(whole_ms);
          reference.push_back(reference_ms);
        }
      }
      return true;
    } catch (const std::exception& e) {
      std::printf("generate measurement failed: %s\n", e.what());
      return false;
    }
  };
  if (!measure()) {
    std::fflush(stdout);
    listener.stop();
    accept.join();
    std::_Exit(1);
  }
  double sum = 0;
  std::printf("text-only POST /api/generate, medians of %d rounds (the route and /prompt taking turns):", runs);
  for (const char* name : {"parse", "template", "patch", "watcher connect", "submit"}) {
    const double m = median(phase[name]);
    sum += m;
    std::printf(" %s %.2f ms;", name, m);
  }
  const double w = median(whole), r = median(reference);
  std::printf(" phases %.2f ms\n", sum);
  const bool met = w <= r + 2.0;
  std::printf("whole route %.2f ms against the stand-in's own /prompt round trip %.2f ms, both with the queue empty: "
              "+%.2f ms (target <= +2 ms: %s)\n", w, r, w - r, met ? "met" : "MISSED");

  listener.stop();
  accept.join();
  standin.stop();
  fs::remove_all(work);
  std::fflush(stdout);
  std::_Exit(met ? 0 : 1);  // watcher and connection threads are detached; do not wait for them
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "make" && argc == 3) {
      if (VIPS_INIT(argv[0]) != 0) return 1;
      return make_inputs(argv[2]);
    }
    if (mode == "prepare" && argc == 4) return prepare(argv[2], std::atoi(argv[3]));
    if (mode == "generate" && argc == 5) return generate(argv[2], argv[3], std::atoi(argv[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench make DIR | prepare FILE RUNS | generate MAIN_PY SITE RUNS\n");
  return 2;
}
