/*
 * Serialises the LittleCMS sRGB profile once and tests other ICC profiles against it by
 * transforming three probe colours from the profile into sRGB.
 */
#include "backend/imaging/srgb_profile.h"

#include <lcms2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace quorvel::backend::imaging {
namespace {

using Profile = LcmsProfile;
using Transform = LcmsTransform;

}  // namespace

const std::string& srgb_profile_bytes() {
  static const std::string bytes = [] {
    Profile profile(cmsCreate_sRGBProfile());
    if (!profile) return std::string();
    cmsUInt32Number size = 0;
    // Two passes: the call with a null buffer reports the size, the second writes the profile into
    // a string of that size.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0) return std::string();
    std::string out(size, '\0');
    if (!cmsSaveProfileToMem(profile.get(), out.data(), &size)) return std::string();
    return out;
  }();
  return bytes;
}

bool profile_is_srgb_equivalent(std::string_view icc) {
  Profile source(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  Profile srgb(cmsCreate_sRGBProfile());
  if (!source || !srgb) throw std::runtime_error("colour profile unreadable");
  if (cmsGetColorSpace(source.get()) != cmsSigRgbData) throw std::runtime_error("not an RGB profile");
  Transform transform(
      cmsCreateTransform(source.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
  if (!transform) throw std::runtime_error("no colour transform");
  // Strong red, green and blue as RGB triples, transformed together as three pixels.
  constexpr std::array<unsigned char, 9> kProbe{220, 40, 40, 40, 220, 40, 40, 40, 220};
  std::array<unsigned char, 9> out{};
  cmsDoTransform(transform.get(), kProbe.data(), out.data(), 3);
  for (std::size_t i = 0; i < kProbe.size(); ++i) {
    // Every channel may differ by at most 1: a probe value of 220 coming back as 221 still
    // matches, 222 does not.
    if (std::abs(int{out[i]} - int{kProbe[i]}) > 1) return false;
  }
  return true;
}

}  // namespace quorvel::backend::imaging
