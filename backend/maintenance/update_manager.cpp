/*
 * Checks an HTTPS release feed, downloads and verifies a newer program, and stages it beside a
 * pending-update record. The update routes reach these functions through one shared UpdateManager.
 * A check fetches the feed, turns each entry into a ReleaseEntry and offers the newest one only if
 * it is newer than version.json. An install repeats that check and then starts a detached thread
 * that streams the file into a uniquely named .part file while hashing it. The thread then
 * verifies the file, renames it and writes the record. Progress lives in state_ under lock_. Each
 * run carries a number and a cancel flag, so a cancelled or replaced run can no longer change that
 * state.
 */
#include "backend/maintenance/update_manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "backend/atomic_file.h"
#include "backend/core/site_meta.h"
#include "backend/errors.h"
#include "backend/maintenance/busy_guard.h"
#include "backend/http/system_rows.h"
#include "backend/net/http_client.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"
#include "common/file_text.h"
#include "common/launch_contract.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/leftovers.h"
#include "platform/process.h"
#include "common/json_read.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User-facing messages, carried as the text of UpdateFailure or ValidationError and later shown as
// the run's error or the check's reply.
constexpr std::string_view kFeedInvalid = "更新源地址无效";
constexpr std::string_view kFeedNotHttps = "更新源地址必须为有效的 HTTPS 链接";
constexpr std::string_view kFileNotHttps = "更新程序地址必须为有效的 HTTPS 链接";
constexpr std::string_view kUnsafeRedirect = "更新源重定向到了不安全的地址";
constexpr std::string_view kFeedUnreachable = "无法连接更新源，请检查网络后重试";
constexpr std::string_view kFeedTimeout = "连接更新源超时，请稍后重试";
constexpr std::string_view kFeedFormat = "更新清单格式无效";
constexpr std::string_view kBadCurrent = "当前版本号格式异常，无法检查更新";
constexpr std::string_view kNoRelease = "更新清单中未找到有效的程序版本";
constexpr std::string_view kUpToDate = "已是最新版本";
constexpr std::string_view kCancelled = "已取消更新下载";
constexpr std::string_view kTooLarge = "新版程序大小超出清单声明，已中止下载";
constexpr std::string_view kIncomplete = "新版程序未下载完整，请重试";
constexpr std::string_view kNotProgram = "下载的文件不是有效的 Linux 程序，已中止更新";
constexpr std::string_view kDigestMismatch = "新版程序校验值不匹配，已中止更新";
constexpr std::string_view kDownloadFailed = "下载新版本失败，请检查网络后重试";
constexpr std::string_view kStagingFailed = "更新准备失败";
constexpr std::string_view kBusyCheckFailed = "检查任务状态失败";
constexpr std::string_view kCheckFailed = "无法检查在线更新";

// The feed and download limits are used as both the connect timeout and the no-data timeout;
// kPublishEvery throttles progress updates, and kMaxChanges caps how many changelog rows are read.
constexpr std::chrono::milliseconds kFeedLimit = 15s;
constexpr std::chrono::milliseconds kDownloadLimit = 30s;
constexpr std::chrono::milliseconds kPublishEvery = 200ms;
constexpr std::size_t kMaxChanges = 30;

// A failure whose text is the user's message.
struct UpdateFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A redirect to an address the update may not follow.
struct UnsafeRedirect : std::runtime_error {
  // Thrown from the redirect check in update_request, so a redirect to a non-HTTPS or credentialed
  // address aborts the fetch with this message.
  UnsafeRedirect() : std::runtime_error(std::string(kUnsafeRedirect)) {}
};

// Reading version.json and the record is serialised within the process.
std::mutex& file_lock() {
  // A function-local static, so one mutex is shared by current_version, update_status and the
  // record write in download, and it is built on first use.
  static std::mutex lock;
  return lock;
}

// Accepts only URLs that net::parse_hop reads as https, with a non-empty host and no user-info
// part; any parse exception counts as rejection rather than propagating.
bool https_without_user_info(const std::string& url) {
  try {
    const net::Hop hop = net::parse_hop(url);
    return hop.scheme == "https" && !hop.host.empty() && !hop.user_info;
  } catch (const std::exception&) {
    return false;
  }
}

// Trims ASCII whitespace first, then keeps a prefix limited by utf8_prefix to `chars`, so every
// feed text has a bounded length.
std::string cut(std::string_view text, std::size_t chars) { return std::string(utf8_prefix(trim_ascii(text), chars)); }

