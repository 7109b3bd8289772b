#include "backend/core/site_meta.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace quorvel::backend::core {
namespace {

constexpr std::size_t kHeadChars = 4096;
constexpr std::string_view kFeedName = "quorvel-update-feed";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The attributes of one tag's inside ("meta name=… content=…"): quoted values only, since the
// page writes them quoted; an unquoted value ends the scan of that tag.
std::optional<std::string> feed_in_tag(std::string_view tag) {
  std::optional<std::string_view> name;
  std::optional<std::string_view> content;
  std::size_t at = 0;
  while (at < tag.size()) {
    while (at < tag.size() && is_space(tag[at])) ++at;
    const std::size_t key_start = at;
    while (at < tag.size() && !is_space(tag[at]) && tag[at] != '=') ++at;
    const std::string_view key = tag.substr(key_start, at - key_start);
    while (at < tag.size() && is_space(tag[at])) ++at;
    if (key.empty() || at >= tag.size() || tag[at] != '=') {
      if (key.empty()) ++at;
      continue;
    }
    ++at;
    while (at < tag.size() && is_space(tag[at])) ++at;
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) break;
    const char quote = tag[at++];
    const std::size_t end = tag.find(quote, at);
    if (end == std::string_view::npos) break;
    const std::string_view value = tag.substr(at, end - at);
    at = end + 1;
    if (iequals(key, "name")) name = value;
    if (iequals(key, "content")) content = value;
  }
  if (!name || !content || !iequals(trim(*name), kFeedName)) return std::nullopt;
  const std::string_view value = trim(*content);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> update_feed_in_page(std::string_view page) {
  // Count characters, not bytes: cut after the 4096th code point.
  std::size_t chars = 0;
  std::size_t cut = 0;
  while (cut < page.size() && chars < kHeadChars) {
    ++cut;
    while (cut < page.size() && (static_cast<unsigned char>(page[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  const std::string_view head = page.substr(0, cut);
  std::size_t at = 0;
  while ((at = head.find('<', at)) != std::string_view::npos) {
    const std::size_t end = head.find('>', at);
    if (end == std::string_view::npos) break;
    std::string_view tag = head.substr(at + 1, end - at - 1);
    at = end + 1;
    if (tag.size() < 5 || !iequals(tag.substr(0, 4), "meta") || !is_space(tag[4])) continue;
    if (auto feed = feed_in_tag(tag.substr(5))) return feed;
  }
  return std::nullopt;
}

std::optional<std::string> site_update_feed(const std::filesystem::path& site) {
  std::ifstream in(site / "index.html", std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kHeadChars * 4, '\0');  // 4096 characters may take up to four bytes each
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return update_feed_in_page(head);
}

}  // namespace quorvel::backend::core
