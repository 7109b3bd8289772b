// PNG images edited in the page (colour editor, cut-out editor, character studio) stored as
// library images through the one image replacement.
#include <mutex>
#include <optional>

#include "backend/library/edited_saves.h"
#include "backend/library/history_store.h"
#include "backend/imaging/image_inspect.h"
#include "backend/imaging/png_srgb.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/core/names.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"
#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxEditedBytes = 104'857'600;  // 100 MiB
constexpr std::string_view kBadImage = "图片过大或格式不支持";
constexpr std::string_view kEditedSaveFailed = "保存失败，请检查图片和保存位置";

std::string new_hex_name(std::string_view prefix) {
  std::string uuid = core::new_uuid();
  std::erase(uuid, '-');
  return std::string(prefix) + uuid + ".png";
}

bool is_cutout_name(std::string_view name) {
  constexpr std::string_view kPrefix = "Quorvel_background_removal_";
  // Accepts only the prefix, exactly 32 lowercase hex digits and ".png". The length check runs
  // first, so the substr covers just the hex part; uppercase hex is rejected.
  if (name.size() != kPrefix.size() + 32 + 4 || !name.starts_with(kPrefix) || !name.ends_with(".png")) return false;
  for (char c : name.substr(kPrefix.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Response save_edited_image(Request& request, EditedKind kind) {
  try {
    const std::string type = lower_ascii(request.header("Content-Type").value_or(""));
    const auto length_text = request.header("Content-Length");
    // A missing or non-numeric Content-Length counts as 0 and is rejected. The type is lowercased
    // and cut at ";", so "image/png; charset=x" passes.
    const std::uint64_t length = length_text ? parse_digits(*length_text).value_or(0) : 0;
    if (type.substr(0, type.find(';')) != "image/png" || length == 0 || length > kMaxEditedBytes) {
      return json_error(400, kBadImage);
    }
    std::optional<std::string> target;
    // Only cutout saves read a filename query. An empty one is treated as absent, and the save
    // gets a fresh name.
    if (kind == EditedKind::Cutout) {
      if (const auto given = request.query_param("filename"); given && !given->empty()) {
        if (!is_cutout_name(*given)) return json_error(400, "图片名称无效");
        target = *given;
      }
    }
    // The body is read only after the header checks pass, with the same 100 MiB limit.
    if (!request.read_body || !request.read_body(kMaxEditedBytes)) return json_error(400, kBadImage);
    ImageCheck check;
    check.allowed_formats = {"png"};
    check.max_pixels = 100'000'000;
    check.size_error = std::string(kBadImage);
    check.format_error = std::string(kBadImage);
    // Only PNG is allowed, up to 100,000,000 pixels. Any verification failure gives one fixed
    // message.
    try {
      inspect_and_verify_image(request.body, check);
    } catch (const ValidationError&) {
      return json_error(400, kBadImage);
    }
    // The bytes stored, and hashed for board names, are those that ensure_png_srgb returns.
    const std::string bytes = ensure_png_srgb(std::move(request.body));
    const fs::path output = engine::active_folders().output_dir;
    std::error_code ec;
    // The output folder is checked after the body is read. A folder that is unset or not a
    // directory answers 503.
    if (output.empty() || !fs::is_directory(output, ec)) return json_error(503, "找不到图片保存位置，请检查设置");
    std::string name;
    if (kind == EditedKind::Board) {
      name = "Quorvel_character_board_" + sha256_hex(bytes) + ".png";
      // The existence check and the write happen under one lock, so two concurrent saves of the
      // same board do not both write the file.
      std::lock_guard lock(sidecar_lock());
      // The same board saved twice is one file.
      if (!status_nofollow(root_dir(output) / name)) replace_image(output, name, bytes);
    } else {
      name = target ? *target : new_hex_name(kind == EditedKind::Cutout ? "Quorvel_background_removal_" : "Quorvel_color_");
      // Colour and cutout saves write under the same lock. A cutout given an existing name is
      // passed to replace_image under that name.
      std::lock_guard lock(sidecar_lock());
      replace_image(output, name, bytes);
    }
    return Response::json(200, {{"filename", name}});
  } catch (const ValidationError& e) {
    // Each validation message goes through safe_chinese_error with the save-failure fallback. File
    // errors answer 400, and anything else answers 500.
    return json_error(400, safe_chinese_error(e, kEditedSaveFailed));
  } catch (const std::system_error&) {
    return json_error(400, kEditedSaveFailed);
  } catch (const std::exception&) {
    return json_error(500, "保存失败，请稍后重试");
  }
}

namespace {

// The kind is fixed at compile time, so each route gets a function of the signature the route
// table takes.
template <EditedKind kind>
std::optional<Response> save(Request& request, const ServiceContext&) {
  return save_edited_image(request, kind);
}

// Each reads its PNG body itself, after a place (the head's checks come first).
const RouteDecl kEditedSaveRoutes[] = {
    {"POST /api/color-save", Guard::Origin, 0, Errors::Own, save<EditedKind::Color>, false, false, {}, Places::Images},
    {"POST /api/cutout-save", Guard::Origin, 0, Errors::Own, save<EditedKind::Cutout>, false, false, {}, Places::Images},
    {"POST /api/character-board-save", Guard::Origin, 0, Errors::Own, save<EditedKind::Board>, false, false, {},
     Places::Images},
};

}  // namespace

void register_edited_save_routes(ServiceContext& service) { service.add_routes(kEditedSaveRoutes); }

}  // namespace quorvel::backend::assets
