#include "backend/pipelines/img2img_request.h"

#include <algorithm>
#include <cmath>

#include "backend/errors.h"
#include "backend/pipelines/edit_fields.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/settings_records.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

constexpr std::string_view kBadSizeChoice = "图像比例或大小选项无效";
constexpr std::string_view kSizeOutOfRange = "图像大小超出允许范围";
constexpr std::string_view kSizeTooLarge = "当前比例下的生成尺寸超过 4096 像素，请减小图像大小；更大图片可使用细节放大";
constexpr std::string_view kUnreadable = "无法读取参考图片";
constexpr std::string_view kFormatOrSize = "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRoleNotes{{
    {"scene",
     "这张图仅参考场景的色调、光线、材质与整体氛围；根据用户描述重新设计空间和构图，不要照搬参考图中的家具、装饰和摆放位置。"
     "画面主体以参考图1和用户要求为准。"},
    {"lineart", "参考这张线稿的轮廓与构图，结合画面描述补充真实材质和细节。"},
    {"depth", "参考这张深度图表达的空间层次、物体远近与构图。"},
    {"skeleton", "参考这张骨架图的人体姿态与肢体位置，不要将骨架线条画入成品。"},
    {"pose",
     "仅参考这张照片中人物的姿态与肢体位置，不要照搬参考图中的人物面容、服装、文字招牌与背景环境，其他内容严格以参考图1和"
     "画面描述为准。"},
}};

bool is_role(std::string_view role) { return role == "general" || reference_role_note(role).has_value(); }

// A finite number within [low, high] (bools are not numbers here).
double number_in(const json& value, double low, double high) {
  if (!value.is_number() || !std::isfinite(value.get<double>())) throw ValidationError(std::string(kSizeOutOfRange));
  const double v = value.get<double>();
  if (v < low || v > high) throw ValidationError(std::string(kSizeOutOfRange));
  return v;
}

int pixel_field(const json& request, const char* key, int fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  const double v = number_in(*it, 32, kMaxImg2ImgSide);
  if (v != std::floor(v)) throw ValidationError("像素尺寸请输入整数");
  return static_cast<int>(v);
}

int round_to_32(double value) { return std::max(32, static_cast<int>(round_even(value / 32)) * 32); }

// Runs an inspection with this route's texts: an unreadable file of any kind is "无法读取参考图片".
template <class Inspect>
auto with_reference_texts(Inspect&& inspect) {
  try {
    return inspect();
  } catch (const ValidationError& e) {
    const std::string_view message = e.what();
    if (message == kFormatOrSize || message == "图片尺寸过大，请缩小后重试") throw ValidationError(std::string(kFormatOrSize));
    throw ValidationError(std::string(kUnreadable));
  }
}

ReferenceImage reference(std::string key, std::string bytes) {
  ReferenceImage out{std::move(key), std::move(bytes), {}};
  out.info = with_reference_texts([&] { return inspect_header(out.bytes, ImageCheck{}); });
  return out;
}

bool subtype_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '+' || c == '-';
}

// The text of a reference before its first comma is "data:image/<subtype>;base64", the subtype
// letters, digits, "_", ".", "+" or "-", and at most kDataUrlPrefixBytes long: one pass, however
// long the text sent.
bool image_data_url_prefix(std::string_view prefix) {
  constexpr std::string_view kHead = "data:image/", kTail = ";base64";
  if (prefix.size() > kDataUrlPrefixBytes || prefix.size() <= kHead.size() + kTail.size() ||
      !prefix.starts_with(kHead) || !prefix.ends_with(kTail)) {
    return false;
  }
  const std::string_view subtype = prefix.substr(kHead.size(), prefix.size() - kHead.size() - kTail.size());
  return std::all_of(subtype.begin(), subtype.end(), subtype_char);
}

// The data URL shape, strict base64, byte cap, then the header's inspection.
ReferenceImage reference_from_url(json& request, const char* key) {
  const json& value = request[key];
  bool shaped = false;
  if (const auto streamed = peek_streamed(value)) {
    shaped = streamed->has_comma && !streamed->prefix_cut && image_data_url_prefix(streamed->prefix);
  } else if (value.is_string()) {
    const std::string_view text = value.get_ref<const std::string&>();
    const std::size_t comma = text.find(',');
    shaped = comma != std::string_view::npos && image_data_url_prefix(text.substr(0, comma));
  }
  if (!shaped) throw ValidationError("参考图片必须使用上传图片格式");
  std::string bytes = take_data_url(request, key, kImageByteLimit,
                                    {"参考图片必须使用上传图片格式", "参考图片数据无效", "每张图片不能超过 18 MB"});
  request.erase(key);
  return reference(key, std::move(bytes));
}

