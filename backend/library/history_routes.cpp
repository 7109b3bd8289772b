// Routes of the history listing, favourites and the trash.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <variant>

#include "backend/library/history_listing.h"
#include "backend/library/history_store.h"
#include "backend/library/file_routes.h"
#include "backend/library/image_server.h"
#include "backend/library/routes.h"
#include "backend/library/thumbnail_maker.h"
#include "backend/engine/settings.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/service_context.h"
#include "backend/imaging/png_srgb.h"
#include "backend/safe_message.h"
#include "common/file_text.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;


namespace {

// The delete body carries only a file name, so a small limit is enough.
constexpr std::size_t kDeleteBodyLimit = 1024;

// The output folder is read from the active settings on each call, so a changed setting takes
// effect at the next request.
fs::path history_output() { return fs::path(engine::active_folders().output_dir); }

// Both a missing file and a path component that is not a folder mean "gone", so either one answers
// 404 instead of 500.
bool is_missing(const fs::filesystem_error& e) {
  return e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
}

// An error reply that carries technical details beside the user-facing message.
Response failure(int status, std::string_view message, std::string_view details) {
  return result(status, {{"error", message}, {"details", details}});
}

// The error rule of the three POST routes; `body` runs the route.
template <class Body>
Response post_route(Body body) {
  // Exceptions map to statuses from the most specific down: validation 400, not found 404,
  // conflict 409, malformed JSON 400, filesystem errors 404 when missing and otherwise 500 (with
  // the disk-full message when the code says so), and anything else 500.
  try {
    return body();
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const NotFoundError&) {
    return json_error(404, "图片或记录不存在");
  } catch (const ConflictError& e) {
    return json_error(409, e.what());
  } catch (const json::exception&) {
    return json_error(400, kDefaultSafeFallback);
  } catch (const fs::filesystem_error& e) {
    if (is_missing(e)) return json_error(404, "图片或记录不存在");
    return failure(500, is_disk_full(e.code()) ? kDiskFullMessage : "操作失败", e.what());
  } catch (const std::exception& e) {
    return failure(500, "操作失败", e.what());
  }
}

Response handle_history(Request& request, const ServiceContext& service) {
  const std::string kind = request.query_param("kind").value_or("");
  try {
    // A page that holds the list already asks with its tag: an unchanged list is answered
    // without a body, so a large library is neither sent nor parsed again. While the kernel
    // reports no change in the folder, the last tag answers without a scan.
    const fs::path output = history_output();
    std::error_code ec;
    // A missing or non-folder output gives an empty root, which skips the stored-tag shortcut;
    // list_history still runs, and its errors become the 503 below.
    const fs::path root = output.empty() || !fs::is_directory(output, ec) ? fs::path() : root_dir(output);
    ListingTags& tags = service.history_indexes->listing_tags();
    if (!root.empty()) {
      const auto kept = tags.unchanged(root, kind);
      // A remembered tag that the request already holds ends the request with 304 before any
      // listing is built.
      if (kept && request.names_tag(*kept)) {
        Response reply = Response::json(304, json::object());
        // Response::json gives the JSON headers; the body is cleared because a 304 carries none.
        reply.body.clear();
        reply.set_header("ETag", *kept);
        return reply;
      }
    }
    // The listing is shared so that the streaming lambda keeps it alive after this function
    // returns.
    auto listing = std::make_shared<HistoryListing>(list_history(output, *service.history_indexes, kind));
    const std::string tag = listing->tag();
    if (!root.empty()) tags.remember(root, kind, tag);
    // Even after a full scan, a client whose tag equals the fresh one gets 304.
    Response reply = Response::json(request.names_tag(tag) ? 304 : 200, json::object());
    reply.body.clear();
    reply.set_header("ETag", tag);
    if (reply.status == 304) return reply;
    // The length comes from the listing's precomputed size, so the body can be streamed without
    // first being built in memory.
    reply.set_header("Content-Length", std::to_string(listing->content_length));
    reply.stream = [listing](const Response::Sink& write) { listing->write(write); };
    return reply;
  } catch (const NotFoundError&) {
    // Both not-found and validation failures, such as root_dir rejecting the folder, mean there is
    // no usable output folder, and both answer 503.
    return json_error(503, "找不到 ComfyUI 输出目录");
  } catch (const ValidationError&) {
    return json_error(503, "找不到 ComfyUI 输出目录");
  } catch (const std::exception& e) {
    return failure(500, "无法读取生成记录", e.what());
  }
}

Response handle_annotations(Request& request) {
  return post_route([&] {
    const json& body = request.json;
    // A missing or non-string filename throws a JSON exception, which becomes 400; a missing
    // favourite is passed as null, which update_image rejects as invalid.
    update_image(history_output(), body.at("filename").get<std::string>(), body.contains("favorite") ? body["favorite"] : json());
    return Response::json(200, {{"ok", true}});
  });
}

Response handle_delete(Request& request) {
  try {
    const json& body = request.json;
    const auto name = body.find("filename");
    // The name is checked here so that a bad or missing name answers with its own message before
    // the store is touched.
    if (name == body.end() || !name->is_string() || !is_library_name(name->get<std::string>())) {
      return json_error(400, "图片名称无效");
    }
    // The new trash id is returned so the client can restore the image later.
    const std::string id = delete_image(history_output(), name->get<std::string>());
    return Response::json(200, {{"ok", true}, {"id", id}});
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const fs::filesystem_error& e) {
    if (is_missing(e)) return json_error(404, "图片不存在或已被删除");
    return failure(500, is_disk_full(e.code()) ? kDiskFullMessage : "无法删除图片", e.what());
  } catch (const std::exception& e) {
    return failure(500, "无法删除图片", e.what());
  }
}

Response handle_trash(Request&) {
  try {
    // The trash listing cleans as it reads, so expired entries may be purged by this GET.
    return Response::json(200, {{"items", list_trash(history_output())}});
  } catch (const std::exception& e) {
    return failure(500, "无法读取记录", e.what());
  }
}

Response handle_restore(Request& request) {
  return post_route([&] {
    const json& body = request.json;
    const auto id = body.find("id");
    // A missing or non-string id becomes a ValidationError, which post_route answers with 400.
    if (id == body.end() || !id->is_string()) throw ValidationError("回收站编号无效");
    const std::string filename = restore_image(history_output(), id->get<std::string>());
    return Response::json(200, {{"ok", true}, {"filename", filename}});
  });
}

Response handle_empty(Request& request) {
  // Clients on the local network may not empty the trash; only the host may.
  if (request.is_lan) return json_error(403, kHostOnly);
  return post_route([&] { return Response::json(200, {{"ok", true}, {"count", empty_trash(history_output())}}); });
}

// The trashed image of the query's id; replies for the failures.
std::variant<fs::path, Response> trashed_image(Request& request) {
  // A missing id becomes an empty string, which trash_image_path rejects as an invalid id with
  // 400.
  const std::string id = request.query_param("id").value_or("");
  try {
    return trash_image_path(history_output(), id);
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const std::exception&) {
    return json_error(404, "图片不存在");
  }
}

Response handle_trash_image(Request& request) {
  auto found = trashed_image(request);
  if (auto* reply = std::get_if<Response>(&found)) return std::move(*reply);
  const fs::path& path = std::get<fs::path>(found);
  // serve_image's own 404 is replaced by this route's message.
  Response reply = serve_image(path.parent_path(), path.filename().string());
  if (reply.status == 404) return json_error(404, "无法读取图片");
  return reply;
}

Response handle_trash_thumbnail(Request& request) {
  auto found = trashed_image(request);
  if (auto* reply = std::get_if<Response>(&found)) return std::move(*reply);
  // The thumbnail is made on every request; an empty result means the image could not be read or
  // decoded.
  auto webp = make_thumbnail(std::get<fs::path>(found));
  if (!webp) return json_error(404, "无法读取缩略图");
  Response reply;
  reply.body = std::move(*webp);
  reply.set_header("Content-Type", "image/webp");
  reply.set_header("Content-Length", std::to_string(reply.body.size()));
  // Cached privately by the browser for one hour.
  reply.set_header("Cache-Control", "private, max-age=3600");
  reply.set_header("X-Content-Type-Options", "nosniff");
  return reply;
}

// Adapts a handler that needs only the request to the route table's signature, which also passes
// the service context.
template <Response (*handler)(Request&)>
std::optional<Response> plain(Request& request, const ServiceContext&) {
  return handler(request);
}

std::optional<Response> history(Request& request, const ServiceContext& service) {
  return handle_history(request, service);
}

// Body limits in bytes: 16 KiB for small sidecar changes, 256 KiB for whole project or board
// collections.
constexpr std::size_t kSidecarBody = 16'384;
constexpr std::size_t kCollectionBody = 262'144;

// Every route that changes something checks the request's origin before its body is read.
const RouteDecl kHistoryRoutes[] = {
    {"GET /api/history", Guard::None, 0, Errors::Own, history},
    {"DELETE /api/history", Guard::Origin, kDeleteBodyLimit, Errors::Own, plain<handle_delete>},
    {"POST /api/history/annotations", Guard::Origin, kSidecarBody, Errors::Own, plain<handle_annotations>},
    {"GET /api/history/trash", Guard::None, 0, Errors::Own, plain<handle_trash>},
    {"POST /api/history/trash/restore", Guard::Origin, kSidecarBody, Errors::Own, plain<handle_restore>},
    {"POST /api/history/trash/empty", Guard::Origin, kSidecarBody, Errors::Own, plain<handle_empty>},
    {"GET /api/history/trash/image", Guard::None, 0, Errors::Own, plain<handle_trash_image>},
    {"GET /api/history/trash/thumbnail", Guard::None, 0, Errors::Own, plain<handle_trash_thumbnail>},
    {"GET /api/projects", Guard::None, 0, Errors::Own, plain<handle_get_projects>},
    {"POST /api/projects", Guard::OriginThenJson, kCollectionBody, Errors::Own, plain<handle_post_projects>},
    {"GET /api/character-boards", Guard::None, 0, Errors::Own, plain<handle_get_boards>},
    {"POST /api/character-boards", Guard::OriginThenJson, kCollectionBody, Errors::Own, plain<handle_post_boards>},
};

}  // namespace

// The history routes are added before the file routes.
void register_asset_routes(ServiceContext& service) {
  service.add_routes(kHistoryRoutes);
  register_file_routes(service);  // also makes the history indexes of a context built without them
}

}  // namespace quorvel::backend::assets