// The first of `keys` holding a non-empty text, cut.
std::string first_text(const nlohmann::json& object, std::initializer_list<const char*> keys, std::size_t chars) {
  // Keys are tried in the given order, and a key whose value is blank after trimming falls through
  // to the next one, e.g. {"text":"  ","desc":"Fix"} yields "Fix".
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    std::string value = cut(it->get<std::string>(), chars);
    if (!value.empty()) return value;
  }
  return {};
}

// The first of changes, changelog or features that holds an array is used, and later keys are
// ignored even if the first array yields nothing.
nlohmann::ordered_json normalise_changes(const nlohmann::json& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const nlohmann::json* list = nullptr;
  for (const char* key : {"changes", "changelog", "features"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_array()) {
      list = &*it;
      break;
    }
  }
  if (!list) return out;
  // The cap counts input rows, not kept rows, so skipped rows among the first 30 still use up the
  // limit.
  for (std::size_t i = 0; i < list->size() && i < kMaxChanges; ++i) {
    const nlohmann::json& row = (*list)[i];
    if (row.is_string()) {
      std::string text = cut(row.get<std::string>(), 240);
      if (!text.empty()) out.push_back(std::move(text));
    } else if (row.is_object()) {
      std::string title = first_text(row, {"title"}, 80);
      std::string text = first_text(row, {"text", "desc", "description"}, 240);
      // Object rows with neither a title nor a text are dropped; rows that are neither strings nor
      // objects are dropped silently.
      if (title.empty() && text.empty()) continue;
      out.push_back({{"type", first_text(row, {"type", "tag"}, 20)}, {"title", std::move(title)}, {"text", std::move(text)}});
    }
  }
  return out;
}

// Only lowercase hex is accepted, which is why the feed digest is passed through lower_ascii
// before this check.
bool update_is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string url_path_lower(const std::string& url) {
  // Drops the query and fragment before lowercasing, so a path ending in "/App.ZIP" followed by
  // "?dl=1" still ends with ".zip".
  std::string path = url.substr(0, url.find_first_of("?#"));
  return lower_ascii(path);
}

// The request both downloads share: headers, redirects, proxy, trust.
net::Request update_request(const std::string& url, std::chrono::milliseconds limit) {
  net::Request request;
  request.url = url;
  request.headers = {std::string("User-Agent: ") + kUpdateUserAgent, "Cache-Control: no-cache"};
  request.max_redirects = 5;
  request.rule.schemes = {"https"};
  request.rule.allow_user_info = false;
  request.rule.addresses = net::AddressRule::any;
  request.rule.check = [](const net::Hop& hop) {
    // Hop index 0 is the address the caller gave, which is already validated; only later hops from
    // redirects are checked here.
    if (hop.index > 0 && (hop.scheme != "https" || hop.user_info || hop.host.empty())) throw UnsafeRedirect();
  };
  // Loopback origins are always reached directly; others through the system's proxy.
  request.proxy.use = net::ProxyRule::Use::system;
  request.limits.connect = limit;
  request.limits.no_data = limit;
  return request;
}

nlohmann::json fetch_feed(const std::string& url) {
  net::Request request = update_request(url, kFeedLimit);
  // The feed size cap makes an oversized feed fail as too_large, which is reported below as a
  // format error rather than a network one.
  request.limits.max_bytes = kMaxFeedBytes;
  net::Response reply;
  try {
    reply = net::fetch(request);
  } catch (const net::FetchError& e) {
    // Transport failures are grouped into three user messages; any other kind, including timeouts,
    // falls to the default branch.
    switch (e.kind) {
      case net::FetchFailure::too_large:
        throw UpdateFailure(std::string(kFeedFormat));
      case net::FetchFailure::network:
      case net::FetchFailure::not_found:
      case net::FetchFailure::refused_address:
        throw UpdateFailure(std::string(kFeedUnreachable));
      case net::FetchFailure::refused_scheme:
      case net::FetchFailure::refused_user_info:
      case net::FetchFailure::bad_redirect:
        throw UpdateFailure(std::string(kUnsafeRedirect));
      default:
        throw UpdateFailure(std::string(kFeedTimeout));
    }
  }
  // A non-2xx status is reported with its number, e.g. a 503 reply puts "HTTP 503" into the
  // message.
  if (reply.status < 200 || reply.status >= 300) {
    throw UpdateFailure("更新源暂时不可用（HTTP " + std::to_string(reply.status) + "）");
  }
  // Invalid UTF-8 is rejected before JSON parsing, and read_json's discarded value marks a parse
  // failure.
  if (!is_valid_utf8(reply.body)) throw UpdateFailure(std::string(kFeedFormat));
  nlohmann::json doc = read_json(reply.body);
  if (doc.is_discarded()) throw UpdateFailure(std::string(kFeedFormat));
  return doc;
}

