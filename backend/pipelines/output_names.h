// Output file names of the image library: the save prefixes per route, the names the backend
// gives images it saves itself, the library name rule, and the node ids of a stored graph that
// the history reader falls back on when an image carries no settings record.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvel::backend::pipelines {

// What a library image came from; each has its save prefix and save node.
enum class Output {
  QwenCreate,  // /api/generate with qwen_image_2_1
  ZImage,      // /api/generate with z_image_turbo, both variants
  Flux,        // /api/generate with flux2_klein
  Moss,        // /api/generate with moss_image
  Img2Img,
  Retouch,
  Restore,
  Upscale,
  Outfit,
  HeadSwap,
  Expand,
  Remove,
  Edit,
  Repaint,
  EmptyRepaint,  // the remove graph saving as a repaint
};

// The engine names a result `<prefix>_<counter>_.png` from its save node's prefix.
struct OutputKind {
  Output output;
  std::string_view prefix;
  std::string_view save_node;
};

inline constexpr std::string_view kProductPrefix = "Quorvel";

inline constexpr std::array<OutputKind, 15> kOutputKinds{{
    {Output::QwenCreate, "Quorvel", "479"},
    {Output::ZImage, "Quorvel_zimage", "9"},
    {Output::Flux, "Quorvel_flux", "9"},
    {Output::Moss, "Quorvel_moss", "9"},
    {Output::Img2Img, "Quorvel_img2img", "9"},
    {Output::Retouch, "Quorvel_retouch", "6"},
    {Output::Restore, "Quorvel_restore", "613"},
    {Output::Upscale, "Quorvel_upscale", "6"},
    {Output::Outfit, "Quorvel_outfit", "227"},
    {Output::HeadSwap, "Quorvel_head_swap", "565"},
    {Output::Expand, "Quorvel_expand", "331"},
    {Output::Remove, "Quorvel_remove", "38"},
    {Output::Edit, "Quorvel_edit", "422"},
    {Output::Repaint, "Quorvel_repaint", "370"},
    {Output::EmptyRepaint, "Quorvel_repaint", "38"},
}};

constexpr const OutputKind& output_kind(Output output) {
  for (const auto& kind : kOutputKinds) {
    if (kind.output == output) return kind;
  }
  return kOutputKinds[0];  // unreachable: every Output has a row (the test checks)
}

// Library images sit directly in the output folder and match `Quorvel_[A-Za-z0-9_-]+\.png`.
bool is_library_name(std::string_view name);
// Names of test and benchmark runs of earlier versions: never listed, counted or cleaned.
bool is_hidden_library_name(std::string_view name);
// Files of the earlier outfit tool, read but never written.
inline constexpr std::string_view kLegacyBodySwapPrefix = "Quorvel_body_swap_";

// Images the backend saves itself. `hex32` is a random UUID's 32 lower-case hex digits;
// `sha256_hex` the 64 of the PNG bytes (such a name is written once and never replaced).
// Anything else is a programming fault: std::invalid_argument.
std::string colour_image_name(std::string_view hex32);
std::string background_removal_image_name(std::string_view hex32);
std::string character_board_image_name(std::string_view sha256_hex);

// Node ids of a stored graph that the history reader reads, per output kind. "Legacy" ids
// belong to graphs of earlier versions that stored images may still carry.
namespace history_nodes {
// Quorvel (qwen create)
inline constexpr std::string_view kQwenTransparentPrompt = "9011";  // value: the user's text of a transparent run
inline constexpr std::string_view kQwenPrompt = "500";              // value
inline constexpr std::string_view kQwenNegative = "493";            // negative_prompt
inline constexpr std::string_view kQwenResolution = "498";          // aspect_ratio (first word), megapixels
inline constexpr std::string_view kQwenLatent = "502";              // batch_size
inline constexpr std::string_view kQwenGuider = "485";              // cfg
inline constexpr std::string_view kQwenSeed = "490";                // seed
inline constexpr std::string_view kUpscaleResult = "9003";          // present: upscaled; else its scale (default 4)
inline constexpr std::string_view kUpscaleFactor = "9019";          // b, when 9020 is the SeedVR2 upscaler
inline constexpr std::string_view kUpscaler = "9020";
// Quorvel_zimage, Quorvel_flux, Quorvel_moss without their record
inline constexpr std::string_view kFluxPrompt = "13";        // text; also the photography graph's first sampler
inline constexpr std::string_view kMossPrompt = "106";       // text
inline constexpr std::string_view kPhotographyPrompt = "4";  // text, when 13 has noise_seed
inline constexpr std::string_view kZImagePrompt = "27";      // text
inline constexpr std::string_view kFluxSeed = "21";          // noise_seed
inline constexpr std::string_view kSamplerSeed = "3";        // seed, steps
inline constexpr std::string_view kPhotographyUpscaler = "78";
// Tools
inline constexpr std::string_view kImg2ImgSeed = "21";  // noise_seed
inline constexpr std::string_view kRetouchPrompt = "13", kRetouchSource = "14", kRetouchSeed = "21",
                                  kRetouchSamplerSeed = "9";
inline constexpr std::string_view kRestoreSource = "601", kRestoreRedraw = "616", kRestoreUpscaler = "9026";
inline constexpr std::string_view kUpscaleSource = "14", kUpscaleRefine = "9";
inline constexpr std::array<std::string_view, 4> kOutfit{"172", "223", "116", "70"};  // source, reference, prompt, seed
inline constexpr std::array<std::string_view, 4> kOutfitLegacy{"607", "598", "623", "622"};
inline constexpr std::array<std::string_view, 4> kHeadSwap{"470", "475", "496", "490"};
inline constexpr std::array<std::string_view, 4> kHeadSwapLegacy{"29", "30", "11", "34"};
// Other tool outputs: the first present of each list.
inline constexpr std::array<std::string_view, 4> kPromptNodes{"500", "352", "427", "359"};  // value
inline constexpr std::array<std::string_view, 4> kSourceNodes{"425", "369", "193", "339"};  // image
inline constexpr std::array<std::string_view, 5> kSeedNodes{"490", "357", "373", "454", "388"};  // seed
inline constexpr std::string_view kExpandPadding = "338";  // 左, 右, 上, 下
}  // namespace history_nodes

}  // namespace quorvel::backend::pipelines
