#include "backend/prompt/prompt_routes.h"

#include <spng.h>
#include <vips/vips8>

#include <array>
#include <cctype>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "backend/errors.h"
#include "backend/http/guards.h"
#include "backend/http/reply.h"
#include "backend/http/request_values.h"
#include "backend/http/route_table.h"
#include "backend/imaging/decode_slot.h"
#include "backend/imaging/image_inspect.h"
#include "backend/imaging/srgb_profile.h"
#include "backend/imaging/thumbnail_scale.h"
#include "backend/prompt/prompt_api.h"
#include "backend/prompt/prompt_jobs.h"
#include "backend/prompt/prompt_rules.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"
#include "common/file_text.h"

namespace quorvel::backend::prompt {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kSettingsBody = 16'384;
constexpr std::size_t kAgentsBody = 65'536;
constexpr std::size_t kEnhanceBody = 83'886'080;
constexpr std::size_t kImageBytes = 18'874'368;
constexpr int kProviderEdge = 1024;
constexpr int kProviderQuality = 88;
constexpr std::string_view kEnhancePrefix = "/api/prompt-enhance/";
constexpr std::string_view kDamaged = "参考图片已损坏或格式不支持";

constexpr RouteDecl kRows[] = {
    {"GET /api/prompt-settings", Guard::None, 0, Errors::Shared},
    {"POST /api/prompt-settings", Guard::Origin, kSettingsBody, Errors::Shared},
    {"POST /api/prompt-models", Guard::Origin, kSettingsBody, Errors::Shared},
    {"POST /api/prompt-test", Guard::Origin, kSettingsBody, Errors::Shared},
    {"GET /api/prompt-agents", Guard::None, 0, Errors::Shared},
    {"POST /api/prompt-agents", Guard::Origin, kAgentsBody, Errors::Shared},
    {"POST /api/prompt-enhance", Guard::Origin, 0, Errors::Own},  // reads its own body, after taking a place
    {"GET /api/prompt-enhance/<id>", Guard::None, 0, Errors::Own},
};

struct Role {
  std::string_view id, label;
};
constexpr std::array<Role, 10> kRoles{{
    {"outfit_person", "原人物照片"},
    {"outfit_clothing", "服装参考照片"},
    {"head_person", "原人物照片"},
    {"head_reference", "头部参考照片"},
    {"general", "内容参考"},
    {"scene", "场景风格参考，只参考色调、光线和氛围，按用户要求重新设计场景"},
    {"lineart", "线稿参考"},
    {"depth", "深度参考"},
    {"skeleton", "姿态骨架图"},
    {"pose", "姿态照片参考"},
}};

std::optional<std::string_view> role_label(const json& role) {
  if (!role.is_string()) return std::nullopt;
  for (const Role& r : kRoles) {
    if (r.id == role.get<std::string>()) return r.label;
  }
  return std::nullopt;
}

PromptEnv env_of(const ServiceContext& service) {
  PromptEnv env;
  env.config_dir = service.folders.config_dir;
  return env;
}

bool is_text_mode(std::string_view mode) { return mode == "create" || mode == "moss_layout" || mode == "character"; }

// `data:image/<word characters . + ->;base64,`
bool has_image_prefix(std::string_view url) {
  constexpr std::string_view head = "data:image/";
  if (!url.starts_with(head)) return false;
  std::size_t i = head.size();
  const std::size_t start = i;
  while (i < url.size()) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '+' || c == '-')) break;
    ++i;
  }
  return i > start && url.substr(i).starts_with(";base64,");
}

json role_of(const json& image) {
  if (!image.is_object()) return json();
  const auto it = image.find("role");
  return it == image.end() || it->is_null() ? json("general") : *it;
}

// An image of the request, checked but not yet decoded.
struct Source {
  std::string bytes;
  std::string extension;
};

struct Checked {
  std::string instruction, system;
  std::vector<Source> sources;
  std::optional<std::string> job_id;
};