std::string local_now() { return format_local_time("%Y-%m-%dT%H:%M:%S"); }

bool active(const std::string& state) {
  // These states mark a run in progress; install refuses to start while one holds, and cancel
  // covers all of them except applying.
  return state == "checking" || state == "downloading" || state == "verifying" || state == "applying";
}

// The process id in "<name>.<pid>.<ms>.part", or nothing.
std::optional<platform::ProcessId> part_owner(const std::string& name) {
  // Example: "<prefix>1.2.0.exe.4242.123456.part" loses ".part", the last dot isolates "123456",
  // the dot before it isolates "4242", and that text is parsed as the process id.
  if (!name.starts_with(kStagedPrefix) || !name.ends_with(".part")) return std::nullopt;
  const std::string stem = name.substr(0, name.size() - 5);
  const auto ms_dot = stem.rfind('.');
  // ms_dot == 0 is rejected so that ms_dot - 1 below cannot wrap around.
  if (ms_dot == std::string::npos || ms_dot == 0) return std::nullopt;
  const auto pid_dot = stem.rfind('.', ms_dot - 1);
  if (pid_dot == std::string::npos) return std::nullopt;
  return platform::process_id_from_text(std::string_view(stem).substr(pid_dot + 1, ms_dot - pid_dot - 1));
}

// Owns an OpenSSL digest context for one streaming SHA-256; failure to create or initialise it is
// thrown as bad_alloc, and copying is deleted so the context is freed exactly once.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Finalises the digest, so it is called once after every update, and returns the digest as hex
  // text.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    return to_hex(std::span<const std::uint8_t>(digest, length));
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

UpdatePlaces update_places(const fs::path& site, const fs::path& config_dir) {
  UpdatePlaces places;
  places.site = site;
  // Self-update is possible only when the environment variable names a non-blank directory;
  // otherwise staging goes to config_dir/updates and can_self_update is false.
  const char* named = std::getenv(kEnvUpdateDir);
  const std::string dir = named ? trim_text(named) : std::string();
  places.can_self_update = !dir.empty();
  places.update_dir = dir.empty() ? config_dir / "updates" : fs::path(dir);
  return places;
}

std::optional<std::string> current_version(const fs::path& site) {
  // Held while reading so the read never runs at the same time as the record write in download,
  // which uses the same lock.
  std::lock_guard guard(file_lock());
  const auto text = read_file_bytes(site / "version.json");
  if (!text) return std::nullopt;
  const auto doc = read_json(*text);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  // A missing file, non-object JSON or a missing or non-string "version" all give nullopt, and
  // callers treat that as an unknown installed version.
  return trim_text(it->get<std::string>());
}

std::string configured_feed(const fs::path& site) {
  const auto feed = core::site_update_feed(site);
  // Both a missing feed and a non-HTTPS one are validation errors, which are distinct from the
  // UpdateFailure cases raised while fetching.
  if (!feed) throw ValidationError(std::string(kFeedInvalid));
  if (!https_without_user_info(*feed)) throw ValidationError(std::string(kFeedNotHttps));
  return *feed;
}

