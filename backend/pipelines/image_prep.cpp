#include "backend/pipelines/image_prep.h"

#include <lcms2.h>
#include <vips/vips8>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "backend/errors.h"
#include "backend/imaging/jpeg_pieces.h"

namespace quorvel::backend::pipelines {
namespace {

using Profile = imaging::LcmsProfile;
using Transform = imaging::LcmsTransform;

// Metadata that must not travel into a converted file: the orientation has been applied, and
// EXIF, XMP and IPTC blocks could carry it again.
void drop_metadata(vips::VImage& image) {
  std::vector<std::string> names;
  char** fields = vips_image_get_fields(image.get_image());
  for (char** f = fields; f && *f; ++f) {
    const std::string name(*f);
    if (name == VIPS_META_ORIENTATION || name == VIPS_META_EXIF_NAME || name == VIPS_META_XMP_NAME ||
        name == VIPS_META_IPTC_NAME || name.rfind("exif-", 0) == 0 || name == VIPS_META_PHOTOSHOP_NAME) {
      names.push_back(name);
    }
  }
  g_strfreev(fields);
  for (const std::string& name : names) image.remove(name.c_str());
}

const int kPngFilter = VIPS_FOREIGN_PNG_FILTER_SUB;
const int kJpegQuality = 95;

// The sRGB profile libvips converts to (its own built-in one); empty when unavailable.
const std::string& vips_srgb_profile() {
  static const std::string bytes = [] {
    VipsBlob* blob = nullptr;
    if (vips_profile_load("srgb", &blob, nullptr) != 0 || !blob) {
      vips_error_clear();
      return std::string();
    }
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string out(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return out;
  }();
  return bytes;
}

// A JPEG in, a JPEG out: decoded, converted to the same sRGB as the general road, turned and
// encoded in overlapping stages on several threads. Nothing when the file is not one this road
// takes; the general road decides then.
std::optional<std::string> recode_jpeg_to_srgb(std::string_view bytes, std::string_view icc, int orientation) {
  const std::optional<RgbConverter> convert = srgb_converter(icc);
  if (!convert) return std::nullopt;
  JpegPieceSettings settings;
  settings.quality = kJpegQuality;
  settings.icc = srgb_profile_bytes();
  return recode_jpeg(bytes, *convert, orientation, settings);
}

}  // namespace

std::optional<RgbConverter> srgb_converter(std::string_view icc) {
  const std::string& target = vips_srgb_profile();
  if (target.empty()) return std::nullopt;
  Profile source(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  Profile srgb(cmsOpenProfileFromMem(target.data(), static_cast<cmsUInt32Number>(target.size())));
  if (!source || !srgb || cmsGetColorSpace(source.get()) != cmsSigRgbData) return std::nullopt;
  // No cache: the transform is shared by the conversion threads.
  auto transform = std::make_shared<Transform>(cmsCreateTransform(source.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8,
                                                                  INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
  if (!*transform) return std::nullopt;
  return RgbConverter([transform](unsigned char* rgb, std::size_t pixels) {
    cmsDoTransform(transform->get(), rgb, rgb, static_cast<cmsUInt32Number>(pixels));
  });
}

NormalizedImage normalize_image_srgb(std::string bytes, std::string_view extension) {
  NormalizedImage kept{std::move(bytes), std::string(extension), false};
  if (srgb_profile_bytes().empty() || kept.bytes.empty()) return kept;
  try {
    ensure_image_library();
    // Read top to bottom while converting and encoding, so no whole decoded picture is held;
    // a truncated file fails instead of being filled in.
    vips::VImage image = vips::VImage::new_from_buffer(
        kept.bytes.data(), kept.bytes.size(), "",
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return kept;
    size_t icc_size = 0;
    const void* icc = image.get_blob(VIPS_META_ICC_NAME, &icc_size);
    if (profile_is_srgb_equivalent(std::string_view(static_cast<const char*>(icc), icc_size))) return kept;

    const int orientation =
        image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
    if (extension == "jpg" && image.bands() == 3 && image.format() == VIPS_FORMAT_UCHAR) {
      if (std::optional<std::string> out = recode_jpeg_to_srgb(
              kept.bytes, std::string_view(static_cast<const char*>(icc), icc_size),
              orientation >= 2 && orientation <= 8 ? orientation : 1)) {
        return {std::move(*out), "jpg", true};
      }
    }

    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", true));
    const int colour_bands = image.has_alpha() ? image.bands() - 1 : image.bands();
    if (colour_bands != 3) return kept;
    // LittleCMS (inside libvips) converts the colour bands; the alpha band passes through as is.
    vips::VImage converted =
        image.icc_transform("srgb", vips::VImage::option()
                                        ->set("embedded", true)
                                        ->set("intent", VIPS_INTENT_PERCEPTUAL)
                                        ->set("depth", 8));
    if (converted.format() != VIPS_FORMAT_UCHAR) converted = converted.cast(VIPS_FORMAT_UCHAR);
    // Turning the picture needs it whole: it is decoded and converted top to bottom into
    // memory (the transform running alongside the decoder), then turned while encoding.
    if (orientation >= 2 && orientation <= 8) converted = converted.copy_memory().autorot();
    converted = converted.copy();
    drop_metadata(converted);
    const std::string& profile = srgb_profile_bytes();
    converted.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(profile.data()), profile.size());

    const bool alpha = converted.has_alpha();
    void* out = nullptr;
    size_t out_size = 0;
    NormalizedImage result;
    if (alpha || extension != "jpg") {
      // Upload intermediates favour speed over size: fast deflate and one fixed row filter
      // (trying every filter on every row costs more than it saves at this level).
      vips_pngsave_buffer(converted.get_image(), &out, &out_size, "compression", 1, "filter",
                          kPngFilter, nullptr);
      result.extension = "png";
    } else {
      // 4:2:0 chroma, as common photo tools write at this quality.
      vips_jpegsave_buffer(converted.get_image(), &out, &out_size, "Q", kJpegQuality, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_ON, nullptr);
      result.extension = "jpg";
    }
    if (!out) {
      vips_error_clear();
      return kept;
    }
    result.bytes.assign(static_cast<const char*>(out), out_size);
    g_free(out);
    result.converted = true;
    return result;
  } catch (const std::exception&) {
    vips_error_clear();
    return kept;
  }
}

ImageInfo inspect_header(std::string_view bytes, ImageCheck check) {
  check.full_decode = false;
  return inspect_and_verify_image(bytes, check);
}

NormalizedImage verified_normalized(std::string bytes, std::string_view extension, const ImageCheck& check) {
  DecodeSlot slot;
  // Verified before the colour conversion, which would decode data cut short with its rest filled in.
  if (check.full_decode && !image_data_whole(bytes)) throw ValidationError(std::string(kBrokenImageMessage));
  return normalize_image_srgb(std::move(bytes), extension);
}

PreparedImage prepare_request_image(const nlohmann::json& value, std::size_t byte_limit,
                                    const DataUrlMessages& messages, const ImageCheck& check) {
  std::string bytes = decode_data_url(value, byte_limit, messages);
  PreparedImage prepared;
  prepared.info = inspect_header(bytes, check);
  prepared.image = verified_normalized(std::move(bytes), prepared.info.extension, check);
  return prepared;
}

}  // namespace quorvel::backend::pipelines
