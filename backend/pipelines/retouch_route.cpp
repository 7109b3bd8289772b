#include "backend/pipelines/retouch_route.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "backend/library/character_reference.h"
#include "backend/engine/settings.h"
#include "backend/pipelines/attention_probe.h"
#include "backend/errors.h"
#include "backend/http/route_table.h"
#include "backend/jobs/output_postprocess.h"
#include "backend/pipelines/edit_fields.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/retouch_graphs.h"
#include "backend/pipelines/settings_records.h"
#include "backend/pipelines/source_shrink.h"
#include "backend/workflows/template_nodes.h"
#include "backend/pipelines/upscale_groups.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

constexpr RetouchKindInfo kKinds[] = {
    {RetouchKind::Retouch, "精修", {"", "无法提交精修任务", "精修工作流校验失败", false}},
    {RetouchKind::Restore, "模糊重绘", {"", "无法提交模糊重绘任务", "模糊重绘工作流校验失败", false}},
    {RetouchKind::Upscale, "细节放大", {"", "无法提交细节放大任务", "细节放大工作流校验失败", false}},
};

const DataUrlMessages kRetouchImageMessages{"请选择原图", "图片数据无效", "图片不能超过 18 MB"};
constexpr std::string_view kBrokenBody = "请求内容无效";

bool from_character(const json& request) {
  const auto it = request.find("source_page");
  return it != request.end() && it->is_string() && *it == kCharacterSourcePage;
}

}  // namespace

const RetouchKindInfo& retouch_kind_info(RetouchKind kind) {
  for (const auto& info : kKinds) {
    if (info.kind == kind) return info;
  }
  return kKinds[0];
}

std::string retouch_prompt(const json& request) {
  const auto it = request.find("prompt");
  if (it == request.end() || !it->is_string()) throw ValidationError("请输入 1–1000 字的精修要求");
  std::string prompt = trim_text(it->get_ref<const std::string&>());
  const std::size_t chars = text_chars(prompt);
  if (chars < 1 || chars > kMaxTextChars) throw ValidationError("请输入 1–1000 字的精修要求");
  return prompt;
}

std::optional<int> max_source_edge(const json& request) {
  const auto it = request.find("max_source_edge");
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer() || it->get<long long>() < kMinSourceEdge || it->get<long long>() > kMaxSourceEdge) {
    throw ValidationError("原图缩小尺寸须为 256–4096 之间的整数");
  }
  return static_cast<int>(it->get<long long>());
}

UpscaleChoice upscale_choice(RetouchKind kind, const json& request, int width, int height) {
  UpscaleChoice c;
  const auto too_large = [&](int scale) { return edit_fields::upscale_too_large(width, height, scale); };
  if (kind == RetouchKind::Upscale) {
    c.upscale = true;
    c.scale = edit_fields::upscale_scale(request, 2);
    const auto mode = request.find("upscale_mode");
    c.mode = std::string(kRealismMode);
    if (mode != request.end()) {
      if (!mode->is_string()) throw ValidationError("放大模式无效");
      c.mode = mode->get<std::string>();
      if (c.mode == "vosr2") c.mode = std::string(kSeedvr2Mode);
      if (c.mode != kRealismMode && c.mode != kSeedvr2Mode) throw ValidationError("放大模式无效");
    }
    if (too_large(c.scale)) throw ValidationError("放大后的图片过大，请选择较低的放大倍数或缩小原图后重试");
  } else if (kind == RetouchKind::Retouch) {
    c.upscale = edit_fields::flag(request, "upscale", false, edit_fields::kBadUpscale);
    c.scale = edit_fields::upscale_scale(request, 4);
    if (c.upscale && too_large(c.scale)) throw ValidationError("放大后的图片过大，请调低倍数或缩小原图");
  }
  return c;
}

