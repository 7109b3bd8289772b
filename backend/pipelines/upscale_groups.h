// The detail-upscale node groups that creation graphs append behind their image (SeedVR2 with
// an exact final size), and the video-memory profile that sizes SeedVR2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::pipelines {

// How SeedVR2 is sized for this machine's graphics card.
struct VramProfile {
  int blocks_to_swap = 0;
  bool swap_io_components = false;
  std::string attention_mode = "sdpa";
};
// From the card's total memory in MB (0 when unknown).
VramProfile vram_profile_for(long long total_mb);
// The profile of this machine: the card's memory is read once per process, the attention
// mode is the probe's answer for the engine in use.
VramProfile vram_profile();

// Appends the detail-upscale group: `image` is a link ["id", slot]; the result (node 9003) is
// exactly the size source's size times `scale` (2 or 4; any other throws ValidationError). The
// caller points its save node at 9003.
void add_seedvr2_nodes(nlohmann::json& graph, const nlohmann::json& image, int scale, const VramProfile& profile,
                       const nlohmann::json& size_source = nullptr);

// The alpha-preserving variant for the text-to-image template: splits the decoder's alpha,
// upscales colour and alpha apart and joins them; save node 479 then saves node 9016.
void add_seedvr2_upscale(nlohmann::json& graph, int scale, const VramProfile& profile);

// The realism upscale: refines the image at a working size (long edge 1024-1536) with six Flux
// steps, colour-matches the refine to the working image, puts the unrefined pixels of logos and
// text back, then runs the detail upscale to the image's own size times `scale` (node 9003).
// Without a seed the refine's noise seed is a fresh random one.
void add_realism_upscale_nodes(nlohmann::json& graph, const nlohmann::json& image, int scale,
                               const VramProfile& profile, std::optional<std::uint64_t> seed = std::nullopt);

namespace realism_upscale {
inline constexpr std::string_view kSourceSize = "15";
inline constexpr std::string_view kWorkingRange = "603";
inline constexpr std::string_view kWorkingRangeSize = "604";
inline constexpr std::string_view kWorkingImage = "10";
inline constexpr std::string_view kWorkingSize = "16";
inline constexpr std::string_view kModel = "1";
inline constexpr std::string_view kConsistencyLora = "18";
inline constexpr std::string_view kDetailLora = "19";
inline constexpr std::string_view kTextEncoder = "2";
inline constexpr std::string_view kPrompt = "13";
inline constexpr std::string_view kZeroPrompt = "4";
inline constexpr std::string_view kVae = "8";
inline constexpr std::string_view kEncode = "3";
inline constexpr std::string_view kPositive = "5";
inline constexpr std::string_view kNegative = "17";
inline constexpr std::string_view kLatent = "20";
inline constexpr std::string_view kNoise = "21";
inline constexpr std::string_view kSamplerSelect = "22";
inline constexpr std::string_view kScheduler = "23";
inline constexpr std::string_view kGuider = "24";
inline constexpr std::string_view kSampler = "9";  // sampling and previews
inline constexpr std::string_view kDecode = "11";
inline constexpr std::string_view kColourMatch = "12";
inline constexpr std::string_view kPurge = "30";
inline constexpr std::string_view kSamLoader = "31";
inline constexpr std::string_view kDinoLoader = "32";
inline constexpr std::string_view kSegment = "33";
inline constexpr std::string_view kMasks = "34";
inline constexpr std::string_view kGrownMask = "35";
inline constexpr std::string_view kProtected = "36";
inline constexpr std::string_view kPromptText =
    "4K超清真实商业微距摄影，去除AI平滑塑料感与渲染涂抹感，严格保持原图主体造型、结构比例、文字标识、色彩与光影构图完全一致；"
    "若包含人物则还原干净细腻的真实皮肤毛孔与发丝纹理，若为产品或静物则还原真实细腻的皮革纹路、翻毛皮绒毛、金属拉丝、织物编织、"
    "木材石材肌理、玻璃陶瓷或食物烘焙酥皮微纹理，细节锐利自然，无伪影噪点。";
}  // namespace realism_upscale

}  // namespace quorvel::backend::pipelines