bool absent_or_empty(const json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return true;
  if (const auto streamed = peek_streamed(*it)) return !streamed->has_comma && streamed->prefix.empty();
  return it->is_string() && it->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<std::string_view> reference_role_note(std::string_view role) {
  for (const auto& [key, note] : kRoleNotes) {
    if (key == role) return note;
  }
  return std::nullopt;
}

SizeSettings size_settings(const json& request) {
  SizeSettings s;
  const auto choice = [&](const char* key, std::string& out, const auto& allowed) {
    const auto it = request.find(key);
    if (it == request.end()) return;
    if (!it->is_string() ||
        std::find(allowed.begin(), allowed.end(), it->get_ref<const std::string&>()) == allowed.end()) {
      throw ValidationError(std::string(kBadSizeChoice));
    }
    out = it->get<std::string>();
  };
  choice("aspect_ratio", s.aspect_ratio, kAspectRatios);
  choice("size_mode", s.size_mode, kSizeModes);
  if (const auto it = request.find("megapixels"); it != request.end()) {
    number_in(*it, 0.2, 16);
    s.megapixels = *it;
  }
  s.size_pixels = pixel_field(request, "size_pixels", s.size_pixels);
  s.min_edge = pixel_field(request, "min_edge", s.min_edge);
  s.max_edge = pixel_field(request, "max_edge", s.max_edge);
  s.width = pixel_field(request, "width", s.width);
  s.height = pixel_field(request, "height", s.height);
  if (s.min_edge > s.max_edge) throw ValidationError("最小长边不能大于最大长边");
  return s;
}

std::pair<int, int> resolve_dimensions(const SizeSettings& s, int person_width, int person_height) {
  int width, height;
  if (s.aspect_ratio == "自定义宽高") {
    width = s.width;
    height = s.height;
  } else {
    double rw = person_width, rh = person_height;
    if (s.aspect_ratio != "原始比例") {
      const std::size_t colon = s.aspect_ratio.find(':');
      rw = std::stoi(s.aspect_ratio.substr(0, colon));
      rh = std::stoi(s.aspect_ratio.substr(colon + 1));
    }
    if (rw <= 0 || rh <= 0) throw ValidationError(std::string(kBadSizeChoice));
    double factor;
    if (s.size_mode == "总像素") {
      factor = std::sqrt(s.megapixels.get<double>() * 1024 * 1024 / (rw * rh));
    } else if (s.size_mode == "长边（范围）") {
      const int edge = std::clamp(std::max(person_width, person_height), s.min_edge, s.max_edge);
      factor = edge / std::max(rw, rh);
    } else if (s.size_mode == "固定长边") {
      factor = s.size_pixels / std::max(rw, rh);
    } else if (s.size_mode == "固定短边") {
      factor = s.size_pixels / std::min(rw, rh);
    } else if (s.size_mode == "固定宽度") {
      factor = s.size_pixels / rw;
    } else {
      factor = s.size_pixels / rh;
    }
    width = round_to_32(rw * factor);
    height = round_to_32(rh * factor);
  }
  if (width > kMaxImg2ImgSide || height > kMaxImg2ImgSide) throw ValidationError(std::string(kSizeTooLarge));
  return {width, height};
}

ReferenceRoles reference_roles(const json& request) {
  ReferenceRoles roles;
  const auto it = request.find("reference_roles");
  if (it == request.end() || it->is_null()) return roles;
  if (!it->is_object()) throw ValidationError("参考素材类型无效");
  for (const auto& [key, value] : it->items()) {
    if ((key != "hair" && key != "pose") || !value.is_string() || !is_role(value.get_ref<const std::string&>())) {
      throw ValidationError("参考素材类型无效");
    }
    (key == "hair" ? roles.hair : roles.pose) = value.get<std::string>();
  }
  return roles;
}

std::string reference_prompt(std::string_view prompt, bool has_hair, bool has_pose, const ReferenceRoles& roles) {
  const std::string text = strip_reference_protocol(prompt);
  // Slot numbers of the page -> numbers among the present references (0: absent).
  std::array<int, 4> number{0, 1, 0, 0};
  int next = 2;
  if (has_hair) number[2] = next++;
  if (has_pose) number[3] = next++;

  constexpr std::string_view kMention = "图片";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(kMention, at);
    if (found == std::string::npos) break;
    const std::size_t digit = found + kMention.size();
    out.append(text, at, digit - at);
    at = digit;
    if (digit >= text.size() || text[digit] < '1' || text[digit] > '3') continue;
    if (digit + 1 < text.size() && text[digit + 1] >= '0' && text[digit + 1] <= '9') continue;
    const int n = number[text[digit] - '0'];
    if (n == 0) continue;
    out.resize(out.size() - kMention.size());
    out += "参考图" + std::to_string(n);
    at = digit + 1;
  }
  out.append(text, at, std::string::npos);

  std::vector<std::string> lines;
  const auto note_for = [&](bool present, int slot, const std::string& role) {
    if (!present) return;
    if (const auto note = reference_role_note(role)) lines.push_back("参考图" + std::to_string(number[slot]) + "：" + std::string(*note));
  };
  note_for(has_hair, 2, roles.hair);
  note_for(has_pose, 3, roles.pose);
  if (!lines.empty()) {
    out += "\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += "\n";
      out += lines[i];
    }
  }
  return out;
}

