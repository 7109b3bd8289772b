// Values the site's page declares for the backend: the update feed address in its head. The model
// source overlay and the program update check both start from it, so one reader serves both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::backend::core {

// The content of <meta name="quorvel-update-feed" content="…"> within the first 4096 characters
// of the page text (either quote style, attributes in either order), trimmed; nullopt when absent
// or empty. The caller applies its own address rules.
std::optional<std::string> update_feed_in_page(std::string_view page);
// The same, read from `<site>/index.html`; nullopt when the file is unreadable.
std::optional<std::string> site_update_feed(const std::filesystem::path& site);

}  // namespace quorvel::backend::core
