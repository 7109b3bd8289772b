// What leaves the machine in a diagnostics bundle: secret-looking settings values replaced,
// and personal or secret text (home folder, login name, keys, tokens) masked in every string.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::backend::maintenance {

// Objects at any depth: a value whose key holds, ignoring case, "key", "token", "secret",
// "password", "passcode" or "auth" becomes "***" when set (not empty, null, false or zero),
// else ""; lists are walked; other values stay.
nlohmann::ordered_json redact(const nlohmann::ordered_json& value);

// Adds a source of a secret value that bundles mask wherever it appears (the local-network
// access code registers here); an empty value is skipped.
void add_secret_source(std::function<std::string()> source);

// Masks personal and secret text.
class Scrubber {
 public:
  // `home` becomes "~", `login` as a whole path segment "<user>"; each of `secrets` is masked.
  Scrubber(std::string home, std::string login, std::vector<std::string> secrets);
  // The scrubber of this process: its home folder and login name, the desktop token and the
  // registered secret sources.
  static Scrubber for_this_process(std::vector<std::string> extra_secrets = {});

  std::string text(std::string_view input) const;
  // Every string value (keys stay) of a JSON value.
  nlohmann::ordered_json json(const nlohmann::ordered_json& value) const;

 private:
  std::string home_;
  std::string login_;
  std::vector<std::string> secrets_;
};

}  // namespace quorvel::backend::maintenance
