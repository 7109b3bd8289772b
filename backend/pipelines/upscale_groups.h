// The detail-upscale node groups that creation graphs append behind their image (SeedVR2 with
// an exact final size), and the video-memory profile that sizes SeedVR2.
#pragma once

#include <string>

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
// The profile of this machine, computed once per process.
const VramProfile& vram_profile();

// Appends the detail-upscale group: `image` is a link ["id", slot]; the result (node 9003) is
// exactly the size source's size times `scale` (2 or 4; any other throws ValidationError). The
// caller points its save node at 9003.
void add_seedvr2_nodes(nlohmann::json& graph, const nlohmann::json& image, int scale, const VramProfile& profile,
                       const nlohmann::json& size_source = nullptr);

// The alpha-preserving variant for the text-to-image template: splits the decoder's alpha,
// upscales colour and alpha apart and joins them; save node 479 then saves node 9016.
void add_seedvr2_upscale(nlohmann::json& graph, int scale, const VramProfile& profile);

}  // namespace quorvel::backend::pipelines
