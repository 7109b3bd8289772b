// Node ids and input names of the workflow templates (backend/workflows/*.json) that the
// creation and tool routes patch, the ids of the groups they add in code, and the id sets of
// the progress watcher's stage mapping. Pure data: the ids are a contract between the
// templates, the graph builders, the job tracker and stored images (output_names.h holds the
// history reader's), so each is written once, here. The template test checks every entry
// against the template files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::backend::nodes {

// One input of one node of a template or built graph.
struct NodeInput {
  std::string_view node;
  std::string_view input;
};

// One template file: its stem (`workflows/<stem>.json`) and node count as shipped.
struct TemplateFile {
  std::string_view stem;
  size_t nodes;
};

inline constexpr std::string_view kWorkflowsFolder = "workflows";

// Templates whose stems the model inventory skips (none is shipped; older sites had them).
inline constexpr std::array<std::string_view, 2> kInventorySkippedStems{"body_swap", "prompt_optimizer"};

namespace text_to_image {
inline constexpr TemplateFile kFile{"text_to_image", 16};
inline constexpr std::string_view kSampler = "482";
inline constexpr std::string_view kDecoder = "481";  // the alpha-preserving upscale splits behind it
inline constexpr std::string_view kSave = "479";
inline constexpr NodeInput kSaveImages{"479", "images"};
inline constexpr NodeInput kPrefix{"479", "filename_prefix"};
inline constexpr NodeInput kPrompt{"500", "value"};
inline constexpr NodeInput kNegative{"493", "negative_prompt"};
inline constexpr NodeInput kAspectRatio{"498", "aspect_ratio"};
inline constexpr NodeInput kMegapixels{"498", "megapixels"};
inline constexpr NodeInput kBatch{"502", "batch_size"};
inline constexpr NodeInput kCfg{"485", "cfg"};
inline constexpr NodeInput kSeed{"490", "seed"};
// Added by the route for a transparent result: the user's own prompt, marked for the cut-out.
inline constexpr std::string_view kTransparentMarker = "9011";
inline constexpr std::array kPatched{kSaveImages, kPrefix,     kPrompt, kNegative, kAspectRatio,
                                     kMegapixels, kBatch,      kCfg,    kSeed};
}  // namespace text_to_image

namespace z_image_turbo {
inline constexpr TemplateFile kFile{"z_image_turbo", 10};
inline constexpr std::string_view kSampler = "3";
inline constexpr std::string_view kSave = "9";
inline constexpr std::string_view kModelLoader = "28";  // the enhancement LoRAs hang behind it
inline constexpr NodeInput kSaveImages{"9", "images"};
inline constexpr NodeInput kPrefix{"9", "filename_prefix"};
inline constexpr NodeInput kSeed{"3", "seed"};
inline constexpr NodeInput kSteps{"3", "steps"};
inline constexpr NodeInput kWidth{"13", "width"};
inline constexpr NodeInput kHeight{"13", "height"};
inline constexpr NodeInput kBatch{"13", "batch_size"};
inline constexpr NodeInput kPrompt{"27", "text"};
inline constexpr NodeInput kSamplingModel{"11", "model"};  // re-linked to the last enhancement LoRA
// Added by the route when enhancing.
inline constexpr std::string_view kEnhanceLoraFirst = "80";
inline constexpr std::string_view kEnhanceLoraSecond = "81";
inline constexpr std::array kPatched{kSaveImages, kPrefix, kSeed,   kSteps,        kWidth,
                                     kHeight,     kBatch,  kPrompt, kSamplingModel};
}  // namespace z_image_turbo

namespace photography_original {
inline constexpr TemplateFile kFile{"photography_original", 49};
inline constexpr std::string_view kFirstSampler = "13";
inline constexpr std::string_view kSecondSampler = "14";
inline constexpr std::string_view kSave = "9";
inline constexpr NodeInput kCustomSize{"20", "启用自定义尺寸"};
inline constexpr NodeInput kWidth{"20", "宽度"};
inline constexpr NodeInput kHeight{"20", "高度"};
inline constexpr NodeInput kPrompt{"4", "text"};
inline constexpr NodeInput kSeed{"13", "noise_seed"};
inline constexpr NodeInput kUpscaleSeed{"78", "seed"};
inline constexpr NodeInput kDitModel{"82", "model"};
inline constexpr NodeInput kBlocksToSwap{"82", "blocks_to_swap"};
inline constexpr NodeInput kSwapIoComponents{"82", "swap_io_components"};
inline constexpr NodeInput kAttentionMode{"82", "attention_mode"};
// The upscale's seed stays fixed whatever the job's seed.
inline constexpr std::int64_t kUpscaleSeedValue = 4044656537;
inline constexpr std::array kPatched{kCustomSize, kWidth,    kHeight,       kPrompt,           kSeed,
                                     kUpscaleSeed, kDitModel, kBlocksToSwap, kSwapIoComponents, kAttentionMode};
}  // namespace photography_original

