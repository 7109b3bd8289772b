#include "backend/pipelines/flux_graph.h"

#include <cmath>

#include "backend/errors.h"
#include "backend/pipelines/request_values.h"

namespace quorvel::backend::pipelines::flux {
namespace {

using nlohmann::json;

json link(int node, int slot = 0) { return json::array({std::to_string(node), slot}); }

constexpr std::string_view kBadSize = "图片尺寸无效，请调整比例或目标像素";

}  // namespace

std::pair<int, int> dimensions(std::string_view ratio, double megapixels) {
  const std::size_t colon = ratio.find(':');
  int w = 0, h = 0;
  try {
    if (colon == std::string_view::npos) throw ValidationError(std::string(kBadSize));
    w = std::stoi(std::string(ratio.substr(0, colon)));
    h = std::stoi(std::string(ratio.substr(colon + 1)));
  } catch (const std::logic_error&) {
    throw ValidationError(std::string(kBadSize));
  }
  if (w <= 0 || h <= 0 || !std::isfinite(megapixels) || megapixels < 0.5 || megapixels > 8.0) {
    throw ValidationError(std::string(kBadSize));
  }
  const double factor = std::sqrt(megapixels * 1024 * 1024 / (static_cast<double>(w) * h));
  const auto side = [&](int s) { return std::max(32, static_cast<int>(round_even(s * factor / 32)) * 32); };
  const int width = side(w), height = side(h);
  if (width > 4096 || height > 4096) throw ValidationError(std::string(kBadSize));
  return {width, height};
}

json build_graph(const FluxGraphRequest& r) {
  const std::size_t chars = text_chars(r.prompt);
  if (chars < 1 || chars > kMaxTextChars) throw ValidationError("请输入 1–1000 字的画面描述");
  const auto side_ok = [](int v) { return v >= 32 && v <= 4096 && v % 32 == 0; };
  if (!side_ok(r.width) || !side_ok(r.height)) throw ValidationError("图片尺寸无效");
  if (r.batch < 1 || r.batch > 4) throw ValidationError("生成数量无效");
  if (r.images.size() > 3) throw ValidationError("最多上传 3 张参考图");

  json g = json::object();
  g["1"] = {{"class_type", "UNETLoader"},
            {"inputs", {{"unet_name", "flux\\flux-2-klein-9b-nvfp4.safetensors"}, {"weight_dtype", "default"}}}};
  g["2"] = {{"class_type", "CLIPLoader"},
            {"inputs", {{"clip_name", "flux\\qwen_3_8b_fp8mixed.safetensors"}, {"type", "flux2"}}}};
  g["8"] = {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", "flux\\flux2-vae.safetensors"}}}};
  g["13"] = {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", r.prompt}, {"clip", link(2)}}}};
  g["4"] = {{"class_type", "ConditioningZeroOut"}, {"inputs", {{"conditioning", link(13)}}}};
  json positive = link(13), negative = link(4);
  for (std::size_t i = 0; i < r.images.size(); ++i) {
    const int base = 100 + 5 * static_cast<int>(i);
    g[std::to_string(base)] = {{"class_type", "LoadImage"}, {"inputs", {{"image", r.images[i]}}}};
    g[std::to_string(base + 1)] = {
        {"class_type", "ImageScaleToTotalPixels"},
        {"inputs",
         {{"image", link(base)}, {"upscale_method", "lanczos"}, {"megapixels", 1.0}, {"resolution_steps", 16}}}};
    g[std::to_string(base + 2)] = {{"class_type", "VAEEncode"},
                                   {"inputs", {{"pixels", link(base + 1)}, {"vae", link(8)}}}};
    g[std::to_string(base + 3)] = {{"class_type", "ReferenceLatent"},
                                   {"inputs", {{"conditioning", positive}, {"latent", link(base + 2)}}}};
    g[std::to_string(base + 4)] = {{"class_type", "ReferenceLatent"},
                                   {"inputs", {{"conditioning", negative}, {"latent", link(base + 2)}}}};
    positive = link(base + 3);
    negative = link(base + 4);
  }
  g["20"] = {{"class_type", "EmptyFlux2LatentImage"},
             {"inputs", {{"width", r.width}, {"height", r.height}, {"batch_size", 1}}}};
  g["21"] = {{"class_type", "RandomNoise"}, {"inputs", {{"noise_seed", r.seed}}}};
  g["22"] = {{"class_type", "KSamplerSelect"}, {"inputs", {{"sampler_name", "euler"}}}};
  g["23"] = {{"class_type", "Flux2Scheduler"}, {"inputs", {{"steps", 4}, {"width", r.width}, {"height", r.height}}}};
  g["24"] = {{"class_type", "CFGGuider"},
             {"inputs", {{"model", link(1)}, {"positive", positive}, {"negative", negative}, {"cfg", 1.0}}}};
  const auto sampler = [&](int noise) {
    return json{{"class_type", "SamplerCustomAdvanced"},
                {"inputs",
                 {{"noise", link(noise)},
                  {"guider", link(24)},
                  {"sampler", link(22)},
                  {"sigmas", link(23)},
                  {"latent_image", link(20)}}}};
  };
  g["3"] = sampler(21);
  g["11"] = {{"class_type", "VAEDecode"}, {"inputs", {{"samples", link(3)}, {"vae", link(8)}}}};
  json last = link(11);
  for (int i = 1; i < r.batch; ++i) {
    const int base = 300 + 3 * i;
    g[std::to_string(base)] = {{"class_type", "RandomNoise"}, {"inputs", {{"noise_seed", r.seed + i}}}};
    g[std::to_string(base + 1)] = sampler(base);
    g[std::to_string(base + 2)] = {{"class_type", "VAEDecode"},
                                   {"inputs", {{"samples", link(base + 1)}, {"vae", link(8)}}}};
    g[std::to_string(400 + i)] = {{"class_type", "ImageBatch"},
                                  {"inputs", {{"image1", last}, {"image2", link(base + 2)}}}};
    last = link(400 + i);
  }
  g["9"] = {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", kPrefix}, {"images", last}}}};
  return g;
}

void apply_enhancement(json& graph, bool enabled) {
  if (!enabled) return;
  graph["80"] = {{"class_type", "LoraLoaderModelOnly"},
                 {"inputs", {{"model", link(1)}, {"lora_name", kEnhancementLora}, {"strength_model", 0.7}}}};
  graph["24"]["inputs"]["model"] = link(80);
}

std::vector<std::string> sampling_nodes(int batch) {
  std::vector<std::string> out{"3"};
  for (int i = 1; i < batch; ++i) out.push_back(std::to_string(301 + 3 * i));
  return out;
}

}  // namespace quorvel::backend::pipelines::flux