// Every check of the request that keeps no pixels, in order (a JPEG's scans are read through, at an
// eighth of its size); each image's data URL text is decoded into bytes and dropped from the body
// as it goes.
Checked check_enhance(json& body, const std::filesystem::path& config_dir) {
  Checked out;
  // 2. the job id
  if (const auto it = body.find("job_id"); it != body.end() && !it->is_null()) {
    if (!it->is_string() || !is_canonical_uuid(it->get<std::string>())) throw ValidationError("优化任务编号无效");
    out.job_id = it->get<std::string>();
  }
  // 3. the text
  json prompt_value = body.value("prompt", json(""));
  if (prompt_value.is_null()) prompt_value = "";
  if (!prompt_value.is_string() || text_chars(prompt_value.get<std::string>()) > 1000) {
    throw ValidationError("请输入 1000 字以内的提示词");
  }
  const std::string prompt = prompt_value;
  const bool blank = trim_text(prompt).empty();
  const json mode_value = body.contains("mode") && !body["mode"].is_null() ? body["mode"] : json("create");
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : std::string();
  // 4. the text against the mode
  if (mode == "reverse" && !blank) throw ValidationError("图片反推不支持补充要求");
  if (blank && is_text_mode(mode)) throw ValidationError("请输入需要优化的提示词；在线识图优化可在上传图片后留空");
  // 5. the mode
  if (!is_mode(mode)) throw ValidationError("优化类型无效");
  // 6. the image list (taken out of the body, not copied: it holds the images' text)
  json images = json::array();
  if (const auto it = body.find("images"); it != body.end() && !it->is_null()) images = std::move(*it);
  if (!images.is_array() || images.size() > 3 || (is_text_mode(mode) && !images.empty())) {
    throw ValidationError("参考图片无效");
  }
  if (!is_text_mode(mode) && images.empty()) throw ValidationError("请先上传图片");
  // 7. counts and roles per mode
  if (mode == "reverse" && (images.size() != 1 || role_of(images[0]) != "general")) {
    throw ValidationError("图片反推需要一张参考图片");
  }
  if (mode == "outfit" || mode == "head_swap") {
    const std::array<std::string_view, 2> pair = mode == "outfit" ? std::array<std::string_view, 2>{"outfit_person", "outfit_clothing"}
                                                                  : std::array<std::string_view, 2>{"head_person", "head_reference"};
    if (images.size() != 2 || role_of(images[0]) != pair[0] || role_of(images[1]) != pair[1]) {
      throw ValidationError("请先上传两张参考图片");
    }
  }
  // 8. each image, as far as it goes without keeping its pixels
  std::vector<std::string> role_lines;
  ImageCheck check;
  check.max_pixels = mode == "expand" ? 40'000'000 : 20'000'000;
  check.size_error = check.format_error = "参考图片格式或尺寸无效";
  check.full_decode = false;
  for (std::size_t i = 0; i < images.size(); ++i) {
    json& image = images[i];
    const auto label = role_label(role_of(image));
    if (!image.is_object() || !label) throw ValidationError("参考图片无效");
    const auto url = image.find("image");
    if (url == image.end() || !url->is_string() || !has_image_prefix(url->get_ref<const std::string&>())) {
      throw ValidationError("参考图片格式无效");
    }
    std::optional<std::string> bytes;
    {
      const std::string& text = url->get_ref<const std::string&>();
      const std::string_view payload = std::string_view(text).substr(text.find(',') + 1);
      if (payload.size() % 4 != 0) throw ValidationError("参考图片数据无效");
      if (base64_decoded_size(payload) > kImageBytes) {
        if (!decode_base64_strict(payload)) throw ValidationError("参考图片数据无效");
        throw ValidationError("每张图片不能超过 18 MB");
      }
      bytes = decode_base64_strict(payload);
    }
    *url = nullptr;  // the text is not needed again
    if (!bytes) throw ValidationError("参考图片数据无效");
    if (bytes->size() > kImageBytes) throw ValidationError("每张图片不能超过 18 MB");
    ImageInfo info;
    try {
      info = inspect_and_verify_image(*bytes, check);
    } catch (const ValidationError&) {
      throw ValidationError(check.format_error);  // one message for every header refusal
    }
    // The data is checked whole here (nothing kept), so that a picture cut short is refused in this
    // order rather than sent with its rest grey, black or transparent.
    {
      imaging::DecodeSlot slot;
      if (!image_data_whole(*bytes)) throw ValidationError(std::string(kDamaged));
    }
    out.sources.push_back({std::move(*bytes), info.extension});
    role_lines.push_back("第" + std::to_string(i + 1) + "张：" + std::string(*label));
  }
  // 9. the photography switch
  const json photography = body.value("photography_style", json(false));
  if (!photography.is_boolean() || (photography.get<bool>() && mode != "create")) {
    throw ValidationError("摄影风格选项无效");
  }
  // 10. a provider
  PromptEnv env;
  env.config_dir = config_dir;
  if (!configured(env)) throw ValidationError("请先在设置的 AI 助手中配置在线 AI 服务。");
  // What starting the job would refuse.
  check_job_start(env, out.job_id);
  // 11. the texts
  out.instruction = build(config_dir, mode, prompt, role_lines, photography.get<bool>());
  out.system = system_for(config_dir, mode, photography.get<bool>());
  return out;
}