// Returns nullopt for any entry that is malformed or unusable, so select_release skips it. The one
// exception is a file address that resolves to something other than HTTPS: that throws and fails
// the whole check.
std::optional<ReleaseEntry> normalise_entry(const nlohmann::json& entry, const std::string& feed_url) {
  if (!entry.is_object()) return std::nullopt;
  ReleaseEntry out;
  const auto version = entry.find("version");
  if (version == entry.end() || !version->is_string()) return std::nullopt;
  const auto triple = parse_program_version(version->get_ref<const std::string&>());
  if (!triple) return std::nullopt;
  out.version = version->get<std::string>();
  out.triple = *triple;

  const auto file = entry.find("file");
  if (file == entry.end() || !file->is_string()) return std::nullopt;
  const std::string file_text = trim_text(file->get<std::string>());
  if (file_text.empty()) return std::nullopt;
  // Relative file paths are resolved against the feed URL, so "app.exe" in a feed is fetched from
  // the feed's own directory.
  const auto joined = net::resolve_location(feed_url, file_text);
  if (!joined || !https_without_user_info(*joined)) throw ValidationError(std::string(kFileNotHttps));
  out.file_url = *joined;

  const auto sha = entry.find("sha256");
  if (sha == entry.end() || !sha->is_string()) return std::nullopt;
  out.sha256 = lower_ascii(sha->get<std::string>());
  if (!update_is_hex64(out.sha256)) return std::nullopt;
  // A placeholder entry skips the kind check below and is never offered by select_release.
  out.placeholder = out.sha256 == std::string(64, '0');

  const auto size = entry.find("size");
  // is_number_integer excludes floats and booleans, so "size": 1.5 or true drops the entry.
  if (size == entry.end() || !size->is_number_integer()) return std::nullopt;  // booleans are not numbers here
  // Unsigned values are taken as they are; signed ones must be at least 1 before the cast, so a
  // negative size cannot wrap into a huge unsigned value.
  if (size->is_number_unsigned()) {
    out.size = size->get<std::uint64_t>();
  } else {
    const auto value = size->get<std::int64_t>();
    if (value < 1) return std::nullopt;
    out.size = static_cast<std::uint64_t>(value);
  }
  // Caps the size at kMaxProgramBytes, which also caps the download in download().
  if (out.size < 1 || out.size > kMaxProgramBytes) return std::nullopt;

  if (!out.placeholder) {
    // An explicit "kind" must be "exe" in any case; without one, a file path ending in .zip is
    // refused.
    if (const auto kind = entry.find("kind"); kind != entry.end()) {
      if (!kind->is_string() || lower_ascii(trim_ascii(kind->get<std::string>())) != "exe") return std::nullopt;
    } else if (url_path_lower(out.file_url).ends_with(".zip")) {
      return std::nullopt;
    }
  }

  out.changes = normalise_changes(entry);
  out.released_at = first_text(entry, {"released_at", "published_at"}, 40);
  out.title = first_text(entry, {"title"}, 120);
  out.notes = first_text(entry, {"notes"}, 2000);
  return out;
}

ReleaseCheck select_release(const nlohmann::json& feed, const std::optional<std::string>& current,
                            const std::string& feed_url) {
  // A missing or unparsable installed version blocks the check before the feed is even read.
  const auto current_triple = current ? parse_program_version(*current) : std::nullopt;
  if (!current_triple) throw UpdateFailure(std::string(kBadCurrent));
  if (!feed.is_object()) throw UpdateFailure(std::string(kFeedFormat));

  std::vector<const nlohmann::json*> raw;
  // Entries are collected in feed order: releases, then patches, then the feed object itself when
  // it carries version and file at top level.
  for (const char* key : {"releases", "patches"}) {
    const auto it = feed.find(key);
    if (it == feed.end() || !it->is_array()) continue;
    for (const auto& item : *it) raw.push_back(&item);
  }
  if (feed.contains("version") && feed.contains("file")) raw.push_back(&feed);

  std::vector<ReleaseEntry> entries;
  for (const nlohmann::json* item : raw) {
    auto entry = normalise_entry(*item, feed_url);
    if (!entry) continue;
    // Duplicates are matched by the exact version string, and the first valid occurrence wins.
    const bool seen = std::any_of(entries.begin(), entries.end(),
                                  [&](const ReleaseEntry& e) { return e.version == entry->version; });
    if (!seen) entries.push_back(std::move(*entry));
  }
  if (entries.empty()) throw UpdateFailure(std::string(kNoRelease));
  // Sorted newest first; stable_sort keeps feed order among equal triples, so the earlier entry
  // wins such ties.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ReleaseEntry& a, const ReleaseEntry& b) { return a.triple > b.triple; });

  const ReleaseEntry& newest = entries.front();
  ReleaseCheck check;
  // Only the newest entry is considered. If it is a placeholder or not above the installed
  // version, nothing is offered, even if an older entry is newer than installed. Example:
  // installed 1.2.0 against newest 1.3.0 offers 1.3.0.
  if (newest.placeholder || newest.triple <= *current_triple) {
    check.reply = {{"current_version", *current},
                   {"available", false},
                   {"latest_version", newest.version},
                   {"message", kUpToDate}};
    return check;
  }
  check.reply = {{"current_version", *current}, {"available", true},        {"version", newest.version},
                 {"latest_version", newest.version}, {"size", newest.size},     {"sha256", newest.sha256},
                 {"title", newest.title},           {"released_at", newest.released_at}, {"notes", newest.notes},
                 {"changes", newest.changes},       {"file_url", newest.file_url}};
  // A set `offered` is what install uses to decide whether to start a download.
  check.offered = newest;
  return check;
}