const ReferenceImage* Img2ImgRequest::image(std::string_view key) const {
  for (const auto& i : images) {
    if (i.key == key) return &i;
  }
  return nullptr;
}

Img2ImgRequest parse_request(json& request, std::optional<std::string> person_bytes) {
  Img2ImgRequest r;
  // 1. The description and the slot the page never fills here.
  const auto prompt = request.find("extra_prompt");
  if (prompt == request.end() || !prompt->is_string()) throw ValidationError("请输入 1–1000 字的画面描述");
  r.prompt = trim_text(prompt->get_ref<const std::string&>());
  if (r.prompt.empty() || text_chars(r.prompt) > kMaxTextChars) {
    throw ValidationError("请输入 1–1000 字的画面描述");
  }
  if (!absent_or_empty(request, "clothing")) throw ValidationError("最多上传 3 张参考图片");

  // 2. Upscale and size fields.
  r.upscale = edit_fields::flag(request, "upscale", r.upscale, edit_fields::kBadUpscale);
  r.upscale_scale = edit_fields::upscale_scale(request, r.upscale_scale);
  r.size = size_settings(request);

  // 3. References: person, pose, hair.
  if (person_bytes) {
    r.images.push_back(reference("person", std::move(*person_bytes)));
  } else {
    if (absent_or_empty(request, "person")) throw ValidationError("请选择人物参考图片");
    r.images.push_back(reference_from_url(request, "person"));
  }
  for (const char* key : {"pose", "hair"}) {
    if (!absent_or_empty(request, key)) r.images.push_back(reference_from_url(request, key));
  }
  const ImageInfo& person = r.images.front().info;

  // 4. The size, once as a check.
  std::tie(r.width, r.height) = resolve_dimensions(r.size, person.width, person.height);

  // 5. Enhancement and batch.
  if (const auto it = request.find("enhance"); it != request.end()) {
    if (!it->is_boolean()) throw ValidationError("增强画面选项无效");
    r.enhance = it->get<bool>();
  }
  if (const auto it = request.find("batch"); it != request.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 4) {
      throw ValidationError("生成数量必须是 1–4 的整数");
    }
    r.batch = static_cast<int>(it->get<long long>());
  }

  // 6-7. The model prompt and the roles.
  r.roles = reference_roles(request);
  r.model_prompt = reference_prompt(r.prompt, r.image("hair") != nullptr, r.image("pose") != nullptr, r.roles);

  // 9. The detail upscale starts from at most about 4 MP.
  if (r.upscale) {
    const std::int64_t pixels = static_cast<std::int64_t>(r.width) * r.height;
    const bool total_mode = r.size.size_mode == "总像素" && r.size.aspect_ratio != "自定义宽高";
    if ((total_mode && r.size.megapixels.get<double>() > 4) || (!total_mode && pixels > kUpscaleSourcePixels) ||
        pixels > kUpscaleSourceHardPixels) {
      throw ValidationError("开启细节放大时，请将目标像素设置为 4 MP 或以下");
    }
  }
  const auto page = request.find("source_page");
  r.from_character = page != request.end() && page->is_string() && *page == kCharacterSourcePage;
  return r;
}

NormalizedImage prepared_reference(ReferenceImage& reference) {
  return with_reference_texts(
      [&] { return verified_normalized(std::exchange(reference.bytes, {}), reference.info.extension, ImageCheck{}); });
}

}  // namespace quorvel::backend::pipelines