std::string checked_provider_jpeg(const std::string& bytes, std::string_view extension);

// The images for the provider, one at a time: each source's bytes go as soon as its JPEG is made.
std::vector<std::string> provider_images(std::vector<Source>& sources) {
  std::vector<std::string> out;
  for (Source& source : sources) {
    {
      imaging::DecodeSlot slot;
      out.push_back(checked_provider_jpeg(source.bytes, source.extension));
    }
    std::string().swap(source.bytes);
  }
  return out;
}

std::optional<Response> enhance(Request& request, const ServiceContext& service) {
  try {
    // 1. the body: its length and type first; then a place among the two optimisations, so a
    // request beyond them is refused before its body is kept or an image looked at.
    check_json_head(request, kEnhanceBody);
    std::optional<JobSlot> slot = reserve_job_slot();
    if (!slot) {
      drop_body(request, kEnhanceBody);
      return json_error(400, kTwoRunning);
    }
    json body = read_json_body(request, kEnhanceBody);
    std::string().swap(request.body);
    Checked checked = check_enhance(body, service.folders.config_dir);
    body = json();
    // Only now the pixels.
    std::vector<std::string> images = provider_images(checked.sources);
    const std::string id = start_job(env_of(service), checked.instruction, std::move(images), checked.system,
                                     checked.job_id, std::move(*slot));
    return result(200, {{"prompt_id", id}});
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const json::exception&) {
    return json_error(400, kDefaultSafeFallback);
  } catch (const std::exception& e) {
    std::cerr << "prompt enhance failed: " << e.what() << "\n";
    return result(502, {{"error", "提示词优化提交失败"}, {"details", e.what()}});
  }
}

std::optional<Response> enhance_status(Request& request, const ServiceContext& service) {
  const std::string id = request.path.substr(kEnhancePrefix.size());
  const auto status = job_status(env_of(service), id);
  if (!status) return json_error(404, "未找到优化任务");
  return ordered_result(200, *status);
}

std::optional<Response> get_settings(Request&, const ServiceContext& service) {
  return ordered_result(200, public_view(env_of(service)));
}

std::optional<Response> post_settings(Request& request, const ServiceContext& service) {
  return ordered_result(200, save(env_of(service), request.json));
}

std::optional<Response> post_models(Request& request, const ServiceContext& service) {
  return ordered_result(200, fetch_models(env_of(service), request.json));
}

std::optional<Response> post_test(Request& request, const ServiceContext& service) {
  test_connection(env_of(service), request.json);
  return result(200, {{"ok", true}});
}

std::optional<Response> get_agents(Request&, const ServiceContext& service) {
  return ordered_result(200, ordered_json{{"agents", list_agents(service.folders.config_dir)}});
}

std::optional<Response> post_agents(Request& request, const ServiceContext& service) {
  const json& body = request.json;
  return ordered_result(200, ordered_json{{"agents", save_agent(service.folders.config_dir, body.value("id", json()),
                                                                body.value("description", json()))}});
}

// A plain PNG (8 bits or fewer, not interlaced) read by libspng a row at a time straight into
// the shrinker: only a few rows are ever held, whatever the picture's size. Nothing for other
// PNGs, which take the image library's road.
std::optional<vips::VImage> png_rows_shrunk(const std::string& bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32), &spng_ctx_free);
  if (!ctx || spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || ihdr.bit_depth > 8 || ihdr.interlace_method != 0) return std::nullopt;
  spng_trns trns{};
  const bool transparent = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                           ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(ctx.get(), &trns) == 0;
  const int width = static_cast<int>(ihdr.width), height = static_cast<int>(ihdr.height);
  const int bands = transparent ? 4 : 3;
  if (width < 1 || height < 1) return std::nullopt;
  const spng_format format = transparent ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  if (spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE | (transparent ? SPNG_DECODE_TRNS : 0)) != 0) {
    throw ValidationError(std::string(kDamaged));
  }
  const assets::ScaledSize size = assets::fitted_size(width, height, kProviderEdge);
  assets::RowShrinker shrinker(width, height, bands, size);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * bands);
  for (int y = 0; y < height; ++y) {
    const int status = spng_decode_row(ctx.get(), row.data(), row.size());
    if (status != 0 && !(status == SPNG_EOI && y == height - 1)) throw ValidationError(std::string(kDamaged));
    shrinker.add_row(row.data());
  }
  const std::vector<std::uint8_t> pixels = shrinker.finish();
  // Copied into the library's own memory before the rows go away.
  return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(pixels.data()), pixels.size(), size.width, size.height,
                                       bands, VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