nlohmann::ordered_json OnlineState::to_json() const {
  return {{"state", state},   {"version", version}, {"downloaded", downloaded}, {"total", total},
          {"speed", speed},   {"error", error},     {"notes", notes},           {"result", result}};
}

nlohmann::ordered_json update_status(const UpdatePlaces& places) {
  const auto current = current_version(places.site);
  nlohmann::ordered_json pending;
  PendingRead read;
  {
    std::lock_guard guard(file_lock());
    // Only the read is locked; checking that the file exists and parsing the version happen after
    // the lock is released.
    read = read_pending_update(places.update_dir);
  }
  const PendingUpdate& f = read.fields;
  // The record counts only if it reads ok, names a program file that still exists and carries a
  // parsable version.
  const bool valid = read.status == PendingRead::Status::ok && read.doc.is_object() && !f.exe_path.empty() &&
                     is_file(fs::path(f.exe_path)) && parse_program_version(f.version);
  if (valid) {
    const auto staged = parse_program_version(f.version);
    const auto installed = current ? parse_program_version(*current) : std::nullopt;
    // With an unknown installed version the staged one is treated as newer; otherwise it must be
    // strictly greater, so a record for the version already running is hidden.
    const bool newer = installed ? *staged > *installed : true;
    if (newer) {
      pending = {{"version", f.version}, {"previous", f.previous}, {"size", f.size}, {"prepared_at", f.prepared_at}};
    }
  }
  return {{"version", current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json()},
          {"can_self_update", places.can_self_update},
          {"pending", pending}};
}

// A run's number is compared with run_number_, and cancel is the flag that was current when the
// run began; together they tell whether the run may still change state_.
struct UpdateManager::Run {
  std::uint64_t number = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
};

UpdateManager::UpdateManager(Options options) : options_(std::move(options)) {
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Clears .part files left by earlier processes before any run starts.
  remove_orphan_parts();
}

// Checks the run number and the cancel flag; after a cancel or a newer install, the run's late
// updates and errors are ignored. Callers hold lock_.
bool UpdateManager::current(const Run& run) const { return run.number == run_number_ && !run.cancel->load(); }

void UpdateManager::fail_run(const Run& run, const std::string& message) {
  std::lock_guard guard(lock_);
  // A stale run must not overwrite the state of a newer run or a "cancelled" state set by
  // cancel().
  if (!current(run)) return;
  state_.state = "error";
  state_.error = message;
  state_.speed = 0;
}

nlohmann::ordered_json UpdateManager::online_status() {
  std::lock_guard guard(lock_);
  return state_.to_json();
}

// Performs the same fetch and selection as install but changes no state and starts no download.
nlohmann::ordered_json UpdateManager::check(const std::string& feed_url) {
  return select_release(fetch_feed(feed_url), current_version(options_.places.site), feed_url).reply;
}

void UpdateManager::remove_orphan_parts() const {
  // Gives remove_leftovers the update directory and part_owner, which yields the writing process
  // id for .part names and nothing for other names.
  platform::remove_leftovers(options_.places.update_dir, [](std::string_view name) { return part_owner(std::string(name)); });
}

