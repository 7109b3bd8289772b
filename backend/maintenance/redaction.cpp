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

// Names whose value is a secret in free text ("api_key = ...", "token: ...", JSON members):
// the whole name, or its end after "_", "-", "." or a camel-case hump (apiKey, X-Auth-Token).
// Nothing looser: log text is full of "keys", "tokens" and "tokenizer".
constexpr std::array<std::string_view, 8> kSecretNameEnds = {"key",    "apikey", "token",  "secret",
                                                             "password", "passwd", "passcode", "auth"};

bool secret_name(std::string_view name) {
  const std::string lower = lower_ascii(name);
  for (std::string_view word : kSecretNameEnds) {
    if (!lower.ends_with(word)) continue;
    const size_t start = lower.size() - word.size();
    if (start == 0) return true;
    const char before = name[start - 1];
    if (before == '_' || before == '-' || before == '.') return true;
    const char first = name[start];
    if (first >= 'A' && first <= 'Z' && before >= 'a' && before <= 'z') return true;
  }
  return false;
}

bool unquoted_value_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '&' || c == ')' ||
         c == ']' || c == '}' || c == '>' || c == '#' || c == '"' || c == '\'' || c == '\\';
}

size_t backslashes_before(std::string_view text, size_t at, size_t floor) {
  size_t count = 0;
  while (at > floor + count && text[at - count - 1] == '\\') ++count;
  return count;
}

// Where a quoted value that starts at `from` (just after its opening quote) ends: the offset of
// its closing quote mark, or the end of the line when it has none. `escaped` is a value quoted
// with \" (JSON text inside a JSON string): its own quote marks come as \\\" and close as \".
size_t quoted_value_end(std::string_view text, size_t from, char quote, bool escaped) {
  for (size_t at = from; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\n' || c == '\r') return at;
    if (c != quote) continue;
    const size_t slashes = backslashes_before(text, at, from);
    if (escaped ? slashes % 4 == 1 : slashes % 2 == 0) return escaped ? at - 1 : at;
  }
  return text.size();
}

// `name = value`, `"name": "value"`, `name: value` with a secret name → the value masked.
std::string mask_named_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!name_char(text[i]) || (i > 0 && name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && name_char(text[end])) ++end;
    out.append(text.substr(i, end - i));
    const bool secret = secret_name(text.substr(i, end - i));
    i = end;
    if (!secret) continue;
    size_t at = end;
    if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == '"') {
      at += 2;
    } else if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      ++at;
    }
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at >= text.size() || (text[at] != '=' && text[at] != ':')) continue;
    if (at + 1 < text.size() && text[at + 1] == text[at]) continue;  // "==", "::"
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t value = at, value_stop = at;
    if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == '"') {
      value = at + 2;
      value_stop = quoted_value_end(text, value, '"', true);
    } else if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      value = at + 1;
      value_stop = quoted_value_end(text, value, text[at], false);
    } else {
      while (value_stop < text.size() && !unquoted_value_end(text[value_stop])) ++value_stop;
    }
    if (value_stop == value || text.substr(value, value_stop - value).starts_with(kMask)) continue;
    out.append(text.substr(end, value - end));
    out.append(kMask);
    i = value_stop;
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
  out = mask_named_values(out);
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
    for (const auto& [key, item] : value.items()) {
      const bool hidden = secret_name(key) && item.is_string() && !item.get_ref<const std::string&>().empty();
      object[key] = hidden ? nlohmann::ordered_json(kMask) : json(item);
    }
    return object;
  }
  return value;
}

}  // namespace quorvel::backend::maintenance
