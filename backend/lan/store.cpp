#include "backend/lan/store.h"

#include "backend/atomic_file.h"
#include "backend/lan/rules.h"
#include "common/text.h"

namespace quorvel::backend::lan {

std::map<std::string, long long> live_sessions(const nlohmann::json& object, long long now) {
  std::map<std::string, long long> out;
  const auto it = object.find("sessions");
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [hash, expiry] : it->items()) {
    if (!expiry.is_number() || expiry.is_boolean()) continue;
    const double value = expiry.get<double>();
    if (!(value > static_cast<double>(now))) continue;
    out[hash] = expiry.is_number_float() ? static_cast<long long>(value) : expiry.get<long long>();
  }
  return out;
}

LanAccessConfig config_from_json(const nlohmann::json& object, long long now) {
  LanAccessConfig config;
  if (!object.is_object()) return config;
  const auto enabled = object.find("enabled");
  config.enabled = enabled != object.end() && enabled->is_boolean() && enabled->get<bool>();
  const auto code = object.find("code");
  if (code != object.end() && code->is_string() && utf8_length(code->get<std::string>()) >= kMinStoredCode) {
    config.code = code->get<std::string>();
  }
  const auto port = object.find("port");
  if (port != object.end() && port->is_number_integer()) {
    const long long p = port->get<long long>();
    if (p >= 1024 && p <= 65535) config.port = static_cast<int>(p);
  }
  config.sessions = live_sessions(object, now);
  return config;
}

LanAccessConfig ConfigFile::read(long long now) const {
  std::error_code ec;
  const auto facts = platform::file_facts(path_, ec);
  if (!facts || !facts->is_regular) return {};
  const Key key{facts->inode, facts->size, facts->mtime_ns};
  std::lock_guard guard(cache_lock_);
  if (cached_key_ != key) {
    const auto object = read_json_file(path_);
    cached_object_ = object ? *object : nlohmann::json();
    cached_key_ = key;
  }
  return config_from_json(cached_object_, now);
}

nlohmann::json ConfigFile::read_strict() const {
  StrictReadMessages messages;
  messages.busy = kBusyMessage;
  messages.unreadable = kUnreadableMessage;
  messages.damaged = kDamagedMessage;
  messages.non_object_is_empty = true;
  const auto object = read_json_file(path_, true, messages);
  return object ? *object : nlohmann::json::object();
}

void ConfigFile::write(const nlohmann::json& object) const {
  AtomicWriteOptions options;
  options.mode = 0600;  // it holds the access code
  write_json_atomic(path_, object, 2, options);
}

}  // namespace quorvel::backend::lan
