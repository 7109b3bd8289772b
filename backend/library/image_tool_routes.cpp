#include "backend/library/image_tool_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "backend/imaging/background_removal.h"
#include "backend/library/body_swap_materials.h"
#include "backend/library/web_image_fetch.h"
#include "backend/errors.h"
#include "backend/http/guards.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"
#include "common/file_text.h"
#include "common/text.h"
#include "common/json_read.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using library::kWebImageUnreadable;
using library::WebImageFetcher;

namespace {

constexpr std::string_view kBadCutoutImage = "图片过大或格式不支持";
constexpr std::string_view kBadCutoutValue = "抠图参数无效";
constexpr std::size_t kPasteBody = 8192;
constexpr std::string_view kBadLink = "图片链接无效";
constexpr std::string_view kNoMaterial = "找不到素材图片";

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A finite decimal number written plainly ("3", "-1.5"), else nothing.
std::optional<double> strict_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

double edge_param(const Request& request, std::string_view name) {
  const auto given = request.query_param(name);
  if (!given) return 0;
  const auto value = strict_number(*given);
  if (!value) throw ValidationError(std::string(kBadCutoutValue));
  return std::clamp(*value, 0.0, kCutoutMaxEdge);
}

Response image_reply(std::string bytes) {
  Response reply;
  reply.body = std::move(bytes);
  reply.set_header("Content-Type", "image/png");
  reply.set_header("Content-Length", std::to_string(reply.body.size()));
  reply.set_header("Cache-Control", "no-store");
  return reply;
}

}  // namespace

Response handle_background_removal(Request& request, const fs::path& model) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(model, ec)) throw ModelMissingError(std::string(kModelMissing));
    const double feather = edge_param(request, "feather");
    const double shrink = edge_param(request, "shrink");
    const std::string type = content_type(request);
    const bool known_type = type == "image/png" || type == "image/jpeg" || type == "image/webp" ||
                            type == "application/octet-stream" || type == "text/plain";
    const auto length_text = request.header("Content-Length");
    const auto length = length_text ? parse_whole_number(*length_text) : std::nullopt;
    if (!known_type || !length || *length <= 0 || static_cast<unsigned long long>(*length) > kCutoutMaxBytes) {
      throw ValidationError(std::string(kBadCutoutImage));
    }
    if (!request.body_read && (!request.read_body || !request.read_body(kCutoutMaxBytes))) {
      throw ValidationError(std::string(kBadCutoutImage));
    }
    if (request.body.empty()) throw ValidationError(std::string(kBadCutoutImage));
    const RgbaImage image = cutout(model, request.body, feather, shrink);
    return image_reply(encode_cutout_png(image));
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e, "图片处理失败"));
  } catch (const ModelMissingError& e) {
    return json_error(503, safe_chinese_error(e, "缺少抠图模型，请检查模型目录后重试"));
  } catch (const ModelUnreadableError& e) {
    log_line(std::string("background removal: the model cannot be used: ") + e.detail());
    return json_error(503, e.what());
  } catch (const std::exception& e) {
    log_line(std::string("background removal failed: ") + e.what());
    return json_error(500, "抠图失败，请稍后重试");
  }
}

Response handle_paste_web_image(Request& request, const WebImageFetcher& fetcher) {
  try {
    const auto length = parse_whole_number(request.header("Content-Length").value_or(""));
    if (!length || *length <= 0 || *length > static_cast<long long>(kPasteBody)) return json_error(400, kBadLink);
    if (!request.body_read && (!request.read_body || !request.read_body(kPasteBody))) return json_error(400, kBadLink);
    const nlohmann::json body = read_json(request.body);
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) return json_error(400, kBadLink);
    Response reply = image_reply(fetcher.fetch(body["url"].get<std::string>()));
    return reply;
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e, kBadLink));
  } catch (const std::exception& e) {
    log_line(std::string("web image fetch failed: ") + e.what());
    return json_error(502, kWebImageUnreadable);
  }
}

namespace {

// A whole number query value, or the default when absent.
long long paging_value(const Request& request, std::string_view name, long long fallback) {
  const auto text = request.query_param(name);
  if (!text) return fallback;
  const auto value = parse_whole_number(trim_ascii(*text));
  if (!value) throw ValidationError("分页参数无效");
  return *value;
}

}  // namespace

Response handle_materials(Request& request, const fs::path& library) {
  try {
    MaterialQuery query;
    query.type = request.query_param("type").value_or("");
    query.category = request.query_param("category").value_or("");
    query.q = request.query_param("q").value_or("");
    query.offset = paging_value(request, "offset", 0);
    query.limit = paging_value(request, "limit", 60);
    return ordered_result(200, list_materials(library, query));
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e, "素材类型、查询参数或图片格式无效"));
  } catch (const MaterialMissingError& e) {
    return json_error(503, safe_chinese_error(e, "本地素材库不完整，请将素材库复制到 ComfyUI/models/DVIL"));
  } catch (const std::exception& e) {
    log_line(std::string("material listing failed: ") + e.what());
    return json_error(503, "无法读取本地素材库");
  }
}

Response handle_material_image(Request& request, const fs::path& library) {
  try {
    const MaterialPicture picture =
        read_material(library, request.query_param("type").value_or(""), request.query_param("id").value_or(""),
                      request.query_param("thumbnail").value_or("0"));
    Response reply;
    reply.body = picture.bytes;
    reply.set_header("Content-Type", picture.content_type);
    reply.set_header("Content-Length", std::to_string(reply.body.size()));
    reply.set_header("Cache-Control", "no-store");
    reply.set_header("X-Content-Type-Options", "nosniff");
    return reply;
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e, "素材类型、查询参数或图片格式无效"));
  } catch (const MaterialMissingError&) {
    return json_error(404, kNoMaterial);
  } catch (const std::exception& e) {
    log_line(std::string("material picture failed: ") + e.what());
    return json_error(503, "无法读取本地素材库");
  }
}

namespace {

std::optional<Response> background_removal(Request& request, const ServiceContext&) {
  return handle_background_removal(request, background_removal_model_path());
}

std::optional<Response> paste_web_image(Request& request, const ServiceContext&) {
  static const WebImageFetcher fetcher;
  return handle_paste_web_image(request, fetcher);
}

std::optional<Response> materials(Request& request, const ServiceContext&) {
  return handle_materials(request, material_library_dir());
}

std::optional<Response> material_image(Request& request, const ServiceContext&) {
  return handle_material_image(request, material_library_dir());
}

// The cut-out and the web image read their bodies themselves, after a place; a material picture,
// which has no body, takes one before it is read and checked.
const RouteDecl kImageToolRoutes[] = {
    {"POST /api/background-removal", Guard::Origin, 0, Errors::Own, background_removal, false, false, {}, Places::Images},
    {"POST /api/paste-web-image", Guard::Origin, 0, Errors::Own, paste_web_image, false, false, {}, Places::Images},
    {"GET /api/body-swap/materials", Guard::None, 0, Errors::Own, materials},
    {"GET /api/body-swap/material-image", Guard::None, 0, Errors::Own, material_image, false, false, {},
     Places::Images},
};

}  // namespace

void register_image_tool_routes(ServiceContext& service) { service.add_routes(kImageToolRoutes); }

}  // namespace quorvel::backend::assets
