/*
 * Parses the remove, edit and repaint requests into one typed request and patches the matching
 * workflow template. Parsing runs the cheap checks first: the prompt, the mode's settings, the
 * data URLs, then the image header and the mask's size. Only then are pixels decoded, the image
 * before the mask. masked_edit_template and build_masked_edit_graph choose among the same three
 * cases: edit, repaint with an instruction, and everything else on the remove template. The
 * template a caller loads therefore matches the node names patched into it.
 */
#include "backend/pipelines/mask_request.h"

#include "backend/pipelines/edit_fields.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/output_names.h"

namespace quorvel::backend::pipelines {

using nlohmann::json;
using namespace edit_fields;

namespace {

constexpr std::string_view kMaskPromptRange = "请输入 1–1000 字的提示词";
constexpr std::string_view kNegativeType = "负面提示词格式无效";
constexpr std::string_view kEditSettings = "请检查编辑设置";
constexpr std::string_view kRepaintSettings = "请检查重绘设置";
// One message set serves both the image and the mask fields.
const DataUrlMessages kDataMessages{"请选择图片并涂抹移除区域", "图片或蒙版数据无效", "图片或蒙版过大"};

void parse_edit_settings(const json& body, MaskedEditRequest& r) {
  // Defaults apply when a field is absent: quality 1, strength 0.7 and upscale off with scale 4.
  r.quality = number(body, "quality", 1, kEditSettings);
  r.strength = number(body, "strength", 0.7, kEditSettings);
  r.negative = text(body, "negative", kNegativeType);
  // Quality must equal 0.5, 1 or 1.5 exactly. These values are exact in binary, so comparing with
  // == works for them.
  if ((r.quality != 0.5 && r.quality != 1 && r.quality != 1.5) || text_chars(r.negative) > kMaxTextChars ||
      r.strength < 0 || r.strength > 1.5) {
    refuse(kEditSettings);
  }
  r.upscale = flag(body, "upscale", false, kBadUpscale);
  const std::int64_t scale = integer(body, "upscale_scale", 4, kBadUpscaleScale);
  // Only 2 and 4 pass, and the default is 4.
  if (scale != 2 && scale != 4) refuse(kBadUpscaleScale);
  r.upscale_scale = static_cast<int>(scale);
}

void parse_repaint_settings(const json& body, MaskedEditRequest& r) {
  const std::int64_t max_edge = integer(body, "max_edge", 1536, kRepaintSettings);
  const std::int64_t feather = integer(body, "feather", 8, kRepaintSettings);
  r.strength = number(body, "strength", 0.7, kRepaintSettings);
  r.negative = text(body, "negative", kNegativeType);
  // The edge must be 1024, 1536 or 2048, feather 0 to 30 and strength 0 to 1.5. The defaults are
  // 1536, 8 and 0.7.
  if ((max_edge != 1024 && max_edge != 1536 && max_edge != 2048) || feather < 0 || feather > 30 ||
      r.strength < 0 || r.strength > 1.5 || text_chars(r.negative) > kMaxTextChars) {
    refuse(kRepaintSettings);
  }
  r.max_edge = static_cast<int>(max_edge);
  r.feather = static_cast<int>(feather);
}

}  // namespace

// 0.5 gives 960 and 1.5 gives 1536; any other value, in practice the validated 1, gives 1280.
int edit_working_edge(double quality) { return quality == 0.5 ? 960 : quality == 1.5 ? 1536 : 1280; }

MaskedEditRequest parse_masked_edit_request(MaskedEdit mode, json body) {
  MaskedEditRequest r;
  r.mode = mode;
  r.prompt = text(body, "prompt", "提示词格式无效");
  // Only an edit needs a non-empty prompt. A prompt over kMaxTextChars fails in every mode.
  if (text_chars(r.prompt) > kMaxTextChars || (mode == MaskedEdit::Edit && r.prompt.empty())) refuse(kMaskPromptRange);
  // An empty prompt, or exactly the legacy sentence, turns a repaint into a removal.
  r.empty_repaint = mode == MaskedEdit::Repaint && (r.prompt.empty() || r.prompt == kLegacyRepaintSentence);

  // Remove mode parses no settings, so its fields keep their struct defaults.
  if (mode == MaskedEdit::Edit) parse_edit_settings(body, r);
  if (mode == MaskedEdit::Repaint) parse_repaint_settings(body, r);

  std::string image = take_data_url(body, "image", kImageByteLimit, kDataMessages);
  std::string mask_bytes;
  // An edit carries no mask, so its mask field is never read.
  if (mode != MaskedEdit::Edit) mask_bytes = take_data_url(body, "mask", kMaskByteLimit, kDataMessages);
  // Both data URLs are taken by now, so the rest of the body is released before decoding.
  body = json();

  ImageCheck check;
  check.max_pixels = kMaskedEditMaxPixels;
  check.size_error = "图片不能超过 2000 万像素";
  check.format_error = "请选择 JPG、PNG 或 WEBP 图片";
  r.info = inspect_header(image, check);
  // The mask is checked against the image's size after orientation, from headers alone.
  if (mode != MaskedEdit::Edit) check_mask_header(mask_bytes, r.info.width, r.info.height);
  // The upscale cap is checked before any pixels are decoded, so an oversized request fails
  // cheaply.
  if (mode == MaskedEdit::Edit && r.upscale && upscale_too_large(r.info.width, r.info.height, r.upscale_scale)) {
    refuse("放大后的图片过大，请选择较低的放大倍数或缩小原图后重试");
  }
  // Only now the pixels, one picture at a time.
  r.image = verified_normalized(std::move(image), r.info.extension, check);
  if (mode != MaskedEdit::Edit) {
    DecodeSlot slot;
    // check_mask re-checks the header before decoding the mask's pixels.
    r.mask = check_mask(mask_bytes, r.info.width, r.info.height);
  }
  return r;
}

std::string_view masked_edit_template(const MaskedEditRequest& r) {
  // For example, a repaint with an instruction runs the repaint template, and one without runs the
  // remove template.
  if (r.mode == MaskedEdit::Edit) return nodes::edit::kFile.stem;
  if (r.mode == MaskedEdit::Repaint && !r.empty_repaint) return nodes::repaint::kFile.stem;
  return nodes::remove::kFile.stem;
}

MaskedEditGraph build_masked_edit_graph(const MaskedEditRequest& r, json g, std::string_view image_name,
                                        std::string_view mask_name, std::uint64_t seed, const VramProfile& profile) {
  MaskedEditGraph out;
  const std::string seed_text = std::to_string(seed);
  if (r.mode == MaskedEdit::Edit) {
    namespace n = nodes::edit;
    input(g, n::kImage) = std::string(image_name);
    input(g, n::kPrompt) = r.prompt;
    input(g, n::kNegative) = r.negative;
    // The working edge comes from quality, so quality 1.5 writes 1536.
    input(g, n::kMaxEdge) = edit_working_edge(r.quality);
    input(g, n::kStrength) = r.strength;
    input(g, n::kSeed) = seed;
    input(g, n::kPrefix) = std::string(output_kind(Output::Edit).prefix);
    if (r.upscale) {
      // The upscaler reads from kUpscaleBehind, and the save node is relinked to the upscaler's
      // result.
      add_seedvr2_nodes(g, link(n::kUpscaleBehind), r.upscale_scale, profile);
      input(g, n::kSaveImages) = link(nodes::detail_upscale::kResult);
    }
    EditRecord rec;
    rec.prompt = r.prompt;
    rec.negative = r.negative;
    rec.quality = r.quality;
    rec.strength = r.strength;
    rec.upscale = r.upscale;
    rec.upscale_scale = r.upscale_scale;
    rec.seed = seed_text;
    out.settings = edit_settings(rec);
    // Only the edit branch turns on previews and names a preview node.
    out.previews = true;
    out.preview_node = std::string(n::kSampler);
  } else if (r.mode == MaskedEdit::Repaint && !r.empty_repaint) {
    namespace n = nodes::repaint;
    input(g, n::kImage) = std::string(image_name);
    input(g, n::kMask) = std::string(mask_name);
    input(g, n::kPrompt) = r.prompt;
    input(g, n::kNegative) = r.negative;
    input(g, n::kMaxEdge) = r.max_edge;
    input(g, n::kFeather) = r.feather;
    input(g, n::kStrength) = r.strength;
    input(g, n::kSeed) = seed;
    input(g, n::kPrefix) = std::string(output_kind(Output::Repaint).prefix);
    RepaintRecord rec;
    rec.prompt = r.prompt;
    rec.negative = r.negative;
    rec.max_edge = r.max_edge;
    rec.feather = r.feather;
    rec.strength = r.strength;
    rec.empty_remove = false;
    rec.seed = seed_text;
    out.settings = repaint_settings(rec);
  } else {
    namespace n = nodes::remove;
    input(g, n::kImage) = std::string(image_name);
    input(g, n::kMask) = std::string(mask_name);
    input(g, n::kSeed) = seed;
    if (r.mode == MaskedEdit::Remove) {
      input(g, n::kPrefix) = std::string(output_kind(Output::Remove).prefix);
      // A plain removal records only its seed.
      out.settings = remove_settings(seed_text);
    } else {
      // The empty repaint: the remove graph with the repaint's edge and feather, saved as a
      // repaint; its strength and negative do not reach the graph.
      input(g, n::kMaxEdge) = r.max_edge;
      input(g, n::kFeather) = r.feather;
      // The empty repaint saves under the repaint's own output kind, not the remove prefix.
      input(g, n::kPrefix) = std::string(output_kind(Output::EmptyRepaint).prefix);
      RepaintRecord rec;
      rec.max_edge = r.max_edge;
      rec.feather = r.feather;
      rec.strength = r.strength;
      // empty_remove set to true is what tells this record apart from a repaint with an
      // instruction.
      rec.empty_remove = true;
      rec.seed = seed_text;
      out.settings = repaint_settings(rec);
    }
  }
  // The template arrives by value, is patched in place and is moved into the result.
  out.graph = std::move(g);
  return out;
}

}  // namespace quorvel::backend::pipelines
