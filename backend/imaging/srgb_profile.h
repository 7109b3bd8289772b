// The standard sRGB profile and the check that tells an ICC profile equivalent to it: what
// colour normalisation on upload and the engine-free sRGB decode both decide with.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::backend::imaging {

// The standard sRGB profile (LittleCMS), built once; empty when it could not be built.
const std::string& srgb_profile_bytes();

// True when the ICC profile maps the three probe colours to sRGB within 1 on every channel.
// Throws std::runtime_error for a profile that is unreadable or not RGB.
bool profile_is_srgb_equivalent(std::string_view icc);

}  // namespace quorvel::backend::imaging
