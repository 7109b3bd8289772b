// The standard sRGB profile and the check that tells an ICC profile equivalent to it: what
// colour normalisation on upload and the engine-free sRGB decode both decide with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <lcms2.h>

namespace quorvel::backend::imaging {

// LittleCMS handles that close themselves.
struct LcmsProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct LcmsTransformCloser {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using LcmsProfile = std::unique_ptr<void, LcmsProfileCloser>;
using LcmsTransform = std::unique_ptr<void, LcmsTransformCloser>;

// The standard sRGB profile (LittleCMS), built once; empty when it could not be built.
const std::string& srgb_profile_bytes();

// True when the ICC profile maps the three probe colours to sRGB within 1 on every channel.
// Throws std::runtime_error for a profile that is unreadable or not RGB.
bool profile_is_srgb_equivalent(std::string_view icc);

}  // namespace quorvel::backend::imaging