// provider_jpeg for a picture whose data was found whole already (check_enhance does it in
// its order, so the route does not decode them twice for it).
std::string checked_provider_jpeg(const std::string& bytes, std::string_view extension) {
  try {
    ensure_image_library();
    // The picture is shrunk first and its colours converted afterwards, on the small copy:
    // a 20 MP photograph is never decoded whole at full size when its format can shrink
    // while loading (JPEG, WEBP).
    const vips::VImage header = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    bool convert = false;
    if (header.get_typeof(VIPS_META_ICC_NAME) != 0) {
      size_t icc_size = 0;
      const void* icc = header.get_blob(VIPS_META_ICC_NAME, &icc_size);
      convert = !imaging::profile_is_srgb_equivalent(std::string_view(static_cast<const char*>(icc), icc_size));
    }
    vips::VImage image;
    const int header_orientation =
        header.get_typeof(VIPS_META_ORIENTATION) != 0 ? header.get_int(VIPS_META_ORIENTATION) : 1;
    std::optional<vips::VImage> streamed;
    if (extension == "png" && header_orientation <= 1) streamed = png_rows_shrunk(bytes);
    if (streamed) {
      image = *streamed;
      if (image.has_alpha()) {
        image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}))
                    .cast(VIPS_FORMAT_UCHAR);
      }
      if (convert) {
        size_t icc_size = 0;
        const void* icc = header.get_blob(VIPS_META_ICC_NAME, &icc_size);
        image = image.copy();
        image.set(VIPS_META_ICC_NAME, nullptr, const_cast<void*>(icc), icc_size);
        image = image.icc_transform("srgb", vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_PERCEPTUAL));
      }
    } else if (extension == "png") {
      // PNG cannot shrink while loading: rows are read top to bottom, transparent parts laid
      // on white in 8 bits (no premultiplied float copy of the picture), then reduced.
      vips::VImage rows = vips::VImage::new_from_buffer(
          bytes.data(), bytes.size(), "",
          vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
      if (rows.has_alpha()) {
        rows = rows.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}))
                   .cast(rows.format());
      }
      const int orientation = rows.get_typeof(VIPS_META_ORIENTATION) != 0 ? rows.get_int(VIPS_META_ORIENTATION) : 1;
      image = rows.thumbnail_image(kProviderEdge, vips::VImage::option()->set("height", kProviderEdge)->set("size", VIPS_SIZE_DOWN))
                  .copy_memory();
      if (orientation >= 2 && orientation <= 8) image = image.autorot();
      if (convert && image.bands() == 3) {
        image = image.icc_transform("srgb", vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_PERCEPTUAL));
      }
    } else {
      VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
      try {
        auto* options =
            vips::VImage::option()->set("height", kProviderEdge)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
        if (convert) options = options->set("export_profile", "srgb")->set("intent", VIPS_INTENT_PERCEPTUAL);
        // thumbnail applies the EXIF orientation and, with size "down", never enlarges.
        image = vips::VImage::thumbnail_buffer(blob, kProviderEdge, options).copy_memory();
      } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
      }
      vips_area_unref(VIPS_AREA(blob));
    }
    // Grey, CMYK and 16-bit pictures alike become 8-bit RGB.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", true));
    // Transparent parts are shown on white, as the page shows them.
    if (image.has_alpha()) image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    void* out = nullptr;
    size_t size = 0;
    if (vips_jpegsave_buffer(image.get_image(), &out, &size, "Q", kProviderQuality, "strip", TRUE, nullptr) != 0 || !out) {
      vips_error_clear();
      throw ValidationError(std::string(kDamaged));
    }
    std::string jpeg(static_cast<const char*>(out), size);
    g_free(out);
    return jpeg;
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception&) {
    vips_error_clear();
    throw ValidationError(std::string(kDamaged));
  }
}

}  // namespace

std::string provider_jpeg(const std::string& bytes, std::string_view extension) {
  // A picture cut short would otherwise reach the provider with its missing part filled in.
  if (!image_data_whole(bytes)) throw ValidationError(std::string(kDamaged));
  return checked_provider_jpeg(bytes, extension);
}

void register_prompt_routes(ServiceContext& service) {
  constexpr GroupHandler handlers[] = {get_settings, post_settings, post_models, post_test,
                                       get_agents,   post_agents,   enhance,     enhance_status};
  RouteDecl rows[std::size(kRows)];
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    rows[i] = kRows[i];
    rows[i].handler = handlers[i];
  }
  service.add_routes(std::span<const RouteDecl>(rows, std::size(rows)));
}

}  // namespace quorvel::backend::prompt
