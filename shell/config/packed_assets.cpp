/*
 * Finds a packed entry by key in the generated table and decompresses just that entry from the
 * shared blob, on every call and with no cache. Served pages, injected scripts and the icon all go
 * through this one lookup.
 */
#include "shell/config/packed_assets.h"

#include <brotli/decode.h>

namespace quorvel::shell::config {

namespace {

std::optional<std::string> unpack_entry(std::string_view key) {
  const auto blob = packed_asset_blob();
  for (const PackedAsset& a : packed_assets()) {
    if (a.key != key) continue;
    // An entry whose range would run past the end of the blob gives nothing.
    if (a.offset + a.size > blob.size()) return std::nullopt;
    return brotli_unpack(blob.subspan(a.offset, a.size), a.raw_size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> brotli_unpack(std::span<const std::uint8_t> packed, std::size_t raw_size) {
  std::string out(raw_size, '\0');
  std::size_t size = raw_size;
  // The decoder reports the length it produced in size; a decode failure or any length other than
  // raw_size gives nothing.
  if (BrotliDecoderDecompress(packed.size(), packed.data(), &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != raw_size)
    return std::nullopt;
  return out;
}

std::optional<std::string> PackagedAssets::get(std::string_view key) const {
  // Keys such as "inject:page_api.js" lack the slash and so are never served.
  if (!key.starts_with('/')) return std::nullopt;
  return unpack_entry(key);
}

std::string injected_script(std::string_view name) {
  return unpack_entry("inject:" + std::string(name)).value_or("");
}

std::vector<std::string> injected_script_digests() {
  std::vector<std::string> out;
  for (const PackedAsset& a : packed_assets()) {
    if (!a.digest.empty()) out.emplace_back(a.digest);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> product_icon_png() {
  auto bytes = unpack_entry("/icon.png");
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace quorvel::shell::config