UpdateManager::Started UpdateManager::install(const std::string& feed_url) {
  auto run = std::make_shared<Run>();
  {
    std::lock_guard guard(lock_);
    // A second install while one is active returns the current state unchanged and starts nothing.
    if (active(state_.state)) return {state_.to_json(), std::nullopt};
    run->number = ++run_number_;
    // Each run gets a fresh flag, so a cancel of an older run does not affect this one and the
    // other way round.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    run->cancel = cancel_;
    state_ = OnlineState{};
    state_.state = "checking";
  }
  std::optional<std::string> reason;
  try {
    // The busy check runs outside lock_ because it calls into other services; a reason blocks the
    // install, and the route reports it as BusyError.
    reason = options_.busy ? options_.busy() : std::nullopt;
  } catch (const std::exception& e) {
    fail_run(*run, safe_chinese_error(e, kBusyCheckFailed));
    return {online_status(), std::nullopt};
  }
  if (reason) {
    fail_run(*run, *reason);
    return {online_status(), reason};
  }
  {
    // A cancel may have arrived during the busy check; the run then stops quietly and returns the
    // cancelled state.
    std::lock_guard guard(lock_);
    if (!current(*run)) return {state_.to_json(), std::nullopt};
  }
  ReleaseCheck release;
  try {
    // The feed fetch also runs unlocked, so online_status and cancel stay responsive while it
    // waits up to the feed timeout.
    release = select_release(fetch_feed(feed_url), current_version(options_.places.site), feed_url);
  } catch (const std::exception& e) {
    fail_run(*run, safe_chinese_error(e, kCheckFailed));
    return {online_status(), std::nullopt};
  }
  if (!release.offered) {
    // An up-to-date result ends the run in the error state with the up-to-date message as its
    // text.
    fail_run(*run, release.reply.value("message", std::string(kUpToDate)));
    return {online_status(), std::nullopt};
  }
  // The lock is held from here to the return, so the switch to downloading and the start of the
  // thread appear to readers as one step.
  std::lock_guard guard(lock_);
  if (!current(*run)) return {state_.to_json(), std::nullopt};
  state_.state = "downloading";
  state_.version = release.offered->version;
  state_.total = release.offered->size;
  state_.downloaded = 0;
  state_.speed = 0;
  state_.notes = release.offered->notes;
  try {
    // The thread owns a shared_ptr to the manager, which keeps it alive while the detached
    // download runs; the entry is copied into the thread.
    std::thread([self = shared_from_this(), run, entry = *release.offered] { self->download(run, entry); }).detach();
  } catch (const std::exception&) {
    state_.state = "error";
    state_.error = std::string(kStagingFailed);
  }
  return {state_.to_json(), std::nullopt};
}

nlohmann::ordered_json UpdateManager::cancel() {
  std::lock_guard guard(lock_);
  // Applying is left out on purpose: once the rename and record write have begun, a cancel no
  // longer changes the state.
  if (state_.state == "checking" || state_.state == "downloading" || state_.state == "verifying") {
    cancel_->store(true);
    state_.state = "cancelled";
    state_.error = std::string(kCancelled);
    state_.speed = 0;
  }
  return state_.to_json();
}