namespace moss_image {
inline constexpr TemplateFile kFile{"moss_image", 11};
inline constexpr std::string_view kSampler = "3";
inline constexpr std::string_view kDecoder = "8";  // the detail upscale goes behind it
inline constexpr std::string_view kSave = "9";
inline constexpr std::string_view kModelLoader = "101";
inline constexpr std::string_view kStyleLora = "104";  // removed without enhancement
inline constexpr NodeInput kSaveImages{"9", "images"};
inline constexpr NodeInput kPrefix{"9", "filename_prefix"};
inline constexpr NodeInput kSeed{"3", "seed"};
inline constexpr NodeInput kWidth{"108", "width"};
inline constexpr NodeInput kHeight{"108", "height"};
inline constexpr NodeInput kBatch{"108", "batch_size"};
inline constexpr NodeInput kPrompt{"106", "text"};
inline constexpr NodeInput kNegative{"107", "text"};
inline constexpr NodeInput kGuidanceModel{"105", "model"};  // linked to 101 when 104 goes
inline constexpr std::array kPatched{kSaveImages, kPrefix, kSeed,     kWidth,        kHeight,
                                     kBatch,      kPrompt, kNegative, kGuidanceModel};
}  // namespace moss_image

// Loaded by no route: it names the Flux.2 Klein files for the model inventory. The Flux graph
// builder uses the same ids.
namespace flux_klein {
inline constexpr TemplateFile kFile{"flux_klein", 13};
inline constexpr std::string_view kSampler = "3";
inline constexpr std::string_view kSave = "9";
inline constexpr NodeInput kPrompt{"13", "text"};
inline constexpr NodeInput kNoiseSeed{"21", "noise_seed"};
inline constexpr NodeInput kGuiderModel{"24", "model"};
inline constexpr std::array kPatched{kPrompt, kNoiseSeed, kGuiderModel};
}  // namespace flux_klein

namespace retouch {
inline constexpr TemplateFile kFile{"retouch", 24};
inline constexpr std::string_view kSampler = "9";
inline constexpr std::string_view kDecoder = "11";  // the detail upscale goes behind it
inline constexpr std::string_view kSave = "6";
inline constexpr std::string_view kSizeSource = "14";
// Removed when the detail upscale takes over the scaling back.
inline constexpr std::array<std::string_view, 2> kRemovedWithUpscale{"15", "25"};
inline constexpr NodeInput kSaveImages{"6", "images"};
inline constexpr NodeInput kPrefix{"6", "filename_prefix"};
inline constexpr NodeInput kImage{"14", "image"};
inline constexpr NodeInput kPrompt{"13", "text"};
inline constexpr NodeInput kSeed{"21", "noise_seed"};
inline constexpr std::array kPatched{kSaveImages, kPrefix, kImage, kPrompt, kSeed};
}  // namespace retouch

namespace restore {
inline constexpr TemplateFile kFile{"restore", 38};
inline constexpr std::string_view kSave = "613";
inline constexpr std::string_view kFit = "604";    // the doubled image fitted to 3072
inline constexpr std::string_view kBlend = "640";  // the redraw with a part of the source
inline constexpr NodeInput kSaveImages{"613", "images"};
inline constexpr NodeInput kImage{"601", "image"};
inline constexpr NodeInput kBlocksToSwap{"9002", "blocks_to_swap"};
inline constexpr NodeInput kSwapIoComponents{"9002", "swap_io_components"};
inline constexpr NodeInput kAttentionMode{"9002", "attention_mode"};
inline constexpr NodeInput kUpscaleSeed{"9026", "seed"};  // the job seed modulo 2147483647
inline constexpr NodeInput kImageDenoise{"616", "denoise"};
inline constexpr NodeInput kImageSeed{"616", "seed"};
inline constexpr NodeInput kFaceDenoise{"612", "denoise"};
inline constexpr NodeInput kFaceSeed{"612", "seed"};
inline constexpr NodeInput kFaceDestination{"644", "destination"};
inline constexpr std::int64_t kUpscaleSeedModulus = 2147483647;
// Removed when both strengths are 0: the redraw, protection and face groups.
inline constexpr std::array<std::string_view, 25> kRedrawNodes{
    "605", "606", "607", "608", "609", "610", "611", "612", "614", "615", "616", "618", "620",
    "623", "624", "625", "626", "627", "638", "639", "640", "642", "643", "644", "645"};
inline constexpr std::array kPatched{kSaveImages,   kImage,       kBlocksToSwap, kSwapIoComponents,
                                     kAttentionMode, kUpscaleSeed, kImageDenoise, kImageSeed,
                                     kFaceDenoise,  kFaceSeed,    kFaceDestination};
}  // namespace restore