ToolReply submit_retouch(RetouchKind kind, json request, const ServiceContext& service,
                         const std::filesystem::path& output) {
  const RetouchKindInfo& info = retouch_kind_info(kind);
  return run_tool_work(info.family, kBrokenBody, [&]() -> ToolReply {
    if (!request.is_object()) return tool_error(400, kBrokenBody);
    std::string prompt;
    if (kind == RetouchKind::Retouch) prompt = retouch_prompt(request);
    RestoreStrengths strengths;
    if (kind == RetouchKind::Restore) strengths = restore_strengths(request);

    std::optional<std::string> bytes;
    if (kind == RetouchKind::Upscale) bytes = assets::character_reference(request, output);
    if (!bytes) {
      bytes = take_data_url(request, "image", kImageByteLimit, kRetouchImageMessages);
      request.erase("image");
    }

    const std::optional<int> edge_limit = max_source_edge(request);
    // Every check from the header first: the size the shrink will make, or the source's own.
    ImageCheck checked;
    PreparedImage source;
    std::optional<ImageInfo> before_shrink;
    if (edge_limit) {
      ImageCheck wide;
      wide.max_pixels = kShrinkPixelLimit;
      wide.size_error = "原图尺寸过大，请先缩小后再试";
      const ImageInfo before = inspect_header(*bytes, wide);
      if (std::max(before.width, before.height) > *edge_limit) {
        before_shrink = before;
        source.info = before;
        std::tie(source.info.width, source.info.height) = shrunk_size(before.width, before.height, *edge_limit);
      }
    }
    if (!before_shrink) source.info = inspect_header(*bytes, checked);
    const UpscaleChoice upscale = upscale_choice(kind, request, source.info.width, source.info.height);
    // Only now the pixels. The shrink decodes the whole file (failing on broken data), and what it
    // encodes itself is sound: its header is inspected, not decoded again.
    if (before_shrink) {
      ShrunkSource shrunk;
      {
        DecodeSlot slot;
        shrunk = shrink_source(std::exchange(*bytes, {}), *before_shrink, *edge_limit);
      }
      bytes = std::move(shrunk.bytes);
      checked.full_decode = false;
      source.info = inspect_header(*bytes, checked);
    }
    source.image = verified_normalized(std::exchange(*bytes, {}), source.info.extension, checked);
    const std::string uploaded = upload_tool_image(source.image);
    std::string().swap(source.image.bytes);

    jobs::JobRequest job;
    const VramProfile profile = vram_profile();
    const std::uint64_t seed = random_seed();
    if (kind == RetouchKind::Retouch) {
      job.graph = build_retouch_graph(load_workflow(service.site, nodes::retouch::kFile.stem), uploaded, prompt, seed,
                                      upscale.upscale, upscale.scale, profile);
      job.settings = retouch_settings(prompt, upscale.upscale, upscale.scale, source.info.width, source.info.height);
    } else if (kind == RetouchKind::Restore) {
      job.graph = build_restore_graph(load_workflow(service.site, nodes::restore::kFile.stem), uploaded, strengths, seed,
                                      random_seed(), profile);
      job.settings = restore_settings(strengths.restore_strength, std::to_string(seed));
    } else {
      job.graph = build_upscale_graph(uploaded, upscale.scale, upscale.mode, profile, seed);
      job.settings = upscale_settings(upscale.scale, upscale.mode, from_character(request));
    }
    // Retouch and the realism upscale sample with node 9 and show its previews.
    if (kind == RetouchKind::Retouch || upscale.mode == kRealismMode) {
      job.previews = true;
      job.preview_node = "9";
      job.sampling_node = "9";
      job.sampling_nodes = {"9"};
    }
    nlohmann::ordered_json extra;
    extra["source_url"] = source_url(uploaded);
    return submit_tool_job(service, std::move(job), info.family, extra);
  });
}

namespace {

std::optional<Response> answer(RetouchKind kind, Request& request, const ServiceContext& service) {
  return answer_tool(request, [&](json body) {
    return submit_retouch(kind, std::move(body), service, jobs::active_output_folder());
  });
}

std::optional<Response> handle_retouch(Request& r, const ServiceContext& s) { return answer(RetouchKind::Retouch, r, s); }
std::optional<Response> handle_restore(Request& r, const ServiceContext& s) { return answer(RetouchKind::Restore, r, s); }
std::optional<Response> handle_upscale(Request& r, const ServiceContext& s) { return answer(RetouchKind::Upscale, r, s); }

const RouteDecl kRetouchRoutes[] = {
    {"POST /api/retouch", Guard::Json, kRetouchBodyLimit, Errors::Own, handle_retouch, false, false, kRetouchDataUrls,
     Places::Images},
    {"POST /api/restore", Guard::Json, kRetouchBodyLimit, Errors::Own, handle_restore, false, false, kRetouchDataUrls,
     Places::Images},
    {"POST /api/upscale", Guard::Json, kRetouchBodyLimit, Errors::Own, handle_upscale, false, false, kRetouchDataUrls,
     Places::Images},
};

}  // namespace

void register_retouch_routes(ServiceContext& service) {
  service.add_routes(kRetouchRoutes);
  // The attention probe takes seconds: run it before the first upscale needs it, and again for
  // a newly chosen engine folder.
  start_engine_attention_probe(engine::active_folders().comfy_dir);
  start_engine_attention_probe(engine::read_settings().comfy_dir);
  engine::add_settings_saved_hook([] { start_engine_attention_probe(engine::read_settings().comfy_dir); });
}

}  // namespace quorvel::backend::pipelines