void UpdateManager::download(std::shared_ptr<Run> run, ReleaseEntry entry) {
  const fs::path dir = options_.places.update_dir;
  const std::string final_name = std::string(kStagedPrefix) + entry.version + ".exe";
  fs::path part;
  bool part_made = false;
  std::string reason;  // why the transfer was stopped by us
  bool superseded = false;
  // Decides whether a failure should be hidden. A run that was cancelled or replaced ends quietly,
  // so the newer state is not overwritten by its errors.
  auto silent = [&] {
    std::lock_guard guard(lock_);
    return superseded || !current(*run);
  };
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    remove_orphan_parts();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The part name holds the process id and a millisecond stamp, which part_owner reads back, and
    // CreateNew refuses an existing file, so two runs never share a part.
    part = dir / (final_name + "." + std::to_string(platform::current_process_id()) + "." + std::to_string(ms) + ".part");
    platform::File out = platform::File::open(part, platform::File::Access::CreateNew, ec, 0755);
    if (ec) throw UpdateFailure(std::string(kStagingFailed));
    part_made = true;

    // The download cap is the declared size, so any byte beyond the manifest's size stops the
    // transfer.
    const std::uint64_t cap = std::min(entry.size, kMaxProgramBytes);
    Sha256 digest;
    std::string piece;
    piece.reserve(kDownloadPiece);
    std::string head;
    std::uint64_t count = 0;
    auto last_publish = Clock::now();
    std::uint64_t published = 0;

    // Hashes each piece before writing it; a failed write records the staging reason and returns
    // false so the sink stops the transfer.
    auto write_piece = [&] {
      digest.update(piece);
      if (out.write_all(piece)) {
        reason = std::string(kStagingFailed);
        return false;
      }
      piece.clear();
      return true;
    };
    // Publishes at most every kPublishEvery unless forced. Speed is bytes since the last publish
    // over elapsed seconds, floored at 0.05 s: 500000 bytes after 10 ms reads as 10000000 B/s, not
    // 50000000. Finding the run stale sets superseded, which stops the sink.
    auto publish = [&](bool force) {
      const auto now = Clock::now();
      if (!force && now - last_publish < kPublishEvery) return;
      const double seconds = std::chrono::duration<double>(now - last_publish).count();
      std::lock_guard guard(lock_);
      if (!current(*run)) {
        superseded = true;
        return;
      }
      state_.downloaded = count;
      state_.speed = static_cast<double>(count - published) / std::max(0.05, seconds);
      last_publish = now;
      published = count;
    };

    net::Request request = update_request(entry.file_url, kDownloadLimit);
    request.limits.max_bytes = cap;
    request.body_sink = [&](std::string_view data) {
      if (run->cancel->load() || superseded) return false;
      // Nothing past the declared size is written, not even the part of a piece within it.
      if (count + data.size() > cap) {
        reason = std::string(kTooLarge);
        return false;
      }
      count += data.size();
      // Keeps the first four bytes of the body for the program-header check after the download.
      if (head.size() < 4) head.append(data.substr(0, 4 - head.size()));
      // Data is packed into kDownloadPiece-sized pieces, so writes happen in full pieces and the
      // remainder is flushed after the fetch.
      while (!data.empty()) {
        const std::size_t take = std::min(kDownloadPiece - piece.size(), data.size());
        piece.append(data.substr(0, take));
        data.remove_prefix(take);
        if (piece.size() == kDownloadPiece && !write_piece()) return false;
      }
      // Forces a publish when the final declared byte arrives, so the last progress shows the full
      // count.
      publish(count == entry.size);
      return !superseded;
    };
    request.progress = [&](const net::Progress&) {
      if (run->cancel->load()) return false;
      publish(false);
      return !superseded;
    };

    net::Response reply;
    try {
      reply = net::fetch(request);
    } catch (const net::FetchError& e) {
      // Reasons are checked in order: a cancel first, then the reason our own callbacks set, then
      // the fetch's kind, so a stop we caused is not reported as a network error.
      if (run->cancel->load() || superseded) throw UpdateFailure(std::string(kCancelled));
      if (!reason.empty()) throw UpdateFailure(reason);
      if (e.kind == net::FetchFailure::too_large) throw UpdateFailure(std::string(kTooLarge));
      if (e.kind == net::FetchFailure::bad_redirect) throw UpdateFailure(std::string(kUnsafeRedirect));
      throw UpdateFailure(std::string(kDownloadFailed));
    }
    if (reply.status < 200 || reply.status >= 300) throw UpdateFailure(std::string(kDownloadFailed));
    if (run->cancel->load() || superseded) throw UpdateFailure(std::string(kCancelled));
    if (!piece.empty() && !write_piece()) throw UpdateFailure(reason);
    // A body shorter than declared is refused here; a longer one was already stopped in the sink.
    if (count != entry.size) throw UpdateFailure(std::string(kIncomplete));
    publish(true);
    // Syncs and closes before verifying, so the renamed file is complete on disk.
    if (out.sync() || out.close()) throw UpdateFailure(std::string(kStagingFailed));

    {
      std::lock_guard guard(lock_);
      if (!current(*run)) throw UpdateFailure(std::string(kCancelled));
      state_.state = "verifying";
      state_.speed = 0;
    }
    // Both checks run after the full file is written, so the .part is removed by the catch below
    // if either fails.
    if (!is_program_head(head)) throw UpdateFailure(std::string(kNotProgram));
    if (digest.hex() != entry.sha256) throw UpdateFailure(std::string(kDigestMismatch));
    // The engine or a download may have become busy during the download.
    std::optional<std::string> busy;
    try {
      busy = options_.busy ? options_.busy() : std::nullopt;
    } catch (const std::exception& e) {
      busy = safe_chinese_error(e, kBusyCheckFailed);
    }
    if (busy) throw UpdateFailure(*busy);

    {
      std::lock_guard guard(lock_);
      if (!current(*run)) throw UpdateFailure(std::string(kCancelled));
      state_.state = "applying";
    }
    // The rename is the point where the part becomes the staged program, and part_made is cleared
    // so a later failure no longer deletes it by that path.
    const fs::path staged = dir / final_name;
    fs::rename(part, staged, ec);
    if (ec) throw UpdateFailure(std::string(kStagingFailed));
    part_made = false;

    PendingUpdate record;
    record.version = entry.version;
    record.previous = current_version(options_.places.site).value_or("");
    // Falls back to an absolute path when canonicalising fails, so the record always holds a
    // usable absolute path.
    record.exe_path = fs::weakly_canonical(staged, ec).string();
    if (ec) record.exe_path = fs::absolute(staged).string();
    record.sha256 = entry.sha256;
    record.size = entry.size;
    record.prepared_at = local_now();
    std::error_code written;
    {
      std::lock_guard guard(file_lock());
      written = write_file_atomic(dir / kPendingRecord, pending_record_text(record));
    }
    // Without a record the staged program is removed, so a program is not left staged without the
    // record that names it.
    if (written) {
      fs::remove(staged, ec);
      throw UpdateFailure(std::string(kStagingFailed));
    }
    // The new record names only the new program: older staged programs and parts of ended
    // runs go. Parts of other running processes stay theirs.
    const platform::ProcessId self = platform::current_process_id();
    std::vector<fs::path> older;
    // Iteration errors end the loop quietly; cleanup is best effort and its removal errors are
    // ignored.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kStagedPrefix) || name == final_name) continue;
      const auto owner = part_owner(name);
      // Parts named with a live process other than this one are skipped; parts with this process's
      // id or a dead one are removed.
      if (owner && *owner != self && platform::process_alive(*owner)) continue;
      older.push_back(it->path());
    }
    for (const fs::path& p : older) fs::remove(p, ec);

    std::lock_guard guard(lock_);
    // A run cancelled after staging still leaves the program and record on disk, but it does not
    // report done.
    if (!current(*run)) return;
    state_.state = "done";
    state_.result = record.to_json();
  } catch (const std::exception& e) {
    // Removes the partial file on any failure before deciding whether to report the error.
    if (part_made) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    if (silent()) return;
    fail_run(*run, safe_chinese_error(e, kStagingFailed));
  } catch (...) {
    if (part_made) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    if (!silent()) fail_run(*run, std::string(kStagingFailed));
  }
}

