#include "backend/pipelines/swap_routes.h"

#include <utility>

#include "backend/errors.h"
#include "backend/http/route_table.h"
#include "backend/pipelines/edit_fields.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/settings_records.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using edit_fields::input;
using edit_fields::link;

constexpr SwapRoute kSwapRoutes[] = {
    {SwapKind::Outfit, "outfit", "换装", nodes::outfit::kFile, nodes::outfit::kPerson, nodes::outfit::kReference,
     nodes::outfit::kSaveImages, nodes::outfit::kPrefix, nodes::outfit::kSeed, nodes::outfit::kPrompt,
     nodes::outfit::kSampler, nodes::outfit::kUpscaleBehind,
     {"ComfyUI 拒绝了换装任务", "换装任务提交失败", "换装工作流校验失败", false}},
    {SwapKind::HeadSwap, "head_swap", "头部替换", nodes::head_swap::kFile, nodes::head_swap::kPerson,
     nodes::head_swap::kReference, nodes::head_swap::kSaveImages, nodes::head_swap::kPrefix, nodes::head_swap::kSeed,
     nodes::head_swap::kPrompt, nodes::head_swap::kSampler, nodes::head_swap::kUpscaleBehind,
     {"ComfyUI 拒绝了头部替换任务", "头部替换任务提交失败", "头部替换工作流校验失败", false}},
};

const DataUrlMessages kSwapImageMessages{"请选择两张参考图片", "参考图片数据无效", "每张图片不能超过 18 MB"};

constexpr std::string_view kHeadSwapWithRequirement =
    "head_swap: start with <image1> as the base image, keeping its lighting, environment, body posture, clothing, "
    "and background completely unchanged. Replace the facial features of the person in <image1> with the face (eyes, "
    "eyebrows, nose, lips, facial bone structure) from <image2>, matching the head rotation, gaze direction, and "
    "lighting of <image1>. IMPORTANT USER REQUIREMENT (HIGHEST PRIORITY - MUST STRICTLY OBEY): {extra}. High "
    "quality, sharp realistic skin details, 4k.";
constexpr std::string_view kOutfitDirect = "以 <image1>（图1）为人物原图，<image2>（图2）为服装参考图：{extra}";
constexpr std::string_view kOutfitWriterRequest =
    "你是专业的图像换装指令编写助手。第一张图是人物原图（输出中必须写作 <image1>），第二张图是服装参考图（输出中必须写作 "
    "<image2>）。请仔细观察两张图，用一段中文直接写出精准的换装指令：\n【用户补充要求（最高优先级）】：{extra}\n"
    "请严格按照上述用户补充要求的范围，具体点明将 <image1> 人物身上需要更换的原有衣物彻底去除，替换为 <image2> "
    "中对应部位服装的具体颜色、领口、肩带或衣袖长短袖口、褶皱/系带/扣饰、图案面料与版型；若用户未限制局部范围且第二张图"
    "同时包含上衣与下装，则将上衣与下装一并具体描述替换；用户要求保留或未要求更换的原有衣物、面部五官、发型、原有头饰与配饰、"
    "双手姿势、手持物品及背景环境光线必须明确写出保持不变。\n只输出一段可直接用于生图的纯文本指令（必须使用 <image1> 和 "
    "<image2> 指代两张图），不要标题或解释，不超过240字。";

// The requirement goes in as plain text: nothing in it is read as a placeholder.
std::string with_extra(std::string_view text, std::string_view extra) {
  constexpr std::string_view kMark = "{extra}";
  const std::size_t at = text.find(kMark);
  std::string out(text.substr(0, at));
  out += extra;
  out += text.substr(at + kMark.size());
  return out;
}

SwapRequest parse_scalars(const json& request) {
  const auto quality = request.find("quality");
  if (quality != request.end() && !(quality->is_string() && (*quality == "standard" || *quality == "high"))) {
    throw ValidationError("画质选项无效");
  }
  SwapRequest r;
  const auto extra = request.find("extra_prompt");
  if (extra != request.end()) {
    if (!extra->is_string() || text_chars(extra->get_ref<const std::string&>()) > kMaxTextChars) {
      throw ValidationError("补充要求不能超过 1000 字");
    }
    r.extra = trim_text(extra->get_ref<const std::string&>());
  }
  return r;
}

void parse_upscale(const json& request, SwapRequest& r, int width, int height) {
  r.upscale = edit_fields::flag(request, "upscale", r.upscale, edit_fields::kBadUpscale);
  r.upscale_scale = edit_fields::upscale_scale(request, r.upscale_scale);
  if (r.upscale && edit_fields::upscale_too_large(width, height, r.upscale_scale)) {
    throw ValidationError("放大后的图片过大，请选择较低的放大倍数或缩小原图后重试");
  }
}

