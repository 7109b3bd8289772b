#include "common/site_fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>

#include "common/file_text.h"
#include "common/build_info.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool top_level_member(const std::string& name) {
  if (name.starts_with("test_")) return false;
  if (name == "version.json" || name == "model_sources.json") return true;
  const std::string l = lower_ascii(name);
  return ends_with(l, ".py") || ends_with(l, ".js") || ends_with(l, ".css") || ends_with(l, ".html");
}

}  // namespace

std::vector<std::string> site_fingerprint_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (top_level_member(name)) names.push_back(std::move(name));
  }
  const fs::path workflows = folder / "workflows";
  ec.clear();
  if (fs::is_directory(workflows, ec)) {
    for (fs::recursive_directory_iterator it(workflows, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      std::string rel = it->path().lexically_relative(folder).generic_string();
      if (ends_with(rel, ".json")) names.push_back(std::move(rel));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> site_fingerprint(const fs::path& folder, bool strict, std::string_view build) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const char zero = '\0';
  for (const std::string& name : site_fingerprint_names(folder)) {
    const auto data = read_file_bytes(folder / name);
    if (!data) {
      if (strict) return std::nullopt;
      continue;
    }
    EVP_DigestUpdate(ctx.get(), name.data(), name.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    EVP_DigestUpdate(ctx.get(), data->data(), data->size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
  }
  // The backend's code is not in the site folder, so the build id stands in for it.
  const std::string_view id = build.empty() ? build_id() : build;
  constexpr std::string_view kEntry = "backend-build";
  EVP_DigestUpdate(ctx.get(), kEntry.data(), kEntry.size());
  EVP_DigestUpdate(ctx.get(), &zero, 1);
  EVP_DigestUpdate(ctx.get(), id.data(), id.size());
  EVP_DigestUpdate(ctx.get(), &zero, 1);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return to_hex(std::span<const std::uint8_t>(digest.data(), len));
}

}  // namespace quorvel