namespace {

std::shared_ptr<UpdateManager>& the_manager() {
  // Holds the one manager the routes share; it stays empty until register_update_routes assigns
  // it.
  static std::shared_ptr<UpdateManager> manager;
  return manager;
}

UpdatePlaces places_of(const ServiceContext& service) { return update_places(service.site, service.folders.config_dir); }

// The feed address of a check or install: only the one the site page declares.
std::string requested_feed(const Request& request, const ServiceContext& service) {
  const auto declared = core::site_update_feed(service.site);
  const auto it = request.json.find("feed_url");
  // The body must name the exact feed the site declares after trimming, so a client cannot point
  // checks or installs at another address.
  if (!declared || it == request.json.end() || !it->is_string() || trim_text(it->get<std::string>()) != *declared) {
    throw ValidationError(std::string(kFeedInvalid));
  }
  // The feed is read again through configured_feed, which adds the HTTPS and user-info checks.
  return configured_feed(service.site);
}

std::optional<Response> update_status_route(Request&, const ServiceContext& service) {
  return Response::json(200, update_status(places_of(service)));
}

std::optional<Response> online_status_route(Request&, const ServiceContext&) {
  return Response::json(200, the_manager()->online_status());
}

std::optional<Response> update_check_route(Request& request, const ServiceContext& service) {
  const std::string feed = requested_feed(request, service);
  return Response::json(200, the_manager()->check(feed));
}

std::optional<Response> install_route(Request& request, const ServiceContext& service) {
  const std::string feed = requested_feed(request, service);
  UpdateManager::Started started = the_manager()->install(feed);
  // A busy reason becomes a BusyError response instead of a 200 carrying the state.
  if (started.busy) throw BusyError(*started.busy);
  return Response::json(200, started.state);
}

std::optional<Response> cancel_route(Request&, const ServiceContext&) {
  return Response::json(200, the_manager()->cancel());
}

}  // namespace

void register_update_routes(ServiceContext& service) {
  UpdateManager::Options options;
  options.places = places_of(service);
  const engine::EnginePlace place = service.engine_place();
  // The busy hook captures the engine place by value, so it can be called later from the download
  // thread.
  options.busy = [place] { return update_queue_problem(place); };
  // A fresh manager replaces any earlier one before the routes that use it are added.
  the_manager() = std::make_shared<UpdateManager>(std::move(options));
  service.add_route(system_route("GET /api/update/status", update_status_route));
  service.add_route(system_route("GET /api/update/online-status", online_status_route));
  service.add_route(system_route("POST /api/update/check", update_check_route));
  service.add_route(system_route("POST /api/update/install", install_route));
  service.add_route(system_route("POST /api/update/cancel", cancel_route));
}

}  // namespace quorvel::backend::maintenance