struct SentImage {
  std::string bytes;
  ImageInfo info;
};

// Takes one image field's bytes out of the request and inspects its header.
SentImage take_image(json& request, const char* key) {
  SentImage image{take_data_url(request, key, kImageByteLimit, kSwapImageMessages), {}};
  request.erase(key);
  image.info = inspect_header(image.bytes, ImageCheck{});
  return image;
}

// An image's pixels verified and colour-normalised; its sent bytes let go.
NormalizedImage prepared(SentImage& image) {
  return verified_normalized(std::exchange(image.bytes, {}), image.info.extension, ImageCheck{});
}

}  // namespace

const SwapRoute& swap_route(SwapKind kind) { return kind == SwapKind::Outfit ? kSwapRoutes[0] : kSwapRoutes[1]; }

json build_swap_graph(const SwapRoute& route, json g, const std::string& person, const std::string& reference,
                      const SwapRequest& r, std::uint64_t seed, const VramProfile& profile) {
  input(g, route.person) = person;
  input(g, route.reference) = reference;
  input(g, route.prefix) = "Quorvel_" + std::string(route.key);
  input(g, route.seed) = seed;
  if (!r.extra.empty()) {
    if (route.kind == SwapKind::HeadSwap) {
      input(g, route.prompt) = with_extra(kHeadSwapWithRequirement, r.extra);
    } else {
      const bool direct = r.extra.find("<image1>") != std::string::npos;
      if (direct || text_chars(r.extra) >= kOutfitDirectRequirementChars) {
        for (std::string_view id : nodes::outfit::kInstructionNodes) g.erase(std::string(id));
        input(g, route.prompt) = direct ? r.extra : with_extra(kOutfitDirect, r.extra);
      } else {
        input(g, nodes::outfit::kInstructionRequest) = with_extra(kOutfitWriterRequest, r.extra);
      }
    }
  }
  if (r.upscale) {
    add_seedvr2_nodes(g, link(route.upscale_behind), r.upscale_scale, profile);
    input(g, route.save_images) = link(nodes::detail_upscale::kResult);
  }
  return g;
}

ToolReply submit_swap(SwapKind kind, json request, const ServiceContext& service) {
  const SwapRoute& route = swap_route(kind);
  return run_tool_work(route.family, kDefaultSafeFallback, [&]() -> ToolReply {
    if (!request.is_object()) return tool_error(400, kDefaultSafeFallback);
    SwapRequest r = parse_scalars(request);
    const std::uint64_t seed = random_seed();
    SentImage person = take_image(request, "person");
    SentImage reference = take_image(request, "clothing");
    parse_upscale(request, r, person.info.width, person.info.height);
    // Only now the pixels, one image at a time; both are sound before either goes up.
    NormalizedImage person_image = prepared(person);
    NormalizedImage reference_image = prepared(reference);
    const std::string person_name = upload_tool_image(person_image);
    std::string().swap(person_image.bytes);
    const std::string reference_name = upload_tool_image(reference_image);
    std::string().swap(reference_image.bytes);

    json template_graph;
    try {
      template_graph = load_workflow(service.site, route.file.stem);
    } catch (const std::exception& e) {
      log_engine_failure(route.key, e.what());
      return tool_error(400, "无法读取参考图片");
    }
    jobs::JobRequest job;
    job.graph = build_swap_graph(route, std::move(template_graph), person_name, reference_name, r, seed, vram_profile());
    job.settings = swap_settings(r.extra, std::to_string(seed), r.upscale, r.upscale_scale);
    job.previews = true;
    job.preview_node = std::string(route.sampler);
    job.sampling_node = std::string(route.sampler);
    nlohmann::ordered_json extra;
    extra["source_url"] = source_url(person_name);
    extra["clothing_url"] = source_url(reference_name);
    return submit_tool_job(service, std::move(job), route.family, extra);
  });
}

namespace {

template <SwapKind kind>
std::optional<Response> handle_swap(Request& request, const ServiceContext& service) {
  return answer_tool(request, [&](json body) { return submit_swap(kind, std::move(body), service); });
}

const RouteDecl kSwapHttpRoutes[] = {
    {"POST /api/outfit", Guard::Json, kSwapBodyLimit, Errors::Own, handle_swap<SwapKind::Outfit>, false, false,
     kSwapDataUrls, Places::Images},
    {"POST /api/head_swap", Guard::Json, kSwapBodyLimit, Errors::Own, handle_swap<SwapKind::HeadSwap>, false, false,
     kSwapDataUrls, Places::Images},
};

}  // namespace

void register_swap_routes(ServiceContext& service) { service.add_routes(kSwapHttpRoutes); }

}  // namespace quorvel::backend::pipelines
