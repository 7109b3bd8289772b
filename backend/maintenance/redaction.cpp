#include "backend/maintenance/redaction.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include "common/file_text.h"
#include "platform/system_load.h"

namespace quorvel::backend::maintenance {
namespace {

constexpr std::array<std::string_view, 6> kSecretKeyParts = {"key", "token", "secret", "password", "passcode", "auth"};
constexpr std::array<std::string_view, 5> kSecretQueryNames = {"key", "token", "secret", "password", "code"};
constexpr std::string_view kMask = "***";
// Literal secrets shorter than this are not masked: they would hit ordinary text.
constexpr size_t kMinSecretLength = 4;
// An "sk-" key has at least this many characters after the prefix.
constexpr size_t kMinSkKeyLength = 16;

bool secret_key(std::string_view key) {
  const std::string lower = lower_ascii(key);
  for (std::string_view part : kSecretKeyParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

bool is_set(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool token_char(char c) {
  return alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
bool key_char(char c) { return alnum(c) || c == '_' || c == '-'; }
bool name_char(char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; }
bool value_end(char c) {
  return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

bool iequals_at(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::string replace_literal(std::string text, std::string_view secret) {
  if (secret.size() < kMinSecretLength) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
    text.replace(at, secret.size(), kMask);
  }
  return text;
}

// "Bearer <token>" → "Bearer ***".
std::string mask_bearer(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (iequals_at(text, i, "bearer") && (i == 0 || !alnum(text[i - 1]))) {
      size_t j = i + 6;
      size_t spaces = j;
      while (spaces < text.size() && (text[spaces] == ' ' || text[spaces] == '\t')) ++spaces;
      size_t end = spaces;
      while (end < text.size() && token_char(text[end])) ++end;
      if (spaces > j && end > spaces) {
        out.append(text.substr(i, spaces - i));
        out.append(kMask);
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// "sk-" followed by a long run of key characters → "sk-***".
std::string mask_sk_keys(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "sk-") == 0 && (i == 0 || !key_char(text[i - 1]))) {
      size_t end = i + 3;
      while (end < text.size() && key_char(text[end])) ++end;
      if (end - i - 3 >= kMinSkKeyLength) {
        out.append("sk-");
        out.append(kMask);
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// "scheme://user:pass@host" → "scheme://***@host".
std::string mask_user_info(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "://") == 0) {
      size_t end = i + 3;
      while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != '@' &&
             !value_end(text[end])) {
        ++end;
      }
      if (end < text.size() && text[end] == '@' && end > i + 3) {
        out.append("://");
        out.append(kMask);
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// "?key=value" or "&token=value" (also names ending in those words) → "=***".
std::string mask_query_values(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    out += text[i];
    if (text[i] != '?' && text[i] != '&') {
      ++i;
      continue;
    }
    size_t name_end = i + 1;
    while (name_end < text.size() && name_char(text[name_end])) ++name_end;
    if (name_end > i + 1 && name_end < text.size() && text[name_end] == '=') {
      const std::string name = lower_ascii(text.substr(i + 1, name_end - i - 1));
      bool secret = false;
      for (std::string_view word : kSecretQueryNames) secret = secret || name.ends_with(word);
      size_t value_stop = name_end + 1;
      while (value_stop < text.size() && !value_end(text[value_stop])) ++value_stop;
      if (secret && value_stop > name_end + 1) {
        out.append(text.substr(i + 1, name_end - i));
        out.append(kMask);
        i = value_stop;
        continue;
      }
    }
    ++i;
  }
  return out;
}

// The home folder at a path boundary → "~".
std::string replace_home(std::string text, const std::string& home) {
  if (home.size() < 2) return text;
  for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at)) {
    const size_t after = at + home.size();
    if (after < text.size() && name_char(text[after])) {
      at = after;
      continue;
    }
    text.replace(at, home.size(), "~");
    at += 1;
  }
  return text;
}

// The login name as a whole path segment → "<user>".
std::string replace_login(std::string text, const std::string& login) {
  if (login.empty()) return text;
  for (size_t at = text.find(login); at != std::string::npos; at = text.find(login, at)) {
    const size_t after = at + login.size();
    const bool before_ok = at > 0 && (text[at - 1] == '/' || text[at - 1] == '\\');
    const bool after_ok = after == text.size() || !name_char(text[after]);
    if (before_ok && after_ok) {
      text.replace(at, login.size(), "<user>");
      at += 6;
    } else {
      at = after;
    }
  }
  return text;
}

std::mutex sources_lock;
std::vector<std::function<std::string()>>& secret_sources() {
  static std::vector<std::function<std::string()>> sources;
  return sources;
}

}  // namespace

void add_secret_source(std::function<std::string()> source) {
  std::lock_guard guard(sources_lock);
  secret_sources().push_back(std::move(source));
}

nlohmann::ordered_json redact(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : value) list.push_back(redact(item));
    return list;
  }
  if (!value.is_object()) return value;
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, item] : value.items()) {
    if (secret_key(key)) {
      object[key] = is_set(item) ? std::string(kMask) : std::string();
    } else {
      object[key] = redact(item);
    }
  }
  return object;
}

Scrubber::Scrubber(std::string home, std::string login, std::vector<std::string> secrets)
    : home_(std::move(home)), login_(std::move(login)), secrets_(std::move(secrets)) {
  while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
}

Scrubber Scrubber::for_this_process(std::vector<std::string> extra_secrets) {
  const platform::CurrentUser user = platform::current_user();
  if (const char* token = std::getenv("QUORVEL_DESKTOP_TOKEN")) extra_secrets.emplace_back(token);
  std::vector<std::function<std::string()>> sources;
  {
    std::lock_guard guard(sources_lock);
    sources = secret_sources();
  }
  for (const auto& source : sources) {
    try {
      if (std::string value = source(); !value.empty()) extra_secrets.push_back(std::move(value));
    } catch (const std::exception&) {
      // A source that cannot answer masks nothing; the bundle is still built.
    }
  }
  return Scrubber(user.home, user.login, std::move(extra_secrets));
}

std::string Scrubber::text(std::string_view input) const {
  std::string out(input);
  for (const std::string& secret : secrets_) out = replace_literal(std::move(out), secret);
  out = mask_bearer(out);
  out = mask_sk_keys(out);
  out = mask_user_info(out);
  out = mask_query_values(out);
  out = replace_home(std::move(out), home_);
  return replace_login(std::move(out), login_);
}

nlohmann::ordered_json Scrubber::json(const nlohmann::ordered_json& value) const {
  if (value.is_string()) return text(value.get<std::string>());
  if (value.is_array()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : value) list.push_back(json(item));
    return list;
  }
  if (value.is_object()) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value.items()) object[key] = json(item);
    return object;
  }
  return value;
}

}  // namespace quorvel::backend::maintenance