// Outfit and head swap share one handler; their constants sit side by side.
namespace outfit {
inline constexpr TemplateFile kFile{"outfit", 19};
inline constexpr std::string_view kSampler = "70";
inline constexpr std::string_view kSave = "227";
inline constexpr std::string_view kUpscaleBehind = "200";
inline constexpr std::string_view kInstructionWriter = "230";
// Removed when the user's requirement replaces the written instruction.
inline constexpr std::array<std::string_view, 3> kInstructionNodes{"228", "229", "230"};
inline constexpr NodeInput kSaveImages{"227", "images"};
inline constexpr NodeInput kPrefix{"227", "filename_prefix"};
inline constexpr NodeInput kPerson{"172", "image"};
inline constexpr NodeInput kReference{"223", "image"};
inline constexpr NodeInput kSeed{"70", "seed"};
inline constexpr NodeInput kPrompt{"116", "prompt"};
inline constexpr NodeInput kInstructionRequest{"230", "prompt"};
inline constexpr std::array kPatched{kSaveImages, kPrefix, kPerson, kReference, kSeed, kPrompt, kInstructionRequest};
}  // namespace outfit

namespace head_swap {
inline constexpr TemplateFile kFile{"head_swap", 20};
inline constexpr std::string_view kSampler = "490";
inline constexpr std::string_view kSave = "565";
inline constexpr std::string_view kUpscaleBehind = "487";
inline constexpr NodeInput kSaveImages{"565", "images"};
inline constexpr NodeInput kPrefix{"565", "filename_prefix"};
inline constexpr NodeInput kPerson{"470", "image"};
inline constexpr NodeInput kReference{"475", "image"};
inline constexpr NodeInput kSeed{"490", "seed"};
inline constexpr NodeInput kPrompt{"496", "prompt"};
inline constexpr std::array kPatched{kSaveImages, kPrefix, kPerson, kReference, kSeed, kPrompt};
}  // namespace head_swap

namespace outpaint {
inline constexpr TemplateFile kFile{"outpaint", 26};
inline constexpr std::string_view kSampler = "334";
inline constexpr std::string_view kSave = "331";
inline constexpr NodeInput kPrefix{"331", "filename_prefix"};
inline constexpr NodeInput kImage{"339", "image"};
inline constexpr NodeInput kLeft{"338", "左"};
inline constexpr NodeInput kRight{"338", "右"};
inline constexpr NodeInput kTop{"338", "上"};
inline constexpr NodeInput kBottom{"338", "下"};
inline constexpr NodeInput kPrompt{"352", "value"};
inline constexpr NodeInput kMaxEdge{"337", "值"};
inline constexpr NodeInput kStrength{"346", "strength_model"};
inline constexpr NodeInput kFeather{"336", "遮罩羽化百分比"};
inline constexpr NodeInput kSeed{"357", "seed"};
inline constexpr std::array kPatched{kPrefix, kImage,    kLeft,     kRight,   kTop, kBottom,
                                     kPrompt, kMaxEdge, kStrength, kFeather, kSeed};
}  // namespace outpaint

// The remove template; also the graph of an empty repaint, which saves under the repaint prefix.
namespace remove {
inline constexpr TemplateFile kFile{"remove", 23};
inline constexpr std::string_view kSampler = "270";
inline constexpr std::string_view kSave = "38";
inline constexpr NodeInput kPrefix{"38", "filename_prefix"};
inline constexpr NodeInput kImage{"193", "image"};
inline constexpr NodeInput kMask{"900", "image"};
inline constexpr NodeInput kSeed{"373", "seed"};
inline constexpr NodeInput kMaxEdge{"288", "值"};
inline constexpr NodeInput kFeather{"212", "遮罩羽化百分比"};
inline constexpr std::array kPatched{kPrefix, kImage, kMask, kSeed, kMaxEdge, kFeather};
}  // namespace remove

