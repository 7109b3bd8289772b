/*
 * HTTP handlers for the status, preview and cancel of one job under /api/jobs/, plus setup of the
 * shared job state in the service context and registration of the routes. Each handler takes the
 * id from the path and checks it with is_job_id_text before reaching the registry or engine.
 * Cancel accepts a job the registry knows, or a queue item the engine holds that carries one of
 * the app's settings records, registering the latter first so the progress updates that follow
 * find an entry. Engine failures become 502 replies carrying the exception text.
 */
#include "backend/jobs/job_routes.h"

#include "backend/engine/engine_client.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/jobs/job_finish.h"
#include "backend/jobs/job_registry.h"
#include "backend/jobs/job_status.h"
#include "backend/service_context.h"

namespace quorvel::backend::jobs {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJobsPrefix = "/api/jobs/";
constexpr std::string_view kInvalidJobId = "任务编号无效";
constexpr std::string_view kJobNotOurs = "未找到本应用的任务";
constexpr std::string_view kCancelFailed = "停止任务失败";
// Time limit for each engine call the cancel handler makes.
constexpr auto kCancelEngineLimit = 5000ms;

// The job id of /api/jobs/<id>[/suffix], as written in the path.
std::string job_id_of(const Request& request, std::string_view suffix) {
  // E.g. "/api/jobs/abc/preview" with suffix "/preview" gives "abc"; a wrong prefix or suffix
  // gives an empty string, which then fails the id check.
  std::string_view path = request.path;
  if (path.substr(0, kJobsPrefix.size()) != kJobsPrefix) return {};
  path.remove_prefix(kJobsPrefix.size());
  if (!suffix.empty()) {
    if (path.size() < suffix.size() || path.substr(path.size() - suffix.size()) != suffix) return {};
    path.remove_suffix(suffix.size());
  }
  return std::string(path);
}

// True when a queue item carries one of our settings records in its extra data.
bool carries_our_record(const nlohmann::json& item) {
  // The queue item must be an array whose fourth element is an object holding an extra_pnginfo
  // object.
  if (!item.is_array() || item.size() < 4 || !item[3].is_object()) return false;
  const auto info = item[3].find("extra_pnginfo");
  return info != item[3].end() && info->is_object() &&
         (info->contains(kCreateSettingsKey) || info->contains(kToolSettingsKey));
}

}  // namespace

Response handle_job_status(Request& request, const ServiceContext& service) {
  const std::string job = job_id_of(request, "");
  // A malformed id is answered with 400 before any engine call.
  if (!is_job_id_text(job)) return json_error(400, kInvalidJobId);
  try {
    return ordered_result(200, job_status(service, job));
  } catch (const std::exception& e) {
    return result(502, {{"error", kStatusReadFailed}, {"details", e.what()}});
  }
}

Response handle_job_preview(Request& request, const ServiceContext& service) {
  const std::string job = job_id_of(request, "/preview");
  Response response;
  // A malformed id, an unknown job and a job without a frame all answer 204 with no body.
  const auto frame = is_job_id_text(job) ? service.job_registry->newest_preview(job) : std::nullopt;
  if (!frame) {
    response.status = 204;
  } else {
    response.status = 200;
    response.set_header("Content-Type", frame->media_type);
    response.set_header("Content-Length", std::to_string(frame->bytes.size()));
    response.body = frame->bytes;
  }
  // Set on both answers so each poll fetches the newest frame.
  response.set_header("Cache-Control", "no-store");
  return response;
}

Response handle_job_cancel(Request& request, const ServiceContext& service) {
  JobRegistry& registry = *service.job_registry;
  const std::string job = job_id_of(request, "/cancel");
  // A malformed id gets the same 404 as a job that is not ours.
  if (!is_job_id_text(job)) return json_error(404, kJobNotOurs);
  auto client = engine::engine_client();
  try {
    if (!registry.has_job(job)) {
      // A job submitted before a restart of the service: only ours may be stopped.
      const nlohmann::json item = queue_item(client->queue(kCancelEngineLimit, job), job);
      if (item.is_null() || !carries_our_record(item)) return json_error(404, kJobNotOurs);
      // Registered so the update and finish calls below find an entry.
      registry.register_progress(job);
    }
    const nlohmann::json reply = client->cancel_job(job, kCancelEngineLimit);
    // Only an explicit "cancelled": true in the engine reply counts.
    if (reply.is_object() && reply.value("cancelled", nlohmann::json()) == true) {
      registry.update_progress(job, {{"cancel_requested", true}});
      try {
        // When queue_holds answers false for a fresh queue read, the entry ends as cancelled here;
        // a failed read is ignored because the cancel itself succeeded.
        if (!queue_holds(client->queue(kCancelEngineLimit), job, true, true)) {
          registry.finish_progress(job, false, {{"stage", "cancelled"}, {"cancel_requested", true}});
        }
      } catch (const std::exception&) {
      }
    }
    // The engine's reply is passed through, or an empty object when it is not one.
    return result(200, reply.is_object() ? reply : nlohmann::json::object());
  } catch (const std::exception& e) {
    return result(502, {{"error", kCancelFailed}, {"details", e.what()}});
  }
}

namespace {

// Adapts a plain handler to the route table's optional-returning signature at compile time.
template <Response (*handler)(Request&, const ServiceContext&)>
std::optional<Response> plain(Request& request, const ServiceContext& service) {
  return handler(request, service);
}

const RouteDecl kRoutes[] = {
    {"GET /api/jobs/<id>/preview", Guard::None, 0, Errors::Own, plain<handle_job_preview>},
    {"GET /api/jobs/*", Guard::None, 0, Errors::Own, plain<handle_job_status>},
    // the guard without the content-type rule; no body is read
    {"POST /api/jobs/<id>/cancel", Guard::JsonNoType, 0, Errors::Own, plain<handle_job_cancel>},
};

}  // namespace

// Creates only the parts still missing, so calling it again keeps the existing objects.
void make_job_state(ServiceContext& service) {
  if (!service.job_registry) service.job_registry = std::make_shared<JobRegistry>();
  if (!service.status_reads) service.status_reads = std::make_shared<StatusReads>();
  if (!service.finished_jobs) service.finished_jobs = std::make_shared<FinishedJobs>();
}

void register_job_routes(ServiceContext& service) {
  // State comes first so the handlers can dereference service.job_registry.
  make_job_state(service);
  service.add_routes(kRoutes);
}

}  // namespace quorvel::backend::jobs