namespace repaint {
inline constexpr TemplateFile kFile{"repaint", 22};
inline constexpr std::string_view kSampler = "274";
inline constexpr std::string_view kSave = "370";
inline constexpr NodeInput kPrefix{"370", "filename_prefix"};
inline constexpr NodeInput kImage{"369", "image"};
inline constexpr NodeInput kMask{"900", "image"};
inline constexpr NodeInput kPrompt{"359", "value"};
inline constexpr NodeInput kNegative{"255", "negative_prompt"};
inline constexpr NodeInput kMaxEdge{"368", "值"};
inline constexpr NodeInput kFeather{"252", "遮罩羽化百分比"};
inline constexpr NodeInput kStrength{"258", "strength_model"};
inline constexpr NodeInput kSeed{"388", "seed"};
inline constexpr std::array kPatched{kPrefix, kImage, kMask, kPrompt, kNegative, kMaxEdge, kFeather, kStrength, kSeed};
}  // namespace repaint

namespace edit {
inline constexpr TemplateFile kFile{"edit", 21};
inline constexpr std::string_view kSampler = "444";
inline constexpr std::string_view kSave = "422";
inline constexpr std::string_view kUpscaleBehind = "469";
inline constexpr NodeInput kSaveImages{"422", "images"};
inline constexpr NodeInput kPrefix{"422", "filename_prefix"};
inline constexpr NodeInput kImage{"425", "image"};
inline constexpr NodeInput kPrompt{"427", "value"};
inline constexpr NodeInput kNegative{"430", "negative_prompt"};
inline constexpr NodeInput kMaxEdge{"448", "最大尺寸"};
inline constexpr NodeInput kStrength{"459", "strength_model"};
inline constexpr NodeInput kSeed{"454", "seed"};
inline constexpr std::array kPatched{kSaveImages, kPrefix, kImage, kPrompt, kNegative, kMaxEdge, kStrength, kSeed};
}  // namespace edit

// Every shipped template, in file-name order (the order the model inventory reads them).
inline constexpr std::array<TemplateFile, 13> kTemplates{
    edit::kFile,    flux_klein::kFile,           head_swap::kFile, moss_image::kFile, outfit::kFile,
    outpaint::kFile, photography_original::kFile, remove::kFile,    repaint::kFile,    restore::kFile,
    retouch::kFile, text_to_image::kFile,        z_image_turbo::kFile};

// Node ids added in code behind a template's image (the detail upscale groups, shared by
// several routes): the SeedVR2 loaders, the size arithmetic, the upscaler and the final
// exact resize that the save node then takes.
namespace detail_upscale {
inline constexpr std::string_view kDitLoader = "9002";
inline constexpr std::string_view kVaeLoader = "9017";
inline constexpr std::string_view kShortestSide = "9018";
inline constexpr std::string_view kResolution = "9019";
inline constexpr std::string_view kUpscaler = "9020";
inline constexpr std::string_view kSize = "9021";
inline constexpr std::string_view kWidth = "9022";
inline constexpr std::string_view kHeight = "9023";
inline constexpr std::string_view kResult = "9003";
// The alpha-preserving variant of text_to_image.
inline constexpr std::string_view kSplitAlpha = "9012";
inline constexpr std::string_view kAlphaToImage = "9013";
inline constexpr std::string_view kAlphaScale = "9014";
inline constexpr std::string_view kAlphaToMask = "9015";
inline constexpr std::string_view kJoinAlpha = "9016";
}  // namespace detail_upscale

// The progress watcher's stage mapping: which executing node means which stage.
namespace stage_nodes {
inline constexpr std::array<std::string_view, 7> kDefaultSamplers{"482", "334", "270", "444", "274", "34", "490"};
inline constexpr std::array<std::string_view, 12> kUpscaling{"9002", "9017", "9020", "9024", "9025", "9026",
                                                             "604",  "622",  "82",   "83",   "78",   "76"};
inline constexpr std::array<std::string_view, 7> kRefining{"616", "612", "9118", "47", "31", "32", "33"};
inline constexpr std::array<std::string_view, 18> kFinishing{"481", "479", "347", "336", "331", "272",
                                                             "212", "38",  "429", "903", "422", "256",
                                                             "252", "370", "137", "200", "487", "469"};
inline constexpr std::string_view kRecognizing = "230";
inline constexpr std::string_view kPreparing = "9105";
inline constexpr std::string_view kUpscaleResult = "9003";
inline constexpr std::string_view kPhotographyTiles = "80";  // upscaling while 13 and 14 are the samplers
}  // namespace stage_nodes

// Save nodes in the order the job status looks for a job's images.
inline constexpr std::array<std::string_view, 13> kOutputPriority{"479", "331", "38",  "422", "370", "629", "227",
                                                                  "32",  "565", "461", "613", "6",   "9"};

}  // namespace quorvel::backend::nodes
